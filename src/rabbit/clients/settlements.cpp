#include "rabbit/clients/settlements.h"
#include <algorithm>

namespace Rabbit {

uint8_t* Settlements::at(uint64_t tag) {
    if (tag < base_ || tag - base_ >= states_.size()) return nullptr;
    return &states_[size_t(tag - base_)];
}

void Settlements::shift(uint64_t tag) {
    // tags that never settle hold the window open: the oldest leave it, and what is
    // decided of them now goes alone
    while (tag - base_ >= limit) {
        if (states_.empty()) {
            // tags that never arrived, all of them
            alone_ = true;
            base_ = tag - limit + 1;
            break;
        }
        switch (states_.front()) {
        case open: aside_.insert(base_); break;
        case pending: outside_.push_back(base_); break;
        case missing: alone_ = true; break;
        default: break;
        }
        states_.pop_front();
        ++base_;
    }
}

void Settlements::delivered(uint64_t tag) {
    if (tag < base_) return;
    if (tag - base_ >= limit) shift(tag);
    // tags skipped on the way stay missing: no acknowledgement covers them
    if (tag - base_ >= states_.size()) states_.resize(size_t(tag - base_) + 1, missing);
    uint8_t& state = states_[size_t(tag - base_)];
    if (state == missing) state = open;
}

void Settlements::settled(uint64_t tag) {
    if (uint8_t* state = at(tag)) *state = done;
    else aside_.erase(tag);
}

void Settlements::acknowledge(uint64_t tag, double now) {
    uint8_t* state = at(tag);
    if (!state) {
        // older than the window: settled already, unless it was kept aside; newer than
        // the newest delivery: alone, as it came
        if (tag < base_ ? aside_.erase(tag) > 0 : true) outside_.push_back(tag);
        return;
    }
    // a tag acknowledged twice goes once (a second acknowledgement would end the channel)
    if (*state != open) return;
    *state = pending;
    pending_.emplace_back(tag, now);
}

void Settlements::take(std::vector<Acknowledgement>& out, double now, bool all) {
    for (uint64_t tag : outside_) out.emplace_back(tag, false);
    outside_.clear();
    if (pending_.empty()) return;
    // the settled run from the oldest delivery
    size_t run = 0, covered = 0;
    uint64_t last = 0;
    while (run < states_.size() && (states_[run] == pending || states_[run] == done)) {
        if (states_[run] == pending) {
            last = base_ + run;
            ++covered;
        }
        ++run;
    }
    if (covered > 0) {
        // a multiple acknowledgement would cover the unsettled deliveries kept aside
        // (all older than the window) and the tags that never arrived
        if (aside_.empty() && !alone_) {
            out.emplace_back(last, covered > 1);
        } else {
            for (size_t n = 0; n < run; ++n)
                if (states_[n] == pending) out.emplace_back(base_ + n, false);
        }
    }
    states_.erase(states_.begin(), states_.begin() + std::ptrdiff_t(run));
    base_ += run;
    // behind a gap, oldest first: alone once old enough (or when everything goes); the
    // first one still young ends the pass, and those covered behind it are dropped when
    // they reach the front
    while (!pending_.empty()) {
        auto const [tag, time] = pending_.front();
        uint8_t* state = at(tag);
        if (state && *state == pending) {
            if (!all && now - time < hold_) break;
            *state = done;
            out.emplace_back(tag, false);
        }
        pending_.pop_front();
    }
}

double Settlements::due() const { return pending_.empty() ? 0 : pending_.front().second + hold_; }

uint64_t Settlements::end() {
    // unsettled on the broker: open, or acknowledged here and not sent yet
    uint64_t last = aside_.empty() ? 0 : *aside_.rbegin();
    for (uint64_t tag : outside_) last = std::max(last, tag);
    for (size_t n = 0; n < states_.size(); ++n)
        if (states_[n] == open || states_[n] == pending) last = std::max(last, base_ + n);
    uint64_t newest = base_ + states_.size() - 1;
    ended_ = std::max(ended_, newest);
    // all of them settled: the window starts after them
    base_ = newest + 1;
    states_.clear();
    pending_.clear();
    outside_.clear();
    aside_.clear();
    alone_ = false;
    return last;
}

} // namespace Rabbit
