// The store frame with the two test engines: a worker-thread connection over the
// scripted in-memory engine and a loop-thread connection over the timer engine.
#include <gtest/gtest.h>
#include <ev.h>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include "engines.h"
#include "nosql/address.h"
#include "nosql/loopconnection.h"
#include "nosql/threadconnection.h"
#include "support.h"

using namespace Tavolen;
using namespace Testing;
using NoSql::Connection;
using NoSql::Reference;

namespace {

std::string uniqueStore() {
    static std::atomic<int> counter{0};
    return "memory://frame-" + std::to_string(++counter);
}

enum class Kind { worker, loop };
// how the engine starts: ready at once, waiting for the gate, or failing
enum class Start { ready, gate, fail, readyThenFail };

std::unique_ptr<Connection> open(Kind kind, Event::Loop* loop, NoSql::Monitor* monitor, Start start) {
    if (kind == Kind::worker) {
        static char const* options[] = {"", "?gate", "?fail", "?readythenfail"};
        return std::make_unique<Connection>(
            loop, monitor, NoSql::ThreadConnection<ScriptEngine>::factory(uniqueStore() + options[int(start)]));
    }
    static char const* modes[] = {"timer://ready", "timer://gate", "timer://error", "timer://readythenerror"};
    return std::make_unique<Connection>(loop, monitor, NoSql::LoopConnection<TimerEngine>::factory(modes[int(start)]));
}

class Frame : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override { script.reset(); }
    void TearDown() override { script.open(script.gateOpen), script.open(script.blockOpen); }

    // runs the loop until the recorder holds n results
    bool await(Recorder& recorder, std::size_t n) {
        return runUntil(loop, [&] { return recorder.results.size() >= n; });
    }

    Event::ThreadLoop loop;
    MonitorRecorder monitor;
};

std::string const binary("a\0b\0\xff", 5);

TEST_P(Frame, OperationsReportOnTheReferenceLoop) {
    auto connection = open(GetParam(), &loop, &monitor, Start::ready);
    Reference reference(connection.get(), &loop);
    Recorder recorder;
    recorder.expected = &reference;
    reference.set("k", binary.data(), binary.size(), 3600, &recorder);
    ASSERT_TRUE(await(recorder, 1));
    reference.get("k", &recorder);
    ASSERT_TRUE(await(recorder, 2));
    reference.remove("k", &recorder);
    ASSERT_TRUE(await(recorder, 3));
    reference.get("k", &recorder);
    reference.remove("k", &recorder);
    ASSERT_TRUE(await(recorder, 5));
    std::vector<Result> expected{
        {"stored", "k", ""}, {"found", "k", binary}, {"removed", "k", ""}, {"notfound", "k", ""}, {"notremoved", "k", ""}};
    EXPECT_EQ(recorder.results, expected);
    EXPECT_EQ(monitor.events, std::vector<std::string>{"connected"});
    std::lock_guard<std::mutex> guard(script.mutex);
    for (auto const& name : script.threadNames) EXPECT_EQ(name, "nosql");
}

TEST_P(Frame, QueuedOperationsWaitForTheEngineAndRunInOrder) {
    script.close(script.gateOpen);
    auto connection = open(GetParam(), &loop, &monitor, Start::gate);
    Reference reference(connection.get(), &loop);
    Recorder recorder;
    std::string value = "v";
    reference.set("k", value.data(), value.size(), 60, &recorder);
    reference.get("k", &recorder);
    reference.remove("k", &recorder);
    reference.get("k", &recorder);
    // a worker-thread store is busy from the first add; a loop-thread one never is
    EXPECT_EQ(connection->busy(), GetParam() == Kind::worker);
    script.open(script.gateOpen);
    ASSERT_TRUE(await(recorder, 4));
    std::vector<Result> expected{{"stored", "k", ""}, {"found", "k", "v"}, {"removed", "k", ""}, {"notfound", "k", ""}};
    EXPECT_EQ(recorder.results, expected);
    EXPECT_FALSE(connection->busy());
}

TEST_P(Frame, DestroyingAReferenceDeliversItsOutstandingResultsFirst) {
    script.close(script.gateOpen);
    auto connection = open(GetParam(), &loop, &monitor, Start::gate);
    Recorder recorder;
    std::string value = "v";
    {
        Reference reference(connection.get(), &loop);
        reference.set("k", value.data(), value.size(), 60, &recorder);
        reference.get("k", &recorder);
        std::thread opener([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            script.open(script.gateOpen);
        });
        opener.detach();
    }
    std::vector<Result> expected{{"stored", "k", ""}, {"found", "k", "v"}};
    EXPECT_EQ(recorder.results, expected);
}

