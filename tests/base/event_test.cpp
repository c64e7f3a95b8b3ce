#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <unistd.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <ev.h>
#include "base/event/disposal.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/event/watchable.h"

using namespace Tavolen::Event;

namespace {

// The receiving side of the hand-over convention: a guarded vector and one wake-up.
class Receiver : public SyncHandler {
public:
    explicit Receiver(Loop* loop) : watcher(loop, this) {}

    void push(int item, bool later = false) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            pending.push_back(item);
        }
        if (later) watcher.synchronizeLater();
        else watcher.synchronize();
    }

    void onSynchronize() override {
        std::vector<int> taken;
        {
            std::lock_guard<std::mutex> guard(mutex);
            taken.swap(pending);
        }
        batches.push_back(taken);
        if (onBatch) onBatch();
    }

    std::mutex mutex;
    std::vector<int> pending;
    std::vector<std::vector<int>> batches;
    std::function<void()> onBatch;
    SyncWatcher watcher;
};

// Stops the loop after a while, so that a test cannot hang.
class Deadline : public TimerHandler {
public:
    Deadline(Loop* loop, double seconds) : loop(loop), watcher(loop, this, seconds) {}
    void onExpired() override {
        expired = true;
        loop->stop();
    }
    Loop* loop;
    TimerWatcher watcher;
    bool expired = false;
};

} // namespace

TEST(SyncWatcher, WakeUpsBeforeTheLoopRunsCoalesceIntoOne) {
    ThreadLoop loop;
    Receiver receiver(&loop);
    std::thread producer([&] {
        receiver.push(1);
        receiver.push(2);
        receiver.push(3);
    });
    producer.join();
    receiver.onBatch = [&] { receiver.watcher.stop(); };
    loop.run();
    ASSERT_EQ(receiver.batches.size(), 1u);
    EXPECT_EQ(receiver.batches[0], (std::vector<int>{1, 2, 3}));
}

// A loop run inside a scope (a blocking operation in a callback) may wait for an answer
// to what the round asked: it sends what was gathered first and gathers nothing while it
// runs; the scope gathers again after it.
TEST(SyncWatcher, ALoopRunInsideAScopeSendsWhatWasGathered) {
    ThreadLoop loop;
    Receiver receiver(&loop);
    ThreadLoop inner;
    Receiver waiting(&inner);
    GatheredWakeups wakeups;
    receiver.push(1, true);
    // the inner run asks for a wake-up of its own and waits for it
    struct Ask : TimerHandler {
        void onExpired() override { waiting->push(2, true); }
        Receiver* waiting = nullptr;
    } ask;
    ask.waiting = &waiting;
    TimerWatcher timer(&inner, &ask, 0.0);
    waiting.onBatch = [&] { waiting.watcher.stop(), inner.stop(); };
    {
        Deadline deadline(&inner, 10);
        inner.run();
        EXPECT_FALSE(deadline.expired);
    }
    ASSERT_EQ(waiting.batches.size(), 1u);
    // what the scope had gathered went when the inner run began
    receiver.onBatch = [&] { receiver.watcher.stop(); };
    Deadline deadline(&loop, 0.05);
    ev_run(loop.loop(), 0);
    ASSERT_EQ(receiver.batches.size(), 1u);
    // gathering again after the inner run
    receiver.watcher.start(&loop);
    receiver.push(3, true);
    Deadline again(&loop, 0.05);
    ev_run(loop.loop(), 0);
    EXPECT_EQ(receiver.batches.size(), 1u);
}

// A watcher noted by an open scope may go before the scope closes, on this thread or on
// another (its owner ends once the last item it waited for was handed over): the scope
// still wakes the others it noted, and touches nothing of the one that went.
TEST(SyncWatcher, AWatcherDestroyedInsideAScopeIsNotWoken) {
    for (bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "destroyed on another thread" : "destroyed on the gathering thread");
        ThreadLoop loop;
        Receiver kept(&loop);
        {
            GatheredWakeups wakeups;
            auto gone = std::make_unique<Receiver>(&loop);
            gone->push(1, true);
            kept.push(2, true);
            gone->push(3, true);
            if (elsewhere) std::thread([&gone] { gone.reset(); }).join();
            else gone.reset();
        }
        kept.onBatch = [&] { kept.watcher.stop(), loop.stop(); };
        Deadline deadline(&loop, 10);
        loop.run();
        EXPECT_FALSE(deadline.expired);
        EXPECT_EQ(kept.batches, (std::vector<std::vector<int>>{{2}}));
    }
}

