/*
 * Stores, fetches and removes message bodies in a set of NoSQL stores, taking turns between them
 * and preferring one that is not busy. `Client` calls the store directly on the loop's thread,
 * while `SafeClient` puts operations into a locked list and runs them on the loop after a wake-up.
 * A fetch is an object that owns itself once started: it ends with data, an error or a request to
 * reschedule, and then deletes itself.
 */
#include "storage/client.h"
#include "base/event/loop.h"
#include "base/logging/global.h"
#include "base/toolbox/uniquekey.h"
#include "nosql/connection.h"
#include "nosql/reference.h"
#include "storage/connection.h"

namespace Storage {

namespace {

char const notAvailable[] = "no mime data available in storage";
char const closed[] = "message body storage client closed";

class SetOperation : public Operation {
public:
    // Only the pointer to the data is kept, so the caller must keep the bytes alive at least until
    // the operation has run. The handler must not be null, since fail() calls it untested.
    SetOperation(char const* data, std::size_t size, std::int64_t ttl, StoreHandler* handler)
        : data_(data), size_(size), ttl_(ttl), handler_(handler) {}
    void execute(Tavolen::NoSql::Reference* reference) override {
        reference->set(Tavolen::Toolbox::UniqueKey().str(), data_, size_, ttl_, handler_);
    }
    void fail() override { handler_->onError(); }

private:
    char const* data_;
    std::size_t size_;
    std::int64_t ttl_;
    StoreHandler* handler_;
};

class RemoveOperation : public Operation {
public:
    // Owns its copy of the key. Nobody is told the outcome, so fail() has nothing to do.
    explicit RemoveOperation(std::string key) : key_(std::move(key)) {}
    void execute(Tavolen::NoSql::Reference* reference) override { reference->remove(key_, nullptr); }
    void fail() override {}

private:
    std::string key_;
};

} // namespace

// With `SafeClient` this runs on the caller's thread, so it neither enters `fetches_` nor starts
// the timer; start() does both on the loop.
FetchOperation::FetchOperation(Client* client, FetchHandler* handler, std::string key)
    : client_(client), key_(std::move(key)), timer_(this, 0.0), handler_(handler),
      reschedule_(client->connection()->settings().reschedule()) {}

FetchOperation::~FetchOperation() {
    timer_.stop();
    // Erasing an operation that was never started finds nothing and does no harm.
    client_->fetches_.erase(this);
}

void FetchOperation::start(Tavolen::NoSql::Reference* reference, std::string const& key) {
    // from here on the operation belongs to the loop's thread
    client_->fetches_.insert(this);
    timer_.set(static_cast<double>(client_->connection()->settings().timeout()));
    timer_.start(client_->loop()->loop());
    // An empty key asks no store: the timer runs out and the handler is told to reschedule.
    if (key.empty()) return;
    // Set before the request, and nothing follows the request, because an answer deletes this
    // object.
    asked_ = true;
    reference->get(key, this);
}

void FetchOperation::execute(Tavolen::NoSql::Reference* reference) { start(reference, key_); }

void FetchOperation::fail() {
    // The handler is copied first because the members are gone after `delete this`. The other
    // endings do the same.
    auto handler = handler_;
    delete this;
    if (handler) handler->onError(closed);
}

void FetchOperation::onFound(Tavolen::NoSql::Reference*, std::string const&, std::string&& value) {
    auto handler = handler_;
    std::string data = std::move(value);
    delete this;
    if (handler) handler->onFetched(std::move(data));
}

void FetchOperation::onNotFound(Tavolen::NoSql::Reference*, std::string const& key) {
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning) << "failed to load " << key << " from storage";
    auto handler = handler_;
    delete this;
    if (handler) handler->onError(notAvailable);
}

void FetchOperation::onFailed(Tavolen::NoSql::Reference*, std::string const& key) {
    // a store that cannot be read says nothing about the body: a temporary failure,
    // like a store that does not answer in time
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
        << "failed to load " << key << " from storage: the store could not be read";
    auto handler = handler_;
    auto reschedule = reschedule_;
    delete this;
    if (handler) handler->onReschedule(reschedule);
}

void FetchOperation::onExpired() {
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning) << "timeout loading data from storage";
    auto handler = handler_;
    // The store still holds this object as the receiver of its answer, so it cannot be deleted
    // yet. With `handler_` null, the late answer only deletes it and the handler is not called
    // twice.
    handler_ = nullptr;
    // the store's answer still comes and is swallowed; a fetch that never reached a
    // store ends here
    auto reschedule = reschedule_;
    if (!asked_) delete this;
    if (handler) handler->onReschedule(reschedule);
}

