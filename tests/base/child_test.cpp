#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "base/event/child.h"
#include "base/event/loop.h"

using namespace Tavolen::Event;

namespace {

pid_t spawn(int code) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(code);
    return pid;
}

// Runs the main loop on this thread until libev has reaped the children.
bool reap(std::vector<pid_t> const& children) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        ev_run(MainLoop::instance()->loop(), EVRUN_NOWAIT);
        bool all = true;
        // a reaped child is gone; a zombie still answers
        for (pid_t child : children) all = all && ::kill(child, 0) != 0;
        if (all) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Records every exit it is told of; may run an action (destroy a watcher).
struct Recorder : ChildHandler {
    std::string name;
    std::vector<std::string>* log;
    std::function<void()> action;
    Recorder(std::string name, std::vector<std::string>* log) : name(std::move(name)), log(log) {}
    void onChildStatusChange(int pid, int status) override {
        log->push_back(name + " " + std::to_string(pid) + " " + std::to_string(WEXITSTATUS(status)));
        if (action) action();
    }
};

// A timer that does not hold the loop and stops it when it fires.
struct Deadline : TimerHandler {
    explicit Deadline(Loop* loop, double seconds) : loop(loop), timer(loop, this, seconds) { loop->unref(); }
    ~Deadline() {
        if (timer.active()) {
            loop->ref();
            timer.stop();
        }
    }
    void onExpired() override {
        expired = true;
        loop->ref();
        loop->stop();
    }
    Loop* loop;
    TimerWatcher timer;
    bool expired = false;
};

} // namespace

TEST(ChildWatcher, OnTheMainLoopReportsTheExitStatus) {
    MainLoop* main = MainLoop::instance();
    std::vector<std::string> log;
    pid_t child = spawn(3);
    Recorder recorder("main", &log);
    auto watcher = std::make_unique<ChildWatcher>(child, &recorder);
    recorder.action = [&] { watcher.reset(); };
    watcher->start(main);
    Deadline deadline(main, 5.0);
    // the watcher holds the loop until its handler destroys it
    main->run();
    EXPECT_FALSE(deadline.expired);
    EXPECT_EQ(log, std::vector<std::string>{"main " + std::to_string(child) + " 3"});
}

TEST(ChildLoop, DispatchesABatchToTheWatchersOfEachProcessThenToTheGeneralOnes) {
    MainLoop* main = MainLoop::instance();
    ChildLoop childLoop(main, 0);
    std::vector<std::string> log;

    pid_t first = spawn(1), unawaited = spawn(2), second = spawn(4);
    // two watchers of the first child: whichever is called first destroys the other,
    // and each destroys itself; a general watcher sees every exit, after the others
    Recorder a("a", &log), b("b", &log), c("c", &log), all("all", &log);
    auto wa = std::make_unique<ChildWatcher>(first, &a);
    auto wb = std::make_unique<ChildWatcher>(first, &b);
    auto wc = std::make_unique<ChildWatcher>(second, &c);
    auto wall = std::make_unique<ChildWatcher>(0, &all);
    a.action = [&] { wb.reset(), wa.reset(); };
    b.action = [&] { wa.reset(), wb.reset(); };
    c.action = [&] { wc.reset(); };
    int seen = 0;
    all.action = [&] {
        if (++seen == 3) wall.reset();
    };
    for (auto* watcher : {wa.get(), wb.get(), wc.get(), wall.get()}) childLoop.add(watcher);
    // removing a watcher that is not registered changes nothing
    ChildWatcher stranger(first, &a);
    childLoop.remove(&stranger);

    // all three exits reach the child loop before it runs: one batch
    ASSERT_TRUE(reap({first, unawaited, second}));
    Deadline deadline(&childLoop, 5.0);
    childLoop.run();
    EXPECT_FALSE(deadline.expired);

    std::string firstText = std::to_string(first), secondText = std::to_string(second);
    ASSERT_EQ(log.size(), 5u);
    // the exits arrive in the order libev reaped them: find the first child's
    auto at = std::find_if(log.begin(), log.end(), [&](auto const& l) { return l.find(" " + firstText + " ") != l.npos; });
    ASSERT_NE(at, log.end());
    EXPECT_TRUE(*at == "a " + firstText + " 1" || *at == "b " + firstText + " 1") << *at;
    EXPECT_EQ(*(at + 1), "all " + firstText + " 1");
    std::vector<std::string> expectedRest = {"all " + std::to_string(unawaited) + " 2", "c " + secondText + " 4",
                                             "all " + secondText + " 4"};
    for (auto const& line : expectedRest) EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    auto cAt = std::find(log.begin(), log.end(), "c " + secondText + " 4");
    ASSERT_NE(cAt, log.end());
    EXPECT_EQ(*(cAt + 1), "all " + secondText + " 4");
    EXPECT_EQ(wa, nullptr);
    EXPECT_EQ(wb, nullptr);
}

