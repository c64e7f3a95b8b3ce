#include "web/context/delays.h"
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include "dns/core/ip.h"
#include "openssl/crypto/digest.h"
#include "openssl/crypto/keys.h"

namespace Web {

namespace {

double now() { return Tavolen::Event::Loop::monotonic(); }

} // namespace

std::string LoginDelays::addressKey(std::string const& address) {
    // the addresses of one IPv6 network (/64) are one client: a fresh address there
    // costs nothing
    return DNS::clientKey(address);
}

LoginDelays::LoginDelays(Tavolen::Event::Loop* loop, Limits limits)
    : loop_(loop), limits_(limits), users_(std::max<std::size_t>(limits.users, 1)),
      marks_(std::max<std::size_t>(limits.marks, 1)), salt_(Tavolen::OpenSSL::RandomBytes(16).str()) {}

LoginDelays::~LoginDelays() = default;

std::size_t LoginDelays::slotOf(char const* kind, std::string const& name, std::size_t slots) const {
    // a digest keyed with this run's salt: nobody picks names that share a slot on purpose
    std::string digest = Tavolen::OpenSSL::sha256hex(salt_ + "\n" + kind + "\n" + name);
    return std::size_t(std::strtoull(digest.substr(0, 16).c_str(), nullptr, 16) % slots);
}

LoginDelays::Keys LoginDelays::keysOf(Login const& login) const {
    Keys keys;
    if (!login.mark.empty()) {
        keys.own = login.mark;
        keys.mark = slotOf("mark", login.mark, marks_.size());
        return keys;
    }
    keys.own = addressKey(login.address);
    if (!login.user.empty()) keys.slot = slotOf("user", login.user, users_.size());
    return keys;
}

LoginDelays::Entry& LoginDelays::entry(std::string const& key) {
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

LoginDelays::Entry const* LoginDelays::entryOf(std::string const& key) const {
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : &*found->second;
}

int LoginDelays::failuresOf(Entry const& entry) const {
    // failures are forgotten after a window without one
    if (entry.failures && now() - entry.first > limits_.window) return 0;
    return entry.failures;
}

int LoginDelays::failuresOf(std::string const& key) const {
    Entry const* entry = entryOf(key);
    return entry ? failuresOf(*entry) : 0;
}

double LoginDelays::delayOf(int failures) const {
    int over = failures - limits_.failures;
    if (over <= 0) return 0;
    double delay = limits_.first * std::ldexp(1.0, std::min(over - 1, 30));
    return std::min(delay, limits_.cap);
}

double LoginDelays::readyAt(Entry const* entry) const {
    if (!entry) return 0;
    // the checks that may still fail within the free ones run at once, side by side
    if (failuresOf(*entry) + entry->checking < limits_.failures) return 0;
    // past them one at a time, each after the delay its predecessor's failure set
    if (entry->checking) return -1;
    return entry->gate > now() ? entry->gate : 0;
}

double LoginDelays::readyAt(Keys const& keys) const {
    double own = readyAt(keys.marked() ? &marks_[keys.mark] : entryOf(keys.own));
    double user = keys.slot == Keys::none ? 0 : readyAt(&users_[keys.slot]);
    if (own < 0 || user < 0) return -1;
    return std::max(own, user);
}

void LoginDelays::count(Keys const& keys, int waiting, int checking) {
    auto change = [waiting, checking](Entry& entry) {
        entry.waiting = std::max(entry.waiting + waiting, 0);
        entry.checking = std::max(entry.checking + checking, 0);
    };
    if (keys.marked()) {
        change(marks_[keys.mark]);
        int& logins = markLogins_[keys.own];
        logins += waiting + checking;
        if (logins <= 0) markLogins_.erase(keys.own);
    } else if (waiting > 0 || checking > 0) {
        change(entry(keys.own));
    } else if (auto found = entries_.find(keys.own); found != entries_.end()) {
        change(*found->second);
    }
    if (keys.slot != Keys::none) change(users_[keys.slot]);
}

int LoginDelays::inflight(Keys const& keys) const {
    if (keys.marked()) {
        auto found = markLogins_.find(keys.own);
        return found == markLogins_.end() ? 0 : found->second;
    }
    Entry const* own = entryOf(keys.own);
    return own ? own->waiting + own->checking : 0;
}

void LoginDelays::dropGone(std::function<bool(Waiter const&)> const& which) {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (!which(*it) || !it->gone || !it->gone()) {
            ++it;
            continue;
        }
        Waiter waiter = std::move(*it);
        it = waiters_.erase(it);
        count(waiter.keys, -1, 0);
        // a guesser's abandoned logins count as its address's failures; nothing was
        // checked, so nothing else counts them
        if (!waiter.keys.marked() && failuresOf(waiter.keys.own) > 0) fail(entry(waiter.keys.own));
    }
}

bool LoginDelays::admit(Login const& login, std::function<void()> check, std::function<bool()> gone,
                        std::function<void()> dropped) {
    // the server stops: the login is never checked
    if (stopped_) {
        if (dropped) dropped();
        return true;
    }
    Keys keys = keysOf(login);
    auto full = [&] {
        if (inflight(keys) >= limits_.inflight) return true;
        if (keys.slot != Keys::none && users_[keys.slot].waiting >= limits_.shared) return true;
        return waiters_.size() >= limits_.addresses;
    };
    if (full()) {
        // clients that gave up waiting make room
        dropGone([&](Waiter const& waiter) {
            return waiter.keys.own == keys.own || (keys.slot != Keys::none && waiter.keys.slot == keys.slot) ||
                   waiters_.size() >= limits_.addresses;
        });
        if (full()) return false;
    }
    count(keys, 1, 0);
    waiters_.push_back(Waiter{std::move(keys), std::move(check), std::move(gone), std::move(dropped)});
    pump();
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

void LoginDelays::clear(Keys const& keys) {
    if (!keys.marked()) return clear(keys.own);
    // a slot that another mark failed in keeps its failures: that mark's guesses go on
    // counting
    Entry& slot = marks_[keys.mark];
    if (slot.key != keys.own || slot.shared) return;
    slot.failures = 0;
    slot.first = 0;
    slot.gate = 0;
}

void LoginDelays::succeeded(Login const& login) {
    Keys keys = keysOf(login);
    count(keys, 0, -1);
    clear(keys);
    pump();
}

void LoginDelays::fail(Entry& entry) {
    double current = now();
    if (entry.failures && current - entry.first > limits_.window) entry.failures = 0;
    // the window runs from the latest failure
    entry.first = current;
    ++entry.failures;
    if (entry.failures >= limits_.failures) entry.gate = current + delayOf(entry.failures + 1);
}

void LoginDelays::failOwn(Keys const& keys) {
    if (!keys.marked()) return fail(entry(keys.own));
    Entry& slot = marks_[keys.mark];
    // the slot is the mark's whose failures it holds; another mark failing there while
    // they count shares it
    if (failuresOf(slot) == 0) {
        slot.key = keys.own;
        slot.shared = false;
    } else if (slot.key != keys.own) {
        slot.shared = true;
    }
    fail(slot);
}

void LoginDelays::failed(Login const& login) {
    Keys keys = keysOf(login);
    count(keys, 0, -1);
    failOwn(keys);
    if (keys.slot != Keys::none) fail(users_[keys.slot]);
    pump();
}

void LoginDelays::gaveUp(Login const& login, bool checked) {
    if (checked) return failed(login);
    Keys keys = keysOf(login);
    count(keys, 0, -1);
    if (!keys.marked() && failuresOf(keys.own) > 0) fail(entry(keys.own));
    pump();
}

void LoginDelays::stop() {
    stopped_ = true;
    timer_.stop();
    std::list<Waiter> waiting;
    waiting.swap(waiters_);
    for (Waiter const& waiter : waiting) {
        count(waiter.keys, -1, 0);
        if (waiter.dropped) waiter.dropped();
    }
}

double LoginDelays::delay(Login const& login) const {
    double at = readyAt(keysOf(login)), current = now();
    return at > current ? at - current : 0;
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
            double at = readyAt(it->keys);
            if (at == 0) {
                Waiter waiter = std::move(*it);
                it = waiters_.erase(it);
                count(waiter.keys, -1, 0);
                count(waiter.keys, 0, 1);
                if (waiter.check) waiter.check();
                if (again_ || stopped_) break;
                continue;
            }
            // a login behind a running check waits for its end, one behind a delay for
            // the timer
            if (at > 0) next = next == 0 ? at : std::min(next, at);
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
