// The message-body clients over directory stores: rotation, time-outs, missing
// bodies, no store, the safe client fed from several threads, and binary bodies.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include "../nosql/support.h"
#include "base/toolbox/options.h"
#include "config/values/proxy.h"
#include "nosql/connection.h"
#include "nosql/dir.h"
#include "nosql/reference.h"
#include "storage/client.h"
#include "storage/connection.h"

namespace fs = std::filesystem;
using Testing::runUntil;

namespace {

// Runs the message-body clients against real directory stores in a temporary directory. The
// fixture opens a connection from command-line style settings, a client picks one of its stores
// for each operation, and the handlers record the answers as the tests turn the event loop with
// runUntil. Stores are kept busy with named pipes, which block a worker until the test opens the
// other end. The safe client is called from other threads and answers through the same handlers.
struct TempDir {
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/pv-storage-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string path;
};

// Passes the arguments through the option parser and the proxy configuration, so the tests give
// settings as a command line would. An empty list leaves the storage without an address.
Config::Storage settings(std::vector<std::string> args) {
    static char const* names[] = {"storage-address", "storage-threads", "storage-ttl", "storage-timeout",
                                  "storage-reschedule", "storage-policy", nullptr};
    Tavolen::Toolbox::Options options(names);
    // The parser gets a normal argv, whose first entry is the program name.
    args.insert(args.begin(), "test");
    std::vector<char const*> argv;
    // argv points into the strings of args, so args must not change from here on. The closing null
    // is not part of the count passed to parse.
    for (auto const& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    EXPECT_TRUE(options.parse(int(args.size()), argv.data()));
    Config::Proxy proxy(&options);
    return Config::Storage(proxy);
}

struct Parent : Storage::Parent {
    void onError(Storage::Connection*, char const* message) override { errors.push_back(message); }
    std::vector<std::string> errors;
};

// Each answer is stored with its kind in front, so one vector shows which callback ran, how often
// and in what order.
struct Fetch : Storage::FetchHandler {
    void onFetched(std::string&& data) override { results.push_back("fetched:" + data); }
    void onReschedule(std::int64_t delay) override { results.push_back("reschedule:" + std::to_string(delay)); }
    void onError(std::string const& message) override { results.push_back("error:" + message); }
    std::vector<std::string> results;
};

// The override would hide any other onStored overload of the base class; the using declaration
// keeps them visible.
struct Store : Storage::StoreHandler {
    using Storage::StoreHandler::onStored;
    void onStored(std::string const& key) override { keys.push_back(key); }
    void onError() override { ++errors; }
    std::vector<std::string> keys;
    std::atomic<int> errors{0};
};

// Members are destroyed in reverse order and after the locals of a test, so the loop, the parent
// and the directory outlive the connections and clients that use them.
class Fixture : public ::testing::Test {
protected:
    TempDir temp;
    Tavolen::Event::ThreadLoop loop;
    Parent parent;
    Testing::LogKeeper log;
    // The extra text goes directly behind the store's path, for example "?compression=gzip". The
    // reschedule delay of 7 is the number the tests expect back in "reschedule:7".
    std::unique_ptr<Storage::Connection> open(std::string const& extra = "", int threads = 1) {
        std::vector<std::string> args{"--storage-address=dir://" + temp.path + "/s" + extra,
                                      "--storage-threads=" + std::to_string(threads), "--storage-timeout=10",
                                      "--storage-reschedule=7"};
        return std::make_unique<Storage::Connection>(&loop, settings(args), &parent);
    }
};

} // namespace

TEST_F(Fixture, StoreFetchRemoveKeepBytesExactly) {
    auto connection = open("?compression=gzip", 2);
    ASSERT_EQ(connection->connections().size(), 2u);
    Storage::Client client(&loop, connection.get());
    // The length is given because the body holds zero bytes that would end a C string: 8 + 2 + 2 +
    // 6 + 1 + 5 = 24. The space after \xff also ends the hex escape.
    std::string body("line one\r\n\0\0binary\xff tail", 24);
    Store store;
    ASSERT_TRUE(client.store(body.data(), body.size(), 3600, &store));
    ASSERT_TRUE(runUntil(loop, [&] { return store.keys.size() == 1; }));
    std::string key = store.keys[0];
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-f]{32}")))
        << key;
    Fetch fetch;
    ASSERT_TRUE(client.fetch(key, &fetch));
    ASSERT_TRUE(runUntil(loop, [&] { return fetch.results.size() == 1; }));
    EXPECT_EQ(fetch.results[0], "fetched:" + body);
    ASSERT_TRUE(client.remove(key));
    auto files = [&] {
        int count = 0;
        for (auto const& entry : fs::recursive_directory_iterator(temp.path + "/s")) count += entry.is_regular_file();
        return count;
    };
    // remove() takes no handler, so the only sign that it has finished is the file's
    // disappearance. Directories left behind are not counted.
    ASSERT_TRUE(runUntil(loop, [&] { return files() == 0; }));
    fetch.results.clear();
    // a removal on one connection is seen by a fetch on the other
    client.fetch(key, &fetch);
    ASSERT_TRUE(runUntil(loop, [&] { return fetch.results.size() == 1; }));
    EXPECT_EQ(fetch.results[0], "error:no mime data available in storage");
    EXPECT_TRUE(Testing::contains(log.lines(), "warning: failed to load " + key + " from storage"));
    EXPECT_TRUE(parent.errors.empty());
}

