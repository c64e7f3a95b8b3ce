// The decisions of the running server over recording components: intake pauses and
// resumes by reason, the order of the orderly stop and of the closing chain, fatal
// errors, snapshots and connection limits.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <list>
#include <memory>
#include <string>
#include <vector>
#include "application/server/poolrole.h"
#include "application/server/switchboard.h"
#include "base/event/loop.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "database/snapshot.h"
#include "local/pauses.h"
#include "child.h"

namespace {

using Calls = std::vector<std::string>;

// Like the recorders below, it appends to a list it does not own. The pointer has no initial value
// and must be set before the first call, which the Board constructor does.
struct Intake : Switchboard::Intake {
    Calls* calls;
    void resume() override { calls->push_back("intake.resume"); }
    void pause() override { calls->push_back("intake.pause"); }
    void stop() override { calls->push_back("intake.stop"); }
    void rewrites(std::shared_ptr<Rewrites::Settings const> const&) override { calls->push_back("intake.rewrites"); }
};
struct Configuration : Switchboard::Configuration {
    Calls* calls;
    void stop() override { calls->push_back("loader.stop"); }
    void reload(Database::UpdateFlag const&) override { calls->push_back("loader.reload"); }
    // Holds no rules. The tests check that the intake is handed rewrites and at what point, not
    // what they contain.
    std::shared_ptr<Rewrites::Settings const> rewrites() const override { return nullptr; }
};
struct Workers : Switchboard::Workers {
    Calls* calls;
    void assign(std::shared_ptr<Database::Snapshot> const&) override { calls->push_back("workers.assign"); }
    void stop() override { calls->push_back("workers.stop"); }
    void pause() override { calls->push_back("workers.pause"); }
    void resume() override { calls->push_back("workers.resume"); }
};
struct Cluster : Switchboard::Cluster {
    Calls* calls;
    // The answer of close(). With true the board waits for onClusterClosed() before it ends the
    // loop; with false it ends the loop in the same call.
    bool connected = true;
    bool close() override {
        calls->push_back("cluster.close");
        return connected;
    }
    void announce() override { calls->push_back("cluster.announce"); }
};
struct Web : Switchboard::WebThread {
    Calls* calls;
    void stop() override { calls->push_back("web.stop"); }
};
struct Loop : Switchboard::Loop {
    Calls* calls;
    void stop() override { calls->push_back("loop.break"); }
};
struct State : DeliveryState {
    Calls* calls;
    // What loading() answers. start() depends on it, so a test sets it before start().
    bool busy = false;
    void add(std::shared_ptr<Email::Message> const&) override { calls->push_back("state.add"); }
    void install(std::shared_ptr<Database::Snapshot> const&) override { calls->push_back("state.install"); }
    void install(LocalIps const&) override { calls->push_back("state.ips"); }
    // One method covers both directions, so the flag is turned into two names: true is recorded as
    // "state.pause", false as "state.unpause".
    void pause(bool all) override { calls->push_back(all ? "state.pause" : "state.unpause"); }
    // The flag separates the release of the orderly stop (true) from the one that goes with a
    // pause (false).
    void release(bool stop) override { calls->push_back(stop ? "state.release(stop)" : "state.release"); }
    bool loading() const override { return busy; }
    void runqueues() override { calls->push_back("state.runqueues"); }
};

// what the process log received while the object lived
class LogLines : public Tavolen::Logging::Listener {
public:
    LogLines() : Listener(Global::log) { add(); }
    // Unregistering belongs in this destructor and not in a base class: here lines_ and the
    // write() override still exist should a line arrive.
    ~LogLines() override { remove(); }
    std::vector<std::string> const& lines() {
        // The log is flushed before the list is read, so a check directly after a call sees what
        // that call logged. The returned list keeps growing with later lines and is not emptied by
        // reading.
        Global::log.flush();
        return lines_;
    }

protected:
    void write(Tavolen::Logging::priority const& prio, std::string const& text) override {
        // The priority goes in front as a number, so expected lines begin with 0 for notices, 1
        // for warnings and 2 for errors, as in "2 RabbitMQ error: gone".
        lines_.push_back(std::to_string(int(prio)) + " " + text);
    }

private:
    std::vector<std::string> lines_;
};

// a switchboard wired to recording parts
struct Board {
    explicit Board(bool withCluster = false, bool withWeb = false) {
        // All recorders get the same list. That is what makes the order between different parts
        // testable, for instance that the intake has the rewrites before the state installs a
        // snapshot.
        for (auto* part : std::initializer_list<Calls**>{&intake.calls, &configuration.calls, &workers.calls,
                                                          &cluster.calls, &web.calls, &loop.calls, &state.calls})
            *part = &calls;
        Switchboard::Parts parts;
        parts.intake = &intake;
        parts.configuration = &configuration;
        parts.workers = &workers;
        parts.state = &state;
        parts.loop = &loop;
        // Without these flags the board has no cluster or web part. The expected calls then lack
        // "web.stop", and the closing chain goes straight to "loop.break".
        if (withCluster) parts.cluster = &cluster;
        if (withWeb) parts.web = &web;
        board.attach(parts);
    }
    // the calls since the last look
    Calls take() {
        Calls taken;
        // Swapping with an empty list also clears the record, so each expectation covers just the
        // calls made since the previous take().
        taken.swap(calls);
        return taken;
    }

