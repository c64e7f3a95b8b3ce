#pragma once
// The mail server's client of the message-body store: stores a body under a new key
// with a time to live, fetches one with a time-out, removes one; its requests are
// spread over the store connections, skipping busy ones.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "base/event/watchers.h"
#include "nosql/handler.h"

namespace Tavolen::Event {
class Loop;
}
namespace Tavolen::NoSql {
class Reference;
}

namespace Storage {

class Connection;
class Client;

// Receives the result of a fetch, exactly once, on the client's loop.
class FetchHandler {
public:
    virtual void onFetched(std::string&& data) = 0;
    // the store did not answer in time or could not be read: try again after the
    // delay (seconds)
    virtual void onReschedule(std::int64_t delay) = 0;
    virtual void onError(std::string const& message) = 0;

protected:
    ~FetchHandler() = default;
};

// Receives the result of a store, exactly once, on the client's loop.
class StoreHandler : public Tavolen::NoSql::Handler {
public:
    void onStored(Tavolen::NoSql::Reference*, std::string const& key) override { onStored(key); }
    void onNotStored(Tavolen::NoSql::Reference*, std::string const&) override { onError(); }
    // the key under which the data was stored
    virtual void onStored(std::string const& key) = 0;
    virtual void onError() = 0;
};

// One request of the safe client, carried out on the client's loop.
class Operation {
public:
    virtual ~Operation() = default;
    // gives the request to the reference
    virtual void execute(Tavolen::NoSql::Reference* reference) = 0;
    // the client goes before the request was carried out: its handler hears an error
    virtual void fail() = 0;
};

// A fetch with its time-out. It lives until the store answered (or, when it never
// reached a store, until its time-out or the end of the client).
class FetchOperation : public Tavolen::NoSql::Handler, public Operation, public Tavolen::Event::TimerHandler {
public:
    FetchOperation(Client* client, FetchHandler* handler, std::string key = {});
    ~FetchOperation() override;

    void onFound(Tavolen::NoSql::Reference*, std::string const& key, std::string&& value) override;
    void onNotFound(Tavolen::NoSql::Reference*, std::string const& key) override;
    void onFailed(Tavolen::NoSql::Reference*, std::string const& key) override;
    void onExpired() override;
    void execute(Tavolen::NoSql::Reference* reference) override;
    void fail() override;

    // arms the time-out and asks the reference (no store for an empty key)
    void start(Tavolen::NoSql::Reference* reference, std::string const& key);

private:
    Client* client_;
    std::string key_;
    Tavolen::Event::TimerWatcher timer_;
    FetchHandler* handler_;
    std::int64_t reschedule_;
    bool asked_ = false;
};

class Client {
public:
    Client(Tavolen::Event::Loop* loop, Connection* connection);
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;
    // the references go first (delivering what the store still answers); fetches
    // that never reached a store then hear an error
    virtual ~Client();

    // false without a store; the result comes later on the loop
    virtual bool fetch(std::string const& key, FetchHandler* handler);
    // the bytes are not copied: they stay unchanged until the handler was called;
    // ttl in seconds
    virtual bool store(char const* data, std::size_t size, std::int64_t ttl, StoreHandler* handler);
    virtual bool remove(std::string const& key);

    // the reference the next request goes to: the next in turn unless it is busy
    Tavolen::NoSql::Reference* pick();
    bool empty() const { return stores_.empty(); }
    Tavolen::Event::Loop* loop() const { return loop_; }
    Connection* connection() const { return connection_; }

private:
    friend class FetchOperation;

    std::vector<std::unique_ptr<Tavolen::NoSql::Reference>> stores_;
    std::uint64_t counter_ = 0;
    Tavolen::Event::Loop* loop_;
    Connection* connection_;
    std::set<FetchOperation*> fetches_;
};

// The client callable from any thread: requests wait under a mutex and are carried
// out on the client's loop after a wake-up.
class SafeClient : public Client, public Tavolen::Event::SyncHandler {
public:
    SafeClient(Tavolen::Event::Loop* loop, Connection* connection);
    // what is still queued fails through its handlers
    ~SafeClient() override;

    bool fetch(std::string const& key, FetchHandler* handler) override;
    bool store(char const* data, std::size_t size, std::int64_t ttl, StoreHandler* handler) override;
    bool remove(std::string const& key) override;
    void onSynchronize() override;

private:
    void queue(std::unique_ptr<Operation> operation);

    Tavolen::Event::SyncWatcher wakeup_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Operation>> pending_;
};

} // namespace Storage
