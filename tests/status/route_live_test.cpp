// A route opens a real slot on a worker thread (the real SMTP client) towards a scripted
// sink (tests/status/slotsink.py, Debian's aiosmtpd) on port 25 of a loopback address of
// its own, sending from 127.0.0.2. The test thread runs the main loop.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include "../network/daemon.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/toolbox/datetime.h"
#include "config/files/file.h"
#include "database/snapshot.h"
#include "fixture.h"
#include "../config/settings.h"
#include "slots.h"
#include "slotsinks.h"
#include "smtp/shared/connections.h"
#include "status/route/mtaip.h"
#include "threads/context.h"
#include "threads/pool.h"

using Status::MtaIp;
using Status::Pipe;
using StatusTest::Sink;

namespace {

// Passed to each message on construction; the tree's clock is not set to it, as it follows the
// loop. As a Unix time it lies in January 1970, so it cannot serve as a base for deadlines here.
double const T0 = 1000000.0;

// The connection counter needs a handler to call. With limits of 1000 and one slot per run no
// limit is reached, so both calls can stay empty.
struct NoLimits : Smtp::Handler {
    void onOutOfConnections(Smtp::Connections*, bool, bool) override {}
    void onConnectionsAvailable(Smtp::Connections*, bool, bool) override {}
};

class IpTree : public Status::Ip::Tree {
public:
    // Borrows the clock of the root below, so the root has to outlive this tree and the remote IP
    // built on it.
    explicit IpTree(Status::Clock const* clock) : clock_(clock) {}
    Status::Clock const* clock() const override { return clock_; }
    std::shared_ptr<Local::Pauses const> pauses() const override { return nullptr; }
    void reverse(Tavolen::Dns::IpAddress const&, Tavolen::Dns::Handler*) override {}

private:
    Status::Clock const* clock_;
};

// the root: the loop's clock, the connection counter, no further messages
class Tree : public MtaIp::Tree {
public:
    explicit Tree(Tavolen::Event::Loop* loop, Smtp::Connections* counter) : clock_(loop), counter_(counter) {}
    Status::Clock const* clock() const override { return &clock_; }
    std::shared_ptr<Local::Pauses const> pauses() const override { return nullptr; }
    Smtp::Connections* connections() const override { return counter_; }
    bool paused(Status::Tag const*) const override { return false; }
    void delivered(std::uint64_t) override {}
    // An empty answer: once its own message is done, the slot finds no further work and stays idle
    // until its idle time is over.
    MtaIp::Next next(MtaIp*, Pipe*) override { return MtaIp::Next(); }

    Status::Clock clock_;
    Smtp::Connections* counter_;
};

// Zero times and bytes leave the route nothing to pace by, so the connection is not put off. The
// capacity comes from the slot's own node, so one change of the setting reaches both the route and
// the slot.
class Node : public MtaIp::Node {
public:
    Capacity::Setting const& capacity() const override { return pipenode.setting; }
    double lastConnect() const override { return 0; }
    double lastAttempt() const override { return 0; }
    std::uint64_t bytes() const override { return 0; }
    bool paused(bool) const override { return false; }
    bool active(Tavolen::Dns::IpAddress const&) const override { return false; }
    std::size_t idle() const override { return 0; }
    void delivered(std::uint64_t) override {}
    void blocked(MtaIp*) override {}
    void unblocked(MtaIp*) override {}
    Status::PipeNode* pipeNode() override { return &pipenode; }

    SlotTest::Node pipenode;
};

class Sender : public MtaIp::Sender {
public:
    Tavolen::Dns::IpAddress const& address() const override { return address_; }
    std::shared_ptr<Status::MtaInfo> info() const override { return info_; }
    bool usable(Email::Deliverable const&, bool) const override { return true; }
    bool paused(Status::Tag const*) const override { return false; }
    bool poolPaused(Status::Ip const*, Status::Tag const*) const override { return false; }
    MtaIp::Node* domaingroup(Status::DomainGroup const*, bool) override { return node; }
    void runqueue(Status::GroupNode*) override {}