    // The order of members matters on destruction, which runs from the bottom up: the board goes
    // first, while the parts it points to are alive, and this list goes last, after the recorders
    // that write to it.
    Calls calls;
    Intake intake;
    Configuration configuration;
    Workers workers;
    Cluster cluster;
    Web web;
    Loop loop;
    State state;
    Switchboard board;
};

// a snapshot whose only part is the pauses
std::shared_ptr<Database::Snapshot> snapshot(std::vector<Local::Pause> own, std::list<Local::Pause> cluster = {}) {
    // The holders other than pauses are left as constructed, without a value; the board has to
    // cope with that when it starts from or loads such a snapshot.
    Database::Holder<Local::Addresses> addresses;
    Database::Holder<DKIM::Settings> dkim;
    Database::Holder<Local::DNS> dns;
    Database::Holder<Capacity::Settings> capacities;
    Database::Holder<Local::Pools> pools;
    Database::Holder<Responses::Settings> responses;
    Database::Holder<Rewrites::Settings> rewrites;
    Database::Holder<Local::Names> names;
    Database::Holder<Local::ExternalMtas> externalmtas;
    Database::Holder<Local::MxPatternGroups> mxpatterngroups;
    Database::Holder<Local::IpRangeGroups> iprangegroups;
    Database::Holder<Local::Pauses> pauses(std::make_shared<Local::Pauses const>(std::move(own), std::move(cluster)));
    Database::Holder<Local::Errors> errors;
    Database::Holder<Local::Tokens> tokens;
    Database::Holder<Local::Suppressions> suppressions;
    Database::Holder<Notifications::Settings> notifications;
    return std::make_shared<Database::Snapshot>(addresses, dkim, dns, capacities, pools, responses, rewrites, names,
                                                externalmtas, mxpatterngroups, iprangegroups, pauses, errors, tokens,
                                                suppressions, notifications);
}

// Default source and target and no tag restrict nothing, so this row covers all traffic, provided
// the id is not 0.
Local::Pause everything(uint64_t id) { return Local::Pause(id, Local::Source(), Local::Target()); }

} // namespace