TEST_P(Frame, CancelledHandlersHearNothingAndTheReferenceStillSettles) {
    script.close(script.gateOpen);
    auto connection = open(GetParam(), &loop, &monitor, Start::gate);
    auto reference = std::make_unique<Reference>(connection.get(), &loop);
    Recorder early, queued, other;
    // an operation still queued at the connection when its handler is cancelled
    reference->get("b", &queued);
    reference->get("c", &other);
    reference->cancel(&queued);
    script.open(script.gateOpen);
    ASSERT_TRUE(await(other, 1));
    // a result that is waiting at the reference when its handler is cancelled
    reference->get("a", &early);
    if (GetParam() == Kind::worker) {
        // the engine answers inside the operation, before the worker counts it done
        while (connection->busy()) std::this_thread::yield();
    } else {
        ASSERT_TRUE(script.until([] { return script.answered == 3; }));
    }
    reference->cancel(&early);
    reference->get("d", &other);
    ASSERT_TRUE(await(other, 2));
    runUntil(loop, [] { return false; }, 0.05);
    EXPECT_TRUE(early.results.empty());
    EXPECT_TRUE(queued.results.empty());
    // every pending count dropped: destroying does not wait
    reference.reset();
}

TEST_P(Frame, TwoReferencesOnTwoLoops) {
    auto connection = open(GetParam(), &loop, &monitor, Start::ready);
    auto work = [&](std::string prefix, std::vector<Result>* results) {
        Event::ThreadLoop own;
        Reference reference(connection.get(), &own);
        Recorder recorder;  // checks that every result arrives on this thread
        std::vector<std::string> values;
        for (int i = 0; i < 20; ++i) values.push_back(prefix + std::to_string(i));
        for (int i = 0; i < 20; ++i) {
            reference.set(values[i], values[i].data(), values[i].size(), 60, &recorder);
            reference.get(values[i], &recorder);
            runUntil(own, [&] { return recorder.results.size() == std::size_t(2 * (i + 1)); });
        }
        *results = recorder.results;
    };
    std::vector<Result> first, second;
    std::thread a(work, "a", &first), b(work, "b", &second);
    a.join();
    b.join();
    ASSERT_EQ(first.size(), 40u);
    ASSERT_EQ(second.size(), 40u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(first[2 * i + 1], (Result{"found", "a" + std::to_string(i), "a" + std::to_string(i)}));
        EXPECT_EQ(second[2 * i + 1], (Result{"found", "b" + std::to_string(i), "b" + std::to_string(i)}));
    }
}

TEST_P(Frame, NullHandlerStoresAndAHandlerMayDestroyItsReference) {
    auto connection = open(GetParam(), &loop, &monitor, Start::ready);
    auto reference = std::make_unique<Reference>(connection.get(), &loop);
    std::string value = "kept";
    reference->set("k", value.data(), value.size(), 60, nullptr);
    Recorder recorder;
    recorder.after = [&] { reference.reset(); };
    reference->get("k", &recorder);
    ASSERT_TRUE(await(recorder, 1));
    EXPECT_EQ(recorder.results[0], (Result{"found", "k", "kept"}));
    EXPECT_EQ(reference, nullptr);
}

TEST_P(Frame, ReadyThenErrorArriveInOrderUnlessTheMonitorDestroysTheConnection) {
    for (bool destroy : {false, true}) {
        MonitorRecorder watcher;
        auto connection = open(GetParam(), &loop, &watcher, Start::readyThenFail);
        if (destroy) watcher.onConnectedDo = [&] { connection.reset(); };
        // both events are posted before the loop runs (the worker's as good as surely);
        // a destroyed connection drops what it had not delivered
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        runUntil(loop, [&] { return watcher.events.size() == (destroy ? 1u : 2u); });
        std::string error = GetParam() == Kind::worker ? "error: lost the store after start" : "error: store lost";
        if (destroy) EXPECT_EQ(watcher.events, std::vector<std::string>{"connected"});
        else EXPECT_EQ(watcher.events, (std::vector<std::string>{"connected", error}));
        EXPECT_EQ(connection == nullptr, destroy);
    }
}

