/*
 * Sends messages from several threads, and from forked children, and checks which of them reach
 * the registered writers and in what order. A Proxy gathers streamed text into messages; Collector
 * receives them directly, while Keeper and FdWriter get them through a Log, which writes on a
 * thread of its own. Keeper's list has no lock, so a test has to flush the log before it reads the
 * list. The fork tests collect their output through a pipe, because what a child changes in its
 * own memory does not show in the parent.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include "base/logging/global.h"
#include "base/logging/log.h"

using namespace Tavolen::Logging;

namespace {

struct Collected {
    priority prio;
    std::string text;
    bool operator==(Collected const& other) const { return prio == other.prio && text == other.text; }
};

struct Collector : Proxy::Handler {
    std::vector<Collected> messages;
    void onMessage(priority const& prio, std::string&& text) override { messages.push_back({prio, std::move(text)}); }
};

// A writer that keeps what it was given (touched on the log thread only; read after flush).
class Keeper : public Listener {
public:
    // Registers itself in the constructor body, after the fields are set, because the log thread
    // may call write as soon as add() has run.
    explicit Keeper(Log& log, std::vector<std::string>* shared = nullptr, char const* name = "")
        : Listener(log), shared_(shared), name_(name) {
        add();
    }
    // Has to unregister here and not in a base destructor: by then the write override and the
    // message list would be gone while the log thread could still call them.
    ~Keeper() override { remove(); }
    std::vector<Collected> messages;

protected:
    void write(priority const& prio, std::string const& text) override {
        messages.push_back({prio, text});
        // The shared list records the order across several keepers; a keeper named A that gets
        // "m1" appends "A:m1".
        if (shared_) shared_->push_back(name_ + (":" + text));
    }

private:
    std::vector<std::string>* shared_;
    std::string name_;
};

} // namespace

// A line end sends what was gathered, even an empty text. The destructor sends the rest if there
// is some, and sends an empty message if nothing was sent before. So "a" with one line end gives
// one message, with two line ends gives "a" and "", and an untouched proxy gives "".
TEST(Proxy, SendsAtManipulatorAndAtDestruction) {
    Collector collector;
    { Proxy(&collector, warning) << "a" << 5 << std::endl; }
    ASSERT_EQ(collector.messages.size(), 1u);
    EXPECT_EQ(collector.messages[0], (Collected{warning, "a5"}));

    collector.messages.clear();
    { Proxy(&collector, info) << "x"; }
    EXPECT_EQ(collector.messages, (std::vector<Collected>{{info, "x"}}));

    collector.messages.clear();
    { Proxy(&collector, critical) << "a" << std::endl << "b"; }
    EXPECT_EQ(collector.messages, (std::vector<Collected>{{critical, "a"}, {critical, "b"}}));

    collector.messages.clear();
    { Proxy(&collector, info) << "a" << std::endl << std::endl; }
    EXPECT_EQ(collector.messages, (std::vector<Collected>{{info, "a"}, {info, ""}}));

    collector.messages.clear();
    { Proxy proxy(&collector, info); }
    EXPECT_EQ(collector.messages, (std::vector<Collected>{{info, ""}}));
}

// Order is promised per producer, not between producers, so the check follows each thread's own
// counter through the mixed output.
TEST(Log, EightThreadsKeepTheirOwnOrder) {
    Log log;
    Keeper keeper(log);
    constexpr int threads = 8, each = 2000;
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) {
        producers.emplace_back([&log, t] {
            for (int i = 0; i < each; ++i) Proxy(log, info) << t << " " << i << std::endl;
        });
    }
    for (auto& p : producers) p.join();
    log.flush();
    // 8 threads times 2000 messages make 16000; a lost or doubled message shows here before the
    // order is looked at.
    ASSERT_EQ(keeper.messages.size(), static_cast<size_t>(threads * each));
    // A thread seen for the first time starts at 0, because operator[] creates a zero entry.
    std::map<int, int> next;
    for (auto const& m : keeper.messages) {
        int t = 0, i = 0;
        ASSERT_EQ(sscanf(m.text.c_str(), "%d %d", &t, &i), 2);
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
}

// Adding and removing a writer takes its place in the sequence of messages: "before" may still be
// queued when the writer is added, and "two" when it is removed, yet the first is not delivered to
// it and the second is.
TEST(Log, WritersAddedLateSeeNothingEarlierRemovedSeeEverythingEarlier) {
    Log log;
    Proxy(log, info) << "before" << std::endl;
    auto late = std::make_unique<Keeper>(log);
    Proxy(log, info) << "one" << std::endl;
    Proxy(log, info) << "two" << std::endl;
    late->remove();
    Proxy(log, info) << "after" << std::endl;
    log.flush();
    EXPECT_EQ(late->messages, (std::vector<Collected>{{info, "one"}, {info, "two"}}));
    late->add();  // the destructor removes it again
}

// The writers take turns message by message: A and B both get m1 before A gets m2.
TEST(Log, WritersAreCalledInRegistrationOrder) {
    Log log;
    std::vector<std::string> seen;
    Keeper a(log, &seen, "A"), b(log, &seen, "B");
    Proxy(log, info) << "m1" << std::endl;
    Proxy(log, info) << "m2" << std::endl;
    log.flush();
    EXPECT_EQ(seen, (std::vector<std::string>{"A:m1", "B:m1", "A:m2", "B:m2"}));
}

TEST(Log, FlushOnTheLogThreadRunsAtOnce) {
    Log log;
    Keeper keeper(log);
    // Starts at a value that neither an empty list (0) nor the expected result (1) could give.
    size_t seen = 99;
    // Without a second argument execute returns after the instruction has run, so it may capture
    // locals by reference and seen can be read right after it.
    log.execute([&] {
        Proxy(log, info) << "inside" << std::endl;
        log.flush();  // on the log thread: writes at once instead of waiting
        seen = keeper.messages.size();
    });
    EXPECT_EQ(seen, 1u);
}

// The target's threshold decides what is forwarded: with warning, the info message "quiet" stays
// behind, while the warning and the critical one pass and get the prefix.
TEST(Log, ForwardPassesByTargetPriorityWithPrefix) {
    Log target(warning);
    Keeper kept(target);
    Log source;
    source.forwardto(target, "[Child] ");
    // queued first: the source's thread may forward at once
    Proxy(target, info) << "direct" << std::endl;  // a proxy's message is written whatever the log's priority
    Proxy(source, info) << "quiet" << std::endl;
    Proxy(source, warning) << "loud" << std::endl;
    Proxy(source, critical) << "louder" << std::endl;
    // The source goes first: its flush hands the forwarded messages to the target, and the
    // target's flush then writes them. In the other order the target could be read too early.
    source.flush();
    target.flush();
    std::vector<std::string> texts;
    for (auto const& m : kept.messages) texts.push_back(m.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"direct", "[Child] loud", "[Child] louder"}));
}

TEST(Log, PreprocessorMayChangeOrDrop) {
    // The preprocessor stands between the log and its writers: text reaches a writer when
    // preprocess calls write on it, so returning without that call drops the message.
    struct Upper : Preprocessor {
        void preprocess(Writer* writer, priority const& prio, std::string const& text) override {
            if (text == "drop") return;
            writer->write(prio, "<" + text + ">");
        }
    } upper;
    Log log(info, &upper);
    Keeper keeper(log);
    Proxy(log, info) << "drop" << std::endl;
    Proxy(log, info) << "keep" << std::endl;
    log.flush();
    EXPECT_EQ(keeper.messages, (std::vector<Collected>{{info, "<keep>"}}));
}

TEST(Log, ListenerLoopRunsOnTheLogThread) {
    Log log;
    Keeper keeper(log);
    std::thread::id id;
    Tavolen::Event::Loop* seen = nullptr;
    // The call returns after the function has run on the log thread, which is why id and seen can
    // be compared without further waiting.
    keeper.loop([&](Tavolen::Event::Loop* loop) {
        id = std::this_thread::get_id();
        seen = loop;
    });
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(seen, log.loop());
}

namespace {
// writes every message to a descriptor, one line each
class FdWriter : public Listener {
public:
    // The descriptor stays the caller's: the writer neither duplicates nor closes it.
    FdWriter(Log& log, int fd) : Listener(log), fd_(fd) { add(); }
    ~FdWriter() override { remove(); }

protected:
    void write(priority const&, std::string const& text) override {
        // Text and line end go out in one write call, so that lines from two processes on the same
        // pipe do not mix.
        std::string line = text + "\n";
        ssize_t ignored = ::write(fd_, line.data(), line.size());
        (void)ignored;
    }

private:
    int fd_;
};
} // namespace

TEST(Log, ForkGivesTheChildALogThread) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Log log;
    FdWriter writer(log, fds[1]);
    Proxy(log, info) << "parent before" << std::endl;
    // "parent before" was not flushed, so it may still be queued here. It must come out once,
    // ahead of the child's line, and not be written again by the child's copy of the queue.
    pid_t pid = log.fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Proxy(log, info) << "child" << std::endl;
        log.flush();
        // _exit skips destructors and exit handlers, so the child does not go on to run the rest
        // of the test program.
        _exit(0);
    }
    int status = 0;
    // Waiting for the child before logging again fixes the order of "child" and "parent after".
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Proxy(log, info) << "parent after" << std::endl;
    log.flush();
    // The read loop ends at end of file, which comes once the last write end is closed; the
    // child's copy went with its exit.
    close(fds[1]);
    std::string all;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_EQ(all, "parent before\nchild\nparent after\n");
}

TEST(GlobalLog, IsReadyAndWrites) {
    Keeper keeper(Global::log);
    Proxy(Global::log, critical) << "global " << 1 << std::endl;
    Global::log.flush();
    ASSERT_FALSE(keeper.messages.empty());
    // Looks at the last message instead of the whole list, because the global log is shared by the
    // whole program.
    EXPECT_EQ(keeper.messages.back(), (Collected{critical, "global 1"}));
}

TEST(Log, ChildForkedWithoutTheLogWritesItselfAndExits) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Log log;
    FdWriter writer(log, fds[1]);
    // A plain fork copies the calling thread alone, so the child has a Log object whose thread
    // does not run there.
    pid_t pid = ::fork();  // no log thread in the child
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Proxy(log, info) << "from the child" << std::endl;
        log.flush();  // must not wait for a thread that does not exist here
        Global::log.flush();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fds[1]);
    std::string all;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_EQ(all, "from the child\n");
}

// An instruction that throws on the log thread fails in its caller, and the other
// instructions of the same batch still run and return.
TEST(Log, InstructionFailuresReachTheirCallersAndSpareTheBatch) {
    auto* log = new Log;
    // An awaited instruction passes its exception back to the thread that called execute.
    EXPECT_THROW(log->execute([] { throw std::runtime_error("on the log thread"); }), std::runtime_error);

    // hold the log thread so that the next instructions are taken as one batch
    std::mutex mutex;
    std::condition_variable signal;
    bool released = false;
    log->execute(
        [&] {
            std::unique_lock<std::mutex> guard(mutex);
            // The predicate covers a wakeup without cause and a release that happens before the
            // wait begins.
            signal.wait(guard, [&] { return released; });
        },
        false);
    std::atomic<int> ran{0};
    auto failing = std::async(std::launch::async, [&] {
        try {
            log->execute([] { throw std::logic_error("first"); });
        } catch (std::logic_error const& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    });
    auto passing = std::async(std::launch::async, [&] { log->execute([&] { ++ran; }); });
    // a failure in an instruction nobody waits for is reported, not lost in the thread
    log->execute([] { throw std::runtime_error("unawaited"); }, false);
    auto last = std::async(std::launch::async, [&] { log->execute([&] { ++ran; }); });
    // Gives the three async callers time to queue up behind the held thread. The expected results
    // do not depend on it; it just makes a common batch likely.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> guard(mutex);
        released = true;
    }
    signal.notify_all();
    // Bounded waits turn an unanswered caller into a failure instead of a hang.
    bool finished = failing.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                    passing.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                    last.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!finished) {
        // the callers still wait: leave the log (and them) alone rather than crash
        ADD_FAILURE() << "a caller was never answered";
        std::fflush(stdout);
        _exit(1);
    }
    EXPECT_EQ(failing.get(), "first");
    // Two increments, from passing and last, show that the instructions around the failing ones
    // ran.
    EXPECT_EQ(ran.load(), 2);
    delete log;
}

// A child forked while the log's queue lock is held (here on purpose: the parent's half
// of a fork, without the child's) and that only flushes and exits must not wait for a
// thread that does not exist in it.
TEST(Log, ChildForkedWhileTheQueueIsLockedStillExits) {
    Log log;
    // Takes the queue lock, so the child starts with a copy that is locked and has no thread to
    // release it.
    log.prepareFork();
    pid_t pid = ::fork();
    if (pid == 0) {
        log.flush();
        _exit(0);
    }
    // Releases the lock before the result of fork is checked, so that a failed fork does not leave
    // the log locked when the test returns.
    log.parentAfterFork();
    ASSERT_GT(pid, 0);
    int status = 0;
    pid_t done = 0;
    // Polls for about ten seconds (1000 times 10 ms); waitpid with WNOHANG returns 0 while the
    // child still runs.
    for (int i = 0; i < 1000 && done == 0; ++i) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        // Ends the hanging child and collects it, so that no process outlives the test.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the child hangs in its flush";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