TEST(Switchboard, GlobalPauseIsARowWithoutSourceTargetAndTagWhoseIdIsNotZero) {
    struct Case {
        char const* name;
        std::vector<Local::Pause> own;
        std::list<Local::Pause> cluster;
        bool paused;
    };
    // The rows after "row of all servers" each differ from the pausing row everything(7) in one
    // field, so a wrong result points at the condition that was missed.
    std::vector<Case> cases;
    cases.push_back({"no rows", {}, {}, false});
    cases.push_back({"own row", {everything(7)}, {}, true});
    cases.push_back({"row of all servers", {}, {everything(3)}, true});
    cases.push_back({"id 0", {everything(0)}, {}, false});
    cases.push_back({"pool", {Local::Pause(7, Local::Source(2), Local::Target())}, {}, false});
    cases.push_back(
        {"local address", {Local::Pause(7, Local::Source(std::string("192.0.2.1")), Local::Target())}, {}, false});
    cases.push_back(
        {"target", {Local::Pause(7, Local::Source(), Local::Target(std::string("example.org")))}, {}, false});
    cases.push_back({"tag", {Local::Pause(7, Local::Source(), Local::Target(), "news")}, {}, false});
    for (auto& c : cases) {
        // The lists are moved out of the case, which is why the loop takes it by non-const
        // reference. Only name and paused are used afterwards.
        auto pauses = std::make_shared<Local::Pauses const>(std::move(c.own), std::move(c.cluster));
        EXPECT_EQ(Switchboard::globallyPaused(pauses.get()), c.paused) << c.name;
    }
    // The cast picks the overload for snapshots, since a plain nullptr would fit the one for
    // pauses as well. No snapshot counts as not paused.
    EXPECT_FALSE(Switchboard::globallyPaused((Database::Snapshot const*)nullptr));
}

TEST(Switchboard, IntakeResumesOnlyWhenTheLastReasonGoes) {
    // Global is 2, Addresses 4; the set starts with Addresses
    EXPECT_EQ(int(Paused::Reason::Global), 2);
    // The two values are pinned because the table below writes the sets as plain numbers.
    EXPECT_EQ(int(Paused::Reason::Addresses), 4);

    struct Step {
        char const* action;  // "pause" or "resume"
        Paused::Reason reason;
        // The sum of the reasons set: 6 is Global 2 with Addresses 4, 20 is Addresses 4 with
        // Outcomes 16, and 22 is all three.
        int bits;  // the set afterwards
        Calls calls;
    };
    auto const G = Paused::Reason::Global, A = Paused::Reason::Addresses, O = Paused::Reason::Outcomes;
    // The steps share one board, so each row starts from the bits of the row before and rows
    // cannot be reordered. Global and Outcomes hold the delivery state, Addresses does not: going
    // from 22 to 20 gives no "state.unpause" because Outcomes remains, and going from 20 to 4
    // does. The intake pauses when the set stops being empty and resumes when a resume leaves it
    // empty, even if it was empty before. Messages are released on leaving the empty set, and also
    // when Outcomes joins other reasons.
    std::vector<Step> steps{
        // a second reason while one is set: nothing released again
        {"pause", G, 6, {"state.pause"}},
        {"resume", A, 2, {}},
        {"resume", G, 0, {"state.unpause", "intake.resume"}},
        // from the empty set: the consumers cancel and the held messages are let go
        {"pause", A, 4, {"intake.pause", "state.release"}},
        {"pause", A, 4, {}},
        {"resume", G, 4, {"state.unpause"}},
        {"resume", A, 0, {"intake.resume"}},
        // removing a reason that is not set changes nothing
        {"resume", A, 0, {"intake.resume"}},
        // outcomes the broker refuses: what the tree holds goes back unattempted, and
        // nothing is attempted until they are published
        {"pause", O, 16, {"state.pause", "intake.pause", "state.release"}},
        {"pause", A, 20, {}},
        {"resume", O, 4, {"state.unpause"}},
        {"pause", G, 6, {"state.pause"}},
        {"pause", O, 22, {"state.pause", "state.release"}},
        {"resume", G, 20, {}},
        {"resume", O, 4, {"state.unpause"}},
        {"resume", A, 0, {"intake.resume"}},
    };
    Board b;
    EXPECT_EQ(b.board.reasons().bits(), 4);
    // Counts table rows from 0 for the failure messages: step 4 is the second pause for Addresses.
    int i = 0;
    for (auto const& step : steps) {
        if (std::string(step.action) == "pause") b.board.pause(step.reason);
        else b.board.resume(step.reason);
        EXPECT_EQ(b.board.reasons().bits(), step.bits) << "step " << i;
        EXPECT_EQ(b.take(), step.calls) << "step " << i;
        ++i;
    }
}

