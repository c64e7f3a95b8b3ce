/*
 * Keeps values in named maps inside the process and answers each operation before the call
 * returns. A connection turns its address into a store name and takes a shared pointer to that
 * store from a registry that holds only weak ones. Each store guards its map with its own mutex.
 */
#include "nosql/memory.h"
#include <ctime>
#include <map>
#include <stdexcept>

namespace Tavolen::NoSql::Memory {

std::shared_ptr<Store> Store::open(std::string const& name) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<Store>> stores;
    std::lock_guard<std::mutex> guard(mutex);
    // A new name and one whose store is gone both lock to null, so one branch serves both. The
    // registry mutex is held throughout, or two openers could each make a store.
    auto& slot = stores[name];
    auto store = slot.lock();
    if (!store) {
        store = std::make_shared<Store>();
        slot = store;
    }
    return store;
}

void Store::put(std::string const& key, Item item) {
    std::lock_guard<std::mutex> guard(mutex_);
    items_[key] = std::move(item);
}

std::optional<Store::Item> Store::find(std::string const& key, std::int64_t now) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = items_.find(key);
    if (found == items_.end()) return std::nullopt;
    // With expiry 100 an item is found at 99 and dropped at 100. Only a lookup drops it, so size()
    // counts expired items until then.
    if (found->second.expiry != 0 && found->second.expiry <= now) {
        items_.erase(found);
        return std::nullopt;
    }
    return found->second;
}

bool Store::erase(std::string const& key) {
    std::lock_guard<std::mutex> guard(mutex_);
    return items_.erase(key) != 0;
}

std::size_t Store::size() {
    std::lock_guard<std::mutex> guard(mutex_);
    return items_.size();
}

namespace {
constexpr char scheme[] = "memory://";
}

Connection::Connection(Engine::Owner* owner, std::string const& address) {
    if (address.rfind(scheme, 0) != 0) throw std::runtime_error("not a memory store address");
    std::string name = address.substr(sizeof scheme - 1);
    name = name.substr(0, name.find('?'));
    if (name.empty()) throw std::runtime_error("memory store without a name");
    store_ = Store::open(name);
    // Runs inside the constructor, so store_ must be set first.
    owner->onReady();
}

void Connection::get(std::string const& key, Handler* handler) {
    auto item = store_->find(key, static_cast<std::int64_t>(std::time(nullptr)));
    if (!item) {
        handler->onNotFound();
        return;
    }
    Encoding encoding(item->encoding.data(), item->encoding.size());
    // find() returned a copy, so moving its bytes out leaves the stored item intact.
    handler->onFound(encoding, std::move(item->bytes));
}

void Connection::set(std::string const& key, Encoding const& encoding, char const* data, std::uint64_t size,
                     std::int64_t expiry, Handler* handler) {
    store_->put(key, Store::Item{encoding.name(), std::string(data, size), expiry});
    handler->onStored();
}

void Connection::remove(std::string const& key, Handler* handler) {
    if (store_->erase(key)) handler->onRemoved();
    else handler->onNotRemoved();
}

} // namespace Tavolen::NoSql::Memory
