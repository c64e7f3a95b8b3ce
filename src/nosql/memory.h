#pragma once
// A store in the process's memory, for worker-thread connections: "memory://NAME".
// Connections with the same name share one store while any of them is open. Values
// keep their encoding name and absolute expiry like every other store.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include "nosql/engine.h"

namespace Tavolen::NoSql::Memory {

class Store {
public:
    struct Item {
        std::string encoding;
        std::string bytes;
        // seconds since the epoch, 0 for never
        std::int64_t expiry = 0;
    };

    // the store of that name, made on first use
    static std::shared_ptr<Store> open(std::string const& name);

    void put(std::string const& key, Item item);
    // the item unless it is absent or expired (an expiry at or before now)
    std::optional<Item> find(std::string const& key, std::int64_t now);
    bool erase(std::string const& key);
    std::size_t size();

private:
    std::mutex mutex_;
    std::unordered_map<std::string, Item> items_;
};

// The engine: answers every operation inside the call.
class Connection : public Engine {
public:
    // throws std::runtime_error for an address that is not "memory://" and a name
    Connection(Engine::Owner* owner, std::string const& address);
    virtual ~Connection() = default;

    void get(std::string const& key, Handler* handler) override;
    void set(std::string const& key, Encoding const& encoding, char const* data, std::uint64_t size,
             std::int64_t expiry, Handler* handler) override;
    void remove(std::string const& key, Handler* handler) override;

    Store& store() { return *store_; }

private:
    std::shared_ptr<Store> store_;
};

} // namespace Tavolen::NoSql::Memory
