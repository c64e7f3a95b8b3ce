#pragma once
// The start-up probe of one key-value store: stores a test value, fetches it back and
// removes it, on a private loop, before the constructor returns. Any failure throws
// 'Error with "NAME" value "ADDRESS": TEXT' (the address with its credentials masked).
//
// The probe is bounded: a store that does not answer within the limit (30 seconds)
// fails with "storage did not answer within 30 seconds". What the store still holds
// then (its connection, a hung operation) is torn down on a detached thread, so that
// the start-up never waits for it.
#include <functional>
#include <memory>
#include <string>
#include "nosql/handler.h"

class User;

namespace Tavolen::Event {
class Loop;
}
namespace Tavolen::NoSql {
class Connection;
}

namespace Storage {

class Check : public Tavolen::NoSql::Monitor, public Tavolen::NoSql::Handler {
public:
    // opens the store connection on the loop (with the user's ids when given)
    using Opener = std::function<std::unique_ptr<Tavolen::NoSql::Connection>(
        Tavolen::Event::Loop* loop, char const* address, User const* user, Tavolen::NoSql::Monitor* monitor)>;

    static constexpr char const* key = "my-dummy-key";
    static constexpr char const* value = "my-dummy-value";
    static constexpr long expiry = 60;
    static constexpr double limit = 30.0;

    // name: the setting that holds the address (for the message only); address: null
    // or empty when not configured (nothing is probed); user: null or the run-as user,
    // who then owns what the store creates. An address that names no kind of store
    // throws the store layer's "invalid nosql address: …" unwrapped.
    Check(char const* name, char const* address, User const* user);
    // the same with another way to open the store and another limit in seconds
    Check(char const* name, char const* address, User const* user, Opener const& open, double seconds = limit);
    Check(Check const&) = delete;
    Check& operator=(Check const&) = delete;
    ~Check() override;

    // the default way to open a store: by its address
    static std::unique_ptr<Tavolen::NoSql::Connection> open(Tavolen::Event::Loop* loop, char const* address,
                                                            User const* user, Tavolen::NoSql::Monitor* monitor);

private:
    void onConnected(Tavolen::NoSql::Connection* connection) override;
    void onError(Tavolen::NoSql::Connection* connection, char const* message) override;
    void onFound(Tavolen::NoSql::Reference* reference, std::string const& key, std::string&& value) override;
    void onNotFound(Tavolen::NoSql::Reference* reference, std::string const& key) override;
    void onRemoved(Tavolen::NoSql::Reference* reference, std::string const& key) override;
    void onNotRemoved(Tavolen::NoSql::Reference* reference, std::string const& key) override;
    void onStored(Tavolen::NoSql::Reference* reference, std::string const& key) override;
    void onNotStored(Tavolen::NoSql::Reference* reference, std::string const& key) override;

    // no answer within the limit
    void onTimeout();
    // the probe is over (an empty text: it succeeded)
    void finish(std::string const& error);

    struct Session;
    std::unique_ptr<Session> session_;
    std::string error_;
    bool finished_ = false;
    bool timedOut_ = false;
    // an operation was started and has not answered yet
    bool outstanding_ = false;
};

} // namespace Storage
