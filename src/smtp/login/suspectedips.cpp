#include "smtp/login/suspectedips.h"
#include <algorithm>
#include <cmath>
#include "base/event/loop.h"

namespace Smtp {

using Tavolen::Toolbox::ReadLock;
using Tavolen::Toolbox::WriteLock;

double LoginAttempt::delay() const {
    std::uint64_t const count = failures.load();
    if (count == 0) return 0;
    // 2^4 is already past the limit; larger counts must not overflow the power
    return std::min(std::ldexp(1.0, int(std::min<std::uint64_t>(count, 8))), SuspectedIps::maximumDelay);
}

double LoginAttempt::expiry() const {
    std::uint64_t const count = failures.load();
    // 2^1000 seconds is for ever, and still a finite double
    return last.load() + 60.0 * std::ldexp(1.0, int(std::min<std::uint64_t>(count, 1000)));
}

SuspectedIps::SuspectedIps(Tavolen::Event::Loop* loop, bool enabled, Clock clock)
    : loop_(enabled ? loop : nullptr), timer_(this, sweepInterval, sweepInterval),
      clock_(clock ? clock : &Tavolen::Event::MainLoop::time) {
    if (!loop_) return;
    timer_.start(loop_);
    // housekeeping does not keep the loop running
    loop_->unref();
}

SuspectedIps::~SuspectedIps() {
    if (!timer_.active()) return;
    loop_->ref();
    timer_.stop();
}

double SuspectedIps::updateAttempt(DNS::Ip const& address, double now) {
    ReadLock lock(lock_);
    auto found = records_.find(address);
    if (found == records_.end()) return -1;
    LoginAttempt& record = found->second;
    record.attempts.fetch_add(1);
    record.last.store(now);
    return now + record.delay();
}

bool SuspectedIps::updateFailure(DNS::Ip const& address, double now) {
    ReadLock lock(lock_);
    auto found = records_.find(address);
    if (found == records_.end()) return false;
    LoginAttempt& record = found->second;
    record.failures.fetch_add(1);
    record.last.store(now);
    return true;
}

double SuspectedIps::add(DNS::Ip const& address) {
    if (!loop_) return 0;
    double const now = clock_();
    double const at = updateAttempt(address, now);
    if (at >= 0) return at;
    WriteLock lock(lock_);
    // another thread may have made the record meanwhile: then that one counts
    LoginAttempt& record = records_.try_emplace(address, now, 0).first->second;
    record.attempts.fetch_add(1);
    record.last.store(now);
    return now + record.delay();
}

void SuspectedIps::fail(DNS::Ip const& address) {
    if (!loop_) return;
    double const now = clock_();
    if (updateFailure(address, now)) return;
    WriteLock lock(lock_);
    auto [found, made] = records_.try_emplace(address, now, 1);
    if (made) return;
    // made by another thread between the two locks: the failure still counts
    found->second.failures.fetch_add(1);
    found->second.last.store(now);
}

bool SuspectedIps::expired(double time) {
    ReadLock lock(lock_);
    return std::any_of(records_.begin(), records_.end(),
                       [time](auto const& entry) { return entry.second.expiry() <= time; });
}

void SuspectedIps::onExpired() {
    if (!loop_) return;
    double const now = clock_();
    if (!expired(now)) return;
    WriteLock lock(lock_);
    std::erase_if(records_, [now](auto const& entry) { return entry.second.expiry() <= now; });
}

std::optional<SuspectedIps::Counts> SuspectedIps::find(DNS::Ip const& address) {
    ReadLock lock(lock_);
    auto found = records_.find(address);
    if (found == records_.end()) return std::nullopt;
    LoginAttempt const& record = found->second;
    return Counts{record.attempts.load(), record.failures.load(), record.last.load()};
}

std::size_t SuspectedIps::size() {
    ReadLock lock(lock_);
    return records_.size();
}

} // namespace Smtp
