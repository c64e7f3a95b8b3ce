#pragma once
// A list of linked nodes (not owned) that passes events and the "anybody watching?"
// question on to each node's monitors.
#include <algorithm>
#include <vector>
#include "status/core/watcher.h"

namespace Status {

// T has `ExtWatcher const* watchers() const`.
template <typename T>
class Vector : public ExtWatcher {
public:
    Vector() = default;
    Vector(Vector const&) = delete;
    Vector& operator=(Vector const&) = delete;
    ~Vector() override = default;

    void add(T* node) { nodes_.push_back(node); }
    // every occurrence, keeping the order of the rest
    void remove(T* node) { nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end()); }

    void notify(Events::Message const& event) const override {
        for (T* node : nodes_) node->watchers()->notify(event);
    }
    void notify(Tag const& tag, Events::Message const& event) const override {
        for (T* node : nodes_) node->watchers()->notify(tag, event);
    }
    bool monitored(bool tags) const override {
        for (T* node : nodes_)
            if (node->watchers()->monitored(tags)) return true;
        return false;
    }

    bool empty() const { return nodes_.empty(); }
    std::size_t size() const { return nodes_.size(); }
    T* operator[](std::size_t index) const { return nodes_[index]; }
    typename std::vector<T*>::const_iterator begin() const { return nodes_.begin(); }
    typename std::vector<T*>::const_iterator end() const { return nodes_.end(); }

private:
    std::vector<T*> nodes_;
};

} // namespace Status
