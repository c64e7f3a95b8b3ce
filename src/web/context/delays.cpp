#include "web/context/delays.h"
#include <algorithm>
#include "dns/core/ip.h"
#include <cmath>
#include <cstring>

namespace Web {

namespace {

double now() { return Tavolen::Event::Loop::monotonic(); }

} // namespace

std::string LoginDelays::keyOf(std::string const& address) {
    // the addresses of one IPv6 network (/64) are one client: a fresh address there
    // costs nothing
    return DNS::clientKey(address);
}

LoginDelays::LoginDelays(Tavolen::Event::Loop* loop, Limits limits) : loop_(loop), limits_(limits) {}

LoginDelays::~LoginDelays() = default;

LoginDelays::Entry& LoginDelays::find(std::string const& key) {
    auto found = entries_.find(key);
    if (found != entries_.end()) {
        order_.splice(order_.begin(), order_, found->second);
        return *found->second;
    }
    // the least recently used key without a login waiting or being checked makes room
    if (entries_.size() >= limits_.addresses) {
        for (auto it = order_.end(); it != order_.begin();) {
            --it;
            if (it->waiting > 0 || it->checking > 0) continue;
            entries_.erase(it->key);
            order_.erase(it);
            break;
        }
    }
    order_.push_front(Entry{key});
    entries_[key] = order_.begin();
    return order_.front();
}

LoginDelays::Entry const* LoginDelays::lookup(std::string const& key) const {
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &*found->second;
}

int LoginDelays::failuresOf(Entry const& entry) const {
    // failures are forgotten after a window without one
    if (entry.failures && now() - entry.first > limits_.window) return 0;
    return entry.failures;
}

int LoginDelays::failuresOf(std::string const& key) const {
    Entry const* entry = lookup(key);
    return entry ? failuresOf(*entry) : 0;
}

double LoginDelays::delayOf(int failures) const {
    int over = failures - limits_.failures;
    if (over <= 0) return 0;
    double delay = limits_.first * std::ldexp(1.0, std::min(over - 1, 30));
    return std::min(delay, limits_.cap);
}

double LoginDelays::readyAt(std::string const& key) const {
    Entry const* entry = lookup(key);
    if (!entry) return 0;
    // the checks that may still fail within the free ones run at once, side by side
    if (failuresOf(*entry) + entry->checking < limits_.failures) return 0;
    // past them one at a time, each after the delay its predecessor's failure set
    if (entry->checking) return -1;
    return entry->gate > now() ? entry->gate : 0;
}

void LoginDelays::forget(Waiter const& waiter) {
    release(waiter.address, true);
    if (waiter.shared) release(userKey(waiter.user), true);
}

void LoginDelays::dropGone(std::function<bool(Waiter const&)> const& which) {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (!which(*it) || !it->gone || !it->gone()) {
            ++it;
            continue;
        }
        Waiter waiter = std::move(*it);
        it = waiters_.erase(it);
        forget(waiter);
        // a guesser's abandoned logins count as its failures; the user's turns are not
        // pushed back by logins that never had one
        if (failuresOf(waiter.address) > 0) fail(waiter.address);
    }
}

bool LoginDelays::admit(std::string const& peer, std::string const& user, std::function<void()> check,
                        std::function<bool()> gone, std::function<void()> dropped) {
    // the server stops: the login is never checked
    if (stopped_) {
        if (dropped) dropped();
        return true;
    }
    std::string const address = keyOf(peer);
    // only an address that has failed (or has a login waiting or being checked) waits
    // for the user's schedule: the others are never held up by what other addresses
    // send, and a fresh address has one login of its own at a time
    Entry const* known = lookup(address);
    bool shared = !user.empty() && known && (failuresOf(*known) > 0 || known->waiting + known->checking > 0);
    auto full = [&] {
        Entry const* entry = lookup(address);
        if (entry && entry->waiting + entry->checking >= limits_.inflight) return true;
        Entry const* turns = shared ? lookup(userKey(user)) : nullptr;
        if (turns && turns->waiting >= limits_.shared) return true;
        return waiters_.size() >= limits_.addresses;
    };
    if (full()) {
        // clients that gave up waiting make room
        dropGone([&](Waiter const& waiter) {
            return waiter.address == address || (shared && waiter.shared && waiter.user == user) ||
                   waiters_.size() >= limits_.addresses;
        });
        if (full()) return false;
    }
    if (shared) ++find(userKey(user)).waiting;
    ++find(address).waiting;
    waiters_.push_back(Waiter{address, user, shared, std::move(check), std::move(gone), std::move(dropped)});
    pump();
    return true;
}