TEST_P(Frame, AFailedEngineFailsOperationsBeforeAndAfterItsError) {
    auto connection = open(GetParam(), &loop, &monitor, Start::fail);
    Reference reference(connection.get(), &loop);
    Recorder recorder;
    std::string value = "v";
    reference.set("k", value.data(), value.size(), 60, &recorder);
    reference.get("k", &recorder);
    ASSERT_TRUE(await(recorder, 2));
    ASSERT_TRUE(runUntil(loop, [&] { return !monitor.events.empty(); }));
    reference.remove("k", &recorder);
    ASSERT_TRUE(await(recorder, 3));
    // a get that no engine answered says nothing about the key: failed, not absent
    std::vector<Result> expected{{"notstored", "k", ""}, {"failed", "k", ""}, {"notremoved", "k", ""}};
    EXPECT_EQ(recorder.results, expected);
    std::string error = GetParam() == Kind::worker ? "error: cannot open the store" : "error: store unreachable";
    EXPECT_EQ(monitor.events, std::vector<std::string>{error});
}

INSTANTIATE_TEST_SUITE_P(Kinds, Frame, ::testing::Values(Kind::worker, Kind::loop),
                         [](auto const& info) { return info.param == Kind::worker ? "Worker" : "Loop"; });

// --- worker-thread connections

class Worker : public Frame {};

TEST_F(Worker, ResultsAnsweredBeforeTheLoopRunsArriveInOneWakeUp) {
    auto connection = open(Kind::worker, &loop, &monitor, Start::ready);
    Reference reference(connection.get(), &loop);
    Recorder recorder;
    std::string one = "1", two = "2";
    reference.set("a", one.data(), 1, 60, &recorder);
    reference.set("b", two.data(), 1, 60, &recorder);
    reference.get("b", &recorder);
    reference.get("a", &recorder);
    reference.get("c", &recorder);
    ASSERT_TRUE(script.until([] { return script.executed == 5; }));
    while (connection->busy()) std::this_thread::yield();
    ev_run(loop.loop(), EVRUN_NOWAIT);
    std::vector<Result> expected{
        {"stored", "a", ""}, {"stored", "b", ""}, {"found", "b", "2"}, {"found", "a", "1"}, {"notfound", "c", ""}};
    EXPECT_EQ(recorder.results, expected);
}