TEST(SyncWatcher, SynchronizeInsideOnSynchronizeGivesOneMoreCall) {
    ThreadLoop loop;
    Receiver receiver(&loop);
    receiver.onBatch = [&] {
        if (receiver.batches.size() == 1) {
            receiver.push(2);
        } else {
            receiver.watcher.stop();
        }
    };
    receiver.push(1);
    loop.run();
    ASSERT_EQ(receiver.batches.size(), 2u);
    EXPECT_EQ(receiver.batches[1], (std::vector<int>{2}));
}

TEST(SyncWatcher, StoppedWatcherIgnoresSynchronizeAndKeepsItems) {
    ThreadLoop loop;
    Receiver receiver(&loop);
    receiver.watcher.stop();
    receiver.push(7);  // no wake-up, no failure
    EXPECT_FALSE(receiver.watcher.active());
    loop.run();        // nothing keeps the loop running
    EXPECT_TRUE(receiver.batches.empty());
    receiver.watcher.start(&loop);
    receiver.onBatch = [&] { receiver.watcher.stop(); };
    receiver.watcher.synchronize();
    loop.run();
    ASSERT_EQ(receiver.batches.size(), 1u);
    EXPECT_EQ(receiver.batches[0], std::vector<int>{7});
}

// Inside a scope of gathered wake-ups nothing is sent: the loop sees no wake-up until
// the outermost scope closes, then one for all that was handed over.
TEST(SyncWatcher, GatheredWakeUpsAreSentOnceWhenTheScopeCloses) {
    ThreadLoop loop;
    Receiver receiver(&loop);
    Receiver other(&loop);
    Receiver urgent(&loop);
    {
        GatheredWakeups wakeups;
        receiver.push(1, true);
        {
            GatheredWakeups inner;
            receiver.push(2, true);
            other.push(9, true);
        }
        receiver.push(3, true);
        // a wake-up that is not asked for later goes at once
        urgent.onBatch = [&] { urgent.watcher.stop(); };
        urgent.push(5);
        Deadline deadline(&loop, 0.05);
        // libev's own run: Loop::run would send what was gathered (see below)
        ev_run(loop.loop(), 0);
        EXPECT_TRUE(deadline.expired);
        EXPECT_TRUE(receiver.batches.empty());
        EXPECT_TRUE(other.batches.empty());
        EXPECT_EQ(urgent.batches.size(), 1u);
    }
    auto both = [&] {
        if (!receiver.batches.empty() && !other.batches.empty()) loop.stop();
    };
    receiver.onBatch = [&] { receiver.watcher.stop(), both(); };
    other.onBatch = [&] { other.watcher.stop(), both(); };
    {
        Deadline deadline(&loop, 10);
        loop.run();
        EXPECT_FALSE(deadline.expired);
    }
    ASSERT_EQ(receiver.batches.size(), 1u);
    EXPECT_EQ(receiver.batches[0], (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(other.batches.size(), 1u);
    // a stopped watcher is left alone in a scope too
    {
        GatheredWakeups wakeups;
        other.push(10, true);
    }
    loop.run();
    EXPECT_EQ(other.batches.size(), 1u);
}

// A loop that gathers its wake-ups sends those its callbacks ask for later after the
// round: a callback that hands over three items wakes the other loop once.
TEST(SyncWatcher, LoopRoundsGatherTheirWakeUps) {
    ThreadLoop target;
    Receiver receiver(&target);
    ThreadLoop source;
    source.gatherWakeups();
    struct Sender : TimerHandler {
        void onExpired() override {
            for (int item : {1, 2, 3}) receiver->push(item, true);
            // nothing went out yet: the other loop sees no wake-up within the round
            Deadline deadline(target, 0.05);
            ev_run(target->loop(), 0);
            empty = receiver->batches.empty();
        }
        Receiver* receiver = nullptr;
        ThreadLoop* target = nullptr;
        bool empty = false;
    } sender;
    sender.receiver = &receiver;
    sender.target = &target;
    TimerWatcher timer(&source, &sender, 0.0);
    source.run();
    EXPECT_TRUE(sender.empty);
    receiver.onBatch = [&] { receiver.watcher.stop(), target.stop(); };
    Deadline deadline(&target, 10);
    target.run();
    EXPECT_FALSE(deadline.expired);
    ASSERT_EQ(receiver.batches.size(), 1u);
    EXPECT_EQ(receiver.batches[0], (std::vector<int>{1, 2, 3}));
}

TEST(SyncWatcher, HandlerMayDestroyItsWatcherInsideOnSynchronize) {
    ThreadLoop loop;
    struct Notice : SyncHandler {
        explicit Notice(Loop* loop) : watcher(std::make_unique<SyncWatcher>(loop, this)) {}
        void onSynchronize() override {
            ++calls;
            watcher.reset();
        }
        std::unique_ptr<SyncWatcher> watcher;
        int calls = 0;
    } notice(&loop);
    std::thread([&] { notice.watcher->synchronize(); }).join();
    loop.run();
    EXPECT_EQ(notice.calls, 1);
    EXPECT_EQ(notice.watcher, nullptr);
}

TEST(SyncWatcher, ThreadWrapperStopsThroughFlagAndWakeUp) {
    // the protocol of the thread wrappers: stop flag, wake-up, break, join
    struct Wrapper : SyncHandler {
        Wrapper() : watcher(&loop, this), thread([this] { loop.run(); }) {}
        ~Wrapper() {
            stopping = true;
            watcher.synchronize();
            thread.join();
        }
        void onSynchronize() override {
            ++calls;
            if (stopping) loop.stop();
        }
        ThreadLoop loop;
        SyncWatcher watcher;
        std::atomic<bool> stopping{false};
        std::atomic<int> calls{0};
        std::thread thread;
    };
    auto wrapper = std::make_unique<Wrapper>();
    // a wake-up without the flag is handled and leaves the loop running
    wrapper->watcher.synchronize();
    for (int i = 0; i < 6000 && wrapper->calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(wrapper->calls, 1);
    // with the flag, the loop breaks and the thread ends: reset returns (a watchdog
    // ends the test program if it does not)
    std::future<void> ended = std::async(std::launch::async, [&] { wrapper.reset(); });
    if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the wrapper's thread did not end";
        std::_Exit(1);
    }
}

TEST(MainLoop, InstanceIsCreatedOnceAndPublishesItsTime) {
    MainLoop* first = MainLoop::instance();
    EXPECT_EQ(first, MainLoop::instance());
    EXPECT_EQ(first->loop(), ev_default_loop(0));
    double before = 0;
    std::thread([&] { before = MainLoop::time(); }).join();
    EXPECT_GT(before, 1e9);
    struct Once : TimerHandler {
        void onExpired() override {}
    } once;
    TimerWatcher timer(first, &once, 0.05);
    first->run();
    double after = 0;
    std::thread([&] { after = MainLoop::time(); }).join();
    // the published time moved on with the loop: at least the timer's 50 ms, and no
    // further than the loop's own time
    EXPECT_GE(after, before + 0.04);
    EXPECT_LE(after, first->now());
}

TEST(ThreadLoop, PrivateLoopWithNothingToDoReturnsAtOnce) {
    ThreadLoop loop;
    auto start = std::chrono::steady_clock::now();
    loop.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// --- watchers

namespace {
struct CountingTimer : TimerHandler {
    std::function<void()> action;
    int calls = 0;
    void onExpired() override {
        ++calls;
        if (action) action();
    }
};
} // namespace

TEST(TimerWatcher, OneShotCanBeSetAndStartedAgainInsideItsCallback) {
    ThreadLoop loop;
    CountingTimer handler;
    TimerWatcher timer(&loop, &handler, 0.01);
    handler.action = [&] {
        EXPECT_FALSE(timer.active());
        if (handler.calls == 1) {
            timer.set(0.01);
            timer.start(&loop);
        }
    };
    loop.run();
    EXPECT_EQ(handler.calls, 2);
    timer.stop();  // already stopped by firing: nothing happens
    EXPECT_FALSE(timer.active());
}

TEST(TimerWatcher, HandlerMayDestroyTheWatcher) {
    ThreadLoop loop;
    CountingTimer handler;
    auto timer = std::make_unique<TimerWatcher>(&loop, &handler, 0.01, 0.01);
    handler.action = [&] { timer.reset(); };
    Deadline deadline(&loop, 0.2);
    loop.run();
    EXPECT_EQ(handler.calls, 1);
}

TEST(TimerWatcher, SetRestartsRunningAndOnlyStoresForStopped) {
    ThreadLoop loop;
    CountingTimer handler;
    TimerWatcher timer(&loop, &handler, 10.0);
    timer.set(0.02);  // counts from now
    EXPECT_NEAR(timer.remaining(), 0.02, 1e-6);
    Deadline deadline(&loop, 2.0);
    handler.action = [&] { loop.stop(); };
    loop.run();
    EXPECT_EQ(handler.calls, 1);
    EXPECT_FALSE(deadline.expired);

    TimerWatcher stopped(&handler, 1.0);
    stopped.set(0.01);
    EXPECT_FALSE(stopped.active());
    EXPECT_EQ(stopped.remaining(), 0.0);
}

TEST(Watcher, PriorityCanBeSetAndActiveStateRead) {
    ThreadLoop loop;
    // two timers due in the same round: the one of higher priority is called first,
    // though it started last and got its priority while running
    struct Ordered : TimerHandler {
        Ordered(Loop* loop, std::vector<int>* order, int mark) : loop(loop), order(order), mark(mark) {}
        void onExpired() override {
            order->push_back(mark);
            if (order->size() == 2) loop->stop();
        }
        Loop* loop;
        std::vector<int>* order;
        int mark;
    };
    std::vector<int> order;
    Ordered low(&loop, &order, -2);
    Ordered high(&loop, &order, 1);
    TimerWatcher first(&low, 0.0);
    TimerWatcher second(&high, 0.0);
    first.priority(-2);
    EXPECT_FALSE(first.active());
    first.start(&loop);
    second.start(&loop);
    EXPECT_TRUE(first.active());
    second.priority(1);  // running: restarted with the new priority
    EXPECT_TRUE(second.active());
    Deadline deadline(&loop, 30.0);
    loop.run();
    EXPECT_FALSE(deadline.expired);
    EXPECT_EQ(order, (std::vector<int>{1, -2}));

    struct Idle : IdleHandler {
        void onIdle() override {}
    } idle;
    IdleWatcher watcher(&idle);
    EXPECT_FALSE(watcher.active());
    watcher.start(&loop);
    EXPECT_TRUE(watcher.active());
    watcher.stop();
    EXPECT_FALSE(watcher.active());
}

namespace {
// records the order of its calls; may delete itself in onWritable
struct Recorder : IoHandler {
    std::vector<std::string>* calls;
    bool destroyOnWrite = false;
    explicit Recorder(std::vector<std::string>* calls) : calls(calls) {}
    void onReadable(int) override { calls->push_back("read"); }
    void onWritable(int) override {
        calls->push_back("write");
        if (destroyOnWrite) delete this;
    }
};
} // namespace

TEST(IoHandler, DispatchOrderAndMonitorOfADestroyedHandler) {
    std::vector<std::string> calls;
    auto* recorder = new Recorder(&calls);
    recorder->onActive(3, EV_READ | EV_WRITE);
    EXPECT_EQ(calls, (std::vector<std::string>{"write", "read"}));

    calls.clear();
    recorder->onActive(3, 0);
    EXPECT_TRUE(calls.empty());
    recorder->onActive(3, EV_READ);
    recorder->onActive(3, EV_WRITE);
    EXPECT_EQ(calls, (std::vector<std::string>{"read", "write"}));

    calls.clear();
    recorder->destroyOnWrite = true;
    recorder->onActive(3, EV_READ | EV_WRITE);  // destroyed by its write callback: never asked to read
    EXPECT_EQ(calls, std::vector<std::string>{"write"});
}

TEST(IoWatcher, ReadableAndWritableThroughTheLoop) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ThreadLoop loop;
    struct Reader : IoHandler {
        Loop* loop;
        std::string got;
        void onReadable(int fd) override {
            char buffer[16];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<size_t>(n));
            loop->stop();
        }
    } reader;
    reader.loop = &loop;
    IoWatcher watcher(&loop, &reader, fds[0], EV_READ);
    ASSERT_EQ(write(fds[1], "ping", 4), 4);
    Deadline deadline(&loop, 2.0);
    loop.run();
    EXPECT_EQ(reader.got, "ping");
    EXPECT_EQ(watcher.events(), EV_READ);
    watcher.set(EV_READ | EV_WRITE);
    EXPECT_EQ(watcher.events(), EV_READ | EV_WRITE);
    watcher.stop();
    close(fds[0]);
    close(fds[1]);
}

TEST(Callbacks, ExceptionsAreCaughtAtTheLoop) {
    ThreadLoop loop;
    CountingTimer handler;
    handler.action = [] { throw std::runtime_error("boom"); };
    TimerWatcher timer(&loop, &handler, 0.0);
    EXPECT_NO_THROW(loop.run());
    EXPECT_EQ(handler.calls, 1);
}

TEST(SignalWatcher, DeliversOnTheLoop) {
    MainLoop* loop = MainLoop::instance();
    struct Catcher : SignalHandler {
        int got = 0;
        Loop* loop;
        void onSignal(int signum) override {
            got = signum;
            loop->stop();
        }
    } catcher;
    catcher.loop = loop;
    SignalWatcher watcher(loop, &catcher, SIGUSR1);
    Deadline deadline(loop, 2.0);
    raise(SIGUSR1);
    loop->run();
    EXPECT_EQ(catcher.got, SIGUSR1);
}

// --- monitors

TEST(Monitor, TellsWhetherTheObjectSurvived) {
    auto* object = new Watchable();
    {
        Monitor first(object);
        Monitor second(object);
        EXPECT_TRUE(first.valid());
        delete object;
        EXPECT_FALSE(first.valid());
        EXPECT_FALSE(second.valid());
    }  // destructors of invalid monitors touch nothing
}

TEST(Monitor, LeavesTheListAsItWasAndSurvivesExceptions) {
    struct Probe : Watchable, Watchable::Parent {
        int invalidated = 0;
        void invalidate() override { ++invalidated; }
    };
    Watchable object;
    {
        Monitor monitor(&object);
        try {
            Monitor inner(&object);
            throw std::runtime_error("x");
        } catch (std::runtime_error const&) {
        }
        EXPECT_TRUE(monitor.valid());
    }
    // observers registered twice are removed together
    Probe probe;
    auto* watched = new Watchable();
    watched->addMonitor(&probe);
    watched->addMonitor(&probe);
    watched->removeMonitor(&probe);
    delete watched;
    EXPECT_EQ(probe.invalidated, 0);
}

TEST(Monitor, InvalidatesInRegistrationOrder) {
    std::vector<int> order;
    struct Probe : Watchable::Parent {
        std::vector<int>* order;
        int id;
        void invalidate() override { order->push_back(id); }
    } a, b;
    a.order = b.order = &order;
    a.id = 1;
    b.id = 2;
    auto* watched = new Watchable();
    watched->addMonitor(&a);
    watched->addMonitor(&b);
    delete watched;
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Disposal, ObjectsHandedOverFromOtherThreadsGoOnTheLoopsThreadAndNoneAfterClose) {
    struct Object {
        std::atomic<int>* deletedOnLoop;
        std::atomic<int>* deletedElsewhere;
        std::thread::id loop;
        ~Object() { ++(std::this_thread::get_id() == loop ? *deletedOnLoop : *deletedElsewhere); }
    };
    auto remove = [](void* object) { delete static_cast<Object*>(object); };
    std::atomic<int> onLoop{0}, elsewhere{0};
    std::promise<std::shared_ptr<Disposal>> made;
    std::atomic<bool> stopping{false};
    struct Stopper : SyncHandler {
        explicit Stopper(ThreadLoop* loop, std::atomic<bool>* stopping) : loop(loop), stopping(stopping), watcher(loop, this) {}
        void onSynchronize() override {
            if (*stopping) loop->stop();
        }
        ThreadLoop* loop;
        std::atomic<bool>* stopping;
        SyncWatcher watcher;
    };
    ThreadLoop loop;
    Stopper stopper(&loop, &stopping);
    std::thread::id loopThread;
    // the loop has stopped; the objects for the close are handed over
    std::promise<void> stopped, handed;
    std::thread thread([&] {
        loopThread = std::this_thread::get_id();
        auto disposal = std::make_shared<Disposal>(&loop);
        Disposal::setCurrent(disposal);
        made.set_value(disposal);
        loop.run();
        stopped.set_value();
        handed.get_future().wait();
        Disposal::setCurrent(nullptr);
        disposal->close();
    });
    std::shared_ptr<Disposal> disposal = made.get_future().get();
    EXPECT_EQ(Disposal::current(), nullptr);
    // four threads hand over 2,000 objects each, some inside a gathering scope
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&, t] {
            std::unique_ptr<GatheredWakeups> scope;
            if (t % 2) scope = std::make_unique<GatheredWakeups>();
            for (int i = 0; i < 2000; ++i)
                ASSERT_TRUE(disposal->take(new Object{&onLoop, &elsewhere, loopThread}, remove));
        });
    for (auto& sender : senders) sender.join();
    for (int i = 0; i < 6000 && onLoop < 8000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(onLoop, 8000);
    EXPECT_EQ(elsewhere, 0);
    // what is handed over while the loop ends still goes on its thread; once closed,
    // the disposal takes nothing and the object stays the caller's
    stopping = true;
    ASSERT_TRUE(disposal->take(new Object{&onLoop, &elsewhere, loopThread}, remove));
    stopper.watcher.synchronize();
    // handed over once the loop no longer turns: the close deletes them, on its thread
    stopped.get_future().wait();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(disposal->take(new Object{&onLoop, &elsewhere, loopThread}, remove));
    handed.set_value();
    thread.join();
    EXPECT_EQ(onLoop, 8004);
    auto* late = new Object{&onLoop, &elsewhere, loopThread};
    EXPECT_FALSE(disposal->take(late, remove));
    delete late;
    EXPECT_EQ(elsewhere, 1);
}
