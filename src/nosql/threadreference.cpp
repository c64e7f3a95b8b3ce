#include "nosql/threadreference.h"
#include <cmath>
#include <limits>
#include "base/event/loop.h"
#include "base/event/watcher.h"

namespace Tavolen::NoSql {

ThreadReference::ThreadReference(Reference* reference, Event::Loop* loop, Owner* owner)
    : reference_(reference), loop_(loop), owner_(owner), wakeup_(loop, this) {}

ThreadReference::~ThreadReference() {
    while (pending_ != 0) {
        std::deque<Response*> batch;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            signal_.wait(lock, [this] { return !results_.empty(); });
            batch.swap(results_);
        }
        deliver(batch);
    }
    wakeup_.stop();
    // results only come for pending operations: nothing is left
    for (Response* response : results_) delete response;
}

void ThreadReference::get(std::string&& key, NoSql::Handler* handler) {
    ++pending_;
    owner_->add(new GetOperation(this, std::move(key), handler));
}

void ThreadReference::remove(std::string&& key, NoSql::Handler* handler) {
    ++pending_;
    owner_->add(new RemoveOperation(this, std::move(key), handler));
}

std::int64_t ThreadReference::absolute(double now, std::int64_t relative) {
    constexpr auto high = std::numeric_limits<std::int64_t>::max();
    constexpr auto low = std::numeric_limits<std::int64_t>::min();
    double whole = std::floor(now);
    if (!(whole > -9.0e18 && whole < 9.0e18)) whole = 0.0;
    auto base = static_cast<std::int64_t>(whole);
    bool fraction = now > whole;
    std::int64_t sum;
    if (__builtin_add_overflow(base, relative, &sum)) return relative > 0 ? high : low;
    // truncation towards zero: below zero the fraction rounds the sum up
    if (sum < 0 && fraction) ++sum;
    return sum;
}

void ThreadReference::set(std::string&& key, char const* data, std::uint64_t size, std::int64_t expiry,
                          NoSql::Handler* handler) {
    ++pending_;
    Encoding encoding = owner_->compression();
    std::int64_t when = absolute(loop_->now(), expiry);
    owner_->add(new SetOperation(this, std::move(key), handler, data, size, when, encoding));
}

void ThreadReference::cancel(NoSql::Handler* handler) {
    owner_->cancel(this, handler);
    std::lock_guard<std::mutex> guard(mutex_);
    for (Response* response : results_)
        if (response->handler() == handler) response->clear();
}

void ThreadReference::report(Response* response) {
    std::lock_guard<std::mutex> guard(mutex_);
    results_.push_back(response);
    // both under the lock: a destructor waiting for this result cannot finish (and
    // take the watcher away) before the signal was sent
    wakeup_.synchronize();
    signal_.notify_all();
}

void ThreadReference::onSynchronize() {
    std::deque<Response*> batch;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        batch.swap(results_);
    }
    deliver(batch);
}

void ThreadReference::deliver(std::deque<Response*>& batch) {
    // A callback may destroy this reference once its last result is delivered: after
    // that callback nothing of this object is touched (the batch is local).
    while (!batch.empty()) {
        Response* response = batch.front();
        batch.pop_front();
        --pending_;
        try {
            response->report(reference_);
        } catch (...) {
            // the other results still reach their handlers
            Event::Detail::reportException("nosql result handler");
        }
        delete response;
    }
}

} // namespace Tavolen::NoSql
