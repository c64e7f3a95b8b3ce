#include "rabbit/settlements.h"

namespace Rabbit {

uint8_t* Settlements::at(uint64_t tag) {
    if (alone_ || tag < base_ || tag - base_ >= states_.size()) return nullptr;
    return &states_[size_t(tag - base_)];
}

void Settlements::delivered(uint64_t tag) {
    if (alone_ || tag < base_) return;
    if (tag - base_ >= limit) {
        // tags that never settle hold the window open: give it up
        alone_ = true;
        states_.clear();
        return;
    }
    // tags skipped on the way stay open: no acknowledgement covers them
    if (tag - base_ >= states_.size()) states_.resize(size_t(tag - base_) + 1, open);
}

void Settlements::settled(uint64_t tag) {
    if (uint8_t* state = at(tag)) *state = done;
}

void Settlements::acknowledge(uint64_t tag) {
    uint8_t* state = at(tag);
    if (!state) {
        // not in the window: alone, as it came
        if (alone_ || tag >= base_) pending_.push_back(tag);
        return;
    }
    // a tag acknowledged twice goes once (a second acknowledgement would end the channel)
    if (*state != open) return;
    *state = pending;
    pending_.push_back(tag);
}

void Settlements::take(std::vector<Acknowledgement>& out) {
    if (pending_.empty()) return;
    if (alone_) {
        for (uint64_t tag : pending_) out.emplace_back(tag, false);
        pending_.clear();
        return;
    }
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
    // the rest alone
    for (uint64_t tag : pending_) {
        if (tag < base_) continue;
        if (uint8_t* state = at(tag)) *state = done;
        out.emplace_back(tag, false);
    }
    pending_.clear();
}

} // namespace Rabbit
