#pragma once
// The cleanup that the registries of the tree share: a cursor walks the map in key
// order, wrapping around, and each call looks at no more entries than the budget or the
// map held when it started; entries that are not in use are removed.
#include <algorithm>
#include <cstddef>

namespace Status {

template <typename Map>
class RoundRobin {
public:
    explicit RoundRobin(Map& map) : map_(map), cursor_(map.end()) {}
    RoundRobin(RoundRobin const&) = delete;
    RoundRobin& operator=(RoundRobin const&) = delete;

    // Removes the unused ones among the next entries; returns how many went. `used`
    // takes the mapped value.
    template <typename Used>
    std::size_t cleanup(unsigned long budget, Used const& used) {
        std::size_t n = std::min<std::size_t>(budget, map_.size());
        std::size_t removed = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (cursor_ == map_.end()) cursor_ = map_.begin();
            if (used(cursor_->second)) {
                ++cursor_;
                continue;
            }
            cursor_ = map_.erase(cursor_);
            ++removed;
        }
        return removed;
    }

private:
    Map& map_;
    typename Map::iterator cursor_;
};

} // namespace Status
