#include "web/context/delays.h"
#include <algorithm>
#include <cmath>

namespace Web {

// a failure answered after its delay
class LoginDelays::Pending : public Tavolen::Event::TimerHandler {
public:
    Pending(LoginDelays* owner, std::function<void()> answer, double delay)
        : owner_(owner), answer_(std::move(answer)), timer_(owner->loop_, this, delay) {}

    void onExpired() override {
        auto answer = std::move(answer_);
        LoginDelays* owner = owner_;
        // removes this object
        std::erase_if(owner->pending_, [this](std::unique_ptr<Pending> const& p) { return p.get() == this; });
        if (answer) answer();
    }

private:
    LoginDelays* owner_;
    std::function<void()> answer_;
    Tavolen::Event::TimerWatcher timer_;
};

LoginDelays::LoginDelays(Tavolen::Event::Loop* loop, Limits limits) : loop_(loop), limits_(limits) {}

LoginDelays::~LoginDelays() = default;

LoginDelays::Entry& LoginDelays::find(std::string const& address) {
    auto found = entries_.find(address);
    if (found != entries_.end()) {
        order_.splice(order_.begin(), order_, found->second);
        return *found->second;
    }
    // the least recently used address without a check in flight makes room
    if (entries_.size() >= limits_.addresses) {
        for (auto it = order_.end(); it != order_.begin();) {
            --it;
            if (it->inflight > 0) continue;
            entries_.erase(it->address);
            order_.erase(it);
            break;
        }
    }
    order_.push_front(Entry{address});
    entries_[address] = order_.begin();
    return order_.front();
}

bool LoginDelays::begin(std::string const& address) {
    Entry& entry = find(address);
    if (entry.inflight >= limits_.inflight) return false;
    ++entry.inflight;
    return true;
}

void LoginDelays::clear(std::string const& key) {
    auto found = entries_.find(key);
    if (found == entries_.end()) return;
    Entry& entry = *found->second;
    entry.failures = 0;
    entry.first = 0;
    if (entry.inflight == 0) {
        order_.erase(found->second);
        entries_.erase(found);
    }
}

void LoginDelays::succeeded(std::string const& address, std::string const& user) {
    auto found = entries_.find(address);
    if (found != entries_.end() && found->second->inflight > 0) --found->second->inflight;
    clear(address);
    if (!user.empty()) clear(userKey(user));
}

double LoginDelays::delayOf(Entry const& entry) const {
    int over = entry.failures - limits_.failures;
    if (over <= 0) return 0;
    double delay = limits_.first * std::ldexp(1.0, std::min(over - 1, 30));
    return std::min(delay, limits_.cap);
}

double LoginDelays::next(std::string const& key) const {
    auto found = entries_.find(key);
    if (found == entries_.end()) return 0;
    Entry next = *found->second;
    if (next.failures && loop_->now() - next.first > limits_.window) next.failures = 0;
    ++next.failures;
    return delayOf(next);
}

double LoginDelays::delay(std::string const& address, std::string const& user) const {
    double wait = next(address);
    if (!user.empty()) wait = std::max(wait, next(userKey(user)));
    return wait;
}

double LoginDelays::fail(std::string const& key) {
    Entry& entry = find(key);
    double now = loop_->now();
    if (entry.failures == 0 || now - entry.first > limits_.window) {
        entry.failures = 0;
        entry.first = now;
    }
    ++entry.failures;
    return delayOf(entry);
}

void LoginDelays::failed(std::string const& address, std::string const& user, std::function<void()> answer) {
    // the check has ended: the next one of the address may run while this answer waits
    auto found = entries_.find(address);
    if (found != entries_.end() && found->second->inflight > 0) --found->second->inflight;
    double wait = fail(address);
    if (!user.empty()) wait = std::max(wait, fail(userKey(user)));
    if (wait <= 0) {
        if (answer) answer();
        return;
    }
    pending_.push_back(std::make_unique<Pending>(this, std::move(answer), wait));
}

} // namespace Web
