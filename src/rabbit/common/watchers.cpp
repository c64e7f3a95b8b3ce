#include "rabbit/common/watchers.h"
#include <algorithm>

namespace Rabbit {

Watchers::Watchers(Tavolen::Event::Loop* loop) : wakeup_(loop, this) {}

Watchers::~Watchers() { wakeup_.stop(); }

void Watchers::add(Watcher* watcher) {
    watchers_.push_back(watcher);
    count_.fetch_add(1, std::memory_order_relaxed);
}

void Watchers::remove(Watcher* watcher) {
    auto erased = std::erase(watchers_, watcher);
    count_.fetch_sub(erased, std::memory_order_relaxed);
}

void Watchers::append(std::shared_ptr<Events::Message const> event) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(std::move(event));
    }
    wakeup_.synchronize();
}

void Watchers::onSynchronize() {
    std::vector<std::shared_ptr<Events::Message const>> events;
    {
        std::lock_guard<std::mutex> guard(lock_);
        events.swap(events_);
    }
    // a watcher may unregister itself (or another) while it is given events: the
    // registrations of this moment are served, each only while it is still registered
    auto registered = watchers_;
    for (auto* watcher : registered) {
        for (auto const& event : events) {
            if (std::find(watchers_.begin(), watchers_.end(), watcher) == watchers_.end()) break;
            watcher->send(*event);
        }
    }
}

Monitor::Monitor(Watchable* watchable, Watchers& watchers, Tavolen::Event::Loop* loop)
    : watchable_(watchable), watchers_(watchers), loop_(loop), timer_(loop, this, 0.0, 1.0) {
    // the status timer alone does not keep the client's loop running
    loop_->unref();
}

Monitor::~Monitor() {
    if (timer_.active()) {
        loop_->ref();
        timer_.stop();
    }
}

void Monitor::onExpired() {
    if (watchers_.count() != 0) watchable_->onOutdated(watchers_);
}

} // namespace Rabbit