TEST_F(Fixture, WithoutAddressNothingIsQueued) {
    Storage::Connection connection(&loop, settings({}), &parent);
    EXPECT_TRUE(connection.connections().empty());
    Storage::Client client(&loop, &connection);
    Storage::SafeClient safe(&loop, &connection);
    Fetch fetch;
    Store store;
    for (Storage::Client* c : {static_cast<Storage::Client*>(&client), static_cast<Storage::Client*>(&safe)}) {
        EXPECT_FALSE(c->fetch("k", &fetch));
        EXPECT_FALSE(c->store("x", 1, 10, &store));
        EXPECT_FALSE(c->remove("k"));
    }
    loop.run();  // nothing keeps the loop running
    EXPECT_TRUE(fetch.results.empty());
}

TEST_F(Fixture, StoreErrorsReachTheParent) {
    // A plain file where the store's directory belongs makes the opening fail. The parent hears of
    // that once the loop runs.
    std::ofstream(temp.path + "/s") << "in the way";
    auto connection = open();
    ASSERT_TRUE(runUntil(loop, [&] { return !parent.errors.empty(); }));
    EXPECT_EQ(parent.errors[0], temp.path + "/s/ is not a directory");
    Storage::Client client(&loop, connection.get());
    Store store;
    client.store("x", 1, 10, &store);
    // Besides the report to the parent, the operation itself must still be answered with an error.
    ASSERT_TRUE(runUntil(loop, [&] { return store.errors == 1; }));
}

TEST_F(Fixture, RotationSkipsBusyStores) {
    auto connection = open("", 3);
    Storage::Client client(&loop, connection.get());
    auto const& stores = connection->connections();
    // Gives the position of the picked store counted from 1, and 0 when it belongs to none of
    // them.
    auto index = [&](Tavolen::NoSql::Reference* r) {
        for (std::size_t i = 0; i < stores.size(); ++i)
            if (r->connection() == stores[i].get()) return int(i) + 1;
        return 0;
    };
    std::vector<int> order;
    for (int i = 0; i < 4; ++i) order.push_back(index(client.pick()));
    // The counter is raised before it is used: 1, 2, 3, 4 modulo 3 give the indexes 1, 2, 0, 1,
    // shown here as 2, 3, 1, 2.
    EXPECT_EQ(order, (std::vector<int>{2, 3, 1, 2}));

    // a get that opens a pipe without a writer holds a store's worker
    std::vector<std::unique_ptr<Tavolen::NoSql::Reference>> holds;
    Testing::Recorder recorder;
    auto hold = [&](int store) {
        std::string key = "held" + std::to_string(store);
        // The pipe has to lie exactly where the store looks for this key, otherwise the get would
        // find nothing and return at once.
        std::string path = Tavolen::NoSql::Dir::KeyPath(temp.path + "/s/", key, 2).full();
        fs::create_directories(fs::path(path).parent_path());
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        holds.push_back(std::make_unique<Tavolen::NoSql::Reference>(stores[store].get(), &loop));
        holds.back()->get(key, &recorder);
        return path;
    };
    std::vector<std::string> pipes{hold(1)};
    ASSERT_TRUE(stores[1]->busy());
    order.clear();
    for (int i = 0; i < 4; ++i) order.push_back(index(client.pick()));
    // Counters 5 to 8 choose indexes 2, 0, 1, 2. Index 1 is busy, so counter 7 moves on to index
    // 2. The skip does not advance the counter, so 8 gives index 2 again.
    EXPECT_EQ(order, (std::vector<int>{3, 1, 3, 3}));
    pipes.push_back(hold(0));
    pipes.push_back(hold(2));
    // every store busy: the one the counter chose (counter 9)
    EXPECT_EQ(index(client.pick()), 1);
    // Opening the write end lets the blocked reader continue, and closing it gives end of file, so
    // all three gets finish before the references go.
    for (auto const& pipe : pipes) ::close(::open(pipe.c_str(), O_WRONLY));
    ASSERT_TRUE(runUntil(loop, [&] { return recorder.results.size() == 3; }));
}

