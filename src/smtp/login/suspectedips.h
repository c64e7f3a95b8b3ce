#pragma once
// Login protection of the incoming side: per remote address, how often it connected
// and how many of its logins failed. An address with failures is greeted later, the
// delay doubling with each failure up to ten seconds; nobody is refused. Records go
// after a quiet period that also doubles with each failure.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include "base/event/watchers.h"
#include "base/toolbox/readwritelock.h"
#include "dns/core/ip.h"

namespace Tavolen::Event {
class Loop;
}

namespace Smtp {

// What is known of one remote address. The counters change under the shared lock of
// the records, so they are atomic; last is written whole, with a full barrier.
class LoginAttempt {
public:
    LoginAttempt(double last, std::uint64_t failures) : failures(failures), last(last) {}
    LoginAttempt(LoginAttempt const&) = delete;
    LoginAttempt& operator=(LoginAttempt const&) = delete;
    virtual ~LoginAttempt() = default;

    // seconds before a new connection is greeted: 0 without failures, else 2^f, at most 10
    double delay() const;
    // the time at which the record may go: last + 60 s × 2^f
    double expiry() const;

    std::atomic<std::uint64_t> attempts{0};
    std::atomic<std::uint64_t> failures;
    std::atomic<double> last;
};

class SuspectedIps : public Tavolen::Event::TimerHandler {
public:
    // the time of the records, readable from every thread
    using Clock = double (*)();
    // seconds between two sweeps
    static constexpr double sweepInterval = 60;
    // the longest greeting delay
    static constexpr double maximumDelay = 10;

    // Made on the main loop; the sweep runs there (it does not keep the loop
    // running). Switched off, every operation returns at once. The clock defaults to
    // the main loop's time copy. Throws "failed to allocate lock".
    SuspectedIps(Tavolen::Event::Loop* loop, bool enabled, Clock clock = nullptr);
    SuspectedIps(SuspectedIps const&) = delete;
    SuspectedIps& operator=(SuspectedIps const&) = delete;
    virtual ~SuspectedIps();

    bool enabled() const { return loop_ != nullptr; }
    double now() const { return clock_(); }

    // any thread: counts a connection; the time at which it may be greeted (0 when
    // switched off). Throws "failed to lock".
    double add(DNS::Ip const& address);
    // any thread: records a failed login. Throws "failed to lock".
    void fail(DNS::Ip const& address);
    // whether a record's expiry is at or before the time
    bool expired(double time);
    // the sweep: removes the records whose expiry has come
    void onExpired() override;

    // a copy of one record, for watchers and tests
    struct Counts {
        std::uint64_t attempts;
        std::uint64_t failures;
        double last;
    };
    std::optional<Counts> find(DNS::Ip const& address);
    std::size_t size();

private:
    // the shared-lock halves of add and fail: a negative time and false when the
    // address has no record yet
    double updateAttempt(DNS::Ip const& address, double now);
    bool updateFailure(DNS::Ip const& address, double now);

    Tavolen::Event::Loop* loop_;
    std::map<DNS::Ip, LoginAttempt> records_;
    Tavolen::Toolbox::ReadWriteLock lock_;
    Tavolen::Event::TimerWatcher timer_;
    Clock clock_;
};

} // namespace Smtp
