/*
 * Counts open connections in two atomic counters and turns a reached limit into a call to the
 * handler. A change is held first against the shared total in notify() and, when that settles
 * nothing, against its own direction's limit. Blocking is reported on the calling thread, while a
 * release wakes the watcher, whose onSynchronize() works out afresh which directions have room.
 */
#include "smtp/shared/connections.h"
#include <algorithm>
#include <sys/resource.h>
#include "base/event/loop.h"
#include "config/sections/smtp.h"

namespace Smtp {

std::uint64_t Connections::defaultLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 512;
    // descriptors for everything else the process opens
    return limit.rlim_cur > 64 ? std::uint64_t(limit.rlim_cur - 64) : 1;
}

namespace {

std::uint64_t orTotal(std::uint64_t value, std::uint64_t total) { return value == 0 ? total : std::min(value, total); }

} // namespace

// A total of 100 leaves 103 / 4 = 25 places to delivery, a total of 5 leaves 2.
std::uint64_t Connections::outgoingShare(std::uint64_t total) {
    // a quarter, rounded up; a total of one is the incoming side's
    return total > 1 ? (total + 3) / 4 : 0;
}

Connections::Connections(Tavolen::Event::Loop* loop, Config::SMTP const& config, Smtp::Handler* handler)
    : Connections(loop, config.connections(), config.connectionsOut(), config.connectionsIn(), handler) {}

// total_ is declared before both limits, so it is set when they are derived from it; a total of
// 100 with the others 0 gives 100 out and 75 in.
Connections::Connections(Tavolen::Event::Loop* loop, std::uint64_t total, std::uint64_t out, std::uint64_t in,
                         Smtp::Handler* handler)
    : total_(total == 0 ? defaultLimit() : total), outLimit_(orTotal(out, total_)),
      // by default incoming sessions leave outgoing delivery its share of the total
      inLimit_(in == 0 ? total_ - outgoingShare(total_) : std::min(in, total_)),
      watcher_(loop, this), handler_(handler), loop_(loop) {
    // the wake-up alone must not keep the main loop running
    loop_->unref();
}

Connections::~Connections() {
    // Gives back the reference the constructor took off, so the loop's count balances.
    loop_->ref();
    watcher_.stop();
}

// True means the total settled the matter and the caller skips its own limit. With both flags
// already set it returns false, and the caller's exchange finds its flag set and stays silent.
bool Connections::notify(int amount) {
    std::int64_t sum = outgoing_.load() + incoming_.load();
    if (amount > 0 && sum >= std::int64_t(total_)) {
        // each direction is reported by the one caller that blocks it
        bool wasIn = inBlocked_.exchange(true);
        bool wasOut = outBlocked_.exchange(true);
        if (wasIn && wasOut) return false;
        handler_->onOutOfConnections(this, !wasIn, !wasOut);
        return true;
    }
    if (amount < 0 && sum < std::int64_t(total_) && (inBlocked_.load() || outBlocked_.load())) {
        watcher_.synchronize();
        return true;
    }
    return false;
}

std::int64_t Connections::outgoing(int amount) {
    // The old value plus the amount is this call's own count, even while other threads change it.
    // With a limit of 25 the 25th connection blocks, and a fall to 24 wakes the loop.
    std::int64_t count = outgoing_.fetch_add(amount) + amount;
    if (notify(amount)) return count;
    if (amount > 0 && count >= std::int64_t(outLimit_)) {
        if (!outBlocked_.exchange(true)) handler_->onOutOfConnections(this, false, true);
    } else if (amount < 0 && outBlocked_.load() && count < std::int64_t(outLimit_)) {
        watcher_.synchronize();
    }
    return count;
}

std::int64_t Connections::incoming(int amount) {
    std::int64_t count = incoming_.fetch_add(amount) + amount;
    if (notify(amount)) return count;
    if (amount > 0 && count >= std::int64_t(inLimit_)) {
        if (!inBlocked_.exchange(true)) handler_->onOutOfConnections(this, true, false);
    } else if (amount < 0 && inBlocked_.load() && count < std::int64_t(inLimit_)) {
        watcher_.synchronize();
    }
    return count;
}

bool Connections::outgoingAllowed() const {
    std::int64_t out = outgoing_.load();
    return out + incoming_.load() < std::int64_t(total_) && out < std::int64_t(outLimit_);
}

void Connections::onSynchronize() {
    if (!inBlocked_.load() && !outBlocked_.load()) return;
    std::int64_t in = incoming_.load(), out = outgoing_.load();
    bool room = in + out < std::int64_t(total_);
    bool inOpen = room && (inLimit_ == 0 || in < std::int64_t(inLimit_));
    bool outOpen = room && (outLimit_ == 0 || out < std::int64_t(outLimit_));
    // Read before the flags are rewritten below: only a direction that was blocked and now has
    // room is announced.
    bool inAvailable = inBlocked_.load() && inOpen;
    bool outAvailable = outBlocked_.load() && outOpen;
    inBlocked_.store(!inOpen);
    outBlocked_.store(!outOpen);
    handler_->onConnectionsAvailable(this, inAvailable, outAvailable);
}

} // namespace Smtp
