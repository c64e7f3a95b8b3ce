#pragma once
// One SMTP worker thread and everything that runs on it: its loop, its view of the
// configuration, its job queue, its clients (DNS resolver, body store, spam daemon),
// its server TLS context and its listening sockets. Jobs come in from any thread
// through a mutex-guarded queue and a wake-up; reports go back through the master.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "database/atomicsharedpointer.h"
#include "dkim/cache.h"
#include "network/tcp/tcphandler.h"
#include "threads/plugins.h"

namespace Database {
class Snapshot;
}
namespace Status {
class Reportable;
}
namespace Storage {
class Client;
class Connection;
} // namespace Storage
namespace Tavolen::Dns {
class Resolver;
}
namespace Tavolen::Network {
class TcpSocket;
}
namespace Tavolen::OpenSSL {
class SslContext;
}
namespace Tavolen::SpamAssassin {
class Client;
}

namespace Threads {

class Master;
class Worker;

// A worker's view of the configuration: the snapshot in force (worker thread only)
// and the next one (stored by the main thread). Each wake-up makes the next one the
// one in force and installs its DKIM settings in the worker's key cache, which empties
// the cache's per-domain memory (whichever part of the snapshot changed).
class Data : public Tavolen::Event::SyncHandler {
public:
    Data(Tavolen::Event::Loop* loop, std::shared_ptr<Database::Snapshot> const& snapshot);
    Data(Data const&) = delete;
    Data& operator=(Data const&) = delete;
    virtual ~Data();

    // main thread
    void assign(std::shared_ptr<Database::Snapshot> const& snapshot);
    // worker thread
    std::shared_ptr<Database::Snapshot> const& snapshot() const { return current_; }
    // worker thread: the signing keys of the snapshot in force, by sender domain
    DKIM::Cache& cache() { return cache_; }

private:
    void onSynchronize() override;

    std::shared_ptr<Database::Snapshot> current_;
    AtomicSharedPointer<Database::Snapshot> next_;
    DKIM::Cache cache_;
    Tavolen::Event::SyncWatcher watcher_;
};

// What a worker does with a connection its listening sockets accept. The SMTP server
// plugs its sessions in here; without one, the connection is accepted and closed.
class Acceptor {
public:
    virtual ~Acceptor() = default;
    virtual void accept(class Context* context, Tavolen::Network::TcpSocket* listener, bool secure) = 0;
    // The worker ends (on its thread): its sessions wind up, each within a bound. True
    // while some remain; the worker then goes on running jobs (the broker's answers they
    // wait for) and asks again at its next wake-up (the acceptor sends one when the
    // last session has gone).
    virtual bool stopping(class Context* context) {
        (void)context;
        return false;
    }
};

class Context : public Tavolen::Event::SyncHandler, public Tavolen::Network::TcpHandler {
public:
    // Builds everything, opens the listening sockets (a failed listen throws
    // std::runtime_error "Could not listen on port N" before any thread exists), then
    // starts the thread "smtp". The body store connection may be null (no store).
    Context(Master* master, Storage::Connection* store, std::shared_ptr<Database::Snapshot> const& snapshot,
            Acceptor* acceptor = nullptr);
    Context(Context const&) = delete;
    Context& operator=(Context const&) = delete;
    // main thread: ends the worker (queued jobs still run, later ones never) and waits
    // for its thread, which waits for its open connections
    ~Context() override;
    // asks the thread to end (once; any thread): the sessions wind up, then the loop ends.
    // The destructor asks too and joins the thread.
    void terminate();

    // any thread: queues a job
    void transfer(Worker* job);
    // worker thread: a report for the main loop
    void report(Status::Reportable* report);
    // main thread: the snapshot the worker takes at its next wake-up
    void assign(std::shared_ptr<Database::Snapshot> const& snapshot);
    // any thread: each queues one job; stop closes the listening sockets and winds the
    // sessions up (each within its bound), pause detaches the sockets from the loop,
    // resume attaches them again
    void stop();
    void pause();
    void resume();
    // worker thread: rebuilds the server TLS context from the certificate and key
    // files; a key that does not match its certificate keeps the context in use
    void refresh();

    // worker thread only
    Master* master() const { return master_; }
    Tavolen::Event::Loop* loop() { return &loop_; }
    Data& data() { return *data_; }
    Tavolen::Dns::Resolver* resolver() const { return resolver_.get(); }
    Storage::Client* storage() const { return storage_.get(); }
    Tavolen::SpamAssassin::Client* spam() const { return spam_.get(); }
    Tavolen::OpenSSL::SslContext* tls() const { return tls_.get(); }
    std::size_t listeners() const { return plain_.size() + secure_.size(); }
    // the loaded plug-ins and this worker's context of each
    Plugins& plugins() { return plugins_; }

private:
    void run();
    void onSynchronize() override;
    void onConnect(Tavolen::Network::TcpSocket* listener) override;
    // the listening sockets stop being watched (a resume watches them again)
    void detachListeners();
    void listen(std::vector<std::unique_ptr<Tavolen::Network::TcpSocket>>& sockets, std::vector<int32_t> const& ports);
    void closeListeners();
    std::unique_ptr<Tavolen::OpenSSL::SslContext> makeTls(bool check) const;

    Master* master_;
    std::thread thread_;
    std::mutex mutex_;
    Tavolen::Event::ThreadLoop loop_;
    Plugins plugins_;
    std::unique_ptr<Data> data_;
    std::unique_ptr<Tavolen::Dns::Resolver> resolver_;
    std::unique_ptr<Tavolen::SpamAssassin::Client> spam_;
    std::unique_ptr<Storage::Client> storage_;
    std::unique_ptr<Tavolen::OpenSSL::SslContext> tls_;
    std::vector<Worker*> jobs_;
    std::int64_t pending_ = 0;
    bool awake_ = false;
    bool terminated_ = false;
    Acceptor* acceptor_;
    Tavolen::Event::SyncWatcher watcher_;
    // The stop winds the sessions up a moment later (windUpDelay), once what their
    // clients had sent by then has been read: a reply written over unread input goes
    // with the connection's reset at its close.
    struct WindUp : Tavolen::Event::TimerHandler {
        Context* context = nullptr;
        void onExpired() override;
    };
    static constexpr double windUpDelay = 0.25;
    WindUp windUp_;
    std::unique_ptr<Tavolen::Event::TimerWatcher> windUpTimer_;
    std::vector<std::unique_ptr<Tavolen::Network::TcpSocket>> plain_;
    std::vector<std::unique_ptr<Tavolen::Network::TcpSocket>> secure_;
};

} // namespace Threads
