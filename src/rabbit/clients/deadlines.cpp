/*
 * Counts messages per deadline second as runs in order of entry, with a second list that finds
 * runs by age. Taking and dropping change only the map and the total; age() later skips the list
 * entries they leave behind.
 */
#include "rabbit/clients/deadlines.h"

namespace Rabbit {

void Deadlines::add(int64_t deadline, int64_t at) {
    auto& runs = byDeadline_[deadline];
    ++size_;
    // Entry seconds never decrease, so only the last run can match; its age entry already exists.
    if (!runs.empty() && runs.back().at == at) {
        ++runs.back().count;
        return;
    }
    runs.push_back(Run{at, 1});
    if (ttl_ > 0) byAge_.emplace_back(at, deadline);
}

bool Deadlines::take(int64_t deadline) {
    for (int64_t second : {deadline, deadline - 1, deadline + 1}) {
        auto found = byDeadline_.find(second);
        if (found == byDeadline_.end()) continue;
        auto& runs = found->second;
        if (--runs.front().count == 0) runs.pop_front();
        // No deadline keeps an empty deque, since age() reads front() without checking.
        if (runs.empty()) byDeadline_.erase(found);
        --size_;
        return true;
    }
    return false;
}

void Deadlines::age(int64_t now) {
    if (ttl_ <= 0) return;
    // With ttl_ 60 and now 100, runs entered at 40 or earlier go.
    while (!byAge_.empty() && byAge_.front().first <= now - ttl_) {
        auto [at, deadline] = byAge_.front();
        byAge_.pop_front();
        auto found = byDeadline_.find(deadline);
        // taken (or dropped) meanwhile: nothing of it is left
        if (found == byDeadline_.end() || found->second.front().at != at) continue;
        size_ -= found->second.front().count;
        found->second.pop_front();
        if (found->second.empty()) byDeadline_.erase(found);
    }
}

void Deadlines::drop(int64_t until) {
    while (!byDeadline_.empty() && byDeadline_.begin()->first <= until) {
        for (auto const& run : byDeadline_.begin()->second) size_ -= run.count;
        byDeadline_.erase(byDeadline_.begin());
    }
}

void Deadlines::clear() {
    byDeadline_.clear();
    byAge_.clear();
    size_ = 0;
}

uint64_t Deadlines::due(int64_t until, uint64_t most) const {
    uint64_t count = 0;
    for (auto it = byDeadline_.begin(); it != byDeadline_.end() && it->first <= until && count < most; ++it)
        for (auto const& run : it->second) count += run.count;
    // A deadline's runs are added whole and may overshoot: 7 then 6 with most 10 make 13, cut to
    // 10.
    return count < most ? count : most;
}

} // namespace Rabbit
