#pragma once
// The shared "responsive" thread of the SMTP workers: every download and picture size
// that a rendering needs is fetched there, once per address however many renderings ask
// at the same moment; sizes are kept while in use and every download is logged once.
// A Worker is the resources of one SMTP thread: its questions become tasks for the
// shared thread and the answers come back to its own loop.
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "base/event/watchers.h"
#include "http/client/download.h"
#include "nosql/handler.h"
#include "responsive/downloads/downloader.h"
#include "responsive/html/url.h"

namespace Tavolen::Event {
class Loop;
class ThreadLoop;
} // namespace Tavolen::Event
namespace Config {
class Download;
class Log;
} // namespace Config
namespace Log {
class Files;
class Downloads;
} // namespace Log
namespace Tavolen::NoSql {
class Connection;
class Reference;
} // namespace Tavolen::NoSql

namespace Swayform {

using Tavolen::Responsive::Resource;
using Tavolen::Responsive::Resources;

class Cache;
class Context;
class Thread;
class Worker;
class Mailbox;

// Hears of the download cache's store errors (on the loop the store connection runs on).
class Parent {
public:
    virtual ~Parent() = default;
    virtual void onError(Cache* cache, char const* message) = 0;
};

// Whole responses of the HTTP client in a key-value store. Keys are the SHA-256 hex of
// the address text, so every store accepts them whatever the address holds; an entry
// lives as long as its response allows (no lifetime given: download-ttl), never longer
// than download-ttl. The store connection runs on the main loop (none given: its events
// go unreported); loads and stores are answered on the shared thread's loop.
class Cache : public Tavolen::Browse::Cache, public Tavolen::NoSql::Monitor {
public:
    // throws std::runtime_error for an address that no store takes
    Cache(Tavolen::Event::Loop* main, Tavolen::Event::Loop* loop, Config::Download const& settings, Parent* parent);
    Cache(Cache const&) = delete;
    Cache& operator=(Cache const&) = delete;
    // waits for the store's outstanding answers and delivers them on the calling thread
    ~Cache() override;

    void load(std::string const& key, Fetcher* fetcher) override;
    void store(std::string const& key, char const* data, std::size_t size, long lifetime, Storer* storer) override;
    void onConnected(Tavolen::NoSql::Connection*) override {}
    void onError(Tavolen::NoSql::Connection* connection, char const* message) override;

    // the store key of an address text: 64 lower-case hex digits
    static std::string key(std::string const& url);
    // the lifetime stored for a response's lifetime (-1: none given) under the bound
    static long lifetime(long given, long bound);

    // loads still waiting for the store
    std::size_t loading() const { return loading_; }
    // from now on nothing reaches the store: loads find nothing and stores are told
    // done at once (teardown)
    void close() { closed_ = true; }

private:
    class FetchOperation;
    class StoreOperation;

    Tavolen::Event::Loop* loop_;
    std::unique_ptr<Tavolen::NoSql::Connection> connection_;
    std::unique_ptr<Tavolen::NoSql::Reference> reference_;
    long ttl_;
    Parent* parent_;
    std::size_t loading_ = 0;
    bool closed_ = false;
};

// Work for the shared thread.
class Task {
public:
    virtual ~Task() = default;
    virtual void execute(Context& context) = 0;
};

// A task whose answer goes back to a worker.
class QuestionTask : public Task {
public:
    explicit QuestionTask(std::shared_ptr<Mailbox> mailbox) : mailbox_(std::move(mailbox)) {}

protected:
    std::shared_ptr<Mailbox> mailbox_;
};

class DownloadTask : public QuestionTask {
public:
    DownloadTask(std::shared_ptr<Mailbox> mailbox, std::string url, Resources::ResourceCallback callback)
        : QuestionTask(std::move(mailbox)), url_(std::move(url)), callback_(std::move(callback)) {}
    void execute(Context& context) override;
    Resources::ResourceCallback const& callback() const { return callback_; }

private:
    std::string url_;
    Resources::ResourceCallback callback_;
};

class DimensionTask : public QuestionTask {
public:
    DimensionTask(std::shared_ptr<Mailbox> mailbox, Tavolen::Html::Url url, Resources::DimensionCallback callback)
        : QuestionTask(std::move(mailbox)), url_(std::move(url)), callback_(std::move(callback)) {}
    void execute(Context& context) override;
    Resources::DimensionCallback const& callback() const { return callback_; }

private:
    Tavolen::Html::Url url_;
    Resources::DimensionCallback callback_;
};

class StopTask : public Task {
public:
    explicit StopTask(Thread* thread) : thread_(thread) {}
    void execute(Context& context) override;

private:
    Thread* thread_;
};

// An answer on its way to a worker; owns its task.
class Result {
public:
    virtual ~Result() = default;
    virtual void process() = 0;
};

class DownloadResult : public Result {
public:
    DownloadResult(std::unique_ptr<DownloadTask> task, std::shared_ptr<Resource const> resource)
        : task_(std::move(task)), resource_(std::move(resource)) {}
    void process() override { task_->callback()(resource_); }

private:
    std::unique_ptr<DownloadTask> task_;
    std::shared_ptr<Resource const> resource_;
};

class DimensionResult : public Result {
public:
    DimensionResult(std::unique_ptr<DimensionTask> task, Tavolen::Responsive::Dimension size)
        : task_(std::move(task)), size_(size) {}
    void process() override { task_->callback()(size_); }

private:
    std::unique_ptr<DimensionTask> task_;
    Tavolen::Responsive::Dimension size_;
};

// The result queue of one worker. Tasks hold it, so an answer that arrives after its
// worker has gone is dropped instead of reaching freed memory.
class Mailbox {
public:
    explicit Mailbox(Tavolen::Event::SyncWatcher* watcher) : watcher_(watcher) {}
    // queues the result and wakes the worker; deletes it when the worker is gone
    void deliver(Result* result);
    // the next result, or null
    Result* take();
    // the worker goes: later results are dropped; the queued ones are returned
    std::deque<Result*> close();

private:
    std::mutex mutex_;
    std::deque<Result*> results_;
    Tavolen::Event::SyncWatcher* watcher_;
};

// The callbacks waiting for one download, in the order of their requests.
class Callbacks {
public:
    virtual ~Callbacks() = default;
    std::vector<Resources::ResourceCallback> callbacks;
};

// A measured picture of the size cache.
class Dimension : public Tavolen::Responsive::Dimension {
public:
    Dimension(std::size_t width, std::size_t height, std::string url, long used)
        : Tavolen::Responsive::Dimension(width, height), url(std::move(url)), used(used) {}
    std::string url;
    // whole seconds of the thread loop's clock
    long used;
};

// The downloader of the shared thread: merges requests for one address, logs each new
// download and keeps the sizes of pictures. Used on the shared thread only.
class Context : public Tavolen::Responsive::Downloader, public Tavolen::Event::TimerHandler {
public:
    // a size unused for longer than purge seconds is forgotten by the next purge
    Context(Tavolen::Browse::Context* client, Tavolen::Event::Loop* loop, Log::Downloads* log, double purge);
    ~Context() override;

