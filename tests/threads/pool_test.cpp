// The SMTP worker threads on real threads and loops: job and report order,
// round-robin, snapshots, listening sockets seen by TCP clients, certificate
// refresh, listen failures and ending the workers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "config/files/file.h"
#include "daemon.h"
#include "database/snapshot.h"
#include "dkim/settings.h"
#include "fixture.h"
#include "loopback.h"
#include "settings.h"
#include "smtp/shared/connections.h"
#include "threads/reportable.h"
#include "threads/context.h"
#include "threads/pool.h"
#include "threads/worker.h"

using Threads::Context;
using Threads::Pool;

namespace {

// runs a function on the worker and waits for its result
template <typename T>
T onWorker(Context* context, std::function<T(Context*)> function) {
    std::promise<T> promise;
    context->transfer(new Threads::Function([&] { promise.set_value(function(context)); }));
    auto future = promise.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
}

// a job that notes where and in which order it ran, and whether it was deleted
struct Job : Threads::Worker {
    Job(std::vector<int>* log, std::mutex* mutex, int id, std::atomic<int>* deleted = nullptr)
        : log(log), mutex(mutex), id(id), deleted(deleted) {}
    ~Job() override {
        if (deleted) ++*deleted;
    }
    void process(Context* context) override {
        (void)context;
        {
            std::lock_guard<std::mutex> lock(*mutex);
            log->push_back(id);
        }
        delete this;
    }
    std::vector<int>* log;
    std::mutex* mutex;
    int id;
    std::atomic<int>* deleted;
};

// every part absent but the DKIM settings, which are new for each snapshot so that the
// key cache of a worker shows which one it follows
std::shared_ptr<Database::Snapshot> snapshot() {
    Database::Holder<Local::Addresses> addresses;
    Database::Holder<DKIM::Settings> dkim;
    dkim.store(std::make_shared<DKIM::Settings const>());
    Database::Holder<Local::DNS> dns;
    Database::Holder<Capacity::Settings> capacities;
    Database::Holder<Local::Pools> pools;
    Database::Holder<Responses::Settings> responses;
    Database::Holder<Rewrites::Settings> rewrites;
    Database::Holder<Local::Names> names;
    Database::Holder<Local::ExternalMtas> externalmtas;
    Database::Holder<Local::MxPatternGroups> mxpatterngroups;
    Database::Holder<Local::IpRangeGroups> iprangegroups;
    Database::Holder<Local::Pauses> pauses;
    Database::Holder<Local::Errors> errors;
    Database::Holder<Local::Tokens> tokens;
    Database::Holder<Local::Suppressions> suppressions;
    Database::Holder<Notifications::Settings> notifications;
    return std::make_shared<Database::Snapshot>(addresses, dkim, dns, capacities, pools, responses, rewrites, names,
                                                externalmtas, mxpatterngroups, iprangegroups, pauses, errors,
                                                tokens, suppressions, notifications);
}

class Workers : public ::testing::Test {
protected:
    std::unique_ptr<Config::File> read(std::vector<std::string> args) {
        args.push_back("--smtp-ip=127.0.0.1");
        return settings.read(args);
    }
    Tavolen::Event::ThreadLoop loop;
    Loopback::Runner runner{&loop};
    Settings settings;
};

// a TCP connection to the port on 127.0.0.1 whose reads wait that long; -1 when refused
int dial(std::uint16_t port, double wait) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    timeval timeout{long(wait), long((wait - long(wait)) * 1e6)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// whether the connection is still waiting (nothing, not even its end, within its wait)
bool waiting(int fd) {
    char byte;
    errno = 0;
    return recv(fd, &byte, 1, 0) < 0 && errno == EAGAIN;
}

// whether the connection was accepted and closed within 20 s; closes it
bool acceptedAndClosed(int fd) {
    timeval longer{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &longer, sizeof longer);
    char byte;
    errno = 0;
    ssize_t n = recv(fd, &byte, 1, 0);
    bool closed = n == 0 || (n < 0 && errno == ECONNRESET);
    close(fd);
    return closed;
}

// what a TCP client sees of the port: "refused", "closed" (accepted and closed at
// once) or "open" (connected, nothing within the wait)
std::string probe(std::uint16_t port, double wait = 0.5) {
    int fd = dial(port, wait);
    if (fd < 0) return "refused";
    char byte;
    ssize_t n = recv(fd, &byte, 1, 0);
    close(fd);
    return n >= 0 || errno == ECONNRESET ? "closed" : "open";
}

} // namespace

TEST_F(Workers, RoundRobinAndOrder) {
    auto config = read({"--smtp-threads=3", "--smtp-port=" + std::to_string(Daemon::freePort())});
    Pool pool(&loop, nullptr, nullptr, *config, snapshot());
    ASSERT_EQ(pool.size(), 3u);
    std::vector<Context*> chosen;
    for (int i = 0; i < 7; ++i) chosen.push_back(pool.get());
    EXPECT_EQ(chosen, (std::vector<Context*>{pool.context(0), pool.context(1), pool.context(2), pool.context(0),
                                             pool.context(1), pool.context(2), pool.context(0)}));

    // jobs run in transfer order; a job queued during a drain runs after the drain
    std::mutex mutex;
    std::vector<int> log;
    Context* context = pool.context(1);
    // the worker is held while the jobs are queued, so they run in one drain
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    context->transfer(new Threads::Function([released] { released.wait(); }));
    context->transfer(new Threads::Function([&] {
        context->transfer(new Job(&log, &mutex, 100));
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(0);
    }));
    for (int i = 1; i <= 50; ++i) context->transfer(new Job(&log, &mutex, i));
    release.set_value();
    ASSERT_TRUE(onWorker<bool>(context, [](Context*) { return true; }));
    // the job queued during a drain has run by the time a later probe does
    ASSERT_TRUE(onWorker<bool>(context, [](Context*) { return true; }));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(log.size(), 52u);
    for (int i = 0; i <= 50; ++i) EXPECT_EQ(log[std::size_t(i)], i);
    EXPECT_EQ(log.back(), 100);
}

TEST_F(Workers, ReportsRunOnTheMainLoopInOrder) {
    auto config = read({"--smtp-threads=2", "--smtp-port=" + std::to_string(Daemon::freePort())});
    Pool pool(&loop, nullptr, nullptr, *config, snapshot());
    struct Report : Status::Reportable {
        Report(std::vector<int>* seen, int id, std::thread::id* thread) : seen(seen), id(id), thread(thread) {}
        std::vector<int>* seen;
        int id;
        std::thread::id* thread;
        void report() override {
            seen->push_back(id);
            *thread = std::this_thread::get_id();
            delete this;
        }
    };
    std::vector<int> seen;
    std::thread::id thread;
    pool.context(0)->transfer(new Threads::Function([&] {
        for (int i = 0; i < 20; ++i) pool.context(0)->report(new Report(&seen, i, &thread));
    }));
    ASSERT_TRUE(runner.until([&] { return seen.size() == 20; }, 20));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[std::size_t(i)], i);
    EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST_F(Workers, LastSnapshotWinsAndKeysAreReinstalled) {
    auto config = read({"--smtp-port=" + std::to_string(Daemon::freePort())});
    auto first = snapshot(), second = snapshot(), third = snapshot();
    Pool pool(&loop, nullptr, nullptr, *config, first);
    Context* context = pool.context(0);
    EXPECT_EQ(onWorker<Database::Snapshot*>(context, [](Context* c) { return c->data().snapshot().get(); }),
              first.get());
    // the worker is held while two snapshots are assigned
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    context->transfer(new Threads::Function([&, released] {
        holding.set_value();
        released.wait();
    }));
    holding.get_future().wait();
    pool.assign(second);
    pool.assign(third);
    release.set_value();
    auto seen = onWorker<std::pair<Database::Snapshot*, DKIM::Settings const*>>(context, [](Context* c) {
        return std::make_pair(c->data().snapshot().get(), c->data().cache().settings());
    });
    EXPECT_EQ(seen.first, third.get());
    // the key cache follows the snapshot in force
    EXPECT_EQ(seen.second, third->dkim.get());
}

TEST_F(Workers, StopPauseResumeSeenByClients) {
    std::uint16_t port = Daemon::freePort();
    auto config = read({"--smtp-threads=2", "--smtp-port=" + std::to_string(port)});
    Pool pool(&loop, nullptr, nullptr, *config, snapshot());
    EXPECT_EQ(probe(port), "closed");
    pool.pause();
    for (std::size_t i = 0; i < pool.size(); ++i) onWorker<bool>(pool.context(i), [](Context*) { return true; });
    // waiting in the backlog while paused
    int fd = dial(port, 0.3);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(waiting(fd));
    pool.resume();
    // accepted and closed after the resume
    EXPECT_TRUE(acceptedAndClosed(fd));
    for (std::size_t i = 0; i < pool.size(); ++i)
        EXPECT_EQ(onWorker<std::size_t>(pool.context(i), [](Context* c) { return c->listeners(); }), 1u);

    pool.stop();
    for (std::size_t i = 0; i < pool.size(); ++i)
        EXPECT_EQ(onWorker<std::size_t>(pool.context(i), [](Context* c) { return c->listeners(); }), 0u);
    EXPECT_EQ(probe(port), "refused");
    // jobs still run after the stop
    EXPECT_TRUE(onWorker<bool>(pool.context(0), [](Context*) { return true; }));
}

// A worker that sees the incoming side full stops listening at once, without waiting for
// the pause: here the handler never pauses, as if the pause had not reached the workers
// yet. The connection waits in the backlog and is taken after the resume.
TEST_F(Workers, FullIncomingSideStopsListeningBeforeThePauseArrives) {
    struct Handler : Smtp::Handler {
        void onOutOfConnections(Smtp::Connections*, bool, bool) override { ++out; }
        void onConnectionsAvailable(Smtp::Connections*, bool incoming, bool) override {
            if (incoming && pool) pool->resume();
            ++available;
        }
        std::atomic<int> out{0};
        int available = 0;
        Pool* pool = nullptr;
    } handler;
    Smtp::Connections connections(&loop, 0, 0, 1, &handler);
    std::uint16_t port = Daemon::freePort();
    auto config = read({"--smtp-threads=2", "--smtp-port=" + std::to_string(port)});
    Pool pool(&loop, &connections, nullptr, *config, snapshot());
    handler.pool = &pool;
    EXPECT_EQ(probe(port), "closed");
    connections.incoming(1);
    ASSERT_EQ(handler.out.load(), 1);
    // every connection waits in the backlog, whichever worker's socket it reaches
    std::vector<int> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(dial(port, 0.1));
        ASSERT_GE(clients.back(), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int fd : clients) EXPECT_TRUE(waiting(fd)) << "a connection was taken while the incoming side was full";
    // room again: the main loop resumes the workers, and every waiting connection is
    // accepted (and closed: nobody takes sessions here)
    connections.incoming(-1);
    ASSERT_TRUE(runner.until([&] { return handler.available == 1; }, 20));
    for (int fd : clients) EXPECT_TRUE(acceptedAndClosed(fd));
    for (std::size_t i = 0; i < pool.size(); ++i)
        EXPECT_EQ(onWorker<std::size_t>(pool.context(i), [](Context* c) { return c->listeners(); }), 1u);
    pool.stop();
}

TEST_F(Workers, ListenFailures) {
    // a port held by a socket without port reuse
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    listen(holder, 1);
    std::uint16_t port = Loopback::portOf(holder);
    auto config = read({"--smtp-port=" + std::to_string(port)});
    try {
        Pool pool(&loop, nullptr, nullptr, *config, snapshot());
        ADD_FAILURE() << "listening on a taken port succeeded";
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(std::string(error.what()), "Could not listen on port " + std::to_string(port));
    }
    close(holder);

    // port 25 without root rights, in a child that gives them up
    if (geteuid() != 0) GTEST_SKIP() << "giving up root needs root";
    auto low = read({"--smtp-port=25"});
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    pid_t child = fork();
    if (child == 0) {
        std::string message = "none";
        passwd* nobody = getpwnam("nobody");
        if (nobody != nullptr && setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0) {
            try {
                Tavolen::Event::ThreadLoop own;
                Pool pool(&own, nullptr, nullptr, *low, snapshot());
            } catch (std::runtime_error const& error) {
                message = error.what();
            }
        }
        ssize_t written = write(pipes[1], message.data(), message.size());
        _exit(written > 0 ? 0 : 1);
    }
    close(pipes[1]);
    char text[256] = {};
    ssize_t n = ::read(pipes[0], text, sizeof text - 1);
    close(pipes[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(text, "Could not listen on port 25, Postvane must be started as root");
}

TEST_F(Workers, CertificateRefreshKeepsAMatchingPair) {
    std::string certs = Testing::fixtureDir("tlscerts");
    if (certs.empty()) GTEST_SKIP() << "needs the tlscerts fixture";
    Testing::TempDir dir;
    auto copy = [&](std::string const& from, std::string const& to) {
        std::ofstream(dir.file(to)) << Testing::readFile(certs + "/" + from);
    };
    copy("server.crt", "cert.pem");
    copy("server.key", "key.pem");
    auto config = read({"--smtp-port=" + std::to_string(Daemon::freePort()), "--smtp-certificate=" + dir.file("cert.pem"),
                        "--smtp-privatekey=" + dir.file("key.pem")});
    Pool pool(&loop, nullptr, nullptr, *config, snapshot());
    Context* context = pool.context(0);
    auto tls = [&] { return onWorker<void*>(context, [](Context* c) { return static_cast<void*>(c->tls()); }); };
    void* before = tls();
    ASSERT_NE(before, nullptr);
    // a key of another pair: the context in use stays
    copy("other.key", "key.pem");
    pool.onModified(dir.file("key.pem"));
    EXPECT_EQ(tls(), before);
    // a matching pair again replaces it
    copy("server.key", "key.pem");
    pool.onModified(dir.file("key.pem"));
    EXPECT_NE(tls(), before);
}

TEST_F(Workers, EndingWaitsAndDropsLateJobs) {
    auto config = read({"--smtp-threads=2", "--smtp-port=" + std::to_string(Daemon::freePort())});
    std::mutex mutex;
    std::vector<int> log;
    std::atomic<int> deleted{0};
    // ended before its threads may even have started their loops
    for (int i = 0; i < 5; ++i) Pool(&loop, nullptr, nullptr, *config, snapshot());
    {
        Pool pool(&loop, nullptr, nullptr, *config, snapshot());
        Context* context = pool.context(0);
        // a slow job: the pool's end waits for it
        context->transfer(new Threads::Function([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back(1);
        }));
        context->transfer(new Job(&log, &mutex, 2, &deleted));
    }
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
    EXPECT_EQ(deleted.load(), 1);
}
