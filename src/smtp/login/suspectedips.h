#pragma once
// Login protection of the incoming side: per client (an IPv4 address, an IPv6 /64) and per
// user name, the failed logins, and when the next password of each may be checked.
//
// A client with failures is greeted later (min(2^f, 10) s for f failures). Its checks run
// side by side while its failures and the checks under way stay below freeFailures; past
// them one at a time, each no sooner than min(2^f, 10) s after its latest failure, however
// many sessions it opens. A user name has the same schedule for the logins of clients that
// have failed: many clients guessing one password take turns. A client without a failure
// never waits for a user name's turn (nor for anything else that failures set), so what
// slows guessers never slows anyone else. Nobody is refused; a login that would wait past
// longestWait is answered as a temporary failure without a check.
//
// Only failures make records (connections, refused ones too, make none), at most
// `capacity` of them. When the table is full the record that would go first makes room;
// from then until that record would have gone, a client without a record is not taken
// as one without failures for a user name's turns (it may be a guesser that was pushed
// out). A record goes 60 × 2^f s after its latest failure.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include "base/event/watchers.h"
#include "base/toolbox/readwritelock.h"
#include "dns/core/ip.h"

namespace Tavolen::Event {
class Loop;
}

namespace Smtp {

// What is known of one client or one user name. attempts changes under the shared lock
// of the records, so it is atomic; everything else changes under the exclusive lock.
class LoginAttempt {
public:
    LoginAttempt() = default;
    LoginAttempt(LoginAttempt const&) = delete;
    LoginAttempt& operator=(LoginAttempt const&) = delete;
    virtual ~LoginAttempt() = default;

    // seconds before a new connection is greeted, and from the latest failure to the next
    // check once past the free failures: 0 without failures, else 2^f, at most 10
    double delay() const;
    // the time at which the record may go: last + 60 s × 2^f
    double expiry() const;

    // connections of the client while the record exists
    std::atomic<std::uint64_t> attempts{0};
    std::uint64_t failures = 0;
    // the time of the latest failure
    double last = 0;
    // no check before this time (set past the free failures)
    double gate = 0;
    // checks under way (of a user name: those of clients that hold its turn)
    int running = 0;
    // the expiry it is indexed by (negative: not indexed, no failures)
    double indexed = -1;
};

class SuspectedIps : public Tavolen::Event::TimerHandler {
public:
    // the time of the records, readable from every thread
    using Clock = double (*)();
    // seconds between two sweeps
    static constexpr double sweepInterval = 60;
    // the longest greeting delay, and the longest time between a failure and the next check
    static constexpr double maximumDelay = 10;
    // failures of a client or a user name before its checks run one at a time
    static constexpr std::uint64_t freeFailures = 3;
    // the longest a login waits for its turn (seconds); one that would wait longer is
    // answered at once, unchecked (tests shorten it)
    static double longestWait;
    // how often a login that waits for a check under way asks again
    static constexpr double poll = 0.05;
    // records of clients and user names (with failures) at most
    static constexpr std::size_t defaultCapacity = 65536;

    // Made on the main loop; the sweep runs there (it does not keep the loop running).
    // Switched off, every operation returns at once. The clock defaults to the monotonic
    // one (never set). Throws "failed to allocate lock".
    SuspectedIps(Tavolen::Event::Loop* loop, bool enabled, Clock clock = nullptr,
                 std::size_t capacity = defaultCapacity);
    SuspectedIps(SuspectedIps const&) = delete;
    SuspectedIps& operator=(SuspectedIps const&) = delete;
    virtual ~SuspectedIps();

    bool enabled() const { return loop_ != nullptr; }
    double now() const { return clock_(); }
    std::size_t capacity() const { return capacity_; }

    // any thread: a connection of the client; the time at which it may be greeted (0
    // when switched off). Makes no record. Throws "failed to lock".
    double add(DNS::Ip const& address);

    // A check of a password, from its turn to its end.
    class Ticket {
    public:
        bool held() const { return held_; }

    private:
        friend class SuspectedIps;
        std::string client_, user_;
        bool held_ = false;
        // the check holds the user name's turn (its client had failed)
        bool turn_ = false;
    };
    enum class Outcome { failed, succeeded, abandoned };
    // any thread: whether the user's password from the client may be checked now. 0:
    // yes, and the ticket holds the turn until end (nothing held when switched off);
    // otherwise the time at which to ask again. Throws "failed to lock".
    double turn(DNS::Ip const& address, std::string const& user, Ticket& ticket);
    // any thread: the check of the ticket ended. A failure counts for the client and the
    // user name; a success clears nothing (a guesser who knows one password gains no
    // fresh checks for another). Throws "failed to lock".
    void end(Ticket& ticket, Outcome outcome);
    // any thread: a failed login without a ticket. Throws "failed to lock".
    void fail(DNS::Ip const& address, std::string const& user = std::string());
    // the sweep: removes the records whose expiry has come
    void onExpired() override;

    // a copy of one record, for watchers and tests
    struct Counts {
        std::uint64_t attempts;
        std::uint64_t failures;
        double last;
        int running;
    };
    std::optional<Counts> find(DNS::Ip const& address);
    std::optional<Counts> findUser(std::string const& user);
    // the records with failures (at most the capacity)
    std::size_t size();
    // records of checks under way of clients without failures (one per check at most)
    std::size_t running();

private:
    using Records = std::map<std::string, LoginAttempt>;
    struct Sooner {
        bool operator()(std::pair<double, Records::iterator> const& a,
                        std::pair<double, Records::iterator> const& b) const {
            return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
        }
    };

    // the key of a user name: a digest, so that a long name takes no more room than a
    // short one (a client's is DNS::clientKey)
    static std::string userKey(std::string const& user);
    // under the exclusive lock
    LoginAttempt* lookup(std::string const& key);
    Records::iterator make(std::string const& key);
    // 0: a check may start now; -1: it waits for one under way; else the time it may start
    double readyAt(LoginAttempt const* record, double now) const;
    // whether a client counts as one with failures for a user name's turns
    bool failed(LoginAttempt const* client, double now) const;
    void failure(std::string const& key, bool turn, double now);
    void release(std::string const& key);
    void index(Records::iterator it);
    void unindex(Records::iterator it);
    // room for one more record with failures
    void room(double now);
    void remove(Records::iterator it);

    Tavolen::Event::Loop* loop_;
    Records records_;
    // the records with failures by expiry
    std::set<std::pair<double, Records::iterator>, Sooner> expiries_;
    std::size_t capacity_;
    // until then a client without a record may be one pushed out of the table
    double forgetting_ = 0;
    Tavolen::Toolbox::ReadWriteLock lock_;
    Tavolen::Event::TimerWatcher timer_;
    Clock clock_;
};

} // namespace Smtp