    void get(char const* url, ResourceCallback const& callback) override;
    void dimension(Tavolen::Responsive::Image const& image, DimensionCallback const& callback) override;
    void dimension(std::string const& url, DimensionCallback const& callback);
    void onExpired() override;

    // drops the waiting callbacks: answers that still arrive go nowhere
    void drop();
    std::size_t waiting() const { return waiting_.size(); }
    std::vector<Dimension> const& sizes() const { return sizes_; }

private:
    long now() const;

    Tavolen::Event::Loop* loop_;
    // keyed by the address text, never by a hash alone: two addresses never share an answer
    std::map<std::string, std::shared_ptr<Callbacks>> waiting_;
    std::vector<Dimension> sizes_;
    Log::Downloads* log_;
    double purge_;
    Tavolen::Event::TimerWatcher timer_;
};

// The shared thread with its loop, HTTP client, resolver and download log.
class Thread : public Tavolen::Event::SyncHandler {
public:
    // Besides the blacklist, loopback, link-local, unspecified and multicast targets are
    // refused unless the whitelist allows them. With download-cache set, responses are
    // kept in that store, whose connection runs on the main loop and reports its errors
    // to the parent. purge: seconds between size purges.
    Thread(Tavolen::Event::Loop* main, Log::Files& files, Config::Download const& download,
           Config::Log const& logSettings, Parent* parent = nullptr, double purge = 600.0);
    Thread(Thread const&) = delete;
    Thread& operator=(Thread const&) = delete;
    virtual ~Thread();

    // queues a task (taking it over); any thread. A task added after the stop never runs.
    void add(Task* task);

    void onSynchronize() override;
    void run();
    void stop();

private:
    std::unique_ptr<Tavolen::Event::ThreadLoop> loop_;
    std::unique_ptr<Log::Downloads> log_;
    std::unique_ptr<Cache> cache_;
    struct Network;
    std::unique_ptr<Network> network_;
    std::unique_ptr<Context> context_;
    Tavolen::Event::SyncWatcher watcher_;
    std::mutex mutex_;
    std::deque<Task*> tasks_;
    std::thread thread_;
};

// The resources of one SMTP thread; callbacks run on that thread's loop, never inside
// the call.
class Worker : public Resources, public Tavolen::Event::SyncHandler {
public:
    Worker(Tavolen::Event::Loop* loop, Thread* thread);
    Worker(Worker const&) = delete;
    Worker& operator=(Worker const&) = delete;
    // results still queued are not processed
    ~Worker() override;

    void get(char const* url, ResourceCallback const& callback) override;
    void dimension(Tavolen::Responsive::Image const& image, DimensionCallback const& callback) override;
    void onSynchronize() override;

private:
    Thread* thread_;
    Tavolen::Event::Loop* loop_;
    Tavolen::Event::SyncWatcher watcher_;
    std::shared_ptr<Mailbox> mailbox_;
};

} // namespace Swayform