Client::Client(Tavolen::Event::Loop* loop, Connection* connection) : loop_(loop), connection_(connection) {
    for (auto const& store : connection_->connections()) {
        stores_.push_back(std::make_unique<Tavolen::NoSql::Reference>(store.get(), loop_));
        // the reference's wake-up alone must not keep the loop running
        loop_->unref();
    }
}

// Each ref() balances the unref() made for that store in the constructor.
Client::~Client() {
    while (!stores_.empty()) {
        loop_->ref();
        stores_.pop_back();
    }
    // every answer of the store was delivered: what is left never reached a store
    while (!fetches_.empty()) (*fetches_.begin())->fail();
}

// Needs at least one store, or the modulo would divide by zero; callers test empty() first. With
// three stores and the counter reaching 4, it tries store 1, then 2, then 0, and returns 1 if all
// are busy.
Tavolen::NoSql::Reference* Client::pick() {
    std::size_t n = stores_.size();
    std::size_t i = static_cast<std::size_t>(++counter_ % n);
    if (n == 1 || !stores_[i]->connection()->busy()) return stores_[i].get();
    for (std::size_t step = 1; step < n; ++step) {
        auto& store = stores_[(i + step) % n];
        if (!store->connection()->busy()) return store.get();
    }
    return stores_[i].get();
}

// When this returns false the handler is not called.
bool Client::fetch(std::string const& key, FetchHandler* handler) {
    if (empty()) return false;
    auto operation = new FetchOperation(this, handler);
    operation->start(pick(), key);
    return true;
}

bool Client::store(char const* data, std::size_t size, std::int64_t ttl, StoreHandler* handler) {
    if (empty()) return false;
    pick()->set(Tavolen::Toolbox::UniqueKey().str(), data, size, ttl, handler);
    return true;
}

// True means that the request was passed on, not that the key existed.
bool Client::remove(std::string const& key) {
    if (empty()) return false;
    pick()->remove(key, nullptr);
    return true;
}

SafeClient::SafeClient(Tavolen::Event::Loop* loop, Connection* connection)
    : Client(loop, connection), wakeup_(loop, this) {
    loop->unref();
}

// Runs before the base destructor, so `fetches_` still exists when the pending fetches delete
// themselves. They are failed outside the lock, as a handler that queued something new would
// otherwise block on the mutex.
SafeClient::~SafeClient() {
    loop()->ref();
    wakeup_.stop();
    std::vector<std::unique_ptr<Operation>> pending;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        pending.swap(pending_);
    }
    for (auto& operation : pending) {
        // a fetch deletes itself when it fails
        if (dynamic_cast<FetchOperation*>(operation.get())) operation.release()->fail();
        else operation->fail();
    }
}

// May be called from other threads; the wake-up brings the work to onSynchronize() on the loop.
void SafeClient::queue(std::unique_ptr<Operation> operation) {
    std::lock_guard<std::mutex> guard(mutex_);
    pending_.push_back(std::move(operation));
    wakeup_.synchronize();
}

bool SafeClient::fetch(std::string const& key, FetchHandler* handler) {
    if (empty()) return false;
    queue(std::make_unique<FetchOperation>(this, handler, key));
    return true;
}

bool SafeClient::store(char const* data, std::size_t size, std::int64_t ttl, StoreHandler* handler) {
    if (empty()) return false;
    queue(std::make_unique<SetOperation>(data, size, ttl, handler));
    return true;
}

bool SafeClient::remove(std::string const& key) {
    if (empty()) return false;
    queue(std::make_unique<RemoveOperation>(key));
    return true;
}

// Takes the whole list in one swap, so the lock is not held while operations run. Operations
// queued meanwhile wait for the next wake-up. Each operation picks its own store, which spreads a
// batch over them.
void SafeClient::onSynchronize() {
    std::vector<std::unique_ptr<Operation>> taken;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        taken.swap(pending_);
    }
    for (auto& operation : taken) {
        // No empty() test is needed: nothing is queued unless there is a store.
        auto reference = pick();
        // a fetch lives on until the store answers
        if (dynamic_cast<FetchOperation*>(operation.get())) operation.release()->execute(reference);
        else operation->execute(reference);
    }
}

} // namespace Storage
