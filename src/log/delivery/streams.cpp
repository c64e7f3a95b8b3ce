/*
 * Keeps the live watchers and the running downloads of a log. A watcher added from any thread
 * waits in pending_ until the writer thread adopts it into active_, which that thread uses without
 * the lock. Downloads enter and leave under lock_, and the destructor waits for the last to leave.
 */
#include "log/delivery/streams.h"
#include <algorithm>
#include <exception>

namespace Log {

Streams::~Streams() {
    std::unique_lock<std::mutex> guard(lock_);
    closing_ = true;
    // Runs with lock_ held, so cancel must not call leave itself; the wait below frees the lock
    // for the downloads' threads.
    for (Reading* reading : readings_) reading->cancel();
    left_.wait(guard, [&] { return readings_.empty(); });
}

void Streams::add(std::shared_ptr<Watcher> watcher) {
    std::lock_guard<std::mutex> guard(lock_);
    pending_.push_back(std::move(watcher));
}

void Streams::adopt() {
    std::vector<std::shared_ptr<Watcher>> taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        taken.swap(pending_);
    }
    for (auto& watcher : taken) active_.push_back(std::move(watcher));
    std::erase_if(active_, [](std::shared_ptr<Watcher> const& watcher) { return watcher->done(); });
    activeCount_ = active_.size();
}

void Streams::release() {
    if (wake_) wake_();
}

void Streams::send(AttemptJson& attempt) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < active_.size(); ++i) {
        bool keep = true;
        try {
            keep = active_[i]->send(attempt);
        } catch (std::exception const&) {
            // that attempt is lost for this watcher only
        }
        // Closes the gaps in order: if the second of three is done, the third moves to slot 1 and
        // the size becomes 2. A watcher that threw stays.
        if (keep) active_[kept++] = std::move(active_[i]);
    }
    active_.resize(kept);
    activeCount_ = kept;
}

bool Streams::enter(Reading* reading) {
    std::lock_guard<std::mutex> guard(lock_);
    if (closing_ || readings_.size() >= downloads_) return false;
    readings_.insert(reading);
    return true;
}

void Streams::leave(Reading* reading) {
    std::lock_guard<std::mutex> guard(lock_);
    if (readings_.erase(reading)) left_.notify_all();
}

std::size_t Streams::downloads() {
    std::lock_guard<std::mutex> guard(lock_);
    return readings_.size();
}

std::size_t Streams::watchers() {
    std::lock_guard<std::mutex> guard(lock_);
    return pending_.size() + activeCount_.load();
}

void Streams::limit(std::size_t downloads) {
    std::lock_guard<std::mutex> guard(lock_);
    // Lowering the cap ends no running download; it only refuses new ones.
    downloads_ = downloads;
}

} // namespace Log
