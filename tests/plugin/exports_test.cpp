// The exported functions: the executable's dynamic symbol table, the log, null
// handles, watchers and timers on a context's loop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <set>
#include <sstream>
#include "base/event/loop.h"
#include "fixture.h"
#include "plugin/handles.h"
#include "support.h"

using PluginTest::Lines;
using PluginTest::LogLines;

TEST(PluginExports, TheExecutableExportsTheInterface) {
    int status = -1;
    std::string symbols = Testing::capture(std::string("nm -D --defined-only ") + PVTEST_EXECUTABLE, &status);
    ASSERT_EQ(status, 0) << symbols;
    std::set<std::string> exported;
    std::istringstream in(symbols);
    for (std::string line; std::getline(in, line);) {
        std::string name = line.substr(line.rfind(' ') + 1);
        if (name.rfind("PV_", 0) == 0) {
            EXPECT_EQ(line.substr(line.size() - name.size() - 3, 3), " T ") << line;
            exported.insert(name);
        }
    }
    std::set<std::string> const expected = {
        "PV_email", "PV_local", "PV_setLocal", "PV_messageID", "PV_setMessageID", "PV_envelope", "PV_setEnvelope",
        "PV_recipient", "PV_setRecipient", "PV_mime", "PV_setMime", "PV_json", "PV_fileDescriptor", "PV_secure",
        "PV_authenticated", "PV_setAuthenticated", "PV_send", "PV_connectionData", "PV_setConnectionData", "PV_ev",
        "PV_ioWatch", "PV_ioUnwatch", "PV_startTimer", "PV_stopTimer", "PV_resetTimer", "PV_complete",
        "PV_continue", "PV_retry", "PV_contextData", "PV_setContextData", "PV_log"};
    EXPECT_EQ(exported, expected);
}

TEST(PluginExports, LogPriorities) {
    LogLines log;
    PV_log(1, "one");
    PV_log(2, "two");
    PV_log(3, "three");
    PV_log(7, "seven");
    PV_log(0, nullptr);
    EXPECT_EQ(log.matching("[plugin]"),
              (Lines{"critical [plugin] one", "warning [plugin] two", "info [plugin] three",
                     "info [plugin] (invalid priority) seven", "info [plugin] (invalid priority) "}));
}

TEST(PluginExports, NullHandlesDoNothing) {
    EXPECT_EQ(PV_email(nullptr), nullptr);
    EXPECT_FALSE(PV_local(nullptr));
    PV_setLocal(nullptr, true);
    EXPECT_EQ(PV_messageID(nullptr), nullptr);
    PV_setMessageID(nullptr, "x");
    EXPECT_EQ(PV_envelope(nullptr), nullptr);
    PV_setEnvelope(nullptr, "x");
    EXPECT_EQ(PV_recipient(nullptr), nullptr);
    PV_setRecipient(nullptr, "x");
    EXPECT_EQ(PV_mime(nullptr), nullptr);
    PV_setMime(nullptr, "x");
    EXPECT_EQ(PV_json(nullptr), nullptr);
    EXPECT_EQ(PV_fileDescriptor(nullptr), -1);
    EXPECT_FALSE(PV_secure(nullptr));
    EXPECT_FALSE(PV_authenticated(nullptr));
    PV_setAuthenticated(nullptr, true);
    EXPECT_EQ(PV_send(nullptr, "x", 1), 0u);
    EXPECT_EQ(PV_connectionData(nullptr), nullptr);
    PV_setConnectionData(nullptr, nullptr);
    EXPECT_EQ(PV_ev(nullptr), nullptr);
    EXPECT_EQ(PV_ioWatch(nullptr, 0, PV_READ, [](PV_IOWatcher*, int, int, void*) {}, nullptr), nullptr);
    PV_ioUnwatch(nullptr);
    EXPECT_EQ(PV_startTimer(nullptr, [](void*) {}, nullptr, 1), nullptr);
    PV_stopTimer(nullptr);
    PV_resetTimer(nullptr, 1);
    PV_complete(nullptr);
    PV_continue(nullptr);
    PV_retry(nullptr);
    EXPECT_EQ(PV_contextData(nullptr), nullptr);
    PV_setContextData(nullptr, nullptr);
}

namespace {

struct Watch {
    int calls = 0;
    int events = 0;
    PV_Timer* stopped = nullptr;
    Lines order;
};

} // namespace

TEST(PluginExports, WatchersAndTimersOnTheContextLoop) {
    Tavolen::Event::ThreadLoop loop;
    PV_Context context(&loop, 0);
    EXPECT_EQ(PV_ev(&context), loop.loop());
    int data = 0;
    PV_setContextData(&context, &data);
    EXPECT_EQ(PV_contextData(&context), &data);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    Watch watch;
    // readable and writable at once: one call with both; removed inside its callback
    PV_ioWatch(&context, fds[0], PV_READ | PV_WRITE,
               [](PV_IOWatcher* watcher, int, int events, void* data) {
                   auto* w = static_cast<Watch*>(data);
                   ++w->calls;
                   w->events = events;
                   PV_ioUnwatch(watcher);
               },
               &watch);
    // timers: one stopped before it fires, one moved later, one that fires
    PV_Timer* stopped = PV_startTimer(&context, [](void* data) { static_cast<Watch*>(data)->order.push_back("stopped"); },
                                      &watch, 0.05f);
    PV_Timer* moved = PV_startTimer(&context, [](void* data) { static_cast<Watch*>(data)->order.push_back("moved"); },
                                    &watch, 0.01f);
    PV_startTimer(&context, [](void* data) { static_cast<Watch*>(data)->order.push_back("fired"); }, &watch, 0.1f);
    PV_stopTimer(stopped);
    PV_resetTimer(moved, 0.2f);
    loop.run();
    EXPECT_EQ(watch.calls, 1);
    EXPECT_EQ(watch.events, PV_READ | PV_WRITE);
    EXPECT_EQ(watch.order, (Lines{"fired", "moved"}));
    ::close(fds[0]);
    ::close(fds[1]);
}
