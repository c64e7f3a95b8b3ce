// The hook runner: steps that pass, holds and the three resume calls, misuse of the
// resume calls, overlapping message steps, the close step, exceptions, and input that
// arrives while a step is held.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include "base/event/watchers.h"
#include "base/json/value.h"
#include "runner.h"

using namespace PluginTest;

TEST(PluginRunner, AStepNoPluginExportsCompletesAtOnce) {
    Stage setup(Stage::Plugins{{"version8", "a.so"}});
    TestAddress recipient("r@example.org");
    EXPECT_FALSE(setup.runner->onIncomingRecipient(&recipient, setup.note("rcpt")));
    EXPECT_EQ(setup.done, Lines{"rcpt"});
    EXPECT_EQ(setup.connection.events, Lines{});
    // an exporter that lets the step pass: no pause either
    EXPECT_FALSE(setup.runner->onIncomingConnection(setup.note("connect")));
    EXPECT_EQ(setup.done, (Lines{"rcpt", "connect"}));
    EXPECT_EQ(setup.connection.events, Lines{});
    EXPECT_EQ(setup.runner->busy(), 0);
}

TEST(PluginRunner, TheSecondOfThreeHolds) {
    struct Case {
        char const* name;
        void (*resume)(PV_Connection*);
        Lines after;
    } cases[] = {
        {"complete", PV_complete, {}},
        {"continue", PV_continue, {"p2"}},
        {"retry", PV_retry, {"p0", "p1", "p2"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Stage setup(3);
        TestAddress sender("s@example.com");
        int holds = 0;
        setup.probes->rule = [&](Call const& call) {
            EXPECT_EQ(call.argument, &sender);
            EXPECT_EQ(call.context, setup.contexts->contexts() + call.plugin);
            return call.plugin == 1 && holds++ == 0;
        };
        EXPECT_TRUE(setup.runner->onIncomingMailFrom(&sender, setup.note("mail")));
        EXPECT_EQ(setup.probes->calls, (Lines{"p0", "p1"}));
        EXPECT_EQ(setup.connection.events, Lines{"busy"});
        EXPECT_EQ(setup.runner->busy(), 1);
        EXPECT_EQ(setup.done, Lines{});
        setup.probes->calls.clear();
        c.resume(setup.handle(1));
        EXPECT_EQ(setup.probes->calls, c.after);
        EXPECT_EQ(setup.done, Lines{"mail"});
        EXPECT_EQ(setup.connection.events, (Lines{"busy", "ready"}));
        EXPECT_EQ(setup.runner->busy(), 0);
    }
}

TEST(PluginRunner, RetryWhileThePluginHoldsEveryTime) {
    Stage setup(2);
    bool hold = true;
    setup.probes->rule = [&](Call const& call) { return call.plugin == 0 && hold; };
    EXPECT_TRUE(setup.runner->onIncomingSecured(setup.note("secure")));
    PV_retry(setup.handle(0));
    PV_retry(setup.handle(0));
    EXPECT_EQ(setup.probes->calls, (Lines{"p0", "p0", "p0"}));
    EXPECT_EQ(setup.done, Lines{});
    EXPECT_EQ(setup.runner->busy(), 1);
    hold = false;
    PV_retry(setup.handle(0));
    EXPECT_EQ(setup.done, Lines{"secure"});
    EXPECT_EQ(setup.probes->calls.back(), "p1");
}

TEST(PluginRunner, MisusedResumeCallsAreHarmless) {
    LogLines log;
    {
        // twice for one hold; then once with nothing held
        Stage setup(2);
        bool hold = true;
        setup.probes->rule = [&](Call const& call) { return call.plugin == 0 && hold; };
        setup.runner->onIncomingConnection(setup.note("connect"));
        PV_Connection* handle = setup.handle(0);
        PV_complete(handle);
        PV_continue(handle);
        PV_retry(handle);
        EXPECT_EQ(setup.done, Lines{"connect"});
        EXPECT_EQ(setup.probes->calls, Lines{"p0"});
        // a resume of a plug-in that never held
        hold = false;
        setup.runner->onIncomingSecured(setup.note("secure"));
        PV_complete(setup.handle(1));
        EXPECT_EQ(setup.done, (Lines{"connect", "secure"}));
        EXPECT_EQ(setup.runner->busy(), 0);
        EXPECT_EQ(setup.connection.events, (Lines{"busy", "ready"}));
    }
    EXPECT_EQ(log.matching("ignored: the plug-in holds no step").size(), 3u);
    {
        // inside the hook that then holds: the resume runs from the loop afterwards
        Stage setup(2);
        setup.probes->rule = [&](Call const& call) {
            if (call.plugin != 0) return false;
            PV_continue(call.connection);
            PV_complete(call.connection);  // a second one: ignored
            return true;
        };
        EXPECT_TRUE(setup.runner->onIncomingMailFrom(nullptr, setup.note("mail")));
        EXPECT_EQ(setup.done, Lines{});
        EXPECT_EQ(setup.probes->calls, Lines{"p0"});
        setup.loop.run();
        EXPECT_EQ(setup.done, Lines{"mail"});
        EXPECT_EQ(setup.probes->calls, (Lines{"p0", "p1"}));
        EXPECT_EQ(setup.runner->busy(), 0);
    }
    EXPECT_EQ(log.matching("ignored: the plug-in holds no step").size(), 4u);
    {
        // inside a hook that lets the step pass: ignored, the step goes on
        Stage setup(2);
        setup.probes->rule = [&](Call const& call) {
            PV_complete(call.connection);
            return false;
        };
        EXPECT_FALSE(setup.runner->onIncomingData("x", 1, setup.note("data")));
        EXPECT_EQ(setup.probes->calls, (Lines{"p0", "p1"}));
        EXPECT_EQ(setup.done, Lines{"data"});
    }
    EXPECT_EQ(log.matching("its hook did not hold the step").size(), 2u);
    {
        // for a connection that is gone
        PV_Connection* handle;
        Lines done;
        {
            Stage setup(1);
            setup.probes->rule = [](Call const&) { return true; };
            setup.runner->onIncomingData("x", 1, [&done] { done.push_back("data"); });
            handle = setup.handle(0);
        }
        PV_complete(handle);
        PV_continue(handle);
        EXPECT_EQ(done, Lines{});
    }
    EXPECT_EQ(log.matching("ignored: the connection is gone").size(), 2u);
}

TEST(PluginRunner, MessageStepsOfSeveralRecipientsRunOneAfterAnother) {
    Stage setup(2);
    Tavolen::JSON::Value documents[3];
    TestAddress recipients[3] = {TestAddress("r0@example.org"), TestAddress("r1@example.org"),
                                 TestAddress("r2@example.org")};
    Lines seen;
    setup.probes->rule = [&](Call const& call) {
        auto* message = static_cast<PV_Message*>(const_cast<void*>(call.argument));
        std::string recipient = PV_email(PV_recipient(message));
        seen.push_back("p" + std::to_string(call.plugin) + " " + recipient);
        // the first plug-in holds the first recipient's step
        return call.plugin == 0 && recipient == "r0@example.org" && seen.size() == 1;
    };
    // each completion reads the reply written during its own step
    auto answered = [&](int i) {
        return [&, i] {
            setup.done.push_back("message " + std::to_string(i) + " " +
                                 (!setup.runner->reply().written()  ? "unanswered"
                                  : setup.runner->reply().accepted() ? "accepted"
                                                                     : "refused"));
        };
    };
    for (int i = 0; i < 3; ++i) {
        documents[i] = Tavolen::JSON::Value(fjson_type_object);
        documents[i].set("recipient", Tavolen::JSON::Value(recipients[i].email()));
        EXPECT_TRUE(setup.runner->onIncomingMessage(documents[i], &recipients[i], answered(i)));
    }
    EXPECT_EQ(seen, Lines{"p0 r0@example.org"});
    EXPECT_EQ(setup.runner->busy(), 3);
    // the holding plug-in answers before it resumes; the second recipient is refused by
    // the second plug-in during its own step
    PV_send(setup.handle(0), "250 ok\r\n", 8);
    setup.probes->rule = [&, first = setup.probes->rule](Call const& call) {
        auto* message = static_cast<PV_Message*>(const_cast<void*>(call.argument));
        if (call.plugin == 1 && std::string(PV_email(PV_recipient(message))) == "r1@example.org")
            PV_send(call.connection, "550 no\r\n", 8);
        return first(call);
    };
    PV_complete(setup.handle(0));
    EXPECT_EQ(seen, (Lines{"p0 r0@example.org", "p0 r1@example.org", "p1 r1@example.org", "p0 r2@example.org",
                           "p1 r2@example.org"}));
    EXPECT_EQ(setup.done, (Lines{"message 0 accepted", "message 1 refused", "message 2 unanswered"}));
    EXPECT_EQ(setup.connection.events, (Lines{"busy", "ready"}));
    EXPECT_EQ(setup.runner->busy(), 0);
}

TEST(PluginRunner, CloseReplacesAHeldStep) {
    LogLines log;
    Stage setup(2);
    setup.probes->rule = [](Call const& call) { return call.hook == inData && call.plugin == 0; };
    EXPECT_TRUE(setup.runner->onIncomingData("body", 4, setup.note("data")));
    PV_Connection* holder = setup.handle(0);
    EXPECT_FALSE(setup.runner->onIncomingClose(setup.note("close")));
    EXPECT_EQ(setup.probes->calls, (Lines{"p0", "p0", "p1"}));
    EXPECT_EQ(setup.done, Lines{"close"});
    PV_complete(holder);
    EXPECT_EQ(setup.done, Lines{"close"});
    EXPECT_EQ(log.matching("PV_complete of").size(), 1u);
}

TEST(PluginRunner, AnExceptionFromAHookCountsAsPassing) {
    LogLines log;
    Stage setup(Stage::Plugins{{"thrower", "a.so"}, {"probe", "b.so"}});
    TestAddress sender("s@example.com");
    EXPECT_FALSE(setup.runner->onIncomingMailFrom(&sender, setup.note("mail")));
    EXPECT_EQ(setup.probes->calls, Lines{"p1"});
    EXPECT_EQ(setup.done, Lines{"mail"});
    auto lines = log.matching("hook failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("critical [plugin] exception in a hook of ", 0), 0u) << lines[0];
}

TEST(PluginRunner, SeveralPluginsSeeTheLoginAsItWasGiven) {
    Stage setup(2);
    Lines users;
    setup.probes->rule = [&](Call const& call) {
        users.emplace_back(static_cast<char const*>(call.argument), call.size);
        return call.plugin == 0;
    };
    char user[] = "alice";
    char password[] = "secret";
    EXPECT_TRUE(setup.runner->onIncomingAuthentication(user, 5, password, 6, setup.note("auth")));
    // the session reuses its buffers while the step is held
    std::memcpy(user, "mally", 5);
    PV_continue(setup.handle(0));
    EXPECT_EQ(users, (Lines{"alice", "alice"}));
    EXPECT_EQ(setup.done, Lines{"auth"});
}

TEST(PluginRunner, APluginReplyEndsWithItsFinalLine) {
    Stage setup(2);
    std::vector<std::size_t> taken;
    setup.probes->rule = [&](Call const& call) {
        if (call.plugin == 0) taken.push_back(PV_send(call.connection, "250-fine\r\n250 ok\r\nmore", 22));
        else taken.push_back(PV_send(call.connection, "550 no\r\n", 8));
        return false;
    };
    TestAddress recipient("r@example.org");
    setup.runner->onIncomingRecipient(&recipient, [&] {
        EXPECT_TRUE(setup.runner->reply().written());
        EXPECT_TRUE(setup.runner->reply().accepted());
    });
    EXPECT_EQ(taken, (std::vector<std::size_t>{18, 0}));
    EXPECT_EQ(setup.connection.written, "250-fine\r\n250 ok\r\n");
    // the next step starts with an empty reply
    setup.probes->rule = nullptr;
    setup.runner->onIncomingRecipient(&recipient, [&] { EXPECT_FALSE(setup.runner->reply().written()); });
}

TEST(PluginReply, FinalLines) {
    struct Case {
        std::vector<std::string> pieces;
        std::string passed;
        bool finished;
        bool accepted;
    } cases[] = {
        {{"250 ok\r\n"}, "250 ok\r\n", true, true},
        {{"25", "0 split\r", "\n", "after"}, "250 split\r\n", true, true},
        {{"550 no\r\n550 again\r\n"}, "550 no\r\n", true, false},
        {{"250\r\n", "451 later\r\n"}, "250\r\n451 later\r\n", true, false},
        {{"250-more\r\n"}, "250-more\r\n", false, false},
        {{"2"}, "2", false, false},
    };
    for (auto const& c : cases) {
        Smtp::Response reply;
        std::string passed;
        for (auto const& piece : c.pieces) passed.append(piece.data(), reply.take(piece.data(), piece.size()));
        EXPECT_EQ(passed, c.passed);
        EXPECT_EQ(reply.finished(), c.finished) << c.passed;
        EXPECT_EQ(reply.accepted(), c.accepted) << c.passed;
        EXPECT_TRUE(reply.written());
    }
}

namespace {

// A connection that reads command lines from a socket and starts the MAIL FROM step for
// each; a held step keeps the socket off the loop.
class LineConnection : public TestConnection, public Tavolen::Event::IoHandler {
public:
    LineConnection(Tavolen::Event::Loop* loop, int fd) : loop_(loop), watcher_(loop, this, fd, EV_READ) {}
    void onBusy(Smtp::Plugins const*) override {
        events.push_back("busy");
        watcher_.stop();
    }
    void onReady(Smtp::Plugins const*) override {
        events.push_back("ready");
        watcher_.start(loop_->loop());
        process();
    }
    void onReadable(int fd) override {
        char buffer[256];
        ssize_t size = ::read(fd, buffer, sizeof buffer);
        if (size <= 0) return watcher_.stop();
        input_.append(buffer, std::size_t(size));
        process();
    }
    std::vector<std::pair<std::string, double>> timeline;

private:
    void process() {
        std::size_t end;
        while (runner->busy() == 0 && (end = input_.find("\r\n")) != std::string::npos) {
            std::string line = input_.substr(0, end);
            input_.erase(0, end + 2);
            timeline.emplace_back("start " + line, loop_->now());
            runner->onIncomingMailFrom(nullptr, [this, line] { timeline.emplace_back("done " + line, loop_->now()); });
        }
    }

    Tavolen::Event::Loop* loop_;
    Tavolen::Event::IoWatcher watcher_;
    std::string input_;
};

} // namespace

TEST(PluginRunner, AHeldStepKeepsPipelinedInputWaiting) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Directory dir;
    dir.add("probe", "p0.so");
    Plugin::List list(dir.path());
    Tavolen::Event::ThreadLoop loop;
    Threads::Plugins contexts(&list, &loop);
    Probes probes(list);
    LineConnection connection(&loop, fds[0]);
    Smtp::Plugins runner(&list, contexts.contexts(), &connection);
    connection.runner = &runner;
    int calls = 0;
    probes.rule = [&](Call const& call) {
        if (calls++ > 0) return false;
        // resumes from a timer half a second later
        PV_startTimer(call.context, [](void* handle) { PV_complete(static_cast<PV_Connection*>(handle)); },
                      call.connection, 0.5f);
        return true;
    };
    ASSERT_EQ(::write(fds[1], "MAIL A\r\nMAIL B\r\n", 16), 16);
    // the writer closes: the loop ends once both lines are done
    ::shutdown(fds[1], SHUT_WR);
    double start = loop.now();
    loop.run();
    ASSERT_EQ(connection.timeline.size(), 4u);
    Lines order;
    for (auto const& [event, time] : connection.timeline) order.push_back(event);
    EXPECT_EQ(order, (Lines{"start MAIL A", "done MAIL A", "start MAIL B", "done MAIL B"}));
    EXPECT_GE(connection.timeline[1].second - start, 0.5);
    EXPECT_GE(connection.timeline[2].second, connection.timeline[1].second);
    EXPECT_EQ(connection.events, (Lines{"busy", "ready"}));
    ::close(fds[0]);
    ::close(fds[1]);
}
