#include "application/process/storagecheck.h"
#include <sstream>
#include <stdexcept>
#include <thread>
#include "application/process/user.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "nosql/address.h"
#include "nosql/connection.h"
#include "nosql/reference.h"

namespace Storage {

using Tavolen::NoSql::Connection;
using Tavolen::NoSql::Reference;

// What the store talks to: the private loop, the connection, the reference and the
// time limit. It passes every callback on to its probe, and drops them once the probe
// has disowned it, so that it can outlive the probe when a store does not answer.
struct Check::Session : Tavolen::NoSql::Monitor, Tavolen::NoSql::Handler, Tavolen::Event::TimerHandler {
    explicit Session(Check* check) : check(check), timer(this, 0.0) {}
    ~Session() override {
        // the reference before its connection, the loop last
        reference.reset();
        connection.reset();
    }

    void onConnected(Connection* c) override {
        if (check) check->onConnected(c);
    }
    void onError(Connection* c, char const* message) override {
        if (check) check->onError(c, message);
    }
    void onFound(Reference* r, std::string const& k, std::string&& v) override {
        if (check) check->onFound(r, k, std::move(v));
    }
    void onNotFound(Reference* r, std::string const& k) override {
        if (check) check->onNotFound(r, k);
    }
    void onRemoved(Reference* r, std::string const& k) override {
        if (check) check->onRemoved(r, k);
    }
    void onNotRemoved(Reference* r, std::string const& k) override {
        if (check) check->onNotRemoved(r, k);
    }
    void onStored(Reference* r, std::string const& k) override {
        if (check) check->onStored(r, k);
    }
    void onNotStored(Reference* r, std::string const& k) override {
        if (check) check->onNotStored(r, k);
    }
    void onExpired() override {
        if (check) check->onTimeout();
    }

    Check* check;
    Tavolen::Event::ThreadLoop loop;
    Tavolen::Event::TimerWatcher timer;
    std::unique_ptr<Connection> connection;
    std::unique_ptr<Reference> reference;
};

std::unique_ptr<Connection> Check::open(Tavolen::Event::Loop* loop, char const* address, User const* user,
                                        Tavolen::NoSql::Monitor* monitor) {
    if (user) return std::make_unique<Connection>(loop, address, user->uid(), user->gid(), monitor);
    return std::make_unique<Connection>(loop, address, monitor);
}

Check::Check(char const* name, char const* address, User const* user) : Check(name, address, user, &Check::open) {}

Check::Check(char const* name, char const* address, User const* user, Opener const& open, double seconds)
    : session_(std::make_unique<Session>(this)) {
    if (!address || !*address) return;
    Session& session = *session_;
    // an address no store takes throws here, as it is
    session.connection = open(&session.loop, address, user, &session);
    session.timer.set(seconds);
    session.timer.start(&session.loop);
    session.loop.run();
    session.timer.stop();

    if (timedOut_ || outstanding_) {
        // the store still holds on to something it may never give back: leave it to a
        // thread of its own instead of waiting here
        session.check = nullptr;
        if (session.reference) session.reference->cancel(&session);
        std::thread([abandoned = std::move(session_)]() mutable { abandoned.reset(); }).detach();
    } else {
        session.reference.reset();
        session.connection.reset();
    }
    if (timedOut_) {
        std::ostringstream text;
        text << "storage did not answer within " << seconds << " seconds";
        error_ = text.str();
    }
    if (error_.empty()) return;
    throw std::runtime_error("Error with \"" + std::string(name ? name : "") + "\" value \"" +
                             Tavolen::NoSql::maskAddress(address) + "\": " + error_);
}

Check::~Check() = default;

void Check::finish(std::string const& error) {
    if (finished_) return;
    finished_ = true;
    error_ = error;
    session_->loop.stop();
}

void Check::onTimeout() {
    if (finished_) return;
    timedOut_ = true;
    finish("");
}

void Check::onConnected(Connection* connection) {
    if (finished_ || session_->reference) return;
    session_->reference = std::make_unique<Reference>(connection, &session_->loop);
    outstanding_ = true;
    session_->reference->set(key, value, std::char_traits<char>::length(value), expiry, session_.get());
}

void Check::onError(Connection*, char const* message) { finish(message && *message ? message : "storage error"); }

void Check::onStored(Reference* reference, std::string const&) {
    outstanding_ = false;
    if (finished_) return;
    outstanding_ = true;
    reference->get(key, session_.get());
}

void Check::onFound(Reference* reference, std::string const&, std::string&&) {
    outstanding_ = false;
    if (finished_) return;
    // only the presence of a value counts, not what it holds
    outstanding_ = true;
    reference->remove(key, session_.get());
}

void Check::onRemoved(Reference*, std::string const&) {
    outstanding_ = false;
    finish("");
}

void Check::onNotStored(Reference*, std::string const&) {
    outstanding_ = false;
    finish("storage is inconsistent: failed to store a test resource");
}

void Check::onNotFound(Reference*, std::string const&) {
    outstanding_ = false;
    finish("storage is inconsistent: failed to retrieve a test resource that was just stored");
}

void Check::onNotRemoved(Reference*, std::string const&) {
    outstanding_ = false;
    finish("storage is inconsistent: failed to remove a test resource that was just stored and retrieved");
}

} // namespace Storage