// With a single store there is nothing to skip to, so pick() must return it every time.
TEST_F(Fixture, OneStoreIsUsedBusyOrNot) {
    auto connection = open();
    Storage::Client client(&loop, connection.get());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.pick()->connection(), connection->connections()[0].get());
}

TEST_F(Fixture, TimeoutThenLateAnswerIsSwallowed) {
    std::vector<std::string> args{"--storage-address=dir://" + temp.path + "/s", "--storage-timeout=0",
                                  "--storage-reschedule=7"};
    Storage::Connection connection(&loop, settings(args), &parent);
    Storage::Client client(&loop, &connection);
    Store store;
    client.store("body", 4, 60, &store);
    ASSERT_TRUE(runUntil(loop, [&] { return store.keys.size() == 1; }));
    // the store's only worker waits on a pipe without a writer: both answers come late
    std::string pipe = Tavolen::NoSql::Dir::KeyPath(temp.path + "/s/", "held", 2).full();
    fs::create_directories(fs::path(pipe).parent_path());
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    Fetch held, found;
    // The order matters: the pipe's key goes first and blocks the only worker, so the second fetch
    // has to wait although its body exists.
    client.fetch("held", &held);
    client.fetch(store.keys[0], &found);
    // a time-out of 0 fires at the next loop turn
    ASSERT_TRUE(runUntil(loop, [&] { return found.results.size() == 1 && held.results.size() == 1; }));
    // The worker is still stuck here, which proves that both answers came from the time-out and
    // not from the store.
    ASSERT_TRUE(connection.connections()[0]->busy());
    ::close(::open(pipe.c_str(), O_WRONLY));
    ASSERT_TRUE(runUntil(loop, [&] { return !connection.connections()[0]->busy(); }));
    // The condition is never true, so this just turns the loop for 0.2 seconds and gives a late
    // second answer time to show up.
    runUntil(loop, [] { return false; }, 0.2);
    EXPECT_EQ(found.results, (std::vector<std::string>{"reschedule:7"}));
    EXPECT_EQ(held.results, (std::vector<std::string>{"reschedule:7"}));
    auto lines = log.lines();
    EXPECT_TRUE(Testing::contains(lines, "warning: timeout loading data from storage"));
    // the late not-found answer still leaves its warning
    EXPECT_TRUE(Testing::contains(lines, "warning: failed to load held from storage"));

    // through the safe client, an empty key reaches no store: only the time-out
    // answers, and the operation ends with it
    Storage::SafeClient safe(&loop, &connection);
    Fetch nothing;
    // The fetch is queued from another thread, and the join makes sure it is in the queue before
    // the loop runs.
    std::thread([&] { safe.fetch("", &nothing); }).join();
    ASSERT_TRUE(runUntil(loop, [&] { return !nothing.results.empty(); }));
    runUntil(loop, [] { return false; }, 0.1);
    EXPECT_EQ(nothing.results, (std::vector<std::string>{"reschedule:7"}));
}

