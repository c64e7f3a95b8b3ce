#pragma once
// Per-second counters: a sliding window of one-second slots (a minute, an hour or a
// day), and the one-minute counter kept overall and once per message tag. Both read
// the tree's clock and count whole seconds of it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include "status/core/clock.h"
#include "status/core/tag.h"

namespace Status {

namespace Detail {
// the slots of a counter: inline up to an hour, on the heap for a day
template <std::size_t N, bool Large = (N > 4096)>
struct Slots {
    std::array<uint64_t, N> data{};
    uint64_t& operator[](std::size_t index) { return data[index]; }
    uint64_t operator[](std::size_t index) const { return data[index]; }
    void clear() { data.fill(0); }
};
template <std::size_t N>
struct Slots<N, true> {
    std::unique_ptr<uint64_t[]> data{new uint64_t[N]()};
    uint64_t& operator[](std::size_t index) { return data[index]; }
    uint64_t operator[](std::size_t index) const { return data[index]; }
    void clear() { std::fill_n(data.get(), N, uint64_t(0)); }
};
} // namespace Detail

// Counts per second over the last N seconds. `sum` always equals the sum of the slots;
// `peak` is the highest sum ever seen. Reading the value ages the window (so the
// ageing fields are mutable); reading one second never does.
template <std::size_t N>
class Counter {
public:
    explicit Counter(Clock const* clock) : clock_(clock), last_(clock->second()) {}
    Counter(Counter&&) noexcept = default;
    virtual ~Counter() = default;

    // counts n in the current second
    void increment(uint64_t n = 1) {
        int64_t now = clock_->second();
        age(now);
        slots_[index(now)] += n;
        sum_ += n;
        if (sum_ > peak_) peak_ = sum_;
    }

    // the count of the last N seconds up to now
    uint64_t value() const {
        age(clock_->second());
        return sum_;
    }

    uint64_t peak() const { return peak_; }

    // the count of one second: 0 when it lies N seconds or more in the past, or when
    // nothing has reached it yet; nothing is aged
    uint64_t operator()(int64_t second) const {
        if (second < clock_->second() - (static_cast<int64_t>(N) - 1) || second > last_) return 0;
        return slots_[index(second)];
    }

    // ages the window to the current second
    void age() const { age(clock_->second()); }

    // the sum as of the last ageing (no ageing)
    uint64_t sum() const { return sum_; }
    Clock const* clock() const { return clock_; }

private:
    static std::size_t index(int64_t second) {
        int64_t slot = second % static_cast<int64_t>(N);
        return static_cast<std::size_t>(slot < 0 ? slot + static_cast<int64_t>(N) : slot);
    }

    void age(int64_t now) const {
        if (now == last_) return;
        if (sum_ == 0) {
            last_ = now;
            return;
        }
        if (now - last_ > static_cast<int64_t>(N) - 1) {
            slots_.clear();
            sum_ = 0;
            last_ = now;
            return;
        }
        // a clock that stepped back clears nothing: this loop does not run
        for (int64_t second = last_ + 1; second <= now; ++second) {
            uint64_t& slot = slots_[index(second)];
            sum_ -= slot;
            slot = 0;
        }
        peak_ = std::max(peak_, sum_);
        last_ = now;
    }

    Clock const* clock_;
    mutable uint64_t sum_ = 0;
    mutable uint64_t peak_ = 0;
    mutable int64_t last_;
    mutable Detail::Slots<N> slots_;
};

// A one-minute counter overall and one per tag that has been counted. A tag's counter
// is made on its first increment and dropped by the first cleanup that finds its
// minute empty.
class TaggedCounter {
public:
    explicit TaggedCounter(Clock const* clock) : total_(clock) {}
    virtual ~TaggedCounter() = default;

    // counts n overall and n for each tag of the list (a tag listed twice counts twice)
    void increment(Tags const& tags, uint64_t n = 1) {
        total_.increment(n);
        for (Tag const& tag : tags) {
            auto found = pertag_.find(tag);
            if (found == pertag_.end()) found = pertag_.try_emplace(tag, total_.clock()).first;
            found->second.increment(n);
        }
    }

    // calls `function` with every known tag and its count of the second (zeros too) and
    // returns the overall count of that second; an empty std::function throws
    // std::bad_function_call
    template <typename Function>
    uint64_t operator()(int64_t second, Function const& function) const {
        for (auto const& [tag, counter] : pertag_) function(tag, counter(second));
        return total_(second);
    }

    // the count of one tag in one second; 0 for a tag without counter
    uint64_t operator()(Tag const& tag, int64_t second) const {
        auto found = pertag_.find(tag);
        return found == pertag_.end() ? 0 : found->second(second);
    }

    // ages every counter and forgets the tags that counted nothing in the last minute
    void cleanup() {
        total_.age();
        if (total_.sum() == 0) {
            pertag_.clear();
            return;
        }
        for (auto it = pertag_.begin(); it != pertag_.end();) {
            it->second.age();
            if (it->second.sum() == 0)
                it = pertag_.erase(it);
            else
                ++it;
        }
    }

    Counter<60> const& total() const { return total_; }
    // the number of tags that have a counter
    std::size_t tags() const { return pertag_.size(); }

private:
    Counter<60> total_;
    std::unordered_map<Tag, Counter<60>, Tag::Hash> pertag_;
};

} // namespace Status
