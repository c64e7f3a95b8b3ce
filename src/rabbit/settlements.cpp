#include "rabbit/settlements.h"

namespace Rabbit {

uint8_t* Settlements::at(uint64_t tag) {
    if (alone_ || tag < base_ || tag - base_ >= states_.size()) return nullptr;
    return &states_[size_t(tag - base_)];
}

void Settlements::delivered(uint64_t tag) {
    if (alone_ || tag < base_) return;
    if (tag - base_ >= limit) {
        // tags that never settle hold the window open: give it up, and what waited in
        // it goes alone
        alone_ = true;
        states_.clear();
        for (auto const& [held, time] : pending_) outside_.push_back(held);
        pending_.clear();
        return;
    }
    // tags skipped on the way stay open: no acknowledgement covers them
    if (tag - base_ >= states_.size()) states_.resize(size_t(tag - base_) + 1, open);
}

void Settlements::settled(uint64_t tag) {
    if (uint8_t* state = at(tag)) *state = done;
}

void Settlements::acknowledge(uint64_t tag, double now) {
    uint8_t* state = at(tag);
    if (!state) {
        // not in the window: alone, as it came
        if (alone_ || tag >= base_) outside_.push_back(tag);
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
    while (run < states_.size() && states_[run] != open) {
        if (states_[run] == pending) {
            last = base_ + run;
            ++covered;
        }
        ++run;
    }
    if (covered > 0) out.emplace_back(last, covered > 1);
    states_.erase(states_.begin(), states_.begin() + std::ptrdiff_t(run));
    base_ += run;
    // behind a gap, oldest first: alone once old enough (or when everything goes); the
    // first one still young ends the pass, and those covered behind it are dropped when
    // they reach the front
    while (!pending_.empty()) {
        auto const [tag, time] = pending_.front();
        if (tag >= base_) {
            if (!all && now - time < hold_) break;
            if (uint8_t* state = at(tag)) *state = done;
            out.emplace_back(tag, false);
        }
        pending_.pop_front();
    }
}

double Settlements::due() const { return pending_.empty() ? 0 : pending_.front().second + hold_; }

} // namespace Rabbit