// A store that cannot be read says nothing about the body: a temporary failure that
// reschedules, while a key the store answers for as absent stays an error.
TEST_F(Fixture, AStoreThatCannotBeReadReschedulesAMissingKeyDoesNot) {
    auto connection = open();
    Storage::Client client(&loop, connection.get());
    Store store;
    client.store("body", 4, 3600, &store);
    ASSERT_TRUE(runUntil(loop, [&] { return store.keys.size() == 1; }));
    std::string const key = store.keys[0];
    // Both paths lie in the same temporary directory, so the rename stays within one file system.
    std::string const dir = temp.path + "/s", away = temp.path + "/away";
    struct Case {
        char const* name;
        std::function<void()> before;
        std::string key;
        std::string result;
    };
    // The cases depend on their order: the rename in "store gone" still holds for the case after
    // it, until "store back" undoes it.
    std::vector<Case> cases{
        {"present", [] {}, key, "fetched:body"},
        {"absent key", [] {}, "no-such-key", "error:no mime data available in storage"},
        // the store's volume moved away for a moment (unmounted, renamed)
        {"store gone", [&] { fs::rename(dir, away); }, key, "reschedule:7"},
        {"store gone, absent key", [] {}, "no-such-key", "reschedule:7"},
        {"store back", [&] { fs::rename(away, dir); }, key, "fetched:body"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        Fetch fetch;
        // The fetch is accepted even while the directory is gone; the failure only arrives later
        // through the handler.
        ASSERT_TRUE(client.fetch(c.key, &fetch));
        ASSERT_TRUE(runUntil(loop, [&] { return fetch.results.size() == 1; }));
        EXPECT_EQ(fetch.results[0], c.result);
    }
    EXPECT_TRUE(
        Testing::contains(log.lines(), "warning: failed to load " + key + " from storage: the store could not be read"));
}

TEST_F(Fixture, SafeClientFromSeveralThreads) {
    auto connection = open("", 2);
    Store store;
    Fetch fetch;
    std::vector<std::string> bodies;
    // The explicit 5 keeps the zero byte, and the number behind it makes each body unique, so a
    // mix-up or a cut at the zero byte would show.
    for (int i = 0; i < 200; ++i) bodies.push_back(std::string("body\0", 5) + std::to_string(i));
    {
        Storage::SafeClient client(&loop, connection.get());
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // Thread t takes every fourth body, so thread 1 stores 1, 5, 9 up to 197. Each
                // thread gets 50 bodies and none is stored twice.
                for (int i = t; i < 200; i += 4) client.store(bodies[i].data(), bodies[i].size(), 60, &store);
            });
        for (auto& thread : threads) thread.join();
        ASSERT_TRUE(runUntil(loop, [&] { return store.keys.size() == 200; }));
        // The loop is not running while this thread reads the keys, and it is joined before the
        // loop turns again. It queues 201 fetches, of which 200 can be answered by a store.
        std::thread([&] {
            for (auto const& key : store.keys) client.fetch(key, &fetch);
            client.fetch("", &fetch);
        }).join();
        ASSERT_TRUE(runUntil(loop, [&] { return fetch.results.size() == 200; }));
        // Two stores and four threads leave the order of the answers open, so they are compared as
        // multisets.
        std::multiset<std::string> expected, got(fetch.results.begin(), fetch.results.end());
        for (auto const& body : bodies) expected.insert("fetched:" + body);
        EXPECT_EQ(got, expected);
        // the fetch with an empty key reached no store; the client's end frees it
    }
    EXPECT_EQ(store.errors, 0);
    // The client's destructor has added the 201st result, the one for the empty key.
    EXPECT_EQ(fetch.results.back(), "error:message body storage client closed");
}

// The loop never runs in this test, so all three operations are still queued when the client is
// destroyed. The store and the fetch must each be answered once; the removal has no handler to
// tell.
TEST_F(Fixture, DestroyingSafeClientFailsWhatIsQueued) {
    auto connection = open();
    Store store;
    Fetch fetch;
    {
        Storage::SafeClient client(&loop, connection.get());
        std::thread([&] {
            client.store("x", 1, 60, &store);
            client.fetch("k", &fetch);
            client.remove("k");
        }).join();
    }
    EXPECT_EQ(store.errors, 1);
    EXPECT_EQ(fetch.results, (std::vector<std::string>{"error:message body storage client closed"}));
}
