// The capacity settings of a domain as the wired tree's route decision applies them
// (tests/status/tree_harness.h). The tree's clock is stopped at the start, so every
// decision of a test sees the same "now" and the test moves it on itself. Servers are
// on port 25 of loopback addresses of their own (needs root): a listener that accepts
// and never greets (its connections stay busy while the test looks at the slots) or
// tests/status/slotsink.py.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <vector>
#include "slotsinks.h"
#include "status/mtas/mta.h"
#include "status/route/pipe.h"
#include "status/wiring/treenode.h"
#include "status/wiring/treeroute.h"
#include "status/wiring/treesenders.h"
#include "tree_harness.h"

namespace {

// accepts on port 25 of the address and never says a word
class Silent {
public:
    explicit Silent(char const* address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(25);
        ::inet_pton(AF_INET, address, &sin.sin_addr);
        ready_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 && ::listen(fd_, 64) == 0;
    }
    ~Silent() {
        for (int fd : accepted_) ::close(fd);
        ::close(fd_);
    }
    bool ready() const { return ready_; }
    // the connections that came so far
    std::size_t connections() {
        for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) accepted_.push_back(fd);
        return accepted_.size();
    }

private:
    int fd_ = -1;
    bool ready_ = false;
    std::vector<int> accepted_;
};

class TreeCapacity : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (port 25)";
    }

    // a capacity rule for the domain: no queue limit (without a broker nothing can be
    // parked, and the queues keep everything in memory only without a limit); several
    // connections may be set up at once unless the test limits it
    static void rule(StatusTest::ConfigDb& db, std::string const& domain, std::string const& values) {
        db.capacity(1, domain, 0);
        db.run("update capacity set ip_maxconnecting = 0, domain_maxconnecting = 0, " + values + " where id = 1");
    }

    // builds the tree and stops its clock
    void start(Harness& tree) {
        tree.start();
        tree.root().clock().set(tree.loop.now());
        t0 = tree.root().clock().now();
    }

    Status::Mta* mta(Harness& tree) {
        return tree.registries().senderstree()->mtas().get(Tavolen::Dns::IpAddress("127.0.0.1"));
    }
    Status::TreeRoute* route(Harness& tree, char const* remote) {
        Status::Mta* from = mta(tree);
        return from ? dynamic_cast<Status::TreeRoute*>(from->route(Tavolen::Dns::IpAddress(remote))) : nullptr;
    }
    Status::TreeNode* node(Harness& tree, char const* domain) {
        Status::Domain* found = tree.root().domains().find(Tavolen::Dns::Hostname(domain, false), false);
        if (!found || !found->domaingroup() || !mta(tree)) return nullptr;
        return dynamic_cast<Status::TreeNode*>(mta(tree)->domaingroup(found->domaingroup()));
    }

    // the slots' loads (waiting messages), fullest first
    static std::vector<std::size_t> loads(Status::TreeRoute* route) {
        std::vector<std::size_t> list;
        for (Status::Pipe* pipe : route->pipes().pipes()) list.push_back(pipe->waiting() + pipe->count());
        std::sort(list.rbegin(), list.rend());
        return list;
    }
    // the times the slots are due to start, earliest first, relative to the start
    std::vector<double> schedule(Status::TreeRoute* route) const {
        std::vector<double> list;
        for (Status::Pipe* pipe : route->pipes().pipes()) list.push_back(pipe->scheduled() - t0);
        std::sort(list.begin(), list.end());
        return list;
    }

    // what the route's slots and the node's queue hold, for failure messages
    std::string state(Harness& tree, char const* remote, char const* domain) const {
        std::string text;
        auto* r = const_cast<TreeCapacity*>(this)->route(tree, remote);
        auto* n = const_cast<TreeCapacity*>(this)->node(tree, domain);
        if (r)
            for (Status::Pipe* pipe : r->pipes().pipes())
                text += "slot state " + std::to_string(int(pipe->state())) + " count " + std::to_string(pipe->count()) +
                        " waiting " + std::to_string(pipe->waiting()) + " at " + std::to_string(pipe->scheduled() - t0) +
                        "; ";
        if (n) text += "queued " + std::to_string(n->queue().size());
        if (auto* d = tree.root().domains().find(Tavolen::Dns::Hostname(domain, false), false)) {
            text += " domain waiting " + std::to_string(d->waiting()) + " inflight " + std::to_string(d->inflight());
            if (d->group()) text += " group queued " + std::to_string(d->group()->queued());
        }
        text += " calls " + ::testing::PrintToString(tree.source.calls());
        return text;
    }

    // a message from 127.0.0.1 with an id of its own
    std::shared_ptr<Email::Message> message(Harness& tree, std::string const& recipient) {
        return tree.message(recipient, R"(,"ips":["127.0.0.1"],"message-id":"m)" + std::to_string(++sent) + R"(@test")");
    }

    std::size_t greetings(StatusTest::Sink const& sink) const {
        std::size_t count = 0;
        for (auto const& entry : sink.entries("command")) count += entry["line"].str().rfind("EHLO", 0) == 0;
        return count;
    }

    StatusTest::ConfigDb db;
    double t0 = 0;
    int sent = 0;
};

} // namespace