// An exception from the engine ends it: every operation of the batch still gets
// exactly one answer, and later ones fail.
TEST_F(Worker, EngineExceptionAnswersEveryOperationOnce) {
    struct Case {
        char const* name;
        bool flushThrows;
        std::vector<char const*> gets;
        std::vector<Result> expected;
        char const* error;
    };
    std::vector<Case> cases{
        {"mid-batch",
         false,
         {"a", "hold:h", "throw:x", "a"},
         {{"found", "a", "1"}, {"notfound", "hold:h", ""}, {"failed", "throw:x", ""}, {"failed", "a", ""}},
         "error: engine broke on throw:x"},
        {"in flush",
         true,
         {"hold:h", "a"},
         {{"found", "a", "1"}, {"notfound", "hold:h", ""}},
         "error: flush failed"},
        // an error without text must not read as "connected"
        {"blank message", false, {"blank:x"}, {{"failed", "blank:x", ""}}, "error: unknown store error"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        script.reset();
        MonitorRecorder watcher;
        auto connection = open(Kind::worker, &loop, &watcher, Start::gate);
        Reference reference(connection.get(), &loop);
        Recorder stored, recorder;
        std::string one = "1";
        {
            std::lock_guard<std::mutex> guard(script.mutex);
            script.flushThrows = c.flushThrows;
        }
        script.close(script.gateOpen);
        reference.set("a", one.data(), 1, 60, &stored);
        for (char const* key : c.gets) reference.get(key, &recorder);
        script.open(script.gateOpen);
        ASSERT_TRUE(await(recorder, c.expected.size()));
        EXPECT_EQ(recorder.results, c.expected);
        EXPECT_EQ(stored.results, (std::vector<Result>{{"stored", "a", ""}}));
        EXPECT_FALSE(connection->busy());
        ASSERT_TRUE(runUntil(loop, [&] { return watcher.events.size() == 2; }));
        EXPECT_EQ(watcher.events, (std::vector<std::string>{"connected", c.error}));
        // the connection stays failed
        reference.get("a", &recorder);
        ASSERT_TRUE(await(recorder, c.expected.size() + 1));
        EXPECT_EQ(recorder.results.back(), (Result{"failed", "a", ""}));
    }
}

TEST_F(Worker, BusyUntilExecutedAndCancelDoesNotReachATakenOperation) {
    auto connection = open(Kind::worker, &loop, &monitor, Start::ready);
    Reference reference(connection.get(), &loop);
    Recorder recorder;
    script.close(script.blockOpen);
    reference.get("block:k", &recorder);
    ASSERT_TRUE(script.until([] { return script.blocked == 1; }));
    EXPECT_TRUE(connection->busy());
    reference.cancel(&recorder);
    script.open(script.blockOpen);
    ASSERT_TRUE(await(recorder, 1));
    EXPECT_EQ(recorder.results[0], (Result{"notfound", "block:k", ""}));
    // the worker counts the operation done right after it answered
    EXPECT_TRUE(runUntil(loop, [&] { return !connection->busy(); }));
}

TEST_F(Worker, OperationErrorsAndMisfittingAnswersLeaveTheConnectionRunning) {
    LogKeeper log;
    auto connection = open(Kind::worker, &loop, &monitor, Start::ready);
    Reference reference(connection.get(), &loop);
    Recorder recorder;
    reference.get("warn:k", &recorder);
    reference.get("wrong:k", &recorder);
    std::string value = "v";
    reference.set("k", value.data(), 1, 60, &recorder);
    ASSERT_TRUE(await(recorder, 3));
    runUntil(loop, [] { return false; }, 0.05);
    std::vector<Result> expected{{"notfound", "warn:k", ""}, {"notfound", "wrong:k", ""}, {"stored", "k", ""}};
    EXPECT_EQ(recorder.results, expected);
    EXPECT_EQ(monitor.events, std::vector<std::string>{"connected"});
    EXPECT_TRUE(contains(log.lines(), "warning: [NoSql] store operation failed: cannot reach warn:k"));
}

TEST_F(Worker, RelativeExpiriesBecomeAbsoluteWithTheLoopTime) {
    auto connection = open(Kind::worker, &loop, &monitor, Start::ready);
    Reference reference(connection.get(), &loop);
    Recorder recorder;
    std::string value = "v";
    double now = loop.now();
    for (std::int64_t relative : {std::int64_t(0), std::int64_t(-5), std::int64_t(86400) * 365 * 100})
        reference.set("k", value.data(), 1, relative, &recorder);
    ASSERT_TRUE(await(recorder, 3));
    auto base = static_cast<std::int64_t>(std::floor(now));
    std::lock_guard<std::mutex> guard(script.mutex);
    EXPECT_EQ(script.expiries, (std::vector<std::int64_t>{base, base - 5, base + std::int64_t(86400) * 365 * 100}));
}

TEST(Expiry, AbsoluteTruncatesTowardsZeroAndSaturates) {
    constexpr auto high = std::numeric_limits<std::int64_t>::max();
    constexpr auto low = std::numeric_limits<std::int64_t>::min();
    struct Case {
        double now;
        std::int64_t relative, expected;
    } cases[] = {
        {1000.7, 0, 1000}, {1000.7, -5, 995}, {1000.7, -2000, -999}, {1000.0, -2000, -1000},
        {1e9, high, high}, {1000.5, low, low + 1001}, {1e9 + 0.25, 4102444800, 4102444800 + 1000000000},
    };
    for (auto const& c : cases)
        EXPECT_EQ(NoSql::ThreadReference::absolute(c.now, c.relative), c.expected) << c.now << " + " << c.relative;
}

TEST_F(Worker, FileSystemIdsAreTakenBeforeTheEngineStarts) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    auto factory = [](std::unique_ptr<NoSql::MonitorImpl>& m) -> NoSql::ConnectionImpl* {
        return new NoSql::ThreadConnection<ScriptEngine>(uniqueStore(), 65534, 65533, std::move(m), NoSql::Encoding());
    };
    {
        Connection connection(&loop, &monitor, factory);
        ASSERT_TRUE(runUntil(loop, [&] { return !monitor.events.empty(); }));
    }
    EXPECT_EQ(script.fsuid, 65534u);
    EXPECT_EQ(script.fsgid, 65533u);
    EXPECT_EQ(monitor.events, std::vector<std::string>{"connected"});
}

// A process that cannot change its file-system ids gets an error, not files with the
// wrong owner.
TEST(WorkerIds, UnsettableIdsFailTheConnection) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
            Event::ThreadLoop own;
            MonitorRecorder watcher;
            auto factory = [](std::unique_ptr<NoSql::MonitorImpl>& m) -> NoSql::ConnectionImpl* {
                return new NoSql::ThreadConnection<NoSql::Memory::Connection>("memory://ids", 0, 0, std::move(m),
                                                                             NoSql::Encoding());
            };
            Connection connection(&own, &watcher, factory);
            runUntil(own, [&] { return !watcher.events.empty(); });
            bool ok = watcher.events ==
                      std::vector<std::string>{"error: cannot act as user 0 and group 0 on the store's files"};
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// --- loop-thread connections

