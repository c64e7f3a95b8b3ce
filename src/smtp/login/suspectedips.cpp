#include "smtp/login/suspectedips.h"
#include <algorithm>
#include <cmath>
#include "base/event/loop.h"
#include "openssl/crypto/digest.h"

namespace Smtp {

using Tavolen::Toolbox::ReadLock;
using Tavolen::Toolbox::WriteLock;

namespace {

constexpr char userPrefix[] = "user ";

bool isUser(std::string const& key) { return key.compare(0, sizeof userPrefix - 1, userPrefix) == 0; }

} // namespace

double SuspectedIps::longestWait = 30;

double LoginAttempt::delay() const {
    if (failures == 0) return 0;
    // 2^4 is already past the limit; larger counts must not overflow the power
    return std::min(std::ldexp(1.0, int(std::min<std::uint64_t>(failures, 8))), SuspectedIps::maximumDelay);
}

double LoginAttempt::expiry() const {
    // 2^1000 seconds is for ever, and still a finite double
    return last + 60.0 * std::ldexp(1.0, int(std::min<std::uint64_t>(failures, 1000)));
}

SuspectedIps::SuspectedIps(Tavolen::Event::Loop* loop, bool enabled, Clock clock, std::size_t capacity)
    : loop_(enabled ? loop : nullptr), capacity_(std::max<std::size_t>(capacity, 1)),
      timer_(this, sweepInterval, sweepInterval), clock_(clock ? clock : &Tavolen::Event::Loop::monotonic) {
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

std::string SuspectedIps::userKey(std::string const& user) {
    // 128 bits of the digest: a name cannot be made to share another's record
    return userPrefix + Tavolen::OpenSSL::sha256hex(user).substr(0, 32);
}

LoginAttempt* SuspectedIps::lookup(std::string const& key) {
    auto found = records_.find(key);
    return found == records_.end() ? nullptr : &found->second;
}

SuspectedIps::Records::iterator SuspectedIps::make(std::string const& key) {
    return records_.try_emplace(key).first;
}

double SuspectedIps::readyAt(LoginAttempt const* record, double now) const {
    if (!record) return 0;
    // within the free failures, checks run side by side
    if (record->failures + std::uint64_t(record->running) < freeFailures) return 0;
    // past them one at a time, each after the delay that the latest failure set
    if (record->running > 0) return -1;
    return record->gate > now ? record->gate : 0;
}

bool SuspectedIps::failed(LoginAttempt const* client, double now) const {
    if (client) return client->failures > 0;
    // a client pushed out of a full table may be a guesser
    return now < forgetting_;
}

void SuspectedIps::index(Records::iterator it) {
    it->second.indexed = it->second.expiry();
    expiries_.emplace(it->second.indexed, it);
}

void SuspectedIps::unindex(Records::iterator it) {
    if (it->second.indexed < 0) return;
    expiries_.erase({it->second.indexed, it});
    it->second.indexed = -1;
}

void SuspectedIps::remove(Records::iterator it) {
    unindex(it);
    LoginAttempt& record = it->second;
    if (record.running == 0) {
        records_.erase(it);
        return;
    }
    // its checks under way still count; what they failed is forgotten
    record.failures = 0;
    record.gate = 0;
    record.last = 0;
}

void SuspectedIps::room(double now) {
    while (!expiries_.empty() && expiries_.size() >= capacity_) {
        auto [expiry, it] = *expiries_.begin();
        // the record that would go first goes now; until it would have gone, a client
        // without a record may be that one
        if (expiry > now && !isUser(it->first)) forgetting_ = std::max(forgetting_, expiry);
        remove(it);
    }
}

void SuspectedIps::failure(std::string const& key, bool turn, double now) {
    auto it = make(key);
    if (it->second.indexed >= 0) unindex(it);
    else room(now);
    LoginAttempt& record = it->second;
    ++record.failures;
    record.last = now;
    if (turn && record.failures >= freeFailures) record.gate = now + record.delay();
    index(it);
}

void SuspectedIps::release(std::string const& key) {
    auto found = records_.find(key);
    if (found == records_.end()) return;
    if (found->second.running > 0) --found->second.running;
    // a check of a client without failures leaves nothing behind
    if (found->second.running == 0 && found->second.indexed < 0) records_.erase(found);
}

double SuspectedIps::add(DNS::Ip const& address) {
    if (!loop_) return 0;
    std::string const key = DNS::clientKey(address);
    double const now = clock_();
    ReadLock lock(lock_);
    auto found = records_.find(key);
    if (found == records_.end()) return now;
    found->second.attempts.fetch_add(1);
    return now + found->second.delay();
}

double SuspectedIps::turn(DNS::Ip const& address, std::string const& user, Ticket& ticket) {
    ticket = Ticket();
    if (!loop_) return 0;
    std::string const client = DNS::clientKey(address);
    std::string const name = user.empty() ? std::string() : userKey(user);
    double const now = clock_();
    WriteLock lock(lock_);
    LoginAttempt const* known = lookup(client);
    // only a client that has failed waits for the user name's turn
    bool const shared = !name.empty() && failed(known, now);
    double const at = readyAt(known, now);
    double const atUser = shared ? readyAt(lookup(name), now) : 0;
    if (at == 0 && atUser == 0) {
        ++make(client)->second.running;
        if (shared) ++make(name)->second.running;
        ticket.client_ = client;
        ticket.user_ = name;
        ticket.turn_ = shared;
        ticket.held_ = true;
        return 0;
    }
    auto when = [&](double value) { return value < 0 ? now + poll : value; };
    return std::max(when(at), when(atUser));
}

void SuspectedIps::end(Ticket& ticket, Outcome outcome) {
    if (!ticket.held_) return;
    ticket.held_ = false;
    double const now = clock_();
    WriteLock lock(lock_);
    release(ticket.client_);
    if (ticket.turn_) release(ticket.user_);
    if (outcome != Outcome::failed) return;
    failure(ticket.client_, true, now);
    // every failure counts for the user name, but only one that had its turn sets the
    // time of its next check: failures of clients without earlier ones never keep the
    // clients that wait for the turn from it
    if (!ticket.user_.empty()) failure(ticket.user_, ticket.turn_, now);
}

void SuspectedIps::fail(DNS::Ip const& address, std::string const& user) {
    if (!loop_) return;
    std::string const client = DNS::clientKey(address);
    std::string const name = user.empty() ? std::string() : userKey(user);
    double const now = clock_();
    WriteLock lock(lock_);
    failure(client, true, now);
    if (!name.empty()) failure(name, true, now);
}

void SuspectedIps::onExpired() {
    if (!loop_) return;
    double const now = clock_();
    {
        ReadLock lock(lock_);
        if (expiries_.empty() || expiries_.begin()->first > now) return;
    }
    WriteLock lock(lock_);
    while (!expiries_.empty() && expiries_.begin()->first <= now) remove(expiries_.begin()->second);
}

namespace {

std::optional<SuspectedIps::Counts> counts(LoginAttempt const* record) {
    if (!record) return std::nullopt;
    return SuspectedIps::Counts{record->attempts.load(), record->failures, record->last, record->running};
}

} // namespace

std::optional<SuspectedIps::Counts> SuspectedIps::find(DNS::Ip const& address) {
    std::string const key = DNS::clientKey(address);
    ReadLock lock(lock_);
    return counts(lookup(key));
}

std::optional<SuspectedIps::Counts> SuspectedIps::findUser(std::string const& user) {
    std::string const key = userKey(user);
    ReadLock lock(lock_);
    return counts(lookup(key));
}

std::size_t SuspectedIps::size() {
    ReadLock lock(lock_);
    return expiries_.size();
}

std::size_t SuspectedIps::running() {
    ReadLock lock(lock_);
    return records_.size() - expiries_.size();
}

} // namespace Smtp