// Seven messages at once towards a server that keeps every connection busy, at most two
// connections: with connection_minmessages 5 the first connection takes messages until
// it holds five, then the second one opens; with 0 (counted as 1) each connection takes
// one message and the rest wait in the node's queue.
TEST_F(TreeCapacity, MinMessagesFillsTheFullerConnectionFirst) {
    struct Case {
        int minmessages;
        std::vector<std::size_t> loads;
        std::size_t queued;
    };
    Case const cases[] = {{5, {5, 2}, 0}, {0, {1, 1}, 5}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.minmessages);
        Silent server("127.0.72.30");
        ASSERT_TRUE(server.ready());
        StatusTest::ConfigDb fresh;
        fresh.override("busy.test", "127.0.72.30");
        rule(fresh, "busy.test", "ip_maxconnections = 2, connection_minmessages = " + std::to_string(c.minmessages));
        Harness tree(fresh);
        start(tree);
        for (int i = 0; i < 7; ++i)
            ASSERT_TRUE(tree.root().add(message(tree, "to@busy.test")));
        Status::TreeRoute* busy = nullptr;
        ASSERT_TRUE(tree.run([&] {
            busy = route(tree, "127.0.72.30");
            return busy && loads(busy).size() == 2 && server.connections() == 2;
        }, 30)) << state(tree, "127.0.72.30", "busy.test") << " accepted " << server.connections();
        Status::TreeNode* pair = node(tree, "busy.test");
        ASSERT_NE(pair, nullptr);
        EXPECT_EQ(loads(busy), c.loads);
        EXPECT_EQ(pair->queue().size(), c.queued);
        EXPECT_EQ(server.connections(), 2u);
    }
}

// domain_maxmessages 120 spaces the messages of the pair 0.5 s apart: each new
// connection is due half a second after the one before, and no further one is set up
// before the clock reaches the last one's time. Each second the clock moves on, two
// more go.
TEST_F(TreeCapacity, DomainMaxMessagesSpacesTheMessages) {
    Silent server("127.0.72.31");
    ASSERT_TRUE(server.ready());
    db.override("busy.test", "127.0.72.31");
    rule(db, "busy.test", "domain_maxmessages = 120, connection_minmessages = 0");
    Harness tree(db);
    start(tree);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(tree.root().add(message(tree, "to@busy.test")));
    Status::TreeRoute* busy = nullptr;
    Status::TreeNode* pair = nullptr;
    ASSERT_TRUE(tree.run([&] {
        busy = route(tree, "127.0.72.31");
        pair = node(tree, "busy.test");
        return busy && pair && busy->pipes().size() == 2 && pair->queue().size() == 4;
    }, 30)) << state(tree, "127.0.72.31", "busy.test");
    EXPECT_EQ(schedule(busy), (std::vector<double>{0, 0.5}));

    for (int second = 1; second <= 2; ++second) {
        SCOPED_TRACE(second);
        tree.root().clock().advance(1);
        pair->runqueue();
        std::size_t slots = 2 + 2 * std::size_t(second);
        ASSERT_TRUE(tree.run([&] { return busy->pipes().size() == slots; }, 30));
        // the loop gets a little longer: nothing more may come in this second
        tree.run([] { return false; }, 0.2);
        EXPECT_EQ(busy->pipes().size(), slots);
        EXPECT_EQ(pair->queue().size(), 6 - slots);
    }
    EXPECT_EQ(schedule(busy), (std::vector<double>{0, 0.5, 1, 1.5, 2, 2.5}));
}

// connection_maxmessages 3: three messages, one after the other, share one session; the
// fourth opens a new one.
TEST_F(TreeCapacity, MaxMessagesOpensANewSessionAfterThree) {
    StatusTest::Sink sink("127.0.72.32", {"--log-data"});
    ASSERT_TRUE(sink.ready());
    db.override("sink.test", "127.0.72.32");
    rule(db, "sink.test", "connection_maxmessages = 3, connection_maxidletime = 60");
    Harness tree(db);
    start(tree);
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(tree.root().add(message(tree, "to" + std::to_string(i) + "@sink.test")));
        ASSERT_TRUE(tree.run([&] { return tree.source.heard("ack " + std::to_string(i)); }))
            << ::testing::PrintToString(tree.source.calls());
    }
    EXPECT_EQ(sink.entries("data").size(), 4u);
    EXPECT_EQ(greetings(sink), 2u);
    EXPECT_EQ(route(tree, "127.0.72.32")->counters().reuses.total().value(), 2u);
}

// connection_maxidletime 1: an idle session is closed after a second, and the next
// message opens a new one. The closing runs on the slot's worker, whose loop keeps its
// own time: this waits a second for real.
TEST_F(TreeCapacity, MaxIdleTimeClosesIdleSessions) {
    StatusTest::Sink sink("127.0.72.33", {"--log-data"});
    ASSERT_TRUE(sink.ready());
    db.override("sink.test", "127.0.72.33");
    rule(db, "sink.test", "connection_maxidletime = 1");
    Harness tree(db);
    tree.start();
    ASSERT_TRUE(tree.root().add(message(tree, "to@sink.test")));
    ASSERT_TRUE(tree.run([&] { return tree.source.heard("ack 1"); }));
    Status::TreeRoute* sent = route(tree, "127.0.72.33");
    ASSERT_NE(sent, nullptr);
    ASSERT_TRUE(tree.run([&] { return sent->pipes().empty(); }, 30));
    ASSERT_TRUE(tree.root().add(message(tree, "again@sink.test")));
    ASSERT_TRUE(tree.run([&] { return tree.source.heard("ack 2"); }));
    EXPECT_EQ(sink.entries("data").size(), 2u);
    EXPECT_EQ(greetings(sink), 2u);
    std::size_t quits = 0;
    for (auto const& entry : sink.entries("command")) quits += entry["line"].str() == "QUIT";
    EXPECT_GE(quits, 1u);
}