    Tavolen::Dns::IpAddress address_{"127.0.0.2"};
    // Built without a DNS error: a temporary one would make the route count as paused.
    std::shared_ptr<Status::MtaInfo> info_ =
        std::make_shared<Status::MtaInfo>(Tavolen::Dns::IpAddress("127.0.0.2"), Tavolen::Dns::Error(0));
    MtaIp::Node* node = nullptr;
};

// the message source: hands slots to the worker pool
class Source : public EmailTest::RecordingHandler {
public:
    // Runs when a slot asks for a worker, which happens inside connect(); `pool` must be set
    // before that, since it is not checked for null.
    void onJob(Threads::Worker* worker) override { pool->get()->transfer(worker); }
    Threads::Pool* pool = nullptr;
};

class RouteLive : public ::testing::Test, public Tavolen::Event::TimerHandler {
protected:
    void SetUp() override {
        // Root is needed for the sink's port 25. A skip leaves `pool` null, which is how TearDown
        // knows that there is nothing to check.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        config = settings.read(
            {"--smtp-ip=127.0.0.1", "--smtp-port=" + std::to_string(Daemon::freePort()), "--smtp-threads=2"});
        pool = std::make_unique<Threads::Pool>(&loop, &connections, nullptr, *config, Database::emptySnapshot());
        source.pool = pool.get();
        // A slot lingers for its idle time after the message has failed; one second keeps the run
        // short, since the loop stops only when the slot is gone.
        node.pipenode.setting.connection.connection_maxidletime = 1.0;
        // The normal end of run(): the last slot to go stops the loop.
        node.pipenode.onGone = [this] {
            if (node.pipenode.count == 0) loop.stop();
        };
        sender.node = &node;
    }
    void TearDown() override {
        if (!pool) return;
        // Must go first: the pool is declared before the source, the domain and the node, so left
        // to the destructors it would outlive them. The counts after it then show a connection or
        // message that was not given back.
        pool.reset();
        EXPECT_EQ(connections.outgoing(), 0);
        EXPECT_EQ(domain.inflight(), 0u);
    }
    // (before its deadline, an hour away: a message that waits in a slot past its
    // deadline is taken back)
    std::shared_ptr<Email::Message> make(std::string const& extra) {
        // `extra` starts with its own comma, as it follows the closing quote of the deadline:
        // ,"security":"verified" gives ..."maxdelivertime":"...","security":"verified"}. The
        // deadline is an hour from the real time, because T0 plus an hour would have passed long
        // ago.
        std::string document = R"({"envelope":"from@example.com","recipient":"to@example.test",)"
                               R"("mime":"From: from@example.com\r\nTo: to@example.test\r\n\r\nbody\r\n",)"
                               R"("maxdelivertime":")" +
                               std::string(Tavolen::Toolbox::DateTime(double(std::time(nullptr)) + 3600).sql()) +
                               "\"" + extra + "}";
        return std::make_shared<Email::Message>(&source, messages.settings.rabbit(), messages.settings.email(), T0,
                                                Tavolen::JSON::Parsed(document).value(), 1, 0);
    }
    // Blocks until the last slot is gone or the watchdog fires. The watchdog is local, so it ends
    // with the call.
    void run(double seconds = 60) {
        Tavolen::Event::TimerWatcher watchdog(&loop, this, seconds);
        loop.run();
        EXPECT_FALSE(hung) << "the slots did not end";
    }
    // Called from within loop.run(); the flag tells run() that the loop was stopped by the
    // time-out and not by the last slot.
    void onExpired() override {
        hung = true;
        loop.stop();
    }

    // Declared first, hence destroyed last: the counter, the tree and the pool are all given its
    // address.
    Tavolen::Event::ThreadLoop loop;
    NoLimits limits;
    Smtp::Connections connections{&loop, 1000, 1000, 1000, &limits};
    Settings settings;
    std::unique_ptr<Config::File> config;
    std::unique_ptr<Threads::Pool> pool;
    SlotTest::Messages messages;
    Source source;
    // the exchanger name under which the domain knows the sink's address
    SlotTest::Domain domain{"localhost"};
    Tree tree{&loop, &connections};
    Node node;
    Sender sender;
    bool hung = false;
};

} // namespace

// The facts learnt on the connection are found again for the message that waits in the
// slot, so it fails at once (for now: a certificate may be renewed before its deadline)
// instead of going back to its domain and reconnecting.
TEST_F(RouteLive, VerifiedTlsToASelfSignedServerFailsAfterOneConnection) {
    std::string dir = Testing::fixtureDir("tlscerts");
    if (dir.empty()) GTEST_SKIP() << "needs the tlscerts fixture";
    Sink sink("127.0.72.10", {"--tls", dir + "/selfsigned.crt", dir + "/server.key"});
    ASSERT_TRUE(sink.ready());
    IpTree ipTree(&tree.clock_);
    // Outlives the route in the block below, which links itself to this node and unlinks when
    // destroyed.
    Status::Ip ip(&ipTree, Tavolen::Dns::IpAddress("127.0.72.10"));
    {
        MtaIp route(&tree, &sender, &ip);
        route.add(&node);
        auto message = make(R"(,"security":"verified")");
        // Time 0 has passed, so the slot need not wait to connect. The outcome arrives through the
        // loop, so nothing can be checked before run().
        EXPECT_TRUE(route.connect(&node, Email::Deliverable(message, &domain), {}, 0));
        run();
        EXPECT_TRUE(route.pipes().empty());
        // Empty because the message failed in the slot itself; a requeue here would lead to
        // another connection.
        EXPECT_TRUE(domain.requeued.empty());
        ASSERT_EQ(message->results().value().size(), 1u);
        auto result = message->results().value().get(0);
        EXPECT_STREQ(result["description"].c_str(),
                     "STARTTLS supported but with insufficient security: the certificate is not trusted: "
                     "self-signed certificate");
        EXPECT_EQ(route.counters().errors.total().value(), 1u);
        // what the connection taught the route, under the exchanger's name
        EXPECT_EQ(route.security().offered, 1);
        // Asked in capitals although the domain says "localhost": host entries are found whatever
        // the case. The key is the exchanger's name, not the address 127.0.72.10.
        ASSERT_EQ(route.security().hosts.count(Tavolen::Dns::Hostname("LOCALHOST", false)), 1u);
        route.remove(&node);
    }
    // Counted by the sink per source address, so a reconnect that the route's own counters missed
    // would still show as 2.
    EXPECT_EQ(sink.connections("127.0.0.2"), 1);
}