TEST(Switchboard, StartResumesUnlessAddressesLoadOrAllTrafficIsPaused) {
    {
        Board b;
        b.board.start(snapshot({}));
        // The set goes from 4 to 0: nothing is loading, so start() drops Addresses, and no other
        // reason is left.
        EXPECT_EQ(b.take(), (Calls{"intake.resume"}));
    }
    {
        Board b;
        b.board.start(snapshot({everything(9)}));
        EXPECT_EQ(b.take(), (Calls{"state.pause"}));
        // Addresses is gone but Global has taken its place, so the set is 2 and the intake is not
        // resumed. It had not been started, so no "intake.pause" is expected either.
        EXPECT_EQ(b.board.reasons().bits(), 2);
    }
    {
        // addresses still loading: consuming starts when they are loaded, after the
        // cluster heard of them
        Board b(true);
        b.state.busy = true;
        b.board.start(snapshot({}));
        EXPECT_EQ(b.take(), Calls{});
        // busy is still true here: the notification itself removes the Addresses reason, whatever
        // loading() answers.
        b.board.onChanged(&b.state);
        EXPECT_EQ(b.take(), (Calls{"cluster.announce", "intake.resume"}));
    }
}

TEST(Switchboard, SnapshotsInstallInOrderAndFollowTheGlobalPause) {
    Board b;
    b.board.start(snapshot({}));
    // Drops the "intake.resume" of the start. The log listener is created after this too, so it
    // holds the lines of the loads alone.
    b.take();
    LogLines log;
    b.board.onLoaded(snapshot({everything(4)}));
    // the consumers have the new rewrite rules before the tree installs the snapshot: what
    // the change lets go is read again with them
    EXPECT_EQ(b.take(), (Calls{"state.pause", "intake.pause", "state.release", "intake.rewrites", "state.install",
                               "workers.assign"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"0 [Database] Snapshot installing",
                                                     "0 [Database] Snapshot installed"}));
    // still paused: nothing released again
    b.board.onLoaded(snapshot({everything(4)}));
    // "state.pause" is repeated with each paused snapshot, while "intake.pause" and
    // "state.release" belong to the change from an empty set.
    EXPECT_EQ(b.take(), (Calls{"state.pause", "intake.rewrites", "state.install", "workers.assign"}));
    // the first snapshot without the row resumes
    b.board.onLoaded(snapshot({}));
    // The pause is lifted before the new rules and the snapshot are handed out, so the order is
    // the same as when a pause begins: first the reasons, then the installation.
    EXPECT_EQ(b.take(), (Calls{"state.unpause", "intake.resume", "intake.rewrites", "state.install",
                               "workers.assign"}));
}

TEST(Switchboard, StopAndTheClosingChainRunInOrder) {
    Board b(true, true);
    b.board.start(snapshot({}));
    b.take();
    b.board.stop();
    EXPECT_EQ(b.take(), (Calls{"intake.stop", "loader.stop", "web.stop", "state.release(stop)", "workers.stop"}));
    // a second stop is harmless: each part ignores what it has done already
    b.board.stop();
    EXPECT_EQ(b.take(), (Calls{"intake.stop", "loader.stop", "web.stop", "state.release(stop)", "workers.stop"}));
    // every consumer has ended: the cluster connection leaves, then the loop ends
    b.board.onClosed((Rabbit::Connection*)nullptr);
    // No "loop.break" yet: close() answered true, so the loop has to keep running until the
    // cluster reports its end.
    EXPECT_EQ(b.take(), (Calls{"cluster.close"}));
    b.board.onClusterClosed();
    EXPECT_EQ(b.take(), (Calls{"loop.break"}));
    // An orderly stop, even one requested twice, is not a failure.
    EXPECT_FALSE(b.board.failed());

    // a cluster connection that is not connected, or none at all: the loop ends at once
    Board c(true);
    c.cluster.connected = false;
    c.board.onClosed((Rabbit::Connection*)nullptr);
    EXPECT_EQ(c.take(), (Calls{"cluster.close", "loop.break"}));
    Board d;
    d.board.onClosed((Rabbit::Connection*)nullptr);
    EXPECT_EQ(d.take(), (Calls{"loop.break"}));
}

