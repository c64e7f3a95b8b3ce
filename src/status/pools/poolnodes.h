#pragma once
// The nodes a pool owns by value (towards remote IPs, towards domain groups), with the
// cursor of their budgeted cleanup; events and the "anybody watching?" question pass
// to every node. Main loop only.
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include "status/core/watcher.h"

namespace Status {

// N is a Watchable with `bool used() const`.
template <typename K, typename N>
class PoolNodes : public ExtWatcher {
public:
    using Map = std::map<K, N>;

    PoolNodes() : cursor_(nodes_.end()) {}
    PoolNodes(PoolNodes const&) = delete;
    PoolNodes& operator=(PoolNodes const&) = delete;
    ~PoolNodes() override = default;

    // the node of the key, made from the arguments when missing
    template <typename... Args>
    N* get(K key, Args&&... args) {
        auto found = nodes_.find(key);
        if (found != nodes_.end()) return &found->second;
        return &nodes_.emplace(std::piecewise_construct, std::forward_as_tuple(key),
                               std::forward_as_tuple(std::forward<Args>(args)...))
                    .first->second;
    }
    N* find(K key) {
        auto found = nodes_.find(key);
        return found == nodes_.end() ? nullptr : &found->second;
    }

    // visits at most `max` nodes from where the last step ended; `before` runs on each
    // node ahead of its `used()`; gives the number removed
    uint64_t cleanup(uint64_t max, std::function<void(N&)> const& before = nullptr) {
        uint64_t visits = std::min<uint64_t>(max, nodes_.size());
        uint64_t removed = 0;
        for (uint64_t i = 0; i < visits && !nodes_.empty(); ++i) {
            if (cursor_ == nodes_.end()) cursor_ = nodes_.begin();
            auto current = cursor_++;
            if (before) before(current->second);
            if (current->second.used()) continue;
            nodes_.erase(current);
            ++removed;
        }
        return removed;
    }

    void notify(Events::Message const& event) const override {
        for (auto const& [key, node] : nodes_) node.notify(event);
    }
    void notify(Tag const& tag, Events::Message const& event) const override {
        for (auto const& [key, node] : nodes_) node.notify(tag, event);
    }
    bool monitored(bool tags) const override {
        for (auto const& [key, node] : nodes_)
            if (node.monitored(tags)) return true;
        return false;
    }

    bool empty() const { return nodes_.empty(); }
    std::size_t size() const { return nodes_.size(); }
    Map& nodes() { return nodes_; }
    Map const& nodes() const { return nodes_; }

private:
    Map nodes_;
    typename Map::iterator cursor_;
};

} // namespace Status
