#pragma once
// The login sessions of the management interface: kept in memory for the lookups of the
// web thread and written to the sessions table by a thread of their own
// ("web-sessions"), so that they survive a restart. The table holds the SHA-256 digest
// of each token, never the token: whoever reads the table cannot log on with it.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"

namespace Tavolen::Sql {
class Dsn;
}

namespace Web {

// The time that decides whether a session is valid (seconds since 1970), read on the
// web thread and by the expiry tick on "web-sessions", so safe on any thread. Tests set
// their own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;
};

// the event library's clock, which the loops' cached times follow
class SystemClock : public Clock {
public:
    double now() const override;
};

// A new session token: 16 bytes from the crypto library's secure generator in Base64,
// so 24 characters ending in "==".
class SessionID {
public:
    SessionID();
    virtual ~SessionID() = default;
    std::string const& str() const { return text_; }

private:
    std::string text_;
};

// the key under which a token is stored and looked up: SHA-256 in hexadecimal
std::string sessionDigest(std::string const& token, std::string const& realm = std::string());

// A new REST token made under the realm: 230 random letters and digits, ".", and 24
// hexadecimal digits that tie it to the realm (255 characters).
std::string restToken(std::string const& realm);
// whether the token may log on under the realm: one made under it, or one made before
// tokens were tied to a realm (no ".")
bool tokenOfRealm(std::string const& token, std::string const& realm);

class Sessions : private Tavolen::Event::TimerHandler, private Tavolen::Event::SyncHandler {
public:
    struct Session {
        // the token as handed to the browser; after loading from the table only the
        // digest is known, and the token is empty
        std::string token;
        std::string digest;
        std::string username;
        double expire = 0;
    };

    // what tests shorten
    struct Limits {
        double lifetime = 86400;
        // the expiry tick, which also retries changes the database refused
        double tick = 60;
        // changes waiting for the database; beyond it the oldest stores are dropped
        std::size_t pending = 10000;
        // a statement the database keeps refusing while it takes others is dropped
        // after this many runs, so that it does not hold up the rest
        int tries = 10;
    };

    // loads the stored sessions (a database error throws and nothing runs) and starts
    // "web-sessions"
    // A realm names the login back end the sessions are made with: it is part of each
    // token's digest, so that sessions made with another back end (or before one was
    // changed) are not known.
    Sessions(Clock const* clock, Tavolen::Sql::Dsn const& dsn, Limits limits, std::string realm = std::string());
    Sessions(Clock const* clock, Tavolen::Sql::Dsn const& dsn) : Sessions(clock, dsn, Limits()) {}
    Sessions(Sessions const&) = delete;
    Sessions& operator=(Sessions const&) = delete;
    // writes what was pending before the stop, then ends the thread
    virtual ~Sessions();

    // web thread: the first unexpired session with this token, or none
    std::optional<Session> get(std::string const& token) const;
    // web thread: a new session for a user who has just logged in (names longer than
    // the column, 200 bytes, are cut)
    Session add(std::string const& username);
    // web thread: ends every session with this token at once (the rows follow)
    void remove(std::string const& token);

    // the realm REST tokens are made and checked under: the sessions'
    std::string const& realm() const { return realm_; }
    // the time of the sessions' clock
    double now() const { return clock_->now(); }

    // web thread: the key that signs the marks of browsers that have logged on
    // (marks.h): the oldest one the table holds, else a new one of 32 random bytes,
    // stored there (a row of its own that no token finds, never shown or logged)
    std::string const& markKey();
    // web thread: the keys a mark may be signed with (every one the table held at the
    // start, and one made since)
    std::vector<std::string> const& markKeys() const { return keys_; }
    // no token logs on (a server without a login back end); before the web loop runs
    void refuseTokens() { tokens_ = false; }
    bool admitsTokens() const { return tokens_; }

    // drops from memory the sessions expired before the time, and has the writer delete
    // the rows expired by then (the expiry tick calls it with the clock's time; any thread)
    void expire(double now);
    // what hears that an expiry has dropped sessions (on the thread of `expire`, no lock
    // held), so that what they opened can end; set once, early
    void listen(std::function<void()> expired);

    // how many sessions are in memory, and how many changes wait for the database
    // (those being written included)
    std::size_t size() const;
    std::size_t pending() const;
    // wakes the writer (any thread)
    void flush() { wakeup_.synchronize(); }

private:
    struct Change {
        Session session;
        // store, or delete by token digest
        enum Kind { store, erase } kind;
        // failed runs of its statement on a connection that worked
        int tries = 0;
    };

    void onExpired() override;
    void onSynchronize() override;
    void queue(Change change);
    // writes the pending changes; those the database refused stay queued
    void write();

    std::string realm_;
    bool tokens_ = true;
    // the keys of the browsers' marks, the signing one first
    std::vector<std::string> keys_;
    Clock const* clock_;
    Limits limits_;
    Tavolen::Event::ThreadLoop loop_;
    std::unique_ptr<Tavolen::Sql::Dsn> dsn_;
    // by digest; each list in the order the sessions were loaded or added
    std::unordered_map<std::string, std::vector<Session>> live_;
    std::size_t count_ = 0;
    Tavolen::Event::TimerWatcher timer_;
    Tavolen::Event::SyncWatcher wakeup_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<Change> changes_;
    // the rows expired before this time are to be deleted (0: none)
    double purge_ = 0;
    std::function<void()> expired_;
    // changes taken by the writer and not yet settled
    std::size_t writing_ = 0;
    mutable std::mutex lock_;
};

// The attributes of the session cookie: "expires=<date>; Path=/; HttpOnly;
// SameSite=Strict", and "; Secure" for a request that came over HTTPS. The cookie that
// ends a session gets the same with the epoch as date. Another path for a cookie that
// only requests there need.
std::string cookieAttributes(double expire, bool secure, char const* path = "/");

} // namespace Web
