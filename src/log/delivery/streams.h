#pragma once
// What follows the send log besides its files: live watchers that see every attempt on
// the writer thread, and downloads of past attempts, each on a thread of its own, that
// the log ends (and waits for) when it goes.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace Log {

class AttemptJson;

// One live follower. The log keeps a shared reference while it is listed; the follower
// leaves the list by answering false.
class Watcher {
public:
    virtual ~Watcher() = default;
    // writer thread: one attempt; false when the watcher is done (it is dropped)
    virtual bool send(AttemptJson& attempt) = 0;
    // any thread: the watcher has ended (it is dropped at the writer's next turn, which
    // `Streams::release` brings about at once)
    virtual bool done() const { return false; }
};

// One download of past attempts, stopped from any thread.
class Reading {
public:
    virtual ~Reading() = default;
    // any thread: ends the download soon; it then leaves the registry by itself
    virtual void cancel() = 0;
};

class Streams {
public:
    // concurrent downloads unless told otherwise
    static constexpr std::size_t defaultDownloads = 16;

    explicit Streams(std::size_t downloads = defaultDownloads) : downloads_(downloads) {}
    Streams(Streams const&) = delete;
    Streams& operator=(Streams const&) = delete;
    // cancels every download and waits until each has left; the watchers are let go
    virtual ~Streams();

    // any thread: a watcher for the writer thread's next turn
    void add(std::shared_ptr<Watcher> watcher);
    // writer thread: the pending watchers join the active ones; those that are done
    // are dropped
    void adopt();
    // any thread: a watcher has ended; the writer thread is woken to drop it
    void release();
    // how `release` wakes the writer thread (set by the log before any watcher comes)
    void waker(std::function<void()> wake) { wake_ = std::move(wake); }
    bool watched() const { return !active_.empty(); }
    // writer thread: hands the attempt to every active watcher in order, dropping those
    // that are done
    void send(AttemptJson& attempt);

    // a download that starts: false when the cap is reached or the log is going
    bool enter(Reading* reading);
    // a download that has ended (it is not touched afterwards)
    void leave(Reading* reading);
    std::size_t downloads();
    std::size_t watchers();
    void limit(std::size_t downloads);

private:
    std::mutex lock_;
    std::condition_variable left_;
    std::vector<std::shared_ptr<Watcher>> pending_;
    std::set<Reading*> readings_;
    std::size_t downloads_;
    bool closing_ = false;
    std::function<void()> wake_;
    // writer thread only
    std::vector<std::shared_ptr<Watcher>> active_;
    std::atomic<std::size_t> activeCount_{0};
};

} // namespace Log
