#pragma once
// The Couchbase store: values are items of a bucket, their encoding in the item flags
// (1 for gzip; read back, any non-zero flags mean gzip). It runs on the private loop of
// a LoopConnection; the client library is bound to that loop through its libev plug-in,
// and every library call and callback after construction happens on the loop's thread.
#include <cstdint>
#include <string>
#include "nosql/couchbase.h"
#include "nosql/engine.h"

namespace Tavolen::Event {
class Loop;
}

namespace Tavolen::NoSql::Couchbase {

// "couchbase://user:password@host/bucket?options" split into the connection string for
// the library ("couchbase://host/bucket?options") and the credentials. Throws
// std::runtime_error "invalid couchbase address" without "://" or with a "/" before
// the "@".
class Address {
public:
    explicit Address(std::string const& text);
    virtual ~Address() = default;
    std::string const& connectionString() const { return connectionString_; }
    std::string const& user() const { return user_; }
    std::string const& password() const { return password_; }

private:
    std::string connectionString_;
    std::string user_;
    std::string password_;
};

// The I/O plug-in of the library, bound to one libev loop.
class IoOptions {
public:
    // throws the library's text when the plug-in cannot be made
    explicit IoOptions(void* loop);
    virtual ~IoOptions() = default;
    lcb_io_opt_st* io() const { return io_; }

private:
    lcb_io_opt_st* io_ = nullptr;
};

// The creation options: version 3, a bucket, credentials only when given.
class Options {
public:
    Options(std::string const& address, void* loop);
    Options(Options const&) = delete;
    Options& operator=(Options const&) = delete;
    virtual ~Options() = default;
    Address const& address() const { return address_; }
    lcb_create_st const* create() const { return &create_; }

private:
    Address address_;
    IoOptions io_;
    lcb_create_st create_;
};

// One library instance. Its cookie is the owner, which hears of the bootstrap.
class Instance {
public:
    class Owner {
    public:
        virtual void onBootstrapped(lcb_error_t result) = 0;

    protected:
        ~Owner() = default;
    };

    // makes the instance, installs the callbacks and starts the bootstrap; throws the
    // library's text when it cannot
    Instance(Owner* owner, std::string const& address, void* loop);
    Instance(Instance const&) = delete;
    Instance& operator=(Instance const&) = delete;
    // the synchronous release, unless the asynchronous one was asked for
    virtual ~Instance();

    lcb_st* handle() const { return handle_; }
    // hands the instance to the library's asynchronous release, once
    void release();
    bool released() const { return released_; }

    static void bootstrap_callback(lcb_st* instance, lcb_error_t result);
    static void get_callback(lcb_st* instance, void const* cookie, lcb_error_t result, lcb_get_resp_t const* response);
    static void store_callback(lcb_st* instance, void const* cookie, lcb_storage_t operation, lcb_error_t result,
                               lcb_store_resp_t const* response);
    static void remove_callback(lcb_st* instance, void const* cookie, lcb_error_t result,
                                lcb_remove_resp_t const* response);

private:
    Options options_;
    lcb_st* handle_ = nullptr;
    bool released_ = false;
};

class Connection;

// One scheduled operation: the library's command, the handler, and the connection
// that counts what is in flight. It is the cookie of its command.
class Request {
public:
    Request(Connection* connection, Engine::Handler* handler) : connection_(connection), handler_(handler) {}
    Request(Request const&) = delete;
    Request& operator=(Request const&) = delete;
    virtual ~Request() = default;
    Connection* connection() const { return connection_; }
    Engine::Handler* handler() const { return handler_; }

private:
    Connection* connection_;
    Engine::Handler* handler_;
};

class GetRequest : public Request {
public:
    GetRequest(Connection* connection, Engine::Handler* handler, std::string const& key);
    lcb_get_cmd_st command{};
};

class StoreRequest : public Request {
public:
    StoreRequest(Connection* connection, Engine::Handler* handler, std::string const& key, Encoding const& encoding,
                 char const* data, std::uint64_t size, std::int64_t expiry);
    lcb_store_cmd_st command{};
};

class RemoveRequest : public Request {
public:
    RemoveRequest(Connection* connection, Engine::Handler* handler, std::string const& key);
    lcb_remove_cmd_st command{};
};

// The engine. Constructed on the thread that opens the store; everything else runs on
// the store's loop thread.
class Connection : public Engine, public Instance::Owner {
public:
    Connection(Engine::Owner* owner, Event::Loop* loop, std::string const& address);
    virtual ~Connection();

    void get(std::string const& key, Handler* handler) override;
    void set(std::string const& key, Encoding const& encoding, char const* data, std::uint64_t size,
             std::int64_t expiry, Handler* handler) override;
    void remove(std::string const& key, Handler* handler) override;
    void flush() override {}
    void onBootstrapped(lcb_error_t result) override;

    // at the first error or at the stop: the instance goes to the asynchronous release
    // once the requests in flight have answered
    void release();

    // a callback of a request came: it has answered
    void answered();
    std::uint64_t inFlight() const { return inFlight_; }

private:
    // after a refused scheduling: the library's text as a warning, then the handler's
    // negative answer
    void refused(lcb_error_t result);

    Engine::Owner* owner_;
    Instance instance_;
    std::uint64_t inFlight_ = 0;
    bool releasing_ = false;
};

} // namespace Tavolen::NoSql::Couchbase
