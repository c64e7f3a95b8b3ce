/*
 * Lets workers on other event loops share one thread that downloads files and measures images. A
 * worker queues a task with Thread::add(), the thread's loop executes it against Context, and the
 * answer returns as a result through the worker's Mailbox, whose watcher wakes the worker to
 * process it. Context joins questions for the same address and remembers image sizes, and Cache
 * keeps downloads in a NoSQL store for the HTTP client. Mutexes guard the task queue and the
 * mailbox; Context has none, as it is used on the loop's thread and, after the join, by the
 * destructor.
 */
#include "responsive/downloads/swayform.h"
#include <ev.h>
#include <pthread.h>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include "base/event/loop.h"
#include "config/sections/sections.h"
#include "config/values/values.h"
#include "dns/core/context.h"
#include "dns/core/loop.h"
#include "dynamic/image.h"
#include "http/client/context.h"
#include "log/delivery/records.h"
#include "nosql/connection.h"
#include "nosql/reference.h"
#include "openssl/library/functions.h"
#include "responsive/elements/modifier.h"

namespace Swayform {

namespace Responsive = Tavolen::Responsive;

// --- tasks

namespace {

// Owns a task until its answer takes it over; an answer that never comes (dropped at
// teardown) frees the task with the last copy of its continuation.
template <typename T>
class Owner {
public:
    explicit Owner(T* task) : task_(task) {}
    Owner(Owner const&) = delete;
    Owner& operator=(Owner const&) = delete;
    ~Owner() { delete task_; }
    // Leaves null behind, so a second answer gets an empty pointer and delivers nothing.
    std::unique_ptr<T> release() {
        T* task = task_;
        task_ = nullptr;
        return std::unique_ptr<T>(task);
    }

private:
    T* task_;
};

} // namespace

void DownloadTask::execute(Context& context) {
    // Shared because std::function needs a callable that can be copied; the copies refer to one
    // owner, so the task is freed once.
    auto owner = std::make_shared<Owner<DownloadTask>>(this);
    // The continuation holds the mailbox itself, so it stays valid after the task has moved into a
    // result and even if the worker is gone by then.
    std::shared_ptr<Mailbox> mailbox = mailbox_;
    context.get(url_.c_str(), [owner, mailbox](std::shared_ptr<Resource const> const& resource) {
        auto task = owner->release();
        if (task) mailbox->deliver(new DownloadResult(std::move(task), resource));
    });
}

void DimensionTask::execute(Context& context) {
    auto owner = std::make_shared<Owner<DimensionTask>>(this);
    std::shared_ptr<Mailbox> mailbox = mailbox_;
    context.dimension(url_.str(), [owner, mailbox](Responsive::Dimension const& size) {
        auto task = owner->release();
        // The size is copied because the reference may point into the context's list of sizes,
        // which belongs to this thread and changes later.
        if (task) mailbox->deliver(new DimensionResult(std::move(task), Responsive::Dimension(size)));
    });
}

void StopTask::execute(Context&) {
    // Runs on the loop's own thread, as tasks do, so the loop is stopped from inside.
    thread_->stop();
    delete this;
}

// --- mailbox

void Mailbox::deliver(Result* result) {
    std::unique_lock lock(mutex_);
    if (!watcher_) {
        // The mailbox is closed. The lock is released first so that the destructors of the result
        // and its task do not run under it.
        lock.unlock();
        delete result;
        return;
    }
    results_.push_back(result);
    Tavolen::Event::SyncWatcher* watcher = watcher_;
    // the worker clears the watcher under this lock before it goes
    watcher->synchronize();
}

Result* Mailbox::take() {
    std::lock_guard lock(mutex_);
    if (results_.empty()) return nullptr;
    Result* result = results_.front();
    results_.pop_front();
    return result;
}

// After this, deliver() deletes what it is given. The results still queued go to the caller, who
// owns them and can delete them without the lock.
std::deque<Result*> Mailbox::close() {
    std::lock_guard lock(mutex_);
    watcher_ = nullptr;
    return std::move(results_);
}

// --- context

Context::Context(Tavolen::Browse::Context* client, Tavolen::Event::Loop* loop, Log::Downloads* log, double purge)
    : Downloader(client), loop_(loop), log_(log), purge_(purge), timer_(loop, this, purge, purge) {}

Context::~Context() = default;

// Whole seconds of the loop's clock, the unit in which the last use of a size is kept.
long Context::now() const {
    return static_cast<long>(std::trunc(loop_->now()));
}

// With the entries gone, a download that ends later finds nothing under its address and returns
// without calling anyone. Stopping the timer keeps onExpired() from running while the loop is
// turned for the last time.
void Context::drop() {
    waiting_.clear();
    sizes_.clear();
    timer_.stop();
}

void Context::get(char const* url, ResourceCallback const& callback) {
    std::string key = url ? url : "";
    auto found = waiting_.find(key);
    // Joins a download already under way: three questions for one address before its answer make
    // one download, one log record and three callbacks.
    if (found != waiting_.end()) {
        found->second->callbacks.push_back(callback);
        return;
    }
    if (log_) log_->append(key, loop_->now());
    auto callbacks = std::make_shared<Callbacks>();
    callbacks->callbacks.push_back(callback);
    // Entered before the download starts, because an address that cannot be parsed is answered
    // inside Downloader::get() and the answer looks for this entry.
    waiting_[key] = callbacks;
    Downloader::get(key.c_str(), [this, key, callbacks](std::shared_ptr<Resource const> const& resource) {
        auto entry = waiting_.find(key);
        // dropped at teardown, or no longer this download's entry
        if (entry == waiting_.end() || entry->second != callbacks) return;
        // Removed before the callbacks run, so that one asking for the same address again starts a
        // new download instead of growing the list being walked.
        waiting_.erase(entry);
        for (auto const& waiting : callbacks->callbacks) waiting(resource);
    });
}

void Context::dimension(Responsive::Image const& image, DimensionCallback const& callback) {
    char const* source = image.attribute("src");
    std::string text = source ? source : "";
    try {
        // The normalized text is the key for sizes, the same form that DimensionTask passes in.
        text = Tavolen::Html::Url(text).str();
    } catch (std::runtime_error const&) {
        // measured under the address as given
    }
    dimension(text, callback);
}

void Context::dimension(std::string const& url, DimensionCallback const& callback) {
    for (auto& entry : sizes_) {
        if (entry.url == url) {
            // A hit counts as a use and puts off the purge. The loop is left right after the
            // callback, so the iterator is not used again if the callback changes the list.
            entry.used = now();
            callback(entry);
            return;
        }
    }
    get(url.c_str(), [this, url, callback](std::shared_ptr<Resource const> const& resource) {
        if (!resource) return callback(Responsive::Dimension());
        Responsive::Dimension size;
        bool measured = false;
        try {
            // The type is passed on when there is one; without it the image is opened from its
            // bytes alone.
            Tavolen::Image::Image image = resource->type() && *resource->type()
                                              ? Tavolen::Image::Image(resource->data(), resource->size(), resource->type())
                                              : Tavolen::Image::Image(resource->data(), resource->size());
            size = Responsive::Dimension(image.width(), image.height());
            measured = true;
        } catch (...) {
        }
        // an unknown size (0 by 0) is not kept: the next question measures again
        if (!measured || size.width == 0 || size.height == 0) return callback(Responsive::Dimension());
        sizes_.emplace_back(size.width, size.height, url, now());
        callback(sizes_.back());
    });
}

void Context::onExpired() {
    // With a purge time of 600 and a clock of 1000.7 the threshold is 400: a size last used at 399
    // goes, one used at 400 stays.
    long threshold = static_cast<long>(std::trunc(loop_->now() - purge_));
    std::erase_if(sizes_, [threshold](Dimension const& entry) { return entry.used < threshold; });
}

// --- download cache

class Cache::FetchOperation : public Tavolen::NoSql::Handler {
public:
    FetchOperation(Cache* cache, std::string key, Fetcher* fetcher)
        : cache_(cache), key_(std::move(key)), fetcher_(fetcher) {}
    void onFound(Tavolen::NoSql::Reference*, std::string const&, std::string&& value) override {
        // Lowered before the fetcher is told, so the count covers just the loads still waiting for
        // the store.
        --cache_->loading_;
        Fetcher* fetcher = fetcher_;
        std::string key = std::move(key_);
        // Key, bytes and fetcher are moved to locals because the operation deletes itself before
        // the call. The bytes live until onFound() returns, so a fetcher that needs them longer
        // must copy them.
        std::string data = std::move(value);
        delete this;
        fetcher->onFound(key, data.data(), data.size());
    }
    void onNotFound(Tavolen::NoSql::Reference*, std::string const&) override {
        --cache_->loading_;
        Fetcher* fetcher = fetcher_;
        std::string key = std::move(key_);
        delete this;
        fetcher->onNotFound(key);
    }

private:
    Cache* cache_;
    std::string key_;
    Fetcher* fetcher_;
};

class Cache::StoreOperation : public Tavolen::NoSql::Handler {
public:
    StoreOperation(std::string key, Storer* storer) : key_(std::move(key)), storer_(storer) {}
    void onStored(Tavolen::NoSql::Reference*, std::string const&) override { done(); }
    void onNotStored(Tavolen::NoSql::Reference*, std::string const&) override { done(); }

private:
    // stored or not, the client may let go of the bytes
    void done() {
        Storer* storer = storer_;
        std::string key = std::move(key_);
        // The operation is gone before the storer hears of it, so the call uses locals alone.
        delete this;
        storer->onStored(key);
    }
    std::string key_;
    Storer* storer_;
};

Cache::Cache(Tavolen::Event::Loop* main, Tavolen::Event::Loop* loop, Config::Download const& settings, Parent* parent)
    : loop_(loop), ttl_(static_cast<long>(settings.ttl())), parent_(parent) {
    // With a main loop the connection is tied to it and reports errors to this cache; without one
    // it gets just the address.
    connection_ = main ? std::make_unique<Tavolen::NoSql::Connection>(main, settings.cache().c_str(), this)
                       : std::make_unique<Tavolen::NoSql::Connection>(settings.cache().c_str());
    reference_ = std::make_unique<Tavolen::NoSql::Reference>(connection_.get(), loop);
    // the reference's wake-up must not keep the shared thread's loop running by itself
    loop_->unref();
}

Cache::~Cache() {
    // Gives back the reference that the constructor took away, so the loop's count is right again
    // before the wake-up goes. The reference is built on the connection and must go before it.
    loop_->ref();
    reference_.reset();
    connection_.reset();
}

// Gives a key of fixed length whatever the address: 32 bytes of digest become 64 hex digits, the
// high half of a byte first, so 0xAF is written "af".
std::string Cache::key(std::string const& url) {
    unsigned char digest[32];
    Tavolen::OpenSSL::SHA256(reinterpret_cast<unsigned char const*>(url.data()), url.size(), digest);
    static char const hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (unsigned char byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

// A negative lifetime means none was given. With a bound of 3600, -1 gives 3600, 60 gives 60,
// 86400 gives 3600 and 0 stays 0, which store() does not keep.
long Cache::lifetime(long given, long bound) {
    if (given < 0) return bound;
    return given < bound ? given : bound;
}

void Cache::load(std::string const& key, Fetcher* fetcher) {
    // A closed cache answers at once as if nothing were stored, and the load is not counted.
    if (closed_) return fetcher->onNotFound(key);
    ++loading_;
    reference_->get(Cache::key(key), new FetchOperation(this, key, fetcher));
}

void Cache::store(std::string const& key, char const* data, std::size_t size, long lifetime, Storer* storer) {
    long seconds = Cache::lifetime(lifetime, ttl_);
    // The storer is told even when nothing is written, since it waits for this call before letting
    // go of its bytes.
    if (closed_ || seconds <= 0) return storer->onStored(key);
    reference_->set(Cache::key(key), data, size, seconds, new StoreOperation(key, storer));
}

void Cache::onError(Tavolen::NoSql::Connection*, char const* message) {
    if (parent_) parent_->onError(this, message);
}

// --- thread

struct Thread::Network {
    Network(Tavolen::Event::ThreadLoop* loop, Cache* cache)
        : libev(loop->loop(), false), resolver(&libev, true),
          client(std::make_unique<Tavolen::Browse::Context>(loop, ::DNS::Ip("0.0.0.0"), resolver, cache)) {}
    ::DNS::LibEv libev;
    ::DNS::Context resolver;
    // Held by pointer so that the thread can end the client early while the resolver and libev are
    // still there for the exchanges that finish afterwards.
    std::unique_ptr<Tavolen::Browse::Context> client;
};

namespace {

// Targets that a queued document may not send the server to unless the whitelist says so:
// loopback, link-local (cloud metadata addresses among them), unspecified and multicast.
char const* const refused =
    "127.0.0.0/8;0.0.0.0/8;169.254.0.0/16;224.0.0.0/4;255.255.255.255/32;"
    "::1/128;::/128;fe80::/10;ff00::/8";

} // namespace

Thread::Thread(Tavolen::Event::Loop* main, Log::Files& files, Config::Download const& download,
               Config::Log const& logSettings, Parent* parent, double purge)
    : watcher_(this) {
    loop_ = std::make_unique<Tavolen::Event::ThreadLoop>();
    log_ = std::make_unique<Log::Downloads>(files, logSettings);
    // Without a cache address the pointer stays null and the client is built without a cache.
    if (!download.cache().empty()) cache_ = std::make_unique<Cache>(main, loop_.get(), download, parent);
    network_ = std::make_unique<Network>(loop_.get(), cache_.get());
    context_ = std::make_unique<Context>(network_->client.get(), loop_.get(), log_.get(), purge);
    auto& client = *network_->client;
    for (auto const& entry : download.blacklist()) client.blocked.push_back(entry);
    Tavolen::Browse::IpAddresses defaults(refused, std::strlen(refused));
    for (auto const& entry : defaults) client.blocked.push_back(entry);
    for (auto const& entry : download.whitelist()) client.allowed.push_back(entry);
    client.proxy = download.proxy().proxy();
    client.maxBody = static_cast<std::size_t>(download.maxSize());
    client.headers().add("User-Agent", download.userAgent().c_str());
    // Everything is set up and the watcher started before the thread exists, so the loop and the
    // client need no lock here.
    watcher_.start(loop_.get());
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "responsive");
}

Thread::~Thread() {
    // The stop travels through the queue, so tasks queued before it are executed first. After the
    // join this thread alone turns the loop.
    add(new StopTask(this));
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(mutex_);
        // Tasks that came too late to be executed are freed, and their callbacks are not called.
        for (Task* task : tasks_) delete task;
        tasks_.clear();
    }
    // answers that the client's end still produces must not reach workers or callbacks
    context_->drop();
    if (cache_) {
        // downloads waiting for the store go on to the client (which cancels them) and
        // what completes later is not stored
        cache_->close();
        // Undoes the cache's unref() for the wait: with nothing else active, ev_run would return
        // at once instead of blocking until the store's wake-up.
        loop_->ref();
        while (cache_->loading() != 0) ev_run(loop_->loop(), EVRUN_ONCE);
        loop_->unref();
    }
    // The context must still exist here, because requests that end with the client lower its count
    // and look into its waiting list.
    network_->client.reset();
    // running exchanges finish (or time out) before the resolver and the loop go
    loop_->run();
    // The cache goes before the loop, whose reference count its destructor changes, and the loop
    // goes last.
    cache_.reset();
    network_.reset();
    context_.reset();
    log_.reset();
    loop_.reset();
}

void Thread::add(Task* task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(task);
    // Once stop() has run the watcher is inactive; the task is then just queued, and the
    // destructor frees it.
    if (watcher_.active()) watcher_.synchronize();
}

void Thread::onSynchronize() {
    // Empties the queue, so one wake-up is enough for several add() calls.
    while (true) {
        Task* task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return;
            task = tasks_.front();
            tasks_.pop_front();
        }
        // Executed without the lock, so other threads can go on adding. The task manages its own
        // lifetime and may already be gone when execute() returns.
        task->execute(*context_);
    }
}

