#pragma once
#include <algorithm>
#include <vector>

namespace AMQP {

class Monitor;

// An object whose callbacks may destroy it. Whoever calls out keeps a Monitor on
// the stack and asks it afterwards whether the object still exists.
class Watchable {
public:
    Watchable() = default;
    Watchable(Watchable const&) = delete;
    Watchable& operator=(Watchable const&) = delete;
    virtual ~Watchable();

    void add(Monitor* monitor) { monitors_.push_back(monitor); }
    void remove(Monitor* monitor) { std::erase(monitors_, monitor); }

private:
    std::vector<Monitor*> monitors_;
};

class Monitor {
public:
    explicit Monitor(Watchable* watchable) : watchable_(watchable) {
        if (watchable_) watchable_->add(this);
    }
    Monitor(Monitor const&) = delete;
    Monitor& operator=(Monitor const&) = delete;
    virtual ~Monitor() {
        if (watchable_) watchable_->remove(this);
    }

    bool valid() const { return watchable_ != nullptr; }

    // Called by the watched object's destructor only.
    void invalidate() { watchable_ = nullptr; }

private:
    Watchable* watchable_;
};

inline Watchable::~Watchable() {
    for (auto* monitor : monitors_) monitor->invalidate();
}

} // namespace AMQP