void LoginDelays::release(std::string const& key, bool waited) {
    auto found = entries_.find(key);
    if (found == entries_.end()) return;
    int& count = waited ? found->second->waiting : found->second->checking;
    if (count > 0) --count;
}

bool LoginDelays::ended(std::string const& address, std::string const& user) {
    release(address, false);
    auto found = entries_.find(address);
    if (found == entries_.end() || found->second->shared == 0) return false;
    --found->second->shared;
    if (!user.empty()) release(userKey(user), false);
    return true;
}

void LoginDelays::clear(std::string const& key) {
    auto found = entries_.find(key);
    if (found == entries_.end()) return;
    Entry& entry = *found->second;
    entry.failures = 0;
    entry.first = 0;
    entry.gate = 0;
    if (entry.waiting == 0 && entry.checking == 0) {
        order_.erase(found->second);
        entries_.erase(found);
    }
}

void LoginDelays::succeeded(std::string const& peer, std::string const& user) {
    std::string const address = keyOf(peer);
    ended(address, user);
    clear(address);
    if (!user.empty()) clear(userKey(user));
    pump();
}

void LoginDelays::fail(std::string const& key, bool turn) {
    Entry& entry = find(key);
    double current = now();
    if (entry.failures && current - entry.first > limits_.window) entry.failures = 0;
    // the window runs from the latest failure
    entry.first = current;
    ++entry.failures;
    if (turn && entry.failures >= limits_.failures) entry.gate = current + delayOf(entry.failures + 1);
}

void LoginDelays::failed(std::string const& peer, std::string const& user) {
    std::string const address = keyOf(peer);
    bool turn = ended(address, user);
    fail(address);
    // every failure counts for the user, but only one that had the user's turn sets the
    // time of the next: failures from addresses without earlier ones never keep the
    // waiting logins of the others from their turn
    if (!user.empty()) fail(userKey(user), turn);
    pump();
}

void LoginDelays::gaveUp(std::string const& peer, std::string const& user) {
    std::string const address = keyOf(peer);
    ended(address, user);
    if (failuresOf(address) > 0) fail(address);
    pump();
}

void LoginDelays::stop() {
    stopped_ = true;
    timer_.stop();
    std::list<Waiter> waiting;
    waiting.swap(waiters_);
    for (Waiter const& waiter : waiting) {
        forget(waiter);
        if (waiter.dropped) waiter.dropped();
    }
}

double LoginDelays::delay(std::string const& peer, std::string const& user) const {
    std::string const address = keyOf(peer);
    double current = now(), wait = 0;
    Entry const* known = lookup(address);
    bool shared = !user.empty() && known && (failuresOf(*known) > 0 || known->waiting + known->checking > 0);
    for (std::string const& key : {address, shared ? userKey(user) : std::string()}) {
        if (key.empty()) continue;
        double at = readyAt(key);
        if (at > current) wait = std::max(wait, at - current);
    }
    return wait;
}

void LoginDelays::onExpired() { pump(); }

void LoginDelays::pump() {
    if (stopped_) return;
    // a check that ends at once comes back here: the outer run starts over
    if (pumping_) {
        again_ = true;
        return;
    }
    pumping_ = true;
    double next = 0;
    do {
        again_ = false;
        next = 0;
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            double at = readyAt(it->address);
            double atUser = it->shared ? readyAt(userKey(it->user)) : 0;
            if (at == 0 && atUser == 0) {
                Waiter waiter = std::move(*it);
                it = waiters_.erase(it);
                forget(waiter);
                ++find(waiter.address).checking;
                if (waiter.shared) {
                    ++find(waiter.address).shared;
                    ++find(userKey(waiter.user)).checking;
                }
                if (waiter.check) waiter.check();
                if (again_ || stopped_) break;
                continue;
            }
            // a login behind a running check waits for its end, one behind a delay for
            // the timer
            if (at >= 0 && atUser >= 0) {
                double when = std::max(at, atUser);
                next = next == 0 ? when : std::min(next, when);
            }
            ++it;
        }
    } while (again_ && !stopped_);
    pumping_ = false;
    timer_.stop();
    if (next > 0 && !stopped_) {
        timer_.set(std::max(next - now(), 0.001));
        timer_.start(loop_);
    }
}

} // namespace Web