class Loop : public Frame {};

TEST_F(Loop, ResultsArriveInCompletionOrderAndTheStoreIsNeverBusy) {
    auto connection = open(Kind::loop, &loop, &monitor, Start::ready);
    Reference reference(connection.get(), &loop);
    Recorder recorder;
    reference.get("slow:a", &recorder);
    reference.get("b", &recorder);
    EXPECT_FALSE(connection->busy());
    ASSERT_TRUE(await(recorder, 2));
    std::vector<Result> expected{{"notfound", "b", ""}, {"notfound", "slow:a", ""}};
    EXPECT_EQ(recorder.results, expected);
}

TEST_F(Loop, AnEngineThatHasNotReportedIsWaitedFor) {
    auto connection = open(Kind::loop, &loop, &monitor, Start::gate);
    script.close(script.gateOpen);
    std::thread opener([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        script.open(script.gateOpen);
    });
    connection.reset();
    opener.join();
    // and one that never reports ready times out into an error: its operations fail
    auto never = std::make_unique<Connection>(&loop, &monitor, NoSql::LoopConnection<TimerEngine>::factory("timer://never"));
    Recorder recorder;
    {
        Reference reference(never.get(), &loop);
        reference.get("k", &recorder);
    }
    EXPECT_EQ(recorder.results, (std::vector<Result>{{"failed", "k", ""}}));
    ASSERT_TRUE(runUntil(loop, [&] { return !monitor.events.empty(); }));
    EXPECT_EQ(monitor.events, std::vector<std::string>{"error: connect timed out"});
}

TEST_F(Loop, AThrowingEngineFailsTheConnectionAndIsReleasedOnce) {
    auto connection = open(Kind::loop, &loop, &monitor, Start::ready);
    {
        Reference reference(connection.get(), &loop);
        Recorder recorder;
        reference.get("throw:x", &recorder);
        reference.get("a", &recorder);
        ASSERT_TRUE(await(recorder, 2));
        std::vector<Result> expected{{"failed", "throw:x", ""}, {"failed", "a", ""}};
        EXPECT_EQ(recorder.results, expected);
        ASSERT_TRUE(runUntil(loop, [&] { return monitor.events.size() == 2; }));
        EXPECT_EQ(monitor.events, (std::vector<std::string>{"connected", "error: engine broke on throw:x"}));
    }
    connection.reset();
    EXPECT_EQ(script.releases, 1);
    // a healthy engine is released at the stop signal
    open(Kind::loop, &loop, &monitor, Start::ready).reset();
    EXPECT_EQ(script.releases, 2);
}

// Store addresses reach messages with their user information masked, whatever the form
// of the scheme separator; the error of an address no scheme matches is one of them.
TEST(StoreAddress, MaskedInAnyForm) {
    struct Case {
        char const* address;
        char const* masked;
    } const cases[] = {
        {"couchbase://user:SECRET@host/bucket", "couchbase://user:***@host/bucket"},
        {"couchbase:/user:SECRET@host/bucket", "couchbase:/user:***@host/bucket"},
        {"couchbase:user:SECRET@host/bucket", "couchbase:user:***@host/bucket"},
        {"couchbase:////user:SECRET@host/bucket", "couchbase:////user:***@host/bucket"},
        {"user:SECRET@host/bucket", "user:***@host/bucket"},
        {"//user:SECRET@host/bucket", "//user:***@host/bucket"},
        {"s3://id:SEC/RET@region/bucket?compression=gzip", "s3://id:***@region/bucket?compression=gzip"},
        {"mongodb://SECRET@host/db", "mongodb://***@host/db"},
        {"dir:///var/store", "dir:///var/store"},
        {"sqlite:///var/store.db?x=1", "sqlite:///var/store.db?x=1"},
    };
    for (auto const& c : cases) EXPECT_EQ(NoSql::maskAddress(c.address), c.masked) << c.address;
    try {
        Connection connection("couchbase:/user:SECRET@host/bucket");
        ADD_FAILURE() << "accepted";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "invalid nosql address: couchbase:/user:***@host/bucket");
    }
}

} // namespace