// A general watcher whose handler throws for every exit must not keep the exits of
// the same batch from the other watchers.
TEST(ChildLoop, AThrowingHandlerCostsNoOtherWatcherItsExit) {
    MainLoop* main = MainLoop::instance();
    ChildLoop childLoop(main, 0);
    std::vector<std::string> log;
    pid_t first = spawn(5), second = spawn(6);
    Recorder a("a", &log), b("b", &log), all("all", &log);
    auto wa = std::make_unique<ChildWatcher>(first, &a);
    auto wb = std::make_unique<ChildWatcher>(second, &b);
    auto wall = std::make_unique<ChildWatcher>(0, &all);
    a.action = [&] { wa.reset(); };
    b.action = [&] { wb.reset(); };
    int seen = 0;
    all.action = [&] {
        if (++seen == 2) wall.reset();
        throw std::runtime_error("general watcher failed");
    };
    for (auto* watcher : {wa.get(), wb.get(), wall.get()}) childLoop.add(watcher);
    // both exits reach the child loop before it runs: one batch
    ASSERT_TRUE(reap({first, second}));
    Deadline deadline(&childLoop, 5.0);
    // returns once every watcher is gone
    childLoop.run();
    EXPECT_FALSE(deadline.expired);
    EXPECT_NE(std::find(log.begin(), log.end(), "a " + std::to_string(first) + " 5"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "b " + std::to_string(second) + " 6"), log.end());
    EXPECT_EQ(seen, 2);
}

TEST(ChildLoop, ChildForkedOnItsOwnThreadIsReportedThere) {
    MainLoop* main = MainLoop::instance();
    ChildLoop childLoop(main, 0);

    // the main loop runs on this thread until the child loop's thread says it is done
    struct Stopper : SyncHandler {
        Loop* loop;
        void onSynchronize() override { loop->stop(); }
    } stopper;
    stopper.loop = main;
    SyncWatcher done(main, &stopper);
    Deadline mainDeadline(main, 10.0);

    std::vector<std::string> log;
    std::thread::id reportedOn;
    pid_t child = 0;
    std::thread::id ownerId;
    std::thread owner([&] {
        ownerId = std::this_thread::get_id();
        Deadline ownDeadline(&childLoop, 8.0);
        Recorder recorder("loop", &log);
        child = spawn(7);
        auto watcher = std::make_unique<ChildWatcher>(child, &recorder);
        recorder.action = [&] {
            reportedOn = std::this_thread::get_id();
            watcher.reset();
        };
        childLoop.add(watcher.get());
        // returns once the watcher is gone
        childLoop.run();
        done.synchronize();
    });
    main->run();
    owner.join();
    EXPECT_FALSE(mainDeadline.expired);
    EXPECT_EQ(log, std::vector<std::string>{"loop " + std::to_string(child) + " 7"});
    EXPECT_EQ(reportedOn, ownerId);
}
