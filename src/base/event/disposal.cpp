#include "base/event/disposal.h"
#include "base/event/loop.h"

namespace Tavolen::Event {

namespace {
thread_local std::shared_ptr<Disposal> current_;
} // namespace

Disposal::Disposal(Loop* loop) : watcher_(std::make_unique<SyncWatcher>(loop, this)) { loop->unref(); }

Disposal::~Disposal() { close(); }

bool Disposal::take(void* object, Deleter deleter) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!watcher_) return false;
    bool first = waiting_.empty();
    waiting_.emplace_back(object, deleter);
    // one wake-up for what arrives before the loop's next turn
    if (first) watcher_->synchronizeLater();
    return true;
}

void Disposal::close() {
    std::vector<std::pair<void*, Deleter>> objects;
    std::unique_ptr<SyncWatcher> watcher;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!watcher_) return;
        objects.swap(waiting_);
        watcher = std::move(watcher_);
    }
    // the loop's reference back before the watcher stops
    if (ev_loop* loop = watcher->loop()) ev_ref(loop);
    watcher.reset();
    run(objects);
}

void Disposal::onSynchronize() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        running_.swap(waiting_);
    }
    run(running_);
}

void Disposal::run(std::vector<std::pair<void*, Deleter>>& objects) {
    for (auto const& [object, deleter] : objects) deleter(object);
    // the two lists keep their room, so a steady flow allocates nothing
    objects.clear();
}

std::shared_ptr<Disposal> const& Disposal::current() { return current_; }

void Disposal::setCurrent(std::shared_ptr<Disposal> disposal) { current_ = std::move(disposal); }

} // namespace Tavolen::Event
