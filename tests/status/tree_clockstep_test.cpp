// The wired tree (tests/status/tree_harness.h) while the process's wall clock is set
// back by an hour (tests/support/steppedclock.h): a route's offline period, a message's
// deadline, the spacing a retry and a new message behind it wait for are durations and
// end on time, neither an hour late nor early; the dates of results stay the wall
// clock's. Servers on port 25 of loopback addresses (needs root): one that greets with
// 421 (the route goes offline) or tests/status/slotsink.py.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <string>
#include <thread>
#include "base/toolbox/datetime.h"
#include "email/message/clockmark.h"
#include "slotsinks.h"
#include "status/mtas/mta.h"
#include "status/wiring/treeroute.h"
#include "status/wiring/treesenders.h"
#include "steppedclock.h"
#include "tree_harness.h"

namespace {

using Tavolen::Event::Loop;

// greets every connection on port 25 of the address with 421 and closes it (a thread of
// its own)
class Busy {
public:
    explicit Busy(char const* address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(25);
        ::inet_pton(AF_INET, address, &sin.sin_addr);
        ready_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 && ::listen(fd_, 64) == 0;
        if (ready_) thread_ = std::thread([this] { serve(); });
    }
    ~Busy() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    bool ready() const { return ready_; }
    std::size_t greeted() const { return greeted_.load(); }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            static char const busy[] = "421 4.3.2 service not available\r\n";
            [[maybe_unused]] auto written = ::write(fd, busy, sizeof busy - 1);
            ::close(fd);
            ++greeted_;
        }
    }

    int fd_ = -1;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> greeted_{0};
    std::thread thread_;
};

class ClockStep : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (port 25)";
    }
    void TearDown() override { Testing::SteppedClock::step(-Testing::SteppedClock::offset()); }

    static void setBack() { Testing::SteppedClock::step(-3600); }

    // a capacity rule for the domain (no queue limit: nothing can be parked here)
    static void rule(StatusTest::ConfigDb& db, std::string const& domain, std::string const& values) {
        db.capacity(1, domain, 0);
        db.run("update capacity set ip_maxconnecting = 0, domain_maxconnecting = 0, " + values + " where id = 1");
    }

    static Status::TreeRoute* route(Harness& tree, char const* remote) {
        Status::Mta* from = tree.registries().senderstree()->mtas().get(Tavolen::Dns::IpAddress("127.0.0.1"));
        return from ? dynamic_cast<Status::TreeRoute*>(from->route(Tavolen::Dns::IpAddress(remote))) : nullptr;
    }

    static std::size_t heard(Harness& tree, std::string const& call) {
        auto calls = tree.source.calls();
        return std::size_t(std::count(calls.begin(), calls.end(), call));
    }

    // takes a route offline: a 421 greeting for a first message
    static void offline(Harness& tree, char const* remote, char const* recipient) {
        ASSERT_TRUE(tree.root().add(tree.message(recipient, R"(,"ips":["127.0.0.1"])")));
        ASSERT_TRUE(tree.run([&] {
            auto* refused = route(tree, remote);
            return refused && refused->offline() && heard(tree, "outbox retry") == 1;
        }, 30)) << ::testing::PrintToString(tree.source.calls());
    }

    StatusTest::ConfigDb db;
};

// the dates of a document's results (seconds since the epoch)
std::vector<double> resultTimes(std::string const& document) {
    std::vector<double> times;
    auto results = Tavolen::JSON::Parsed(document.c_str()).value()["results"];
    for (std::size_t i = 0; i < results.size(); ++i)
        times.push_back(Tavolen::Toolbox::DateTime(results.get(int(i))["time"].c_str()).seconds());
    return times;
}

} // namespace

// A 421 greeting takes the route offline for 2 s; the clock is set back; a second
// message waits for the route and is tried again once the 2 s are over.
// The mark of the wall clock is one shared text until the clock is set (it was made for
// every message read): then it is made anew once, and names the step from the old one.
TEST(ClockMark, MadeAnewOnlyWhenTheWallClockIsSet) {
    auto first = Email::ClockMark::current();
    if (first->empty()) GTEST_SKIP() << "no boot id to mark the clock with";
    EXPECT_EQ(Email::ClockMark::current().get(), first.get());
    Testing::SteppedClock::step(-3600);
    auto stepped = Email::ClockMark::current();
    EXPECT_NE(stepped.get(), first.get());
    EXPECT_NEAR(Email::ClockMark::step(*first), -3600, 1);
    EXPECT_EQ(Email::ClockMark::step(*stepped), 0.0);
    EXPECT_EQ(Email::ClockMark::current().get(), stepped.get());
    Testing::SteppedClock::step(3600);
    EXPECT_NE(Email::ClockMark::current().get(), stepped.get());
}

