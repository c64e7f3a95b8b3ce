#include "base/event/child.h"

namespace Tavolen::Event {

// --- ChildWatcher

void ChildWatcher::start(MainLoop* loop) {
    std::unique_ptr<Implementation> implementation = std::make_unique<MainChildWatcher>(loop->loop(), this);
    // the previous watching ends once the new one runs
    implementation_.swap(implementation);
}

void ChildWatcher::start(ChildLoop* loop) {
    std::unique_ptr<Implementation> implementation = std::make_unique<LoopChildWatcher>(loop, this);
    implementation_.swap(implementation);
}

void ChildWatcher::onChildStatusChange(int pid, int status) {
    if (handler_) handler_->onChildStatusChange(pid, status);
}

// --- MainChildWatcher

MainChildWatcher::MainChildWatcher(ev_loop* loop, ChildWatcher* watcher) {
    ev_child_init(&watcher_, &MainChildWatcher::callback, watcher->pid(), 0);
    watcher_.data = watcher;
    Watcher<ev_child>::start(loop);
}

void MainChildWatcher::callback(ev_loop*, ev_child* watcher, int) {
    try {
        static_cast<ChildWatcher*>(watcher->data)->onChildStatusChange(watcher->rpid, watcher->rstatus);
    } catch (...) {
        Detail::reportException("child");
    }
}

// --- LoopChildWatcher

LoopChildWatcher::~LoopChildWatcher() { loop_->remove(watcher_); }

// --- ChildLoop

ChildLoop::ChildLoop(MainLoop* main, unsigned int flags)
    : ThreadLoop(flags), main_(main), watcher_(0, static_cast<ChildHandler*>(this)),
      wakeup_(static_cast<SyncHandler*>(this)), next_(watchers_.end()) {
    watcher_.start(main_);
    // watching exits must not keep the main loop running
    main_->unref();
    wakeup_.start(loop_);
    // nor must the wake-up alone keep this loop running
    unref();
}

ChildLoop::~ChildLoop() {
    watchers_.clear();
    next_ = watchers_.end();
    {
        std::lock_guard<std::mutex> guard(lock_);
        exits_.clear();
    }
    // the references released at construction come back before the members stop
    // the wake-up and then the main watcher
    ref();
    main_->ref();
}

void ChildLoop::add(ChildWatcher* watcher) {
    // a new start ends a previous registration of the same watcher first
    watcher->start(this);
    if (watchers_.insert(Entry(watcher->pid(), watcher)).second) ref();
}

void ChildLoop::remove(ChildWatcher* watcher) {
    auto found = watchers_.find(Entry(watcher->pid(), watcher));
    if (found == watchers_.end()) return;
    unref();
    if (next_ == found) ++next_;
    watchers_.erase(found);
}

void ChildLoop::onChildStatusChange(int pid, int status) {
    std::lock_guard<std::mutex> guard(lock_);
    exits_.emplace_back(pid, status);
    wakeup_.synchronize();
}

// one watcher's failure must not cost the others (or the rest of the batch) their exits
void ChildLoop::notify(ChildWatcher* watcher, int pid, int status) {
    try {
        watcher->onChildStatusChange(pid, status);
    } catch (...) {
        Detail::reportException("child");
    }
}

void ChildLoop::onSynchronize() {
    std::vector<std::pair<int, int>> taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        taken.swap(exits_);
    }
    for (auto const& [pid, status] : taken) {
        // the watchers of this process, then those of every process; a callback may
        // remove any watcher, which moves next on when it points there
        next_ = watchers_.lower_bound(Entry(pid, nullptr));
        while (next_ != watchers_.end() && next_->first == pid) {
            ChildWatcher* watcher = next_->second;
            ++next_;
            notify(watcher, pid, status);
        }
        if (pid == 0) continue;
        next_ = watchers_.begin();
        while (next_ != watchers_.end() && next_->first == 0) {
            ChildWatcher* watcher = next_->second;
            ++next_;
            notify(watcher, pid, status);
        }
    }
    next_ = watchers_.end();
}

} // namespace Tavolen::Event