TEST(Switchboard, FatalErrorsSetTheFailureFlag) {
    struct Case {
        char const* name;
        std::function<void(Switchboard&)> report;
        std::string line;
        Calls calls;
    };
    // The orderly stop for a board without a web part, hence no "web.stop" between the loader and
    // the release.
    Calls stop{"intake.stop", "loader.stop", "state.release(stop)", "workers.stop"};
    // The casts choose between the onError() overloads for the broker and the message store. The
    // download cache case passes nullptr, and its line ends after the colon and the space.
    std::vector<Case> cases{
        // the broker: the loop ends at once, without the orderly stop
        {"broker", [](Switchboard& s) { s.onError((Rabbit::Connection*)nullptr, "gone"); }, "2 RabbitMQ error: gone",
         {"loop.break"}},
        {"cluster", [](Switchboard& s) { s.onClusterError("lost"); }, "2 [Cluster] Connection error: lost", stop},
        {"store", [](Switchboard& s) { s.onError((Storage::Connection*)nullptr, "refused"); },
         "2 Message store error: refused", stop},
        {"download cache", [](Switchboard& s) { s.onDownloadCacheError(nullptr); }, "2 Download cache error: ", stop},
    };
    for (auto const& c : cases) {
        // Each case needs a new board, because the failure flag and an ended loop would carry over
        // to the next one.
        Board b;
        LogLines log;
        c.report(b.board);
        EXPECT_TRUE(b.board.failed()) << c.name;
        EXPECT_EQ(b.take(), c.calls) << c.name;
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.name;
    }
    // a second broker error breaks nothing more
    Board b;
    b.board.onError((Rabbit::Connection*)nullptr, "one");
    b.board.onError((Rabbit::Connection*)nullptr, "two");
    EXPECT_EQ(b.take(), (Calls{"loop.break"}));
}

TEST(Switchboard, ConnectionLimits) {
    Board b;
    LogLines log;
    Tavolen::Event::ThreadLoop loop;
    // Declared after the loop and the board it points to, so it is destroyed before them.
    Smtp::Connections counter(&loop, 10, 10, 10, &b.board);
    // Both counts are 0 because the counter has no connections; the test calls the board directly
    // instead of reaching a limit.
    std::string const warning =
        "1 Maximum number of SMTP connections reached (0 incoming, 0 outgoing). No longer accepting new connections.";
    // The first flag stands for incoming connections, the second for outgoing ones. Incoming
    // limits pause and resume the workers; the outgoing limit calls no part, and its end runs the
    // queues, as deliveries can connect again.
    b.board.onOutOfConnections(&counter, true, false);
    EXPECT_EQ(b.take(), (Calls{"workers.pause"}));
    b.board.onOutOfConnections(&counter, false, true);
    EXPECT_EQ(b.take(), Calls{});
    b.board.onConnectionsAvailable(&counter, true, false);
    EXPECT_EQ(b.take(), (Calls{"workers.resume"}));
    b.board.onConnectionsAvailable(&counter, false, true);
    EXPECT_EQ(b.take(), (Calls{"state.runqueues"}));
    // Four calls leave three lines: both limits warn, but just one of the two recoveries is
    // logged.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{warning, warning, "0 Resume accepting SMTP connections"}));
}

TEST(Switchboard, MessagesAndReloadsGoOn) {
    Board b;
    // The null message is passed on as it is; the recorder does not look at it.
    b.board.onReceived(nullptr, nullptr);
    b.board.onReload(Database::UpdateFlag());
    EXPECT_EQ(b.take(), (Calls{"state.add", "loader.reload"}));
}

