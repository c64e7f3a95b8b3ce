#pragma once
// The notifications part of a configuration snapshot (the server's VAPID key and the
// browsers' push subscriptions, read from the tables vapid and
// notification_subscriptions) and the sender that pushes a text to every subscriber.
#include <list>
#include <memory>
#include <string>
#include <vector>
#include "http/client/ipaddresses.h"
#include "webpush/statements.h"
#include "webpush/webpush.h"

namespace Tavolen::Sql {
class Connection;
}
namespace Tavolen::Event {
class Loop;
}
namespace DNS {
class Context;
class LibEv;
} // namespace DNS

namespace Notifications {

// The server's key: the last row of the vapid table.
class Key {
public:
    // throws "no vapid key found" and the library's error for a row that holds no key pair
    explicit Key(Tavolen::Sql::Connection* connection);
    Key(Key const&) = delete;
    Key& operator=(Key const&) = delete;
    virtual ~Key();
    Tavolen::WebPush::Vapid const& vapid() const { return *vapid_; }

private:
    std::unique_ptr<Tavolen::WebPush::Vapid> vapid_;
};

// The subscriptions in the order of their rows. A row that builds no subscription is
// skipped with a warning that names its id.
class Subscriptions {
public:
    // the most subscriptions read; further rows are skipped with one warning
    static constexpr std::size_t maxCount = 10000;
    // the longest subscription text read; a longer row is skipped
    static constexpr std::size_t maxText = 16384;

    explicit Subscriptions(Tavolen::Sql::Connection* connection);
    Subscriptions(Subscriptions const&) = delete;
    Subscriptions& operator=(Subscriptions const&) = delete;
    virtual ~Subscriptions() = default;
    std::vector<std::shared_ptr<Tavolen::WebPush::Subscription const>> const& list() const { return list_; }

private:
    std::vector<std::shared_ptr<Tavolen::WebPush::Subscription const>> list_;
};

// The notifications part of a snapshot: the key, then the subscriptions.
class Settings {
public:
    explicit Settings(Tavolen::Sql::Connection* connection) : key_(connection), subscriptions_(connection) {}
    Settings(Settings const&) = delete;
    Settings& operator=(Settings const&) = delete;
    virtual ~Settings() = default;
    Key const& key() const { return key_; }
    Subscriptions const& subscriptions() const { return subscriptions_; }

private:
    Key key_;
    Subscriptions subscriptions_;
};

// One notification text, alive while somebody holds it.
class Notification {
public:
    explicit Notification(std::string text) : text_(std::move(text)) {}
    virtual ~Notification() = default;
    std::string const& text() const { return text_; }

private:
    std::string text_;
};

// The sender: its own resolver and HTTP client on the main loop, the settings in force
// and the notifications sent.
class Context : public Tavolen::WebPush::Handler {
public:
    struct Options {
        // target ranges allowed in spite of the blocked non-public ranges (loopback,
        // private, link-local, multicast, unspecified)
        Tavolen::Browse::IpAddresses allowed;
        // a PEM file of certificates trusted besides the system's store (tests)
        std::string caFile;
        // resolver files; empty: the system's
        std::string resolvconf, hosts;
    };

    // the ranges no push goes to unless allowed
    static char const* const blocked;

    Context(Tavolen::Event::Loop* loop, std::shared_ptr<Settings const> settings, Options const& options);
    Context(Context const&) = delete;
    Context& operator=(Context const&) = delete;
    ~Context() override;

    // pushes the text to every subscriber; the caller holds the notification for as
    // long as subscribers that join later should still get it
    std::shared_ptr<Notification> send(std::string text);

    // new settings: subscribers whose endpoint is new get every notification still
    // held, oldest first; then the new key and subscriptions are in force
    void update(std::shared_ptr<Settings const> settings);

    std::shared_ptr<Settings const> const& settings() const { return settings_; }
    std::size_t notifications() const { return sent_.size(); }
    Tavolen::Browse::Context& client() { return *client_; }

    void onSuccess() override;
    void onFailure(char const* message) override;

    // the failure text as logged: at most 512 bytes, control characters escaped
    static std::string printable(char const* message);

private:
    std::shared_ptr<Settings const> settings_;
    std::unique_ptr<DNS::LibEv> libev_;
    std::unique_ptr<DNS::Context> resolver_;
    std::unique_ptr<Tavolen::Browse::Context> client_;
    std::unique_ptr<Tavolen::WebPush::Context> push_;
    std::list<std::weak_ptr<Notification>> sent_;
};

} // namespace Notifications