TEST_F(ClockStep, TheOfflinePeriodEndsAfterItsDuration) {
    Busy server("127.0.72.40");
    ASSERT_TRUE(server.ready());
    db.override("closed.test", "127.0.72.40");
    rule(db, "closed.test", "connection_offlinetime = 2");
    Harness tree(db);
    tree.start();
    offline(tree, "127.0.72.40", "to@closed.test");
    double failed = Loop::monotonic();
    setBack();
    ASSERT_TRUE(tree.root().add(tree.message("second@closed.test", R"(,"ips":["127.0.0.1"])")));
    EXPECT_TRUE(tree.run([&] { return heard(tree, "outbox retry") == 2; }, 20))
        << "the route stayed offline: " << ::testing::PrintToString(tree.source.calls());
    EXPECT_GE(Loop::monotonic() - failed, 1.9);
    EXPECT_EQ(server.greeted(), 2u);
    // the second refusal's result is dated by the wall clock as it is now
    auto times = resultTimes(tree.source.documents().back());
    ASSERT_EQ(times.size(), 1u);
    EXPECT_NEAR(times[0], double(std::time(nullptr)), 30);
}

// A message whose deadline, a date 3 s ahead, passes while it waits for a route offline
// for 300 s: whether the clock is set back after it was read or before (its date then
// one of the clock as set), it ends at that deadline, with a result dated by the wall
// clock.
TEST_F(ClockStep, AMessageEndsAtItsDeadline) {
    Busy server("127.0.72.41");
    ASSERT_TRUE(server.ready());
    db.override("closed.test", "127.0.72.41");
    Harness tree(db);
    tree.start();
    offline(tree, "127.0.72.41", "to@closed.test");
    for (bool stepFirst : {false, true}) {
        SCOPED_TRACE(stepFirst ? "set back before it was read" : "set back after it was read");
        std::size_t finals = tree.source.documents().size();
        if (stepFirst) {
            setBack();
            // a second of the loop: its time has taken in the step
            tree.run([] { return false; }, 1);
        }
        std::string deadline = Tavolen::Toolbox::DateTime(std::floor(tree.loop.now()) + 3).sql();
        double read = Loop::monotonic();
        ASSERT_TRUE(tree.root().add(tree.message("second@closed.test",
                                                 R"(,"ips":["127.0.0.1"],"maxdelivertime":")" + deadline + R"(")")));
        if (!stepFirst) setBack();
        EXPECT_TRUE(tree.run([&] { return tree.source.documents().size() > finals && tree.source.heard("failures"); }, 20))
            << "no final result: " << ::testing::PrintToString(tree.source.calls());
        double waited = Loop::monotonic() - read;
        EXPECT_GE(waited, 1.9);
        EXPECT_LE(waited, 8);
        std::string document = tree.source.documents().back();
        EXPECT_NE(document.find("Message expired before delivery"), std::string::npos) << document;
        auto times = resultTimes(document);
        ASSERT_FALSE(times.empty());
        EXPECT_NEAR(times.back(), double(std::time(nullptr)), 30) << document;
    }
}

// domain_maxmessages 12 spaces the pair's messages 5 s apart. A first message gets 451
// and goes to be retried; the clock is set back; its retry (the document read again, as
// from the outbox) and a new message to the same domain behind it go 5 and 10 s after
// the first, not an hour later.
TEST_F(ClockStep, ARetryAndANewMessageBehindItKeepTheirSpacing) {
    StatusTest::Sink sink("127.0.72.42", {"--rcpt", "451 4.7.1 try again later"});
    ASSERT_TRUE(sink.ready());
    db.override("sink.test", "127.0.72.42");
    rule(db, "sink.test", "domain_maxmessages = 12, connection_minmessages = 0");
    Harness tree(db);
    tree.start();
    auto recipients = [&] {
        std::vector<double> times;
        for (auto const& entry : sink.entries("command"))
            if (entry["line"].str().rfind("RCPT", 0) == 0) times.push_back(entry["time"].floating());
        return times;
    };
    ASSERT_TRUE(tree.root().add(tree.message("to@sink.test", R"(,"ips":["127.0.0.1"])")));
    ASSERT_TRUE(tree.run([&] { return heard(tree, "outbox retry") == 1; }, 30))
        << ::testing::PrintToString(tree.source.calls());
    setBack();
    // a second of the loop: its time has taken in the step
    tree.run([] { return false; }, 1);
    ASSERT_TRUE(tree.root().add(tree.read(tree.source.documents().at(0))));
    ASSERT_TRUE(tree.root().add(tree.message("new@sink.test", R"(,"ips":["127.0.0.1"])")));
    EXPECT_TRUE(tree.run([&] { return heard(tree, "outbox retry") == 3; }, 30))
        << "the retry or the message behind it did not go: " << ::testing::PrintToString(tree.source.calls());
    auto times = recipients();
    ASSERT_EQ(times.size(), 3u);
    // the sink's clock was not set: 5 s apart each (the polls of the loop aside)
    EXPECT_GE(times[1] - times[0], 4.5);
    EXPECT_GE(times[2] - times[1], 4.5);
    EXPECT_LE(times[2] - times[0], 15);
}