// A worker that reaches the incoming limit while the pool is being torn down must not
// reach the destroyed pool: the owner detaches it first, and a pause under way is
// finished before the detach returns.
TEST(Switchboard, WorkerPausesNeverReachADetachedPool) {
    // Stands in for the worker pool and has the methods PoolRole calls. It is not really
    // destroyed: alive turns false at the point where the owner would be free to destroy it, so a
    // late call is counted instead of touching freed memory.
    struct Pool {
        std::atomic<bool> alive{true};
        std::atomic<int> pauses{0}, late{0};
        void assign(std::shared_ptr<Database::Snapshot> const&) {}
        void stop() {}
        void resume() {}
        void pause() {
            // Checked on both sides of the sleep. The first check catches a pause that begins
            // after the detach, the second one that was under way when the detach returned. The
            // sleep widens the window for the second.
            if (!alive) ++late;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (!alive) ++late;
            ++pauses;
        }
    };
    // The outcome depends on how the threads interleave, so the race is run several times with new
    // objects.
    for (int round = 0; round < 20; ++round) {
        Pool pool;
        PoolRole<Pool> role;
        role.attach(&pool);
        Switchboard board;
        Switchboard::Parts parts;
        parts.workers = &role;
        board.attach(parts);
        std::atomic<bool> running{true};
        std::thread worker([&] {
            while (running) board.onOutOfConnections(nullptr, true, false);
        });
        while (pool.pauses < 3) std::this_thread::yield();
        // Must return before alive is cleared: the test relies on it waiting for a pause in
        // progress.
        role.attach(nullptr);
        pool.alive = false;
        // Ten times the length of one pause, during which the worker keeps calling the board with
        // the pool detached.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        running = false;
        // The worker uses the board, the role and running by reference, so it has to end before
        // they go out of scope.
        worker.join();
        EXPECT_EQ(pool.late, 0);
    }
}

// A host without a sending address (loopback aside) holds the outbox with a warning,
// and takes it again once an address exists; in a network namespace of its own.
TEST(Switchboard, NoSendingAddressHoldsTheOutboxUntilOneExists) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    auto outcome = StartupTest::inChild([](int fd) {
        // unshare() moves the caller to an empty network namespace, so this runs in a child and
        // the test process keeps its network. The return values 2 and 3 tell which part of the
        // setup failed.
        if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) return 2;
        std::string text;
        auto note = [&](Board& b) {
            // Each call is followed by a comma and the set by a semicolon, so "state.ips,32;"
            // means one call with the set at 32 afterwards. The child hands this text back for the
            // parent to compare.
            for (auto const& call : b.take()) text += call + ",";
            text += std::to_string(b.board.reasons().bits()) + ";";
        };
        LogLines log;
        Board b;
        b.board.start(snapshot({}));
        b.take();
        // Adds a reason of its own, 32, to the empty set, which is why the intake pauses and the
        // messages are released.
        b.board.sending(LocalIps(LocalIps(), false));
        note(b);
        // still none: held, and said once
        b.board.onIpsChanged(LocalIps());
        note(b);
        // The address sits on the loopback device but is not a loopback address, so it counts as a
        // sending address.
        if (std::system("ip addr add 192.0.2.7/32 dev lo") != 0) return 3;
        // The state gets the new addresses before the intake resumes, so messages taken from then
        // on find them installed.
        b.board.onIpsChanged(LocalIps());
        note(b);
        for (auto const& line : log.lines()) text += line + "\n";
        StartupTest::say(fd, text);
        return 0;
    });
    EXPECT_EQ(outcome.status, 0) << outcome.text;
    EXPECT_EQ(outcome.text, "intake.pause,state.release,32;state.ips,32;state.ips,intake.resume,0;"
                            "1 This host has no sending address (127.0.0.1 and ::1 count only with \"loopback\"): the "
                            "outbox is held until one exists\n"
                            "0 A sending address exists: the outbox is taken again\n");
}