void Thread::run() {
    loop_->run();
}

void Thread::stop() {
    {
        // add() looks at the watcher under the lock
        std::lock_guard lock(mutex_);
        watcher_.stop();
    }
    loop_->stop();
}

// --- worker

Worker::Worker(Tavolen::Event::Loop* loop, Thread* thread) : thread_(thread), loop_(loop), watcher_(this) {
    watcher_.start(loop);
    // The watcher alone must not keep the worker's loop running; the destructor gives the
    // reference back before it stops the watcher.
    loop->unref();
    mailbox_ = std::make_shared<Mailbox>(&watcher_);
}

Worker::~Worker() {
    // Closed first, so that the download thread cannot wake the watcher while it is being stopped.
    // Results not yet processed are dropped.
    for (Result* result : mailbox_->close()) delete result;
    loop_->ref();
    watcher_.stop();
}

void Worker::get(char const* url, ResourceCallback const& callback) {
    // A null address travels as an empty one. The answer comes later, through the mailbox, on this
    // worker's loop.
    thread_->add(new DownloadTask(mailbox_, url ? url : "", callback));
}

void Worker::dimension(Responsive::Image const& image, DimensionCallback const& callback) {
    char const* source = image.attribute("src");
    try {
        Tavolen::Html::Url url(source ? source : "");
        thread_->add(new DimensionTask(mailbox_, std::move(url), callback));
    } catch (std::runtime_error const&) {
        // An address that cannot be parsed is not queued as a DimensionTask; the base class
        // handles it.
        Resources::dimension(image, callback);
    }
}

void Worker::onSynchronize() {
    // The mailbox lock is held just while a result is taken, so the download thread can deliver
    // more during process().
    while (Result* result = mailbox_->take()) {
        std::unique_ptr<Result> owned(result);
        owned->process();
    }
}

} // namespace Swayform
