#pragma once
#include <vector>

namespace Tavolen::Event {

// An object whose callbacks may destroy it. A caller puts a Monitor on the stack,
// makes the callback and asks the monitor whether the object still exists.
class Watchable {
public:
    class Parent {
    public:
        virtual void invalidate() = 0;
        virtual ~Parent() = default;
    };

    Watchable() = default;
    Watchable(Watchable const&) = delete;
    Watchable& operator=(Watchable const&) = delete;
    virtual ~Watchable();

    void addMonitor(Parent* parent) { monitors_.push_back(parent); }
    void removeMonitor(Parent* parent);

private:
    std::vector<Parent*> monitors_;
};

class Monitor : private Watchable::Parent {
public:
    explicit Monitor(Watchable* watchable) : watchable_(watchable) {
        if (watchable_) watchable_->addMonitor(this);
    }
    Monitor(Monitor const&) = delete;
    Monitor& operator=(Monitor const&) = delete;
    ~Monitor() override {
        if (watchable_) watchable_->removeMonitor(this);
    }

    bool valid() const { return watchable_ != nullptr; }

private:
    friend class Watchable;
    void invalidate() override { watchable_ = nullptr; }
    Watchable* watchable_;
};

inline Watchable::~Watchable() {
    for (auto* parent : monitors_) parent->invalidate();
}

inline void Watchable::removeMonitor(Parent* parent) {
    std::erase(monitors_, parent);
}

} // namespace Tavolen::Event
