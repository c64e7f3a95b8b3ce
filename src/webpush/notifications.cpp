/*
 * Loads the push key and the subscriptions of a configuration snapshot from the database and sends
 * notification texts to the subscribers. send starts one call for each subscription of the
 * snapshot in force; update compares a new snapshot with that one and pushes the texts still held
 * to endpoints it lacked. sent_ keeps weak references, so the caller of send decides how long a
 * text lives. Results come back through onSuccess and onFailure, where a failure is only logged.
 */
#include "webpush/notifications.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include "base/json/value.h"
#include "base/logging/global.h"
#include "dns/core/context.h"
#include "dns/core/loop.h"
#include "http/client/context.h"
#include "sql/core/rows.h"

namespace Notifications {

namespace Logging = Tavolen::Logging;
namespace WebPush = Tavolen::WebPush;

namespace {

void wipe(std::string& text) {
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

} // namespace

// --- settings

Key::Key(Tavolen::Sql::Connection* connection) {
    Tavolen::Sql::Rows rows(connection, Database::q_select_vapid, std::strlen(Database::q_select_vapid));
    // Each row is built, not just the last, so a row without a key pair ends the constructor even
    // when a good one follows.
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        // the last row wins
        vapid_.reset();
        std::string privateKey = (*it)["private"].str();
        std::string publicKey = (*it)["public"].str();
        try {
            vapid_ = std::make_unique<WebPush::Vapid>(publicKey, privateKey);
        } catch (...) {
            wipe(privateKey);
            throw;
        }
        wipe(privateKey);
    }
    // With an empty table vapid_ is still null, and vapid() dereferences it unchecked, so no such
    // object may come to exist.
    if (!vapid_) throw std::runtime_error("no vapid key found");
}

Key::~Key() = default;

Subscriptions::Subscriptions(Tavolen::Sql::Connection* connection) {
    Tavolen::Sql::Rows rows(connection, Database::q_select_notification_subscriptions,
                            std::strlen(Database::q_select_notification_subscriptions));
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        // Counts subscriptions built, not rows, so a skipped row uses up no place. Exactly 10000
        // good rows give no warning: the test runs only when a further row is there.
        if (list_.size() == maxCount) {
            Logging::Proxy(Global::log, Logging::warning)
                << "[Notifications] more than " << maxCount << " subscriptions: skipping the rest from "
                << (*it)["id"].str() << " on" << std::endl;
            break;
        }
        std::string text = (*it)["subscription"].str();
        try {
            // Thrown inside the try, so an oversized row is logged by its id like one that does
            // not parse, and the parser never sees it.
            if (text.size() > maxText) throw std::runtime_error("subscription too large");
            list_.push_back(std::make_shared<WebPush::Subscription const>(Tavolen::JSON::parse(text.data(), text.size())));
        } catch (std::exception const& error) {
            // one bad row does not take the others, nor the key, down
            Logging::Proxy(Global::log, Logging::warning)
                << "[Notifications] skipping subscription " << (*it)["id"].str() << ": " << error.what() << std::endl;
        }
    }
}

// --- sender

char const* const Context::blocked =
    "0.0.0.0/8; 10.0.0.0/8; 100.64.0.0/10; 127.0.0.0/8; 169.254.0.0/16; 172.16.0.0/12; 192.168.0.0/16; "
    "224.0.0.0/4; 240.0.0.0/4; ::/128; ::1/128; fc00::/7; fe80::/10; ff00::/8";

Context::Context(Tavolen::Event::Loop* loop, std::shared_ptr<Settings const> settings, Options const& options)
    : settings_(std::move(settings)) {
    // the resolver's sockets do not keep the loop running
    libev_ = std::make_unique<DNS::LibEv>(loop->loop(), false);
    if (options.resolvconf.empty() && options.hosts.empty())
        resolver_ = std::make_unique<DNS::Context>(libev_.get(), true);
    else
        resolver_ = std::make_unique<DNS::Context>(libev_.get(), options.resolvconf.empty() ? nullptr : options.resolvconf.c_str(),
                                                   options.hosts.empty() ? nullptr : options.hosts.c_str());
    // client_ is given the resolver and push_ the client, which fixes this order and the reverse
    // one in the destructor.
    client_ = std::make_unique<Tavolen::Browse::Context>(loop, DNS::Ip("0.0.0.0"), *resolver_, nullptr,
                                                         options.caFile.empty() ? nullptr : options.caFile.c_str());
    client_->blocked = Tavolen::Browse::IpAddresses(blocked, std::strlen(blocked));
    client_->allowed = options.allowed;
    push_ = std::make_unique<WebPush::Context>(client_.get(), settings_ ? &settings_->key().vapid() : nullptr);
}

Context::~Context() {
    // calls in flight report to nobody; then the client and the resolver go
    push_.reset();
    client_.reset();
    resolver_.reset();
}

std::shared_ptr<Notification> Context::send(std::string text) {
    auto notification = std::make_shared<Notification>(std::move(text));
    // An entry whose text has died stays in the list, and in the count of notifications(), until
    // update removes it.
    sent_.emplace_back(notification);
    // Each call gets its own copy of the text, so the caller may drop the notification at once
    // without disturbing calls under way.
    if (settings_)
        for (auto const& subscription : settings_->subscriptions().list())
            push_->push(subscription, notification->text(), this);
    return notification;
}

void Context::update(std::shared_ptr<Settings const> settings) {
    if (!settings || settings == settings_) return;
    sent_.remove_if([](std::weak_ptr<Notification> const& held) { return held.expired(); });
    for (auto const& subscription : settings->subscriptions().list()) {
        bool known = false;
        if (settings_)
            for (auto const& old : settings_->subscriptions().list())
                if (old->endpoint() == subscription->endpoint()) {
                    known = true;
                    break;
                }
        if (known) continue;
        for (auto const& held : sent_)
            if (auto notification = held.lock()) push_->push(subscription, notification->text(), this);
    }
    // the calls under way keep their own Authorization: the old key may go now
    settings_ = std::move(settings);
    // push_ was given the address of a key inside the old snapshot, so replacing settings_ must be
    // followed by this line.
    push_->key(&settings_->key().vapid());
}

void Context::onSuccess() {}

void Context::onFailure(char const* message) {
    Logging::Proxy(Global::log, Logging::info) << "failure during webpush notification: " << printable(message)
                                               << std::endl;
}

std::string Context::printable(char const* message) {
    // Limits the bytes read, not those written: an escape takes four characters, so 512 control
    // bytes give 2048.
    static constexpr std::size_t limit = 512;
    std::string out;
    std::size_t length = message ? std::strlen(message) : 0;
    for (std::size_t i = 0; i < length && i < limit; ++i) {
        // Where char is signed, bytes from 0x80 up would be negative without the cast and be
        // escaped too; with it, UTF-8 text passes unchanged.
        auto c = static_cast<unsigned char>(message[i]);
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out.push_back(char(c));
        }
    }
    return out;
}

} // namespace Notifications
