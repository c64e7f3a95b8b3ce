// A route with recording neighbours (root, sending address, nodes), a real remote IP
// node and stand-in slots put into any state; the tree's clock is set by the tests and
// the loop never runs (queue runs show as the pending idle watcher).
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "base/toolbox/datetime.h"
#include "fixture.h"
#include "local/pauses.h"
#include "loglines.h"
#include "openssl/tls/certificate.h"
#include "openssl/tls/sslcontext.h"
#include "slots.h"
#include "smtp/shared/connections.h"
#include "status/route/mtaip.h"
#include "recording.h"

using namespace SlotTest;
using Status::MtaIp;
using Status::Pipe;

namespace {

double const T0 = 1000000.0;

class IpTree : public Status::Ip::Tree {
public:
    explicit IpTree(Status::Clock const* clock) : clock_(clock) {}
    Status::Clock const* clock() const override { return clock_; }
    std::shared_ptr<Local::Pauses const> pauses() const override { return nullptr; }
    void reverse(Tavolen::Dns::IpAddress const&, Tavolen::Dns::Handler*) override {}

private:
    Status::Clock const* clock_;
};

class Tree : public MtaIp::Tree {
public:
    Tree() { clock_.set(T0); }
    Status::Clock const* clock() const override { return &clock_; }
    std::shared_ptr<Local::Pauses const> pauses() const override { return table; }
    Smtp::Connections* connections() const override { return counter; }
    bool paused(Status::Tag const* tag) const override { return tag ? false : stopped; }
    void delivered(std::uint64_t count) override { deliveries += count; }
    MtaIp::Next next(MtaIp*, Pipe*) override {
        ++searches;
        return answer;
    }
    int connectRate() const override { return rate; }

    Tavolen::Event::ThreadLoop loop;
    Status::Clock clock_{&loop};
    std::shared_ptr<Local::Pauses const> table;
    Smtp::Connections* counter = nullptr;
    bool stopped = false;
    std::uint64_t deliveries = 0;
    int searches = 0;
    int rate = 0;
    MtaIp::Next answer;
};

class RouteNode : public MtaIp::Node {
public:
    Capacity::Setting const& capacity() const override { return pipenode.setting; }
    double lastConnect() const override { return connected; }
    double lastAttempt() const override { return attempted; }
    std::uint64_t bytes() const override { return sent; }
    bool paused(bool) const override { return stopped; }
    bool active(Tavolen::Dns::IpAddress const&) const override { return preferred; }
    std::size_t idle() const override { return idling; }
    void delivered(std::uint64_t count) override { calls.push_back("delivered " + std::to_string(count)); }
    void blocked(MtaIp*) override { calls.push_back("blocked"); }
    void unblocked(MtaIp*) override { calls.push_back("unblocked"); }
    Status::PipeNode* pipeNode() override { return &pipenode; }
    Capacity::Setting& setting() { return pipenode.setting; }

    SlotTest::Node pipenode;
    double connected = 0, attempted = 0;
    std::uint64_t sent = 0;
    bool stopped = false, preferred = true;
    std::size_t idling = 0;
    std::vector<std::string> calls;
};

class Sender : public MtaIp::Sender {
public:
    Tavolen::Dns::IpAddress const& address() const override { return address_; }
    std::shared_ptr<Status::MtaInfo> info() const override { return info_; }
    bool usable(Email::Deliverable const&, bool) const override { return accepts; }
    bool paused(Status::Tag const* tag) const override { return tag ? false : stopped; }
    bool poolPaused(Status::Ip const*, Status::Tag const*) const override { return pool; }
    MtaIp::Node* domaingroup(Status::DomainGroup const*, bool) override { return node; }
    MtaIp::Node* pairNode(Status::GroupNode const* group) const override { return group == paired ? node : nullptr; }
    void runqueue(Status::GroupNode*) override {}

    Tavolen::Dns::IpAddress address_{"127.0.0.2"};
    std::shared_ptr<Status::MtaInfo> info_ =
        std::make_shared<Status::MtaInfo>(Tavolen::Dns::IpAddress("127.0.0.2"), Tavolen::Dns::Error(0));
    bool accepts = true, stopped = false, pool = false;
    MtaIp::Node* node = nullptr;
    // the group for which the address has a node
    Status::GroupNode const* paired = nullptr;
};

// a slot whose results carry the tree's time
class Clocked : public StandIn {
public:
    Clocked(Status::PipeRoute* route, Status::PipeNode* node, Email::Smarthost const& smarthost,
            Status::Clock const* clock)
        : StandIn(route, node, smarthost), clock_(clock) {}
    double now() const override { return clock_->now(); }

private:
    Status::Clock const* clock_;
};

// the route with its slot set and fields open to the test
class TestRoute : public MtaIp {
public:
    using MtaIp::MtaIp;
    using MtaIp::slots;
    Counters& counts() { return counters_; }
};

struct Listener : Status::ExtWatcher {
    void notify(Events::Message const& event) const override { events.push_back(event.json()["event"].c_str()); }
    void notify(Status::Tag const&, Events::Message const& event) const override { notify(event); }
    bool monitored(bool) const override { return true; }
    mutable std::vector<std::string> events;
};

class Routes : public ::testing::Test {
protected:
    Routes() : ipTree(&tree.clock_), ip(&ipTree, Tavolen::Dns::IpAddress("127.0.72.1")) {
        sender.node = &node;
        route = std::make_unique<TestRoute>(&tree, &sender, &ip);
        route->add(&node);
    }
    ~Routes() override {
        route->release();
        for (auto& pipe : stand) pipe->release();
        stand.clear();
    }

    Email::Smarthost none() { return Email::Smarthost(Tavolen::JSON::Value(), messages.settings.email().smarthost()); }
    // a stand-in slot of the route in a state, with its stage time
    StandIn* slot(Pipe::State state, double stage = T0) {
        stand.push_back(std::make_unique<StandIn>(route.get(), &node.pipenode, none()));
        stand.back()->put(state, stage, state == Pipe::BUSY ? 1 : 0);
        route->slots().add(stand.back().get());
        return stand.back().get();
    }
    Email::Deliverable parcel(std::string const& extra = "") { return Email::Deliverable(messages.make(extra), &domain); }
    // a failure on a slot with classifier overrides
    std::shared_ptr<Result::Failure const> failure(Pipe* pipe, bool strange, bool individual = false) {
        (void)pipe;
        Clocked slot(route.get(), &node.pipenode, none(), &tree.clock_);
        auto made = std::make_shared<Result::Failure>(Result::State::rcptto, Result::EXPIRED, &slot);
        made->set("strange", Tavolen::JSON::Value(strange));
        made->set("individual", Tavolen::JSON::Value(individual));
        made->set("greylisted", Tavolen::JSON::Value(false));
        return made;
    }
    double now() const { return tree.clock_.now(); }

    Messages messages;
    Domain domain{"mx.example.test"};
    Tree tree;
    IpTree ipTree;
    Status::Ip ip;
    RouteNode node;
    Sender sender;
    std::unique_ptr<TestRoute> route;
    std::vector<std::unique_ptr<StandIn>> stand;
};

} // namespace

TEST_F(Routes, PacingOfConnectionsAndAttempts) {
    // no limits, no failure
    EXPECT_EQ(route->nextConnect(node), now());
    EXPECT_EQ(route->nextAttempt(node), 0);

    // ip_maxmessages 30 a minute: two seconds between attempts over the route
    node.setting().ip.maxmessages = 30;
    auto* busy = slot(Pipe::BUSY, T0);
    route->onDelivered(busy, {}, 1);
    route->slots().close(busy);
    struct Case {
        double after;
        double attempt;
    } const cases[] = {{0.5, T0 + 2}, {1.5, T0 + 2}, {2, 0}, {7, 0}};
    for (auto const& c : cases) {
        tree.clock_.set(T0 + c.after);
        EXPECT_EQ(route->nextAttempt(node), c.attempt) << c.after;
        EXPECT_GE(route->nextConnect(node), T0 + 2) << c.after;
    }

    // a connection set up at t keeps the next one two seconds away
    tree.clock_.set(T0 + 10);
    auto* connecting = slot(Pipe::CONNECTING, T0 + 10);
    route->onConnected(connecting, {}, Tavolen::Dns::Hostname("mx.example.test", false), false, nullptr, nullptr, 60);
    route->slots().close(connecting);
    EXPECT_EQ(route->lastConnect(), T0 + 10);
    EXPECT_EQ(route->nextConnect(node), T0 + 12);

    // bytes over the limit: a second from now, even with nothing else waiting
    tree.clock_.set(T0 + 100);
    node.setting().ip.maxbytes = 1000;
    route->counts().bytes.increment({}, 1001);
    EXPECT_EQ(route->nextAttempt(node), T0 + 101);
    node.setting().ip.maxbytes = 0;
    EXPECT_EQ(route->nextAttempt(node), 0);
    node.setting().domain.maxbytes = 10;
    node.sent = 11;
    EXPECT_EQ(route->nextAttempt(node), T0 + 101);
}

namespace {
struct Quiet : Smtp::Handler {
    void onOutOfConnections(Smtp::Connections*, bool, bool) override {}
    void onConnectionsAvailable(Smtp::Connections*, bool, bool) override {}
};
} // namespace

TEST_F(Routes, MayConnect) {
    Quiet quiet;
    Smtp::Connections counter(&tree.loop, 10, 4, 0, &quiet);
    tree.counter = &counter;
    Capacity::Setting setting;
    setting.ip.maxconnecting = 0;
    setting.ip.maxconnections = 0;
    EXPECT_TRUE(route->mayConnect(setting));
    counter.outgoing(4);
    EXPECT_FALSE(route->mayConnect(setting));  // outgoing limit reached
    counter.outgoing(-4);
    counter.incoming(10);
    EXPECT_FALSE(route->mayConnect(setting));  // total reached
    counter.incoming(-10);

    // a slot waiting for a later connect time, whatever the limits
    auto* later = slot(Pipe::CONNECTING, T0 + 5);
    EXPECT_FALSE(route->mayConnect(setting));
    later->put(Pipe::CONNECTING, T0);
    EXPECT_TRUE(route->mayConnect(setting));
    setting.ip.maxconnecting = 1;
    EXPECT_FALSE(route->mayConnect(setting));
    setting.ip.maxconnecting = 0;
    slot(Pipe::IDLING);
    setting.ip.maxconnections = 2;
    EXPECT_FALSE(route->mayConnect(setting));
    setting.ip.maxconnections = 3;
    EXPECT_TRUE(route->mayConnect(setting));
    tree.counter = nullptr;
}

TEST_F(Routes, FixConnectionsClosesEverythingWithoutAUsableNode) {
    enum Kind { PAUSED, NO_NODE, ALL_OFFLINE, ONLINE };
    for (Kind kind : {PAUSED, NO_NODE, ALL_OFFLINE, ONLINE}) {
        auto* idle = slot(Pipe::IDLING);
        auto* busy = slot(Pipe::BUSY);
        node.setting().connection.connection_offlinetime = 60.0;
        if (kind == PAUSED) sender.stopped = true;
        if (kind == NO_NODE) route->remove(&node);
        if (kind == ALL_OFFLINE) route->onError(busy, {}, failure(busy, false));
        route->fixConnections();
        // busy slots finish their message
        EXPECT_EQ(idle->state(), kind == ONLINE ? Pipe::IDLING : Pipe::ENDED) << kind;
        EXPECT_EQ(busy->state(), Pipe::BUSY);
        route->revive();
        route->release();
        if (kind == NO_NODE) route->add(&node);
        sender.stopped = false;
    }
}

TEST_F(Routes, FixConnectionsTrimsIdleSlots) {
    node.setting().connection.connection_maxidletime = 100.0;
    auto* first = slot(Pipe::IDLING, T0 - 50);
    auto* second = slot(Pipe::IDLING, T0 - 10);
    auto* third = slot(Pipe::IDLING, T0);
    // ip_maxidle 1: the two that idle out first go
    node.setting().ip.maxidle = 1;
    route->fixConnections();
    EXPECT_EQ(first->state(), Pipe::ENDED);
    EXPECT_EQ(second->state(), Pipe::ENDED);
    EXPECT_EQ(third->state(), Pipe::IDLING);
    EXPECT_EQ(route->pipes().size(), 1u);

    // the next attempt lies beyond a slot's idle time: it leaves without being told
    // (it closes by its own time-out), the others stay
    node.setting().ip.maxidle = 0;
    node.setting().ip.maxmessages = 1;  // a minute apart
    auto* busy = slot(Pipe::BUSY, T0);
    route->onDelivered(busy, {}, 1);
    route->slots().close(busy);
    auto* early = slot(Pipe::IDLING, T0 - 50);
    auto* late = slot(Pipe::IDLING, T0);
    EXPECT_EQ(route->nextAttempt(node), T0 + 60);
    route->fixConnections();
    EXPECT_EQ(early->state(), Pipe::IDLING);
    EXPECT_EQ(route->pipes().pipes(), (std::vector<Pipe*>{third, late}));
}

// A domain group of the remote IP, as the route's "offline" event lists it
class ServedGroup : public Status::GroupNode {
public:
    ServedGroup(char const* name, std::size_t members) : name_(name), members_(members) {}
    Tavolen::Dns::Hostname name() const override { return Tavolen::Dns::Hostname(name_, false); }
    Identifier::ExpirableDomain const& identifier() const override { return domain_; }
    bool holds(Tavolen::Dns::Hostname const&) const override { return false; }
    void refresh(Local::Pauses const&) override {}
    void refresh(Capacity::Settings const&) override {}
    void refresh(Local::Errors const&) override {}
    void refresh(Responses::Settings const&) override {}
    void onExpired() override {}
    void release(bool) override {}
    void release(Status::Tag const&) override {}
    void catchup(Status::Watcher*, bool) override {}
    void catchup(Status::Watcher*, Status::Tag const&, bool) override {}
    Status::ExtWatcher const* watchers() const override { return nullptr; }
    Status::Errors const& blocks() const override { return blocks_; }
    void cleanup() override {}
    bool used() const override { return true; }
    bool update(Identifier::ExpirableDomain const&) override { return true; }
    void split(Status::GroupNode*) override {}
    std::size_t domains(std::function<void(Status::GroupMember const*)> const&) const override { return members_; }

private:
    char const* name_;
    std::size_t members_;
    Identifier::ExpirableDomain domain_;
    Status::Errors blocks_;
};

// "offline" names the error and the remote IP's groups that have member domains (none:
// no "domains" key); "until" only for a group the address has a node for, when that
// node's next attempt lies ahead
TEST_F(Routes, OfflineEventListsTheGroupsWithMembers) {
    StatusTest::RecordingMonitor monitor;
    monitor.subscribe(route.get(), false);
    monitor.events.clear();
    auto* busy = slot(Pipe::BUSY);
    route->onError(busy, {}, failure(busy, false));
    ASSERT_EQ(monitor.events.size(), 1u);
    EXPECT_EQ(monitor.events[0].find("\"domains\""), std::string::npos) << monitor.events[0];
    route->onDelivered(busy, {}, 1);

    ServedGroup served("served.example", 2), empty("empty.example", 0), other("other.example", 1);
    ip.add(&empty);
    ip.add(&served);
    ip.add(&other);
    // the address has a node for the served group only; the route is offline for 300 s
    sender.paired = &served;
    monitor.events.clear();
    route->onError(busy, {}, failure(busy, false));
    ASSERT_FALSE(monitor.events.empty());
    Tavolen::JSON::Value event = Tavolen::JSON::parse(monitor.events.back().c_str(), 0);
    EXPECT_EQ(std::string(event["event"].c_str()), "offline");
    EXPECT_TRUE(event.contains("error"));
    EXPECT_EQ(event["domains"].str(),
              R"([ { "name": "served.example", "until": "1970-01-12 13:51:40" }, { "name": "other.example" } ])");
    sender.paired = nullptr;
    ip.remove(&other);
    ip.remove(&served);
    ip.remove(&empty);
}

TEST_F(Routes, OfflineAfterAFailureAndBackOnlineAfterADelivery) {
    Listener listener;
    node.setting().connection.connection_offlinetime = 60.0;
    auto* busy = slot(Pipe::BUSY);
    auto* connecting = slot(Pipe::CONNECTING);
    route->onError(busy, {}, failure(busy, false));
    EXPECT_TRUE(route->offline(node.capacity().connection));
    EXPECT_TRUE(route->offline() != nullptr);
    EXPECT_EQ(connecting->state(), Pipe::ENDED);
    EXPECT_EQ(node.calls, (std::vector<std::string>{"blocked"}));
    // a second failure replaces the kept one, nothing more
    auto second = failure(busy, false);
    route->onError(busy, {}, second);
    EXPECT_EQ(route->offline(), second);
    EXPECT_EQ(node.calls.size(), 1u);
    // the offline time ends by itself, the kept failure stays
    tree.clock_.set(T0 + 61);
    EXPECT_FALSE(route->offline(node.capacity().connection));
    EXPECT_TRUE(route->used());
    route->onDelivered(busy, {}, 3);
    EXPECT_EQ(node.calls, (std::vector<std::string>{"blocked", "delivered 3", "unblocked"}));
    EXPECT_EQ(tree.deliveries, 3u);
    EXPECT_EQ(route->offline(), nullptr);
    // revive on an online route does nothing
    node.calls.clear();
    route->revive();
    EXPECT_TRUE(node.calls.empty());
    EXPECT_FALSE(route->queued());
    // by hand: unblocked and a queue run
    route->onError(busy, {}, failure(busy, false));
    route->revive();
    EXPECT_EQ(node.calls, (std::vector<std::string>{"blocked", "unblocked"}));
    EXPECT_TRUE(route->queued());
}

// The end of the offline time runs the queues by itself (nothing new has to arrive):
// the route's timer is due then, unblocks the nodes and queues a run; a failure after
// that end blocks the nodes again.
TEST_F(Routes, TheEndOfTheOfflineTimeRunsTheQueues) {
    node.setting().connection.connection_offlinetime = 20.0;
    auto* busy = slot(Pipe::BUSY);
    route->onError(busy, {}, failure(busy, false));
    EXPECT_DOUBLE_EQ(route->resumes(), T0 + 20);
    EXPECT_FALSE(route->queued());
    // a second failure within the offline time moves the end on
    tree.clock_.set(T0 + 5);
    route->onError(busy, {}, failure(busy, false));
    EXPECT_DOUBLE_EQ(route->resumes(), T0 + 20);  // the earlier timer fires first, then re-arms
    tree.clock_.set(T0 + 20);
    route->resume();
    EXPECT_DOUBLE_EQ(route->resumes(), T0 + 25);
    EXPECT_EQ(node.calls, std::vector<std::string>{"blocked"});  // still offline
    route->onIdle();
    tree.clock_.set(T0 + 25);
    route->resume();
    EXPECT_EQ(route->resumes(), 0.0);
    EXPECT_TRUE(route->queued());
    EXPECT_EQ(node.calls, (std::vector<std::string>{"blocked", "unblocked"}));
    route->onIdle();
    // offline again: blocked again
    route->onError(busy, {}, failure(busy, false));
    EXPECT_EQ(node.calls, (std::vector<std::string>{"blocked", "unblocked", "blocked"}));
    EXPECT_DOUBLE_EQ(route->resumes(), T0 + 45);
}

// Two nodes share the route: one with an offline time of 20 s, one with the built-in
// 300 s (a domain group made anew). Once the first one's time is over, a fresh slot
// carries that node's message instead of closing at once (the decision keeps opening
// slots for it: a storm); a message of the node that still sees the route offline goes
// back to its queue without being sent.
TEST_F(Routes, AnIdleSlotClosesOnlyWhenEveryNodeSeesTheRouteOffline) {
    RouteNode other;
    other.setting().connection.connection_offlinetime = 300.0;
    route->add(&other);
    node.setting().connection.connection_offlinetime = 20.0;
    auto* busy = slot(Pipe::BUSY);
    route->onError(busy, {}, failure(busy, false));
    tree.clock_.set(T0 + 21);
    auto* fresh = slot(Pipe::IDLING, T0 + 21);
    fresh->add(parcel());
    route->onIdle(fresh, {});
    EXPECT_NE(fresh->state(), Pipe::ENDED);
    EXPECT_EQ(route->counters().attempts.total().value(), 1u);

    sender.node = &other;
    auto* second = slot(Pipe::IDLING, T0 + 21);
    domain.requeued.clear();
    second->add(parcel());
    route->onIdle(second, {});
    EXPECT_EQ(domain.requeued.size(), 1u);
    EXPECT_EQ(route->counters().attempts.total().value(), 1u);
    sender.node = &node;
    route->remove(&other);
}

// The safety bound: at most smtp-connect-rate new connections within one second, logged
// once; the queues run again when the oldest of them is a second old.
TEST_F(Routes, NewConnectionsPerSecondAreBounded) {
    Testing::LogLines log(Tavolen::Logging::warning);
    Capacity::Setting setting;
    setting.ip.maxconnecting = 0;
    setting.ip.maxconnections = 0;
    tree.rate = 3;
    std::vector<Pipe*> opened;
    for (int n = 0; n < 3; ++n) {
        EXPECT_TRUE(route->mayConnect(setting)) << n;
        route->connect(&node, parcel(), {}, T0);
        tree.clock_.set(T0 + 0.1 * (n + 1));
    }
    EXPECT_FALSE(route->mayConnect(setting));
    EXPECT_FALSE(route->mayConnect(setting));
    EXPECT_DOUBLE_EQ(route->resumes(), T0 + 1);
    tree.clock_.set(T0 + 1.01);
    EXPECT_TRUE(route->mayConnect(setting));
    route->resume();
    EXPECT_TRUE(route->queued());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[CONNECTIONS] 127.0.0.2 opened 3 connections to 127.0.72.1 within one second; further "
                        "ones wait (smtp-connect-rate)");
    tree.rate = 0;
    for (Pipe* pipe : route->pipes().pipes()) opened.push_back(pipe);
    route->release();
    for (Pipe* pipe : opened) delete pipe;
}

TEST_F(Routes, StrangeFailuresInARow) {
    struct Case {
        std::string run;  // s strange, i strange and individual, n not strange, d delivery
        bool offline;
    } const cases[] = {
        {"ssss", false},
        {"sssss", true},
        {"ssssi", false},
        {"ssssns", false},  // the plain failure takes it offline, the run starts again
        {"ssdsss", false},
        {"sssssssss", true},
    };
    for (auto const& c : cases) {
        TestRoute fresh(&tree, &sender, &ip);
        fresh.add(&node);
        StandIn pipe(&fresh, &node.pipenode, none());
        pipe.put(Pipe::BUSY, T0, 1);
        bool plain = false;
        for (char step : c.run) {
            if (step == 'd') {
                fresh.onDelivered(&pipe, {}, 1);
                continue;
            }
            plain = plain || step == 'n';
            fresh.onError(&pipe, {}, failure(&pipe, step != 'n', step == 'i'));
        }
        if (!plain) {
            EXPECT_EQ(fresh.offline() != nullptr, c.offline) << c.run;
        }
        if (c.run == "ssssns") {
            EXPECT_EQ(fresh.strangeRun(), 1u);
        }
        EXPECT_EQ(fresh.counters().strange.total().value(), std::count(c.run.begin(), c.run.end(), 's') +
                                                                 std::count(c.run.begin(), c.run.end(), 'i'))
            << c.run;
    }
}

TEST_F(Routes, AGreylistedStrangeFailureCountsInBoth) {
    auto* busy = slot(Pipe::BUSY);
    auto made = std::const_pointer_cast<Result::Failure>(failure(busy, true));
    made->set("greylisted", Tavolen::JSON::Value(true));
    route->onError(busy, {}, made);
    EXPECT_EQ(route->counters().greylisted.total().value(), 1u);
    EXPECT_EQ(route->counters().strange.total().value(), 1u);
    EXPECT_EQ(route->counters().errors.total().value(), 0u);
    EXPECT_EQ(route->offline(), nullptr);
}

namespace {

std::string description(std::shared_ptr<Email::Message> const& message) {
    auto const& results = message->results().value();
    if (results.size() == 0) return "";
    return results.get(int(results.size()) - 1)["description"].c_str();
}

} // namespace

// TLS facts as the slot reports them; the message waits in an idle slot that cannot carry
// it. A demand that cannot be met is a temporary failure that says why (the message is
// retried until its deadline), never a final one and never a silent requeue that opens
// connection after connection.
TEST_F(Routes, TlsJudgementOfMessagesASlotCannotCarry) {
    std::string dir = Testing::fixtureDir("tlscerts");
    if (dir.empty()) GTEST_SKIP() << "needs the tlscerts fixture";
    auto strong = std::make_shared<Status::Cipher>(Tavolen::OpenSSL::SslCipherList("ECDHE-RSA-AES256-GCM-SHA384").at(0));
    ASSERT_TRUE(strong->secure());
    auto weak = std::make_shared<Status::Cipher>(Tavolen::OpenSSL::SslCipher{});
    auto certificate = [&](char const* file) {
        std::string path = dir + "/" + file;
        return std::make_shared<Status::Certificate const>(std::make_unique<Tavolen::OpenSSL::Certificate>(path.c_str()),
                                                           Tavolen::Dns::Hostname("mx.example.test", false), T0);
    };
    auto selfsigned = certificate("selfsigned.crt");

    enum Facts { NONE, PLAIN, WEAK, STRONG_NOCERT, SELFSIGNED, TLSFAILED, EXPIRED, REFUSED };
    struct Case {
        Facts facts;
        char const* security;  // the message's
        int mode;              // the node's
        char const* outcome;   // "requeue", "23" or "24"
        char const* why = "";  // the end of the failure's description
    } const cases[] = {
        {NONE, "verified", 0, "requeue"},           // nothing known: TLS expected, no facts
        {WEAK, "required", 0, "24"},
        {WEAK, "opportunistic", 2, "requeue"},
        {WEAK, "optional", 4, "24"},
        {SELFSIGNED, "verified", 0, "24", "the certificate is not valid for mx.example.test"},  // facts under the slot's host
        {SELFSIGNED, "required", 0, "24"},
        {STRONG_NOCERT, "required", 0, "requeue"},  // plain TLS is met without a certificate
        {STRONG_NOCERT, "verified", 0, "24"},
        {PLAIN, "optional", 2, "requeue"},
        {PLAIN, "opportunistic", 1, "requeue"},   // no demand for TLS
        {PLAIN, "required", 0, "23", "the server does not offer STARTTLS"},
        {PLAIN, "optional", 3, "23"},
        {PLAIN, "verified", 0, "23"},
        {TLSFAILED, "required", 0, "23", "the TLS handshake with the server failed"},
        {EXPIRED, "required", 0, "requeue"},       // facts past their time count as unknown
        // offered, but the connection carries no TLS: STARTTLS refused (454)
        {REFUSED, "required", 0, "23", "the server refused or failed STARTTLS"},
        {REFUSED, "opportunistic", 3, "23"},       // demanded by the capacity
        {REFUSED, "opportunistic", 2, "requeue"},  // nothing demanded
    };
    sender.accepts = false;  // no slot can carry anything
    for (auto const& c : cases) {
        tree.clock_.set(T0);
        TestRoute fresh(&tree, &sender, &ip);
        fresh.add(&node);
        node.setting().connection.security = Capacity::Security(c.mode);
        auto pipe = std::make_unique<StandIn>(&fresh, &node.pipenode, none());
        pipe->put(Pipe::CONNECTING, T0);
        fresh.slots().add(pipe.get());
        // stored under the slot's host name, told in other case
        Tavolen::Dns::Hostname host("MX.Example.test", false);
        switch (c.facts) {
        case NONE: break;
        case REFUSED: fresh.onConnected(pipe.get(), {}, host, true, nullptr, nullptr, 600); break;
        case PLAIN: fresh.onConnected(pipe.get(), {}, host, false, nullptr, nullptr, 600); break;
        case WEAK: fresh.onConnected(pipe.get(), {}, host, true, nullptr, weak, 600); break;
        case STRONG_NOCERT: fresh.onConnected(pipe.get(), {}, host, true, nullptr, strong, 600); break;
        case SELFSIGNED: fresh.onConnected(pipe.get(), {}, host, true, selfsigned, strong, 600); break;
        case TLSFAILED:
        case EXPIRED:
            fresh.onConnected(pipe.get(), {}, host, true, selfsigned, strong, 600);
            if (c.facts == TLSFAILED) {
                // a slot lost after a failed TLS set-up
                StandIn lost(&fresh, &node.pipenode, none());
                static_cast<Smtp::Sender&>(lost).onSecureFailed(nullptr, nullptr);
                fresh.slots().add(&lost);
                fresh.onLost(&lost, {});
            } else {
                tree.clock_.set(T0 + 601);
            }
            break;
        }
        pipe->put(Pipe::IDLING, now());
        auto message = messages.make(std::string(R"(,"security":")") + c.security + "\"");
        pipe->add(Email::Deliverable(message, &domain));
        domain.requeued.clear();
        fresh.onIdle(pipe.get(), {});
        std::string outcome = domain.requeued.size() == 1 ? "requeue" : "";
        std::string text = description(message);
        if (text.rfind("STARTTLS not supported: ", 0) == 0) outcome += "23";
        if (text.rfind("STARTTLS supported but with insufficient security: ", 0) == 0) outcome += "24";
        EXPECT_EQ(outcome, c.outcome) << c.facts << " " << c.security << " " << c.mode << " " << text;
        std::string why = c.why;
        if (!why.empty()) {
            EXPECT_EQ(text.substr(text.size() - std::min(text.size(), why.size())), why) << text;
        }
        if (outcome != "requeue") {
            // temporary: back to the outbox for a retry, not to the failures
            ASSERT_FALSE(messages.handler.calls.empty()) << c.facts;
            EXPECT_EQ(messages.handler.calls.back().rfind("outbox retry=1", 0), 0u) << messages.handler.calls.back();
        }
        messages.handler.calls.clear();
        EXPECT_EQ(fresh.counters().errors.total().value(), outcome == "requeue" ? 0u : 1u) << c.facts;
        EXPECT_EQ(pipe->waiting(), 0u);
        fresh.release();
    }
    EXPECT_EQ(domain.inflight(), 0u);
}

TEST_F(Routes, HostEntriesFollowTheConnections) {
    auto cipher = std::make_shared<Status::Cipher>(Tavolen::OpenSSL::SslCipher{});
    auto* pipe = slot(Pipe::CONNECTING);
    Tavolen::Dns::Hostname host("mx.example.test", false);
    // with a cipher and no certificate: inserted
    route->onConnected(pipe, {}, host, true, nullptr, cipher, 100);
    ASSERT_EQ(route->security().hosts.size(), 1u);
    EXPECT_EQ(route->security().hosts.begin()->second.expires, T0 + 100);
    EXPECT_EQ(route->security().offered, 1);
    EXPECT_EQ(route->security().state, 1);
    EXPECT_TRUE(route->queued());
    // without a cipher to the same host (other case): erased
    route->onConnected(pipe, {}, Tavolen::Dns::Hostname("MX.example.TEST", false), false, nullptr, nullptr, 100);
    EXPECT_TRUE(route->security().hosts.empty());
    EXPECT_EQ(route->security().offered, 2);
    // without a cipher to an unknown host: nothing
    route->onConnected(pipe, {}, Tavolen::Dns::Hostname("other.example.test", false), false, nullptr, nullptr, 100);
    EXPECT_TRUE(route->security().hosts.empty());
    // cleanup drops expired entries and the state after its time
    route->onConnected(pipe, {}, host, true, nullptr, cipher, 100);
    tree.clock_.set(T0 + 101);
    route->cleanup();
    EXPECT_TRUE(route->security().hosts.empty());
    EXPECT_EQ(route->security().state, 0);
}

TEST_F(Routes, ASlotLostAfterFailedTlsKeepsTheRouteForFiveMinutes) {
    route->remove(&node);
    auto* pipe = slot(Pipe::BUSY);
    static_cast<Smtp::Sender&>(*pipe).onSecureFailed(nullptr, nullptr);
    route->onLost(pipe, {});
    EXPECT_TRUE(route->pipes().empty());
    EXPECT_EQ(route->security().state, 2);
    EXPECT_TRUE(route->tlsFailed());
    // the waiting messages may take a connection without STARTTLS at once
    EXPECT_TRUE(route->queued());
    // still in use until the first cleanup after the five minutes
    tree.clock_.set(T0 + 120);
    route->cleanup();
    EXPECT_TRUE(route->used());
    tree.clock_.set(T0 + 301);
    EXPECT_FALSE(route->tlsFailed());
    route->cleanup();
    EXPECT_FALSE(route->used());
    // a plain lost slot runs the queues
    auto* other = slot(Pipe::IDLING);
    route->onLost(other, {});
    EXPECT_TRUE(route->queued());
    route->add(&node);
}

TEST_F(Routes, IdleSlotTakesItsOwnMessageFirstElseAsksTheDecision) {
    // its own waiting message goes over it, counted as an attempt
    auto* pipe = slot(Pipe::IDLING);
    pipe->add(parcel());
    route->onIdle(pipe, {});
    EXPECT_EQ(pipe->state(), Pipe::BUSY);
    EXPECT_EQ(tree.searches, 0);
    EXPECT_EQ(route->counters().attempts.total().value(), 1u);
    EXPECT_EQ(route->counters().reuses.total().value(), 0u);

    // nothing of its own: the decision's message
    auto* second = slot(Pipe::IDLING);
    tree.answer.parcel = parcel();
    tree.answer.when = T0 + 3;
    route->onIdle(second, {});
    EXPECT_EQ(second->state(), Pipe::BUSY);
    EXPECT_EQ(second->scheduled(), T0 + 3);
    EXPECT_EQ(tree.searches, 1);
    tree.answer = MtaIp::Next();

    // nothing at all: the slots are tidied; a non-empty queue seen runs the queues
    auto* third = slot(Pipe::IDLING);
    node.setting().ip.maxidle = 1;
    slot(Pipe::IDLING, T0 - 100);
    tree.answer.seen = true;
    route->onIdle(third, {});
    EXPECT_EQ(route->pipes().idle(), 1u);
    EXPECT_TRUE(route->queued());
    tree.answer = MtaIp::Next();

    // a message whose next attempt comes after the slot idles out closes the slot
    node.setting().connection.connection_maxidletime = 10.0;
    node.setting().domain.maxmessages = 1;  // a minute apart
    node.attempted = T0;
    auto* fourth = slot(Pipe::IDLING, T0);
    fourth->add(parcel());
    int searched = tree.searches;
    domain.requeued.clear();
    route->onIdle(fourth, {});
    EXPECT_EQ(fourth->state(), Pipe::ENDED);
    EXPECT_EQ(tree.searches, searched);
    EXPECT_EQ(domain.requeued.size(), 1u);

    // paused: every slot that is not busy closes
    sender.stopped = true;
    auto* fifth = slot(Pipe::IDLING);
    route->onIdle(fifth, {});
    EXPECT_EQ(fifth->state(), Pipe::ENDED);
    sender.stopped = false;
}

TEST_F(Routes, ConnectAndReuse) {
    // a group identity: the slot passes it on and never looks inside
    char identity;
    domain.group_ = reinterpret_cast<Status::DomainGroup const*>(&identity);
    auto message = parcel(R"(,"tags":["blue"])");
    Status::Tags tags = Status::Tags::of(message.message()->document());
    EXPECT_TRUE(route->connect(&node, message, tags, T0 + 1));
    ASSERT_EQ(route->pipes().size(), 1u);
    Pipe* pipe = route->pipes().pipes().front();
    EXPECT_EQ(pipe->waiting(), 1u);
    // what its client is set up with: the message's group and tags
    Smtp::Route const& client = *pipe;
    EXPECT_EQ(client.group(), domain.group_);
    ASSERT_EQ(client.tags().size(), 1u);
    EXPECT_STREQ(client.tags()[0].text(), "blue");
    EXPECT_EQ(pipe->scheduled(), T0 + 1);
    EXPECT_EQ(pipe->hostname().ascii(), std::string("mx.example.test"));
    EXPECT_EQ(messages.handler.calls.back(), "job");
    EXPECT_EQ(route->counters().connects(Status::Tag(std::string("blue")), tree.clock_.second()), 1u);
    EXPECT_FALSE(route->mayConnect(node.capacity()));  // waits for its time
    route->release();
    EXPECT_TRUE(route->pipes().empty());
    delete pipe;
    message = Email::Deliverable();
    EXPECT_EQ(domain.inflight(), 0u);

    auto* idle = slot(Pipe::IDLING);
    idle->put(Pipe::IDLING, T0, 1);
    EXPECT_TRUE(route->reuse(idle, parcel(), {}, 0));
    EXPECT_EQ(route->counters().reuses.total().value(), 1u);
    // a busy slot takes nothing, the answer is still true and the message goes back
    domain.requeued.clear();
    EXPECT_TRUE(route->reuse(idle, parcel(), {}, 0));
    EXPECT_EQ(idle->count(), 2u);
    EXPECT_EQ(route->counters().attempts.total().value(), 1u);
    EXPECT_EQ(domain.requeued.size(), 1u);
}

// Messages waiting in a slot (for its connection, or queued behind it) end at their own
// deadline, whatever the slot is doing meanwhile: a second after it they go back to
// their domain at once (which ends them); the others stay. A slot that has not begun to
// connect and is left with nothing closes.
TEST_F(Routes, WaitingMessagesLeaveTheirSlotsAtTheirDeadline) {
    auto due = [&](double seconds) {
        return parcel(R"(,"maxdelivertime":")" + std::string(Tavolen::Toolbox::DateTime(T0 + seconds).sql()) + "\"");
    };
    ASSERT_TRUE(route->connect(&node, due(20), {}, T0));
    Pipe* connecting = route->pipes().pipes().back();
    EXPECT_EQ(route->expires(), T0 + 21);
    ASSERT_TRUE(route->enqueue(due(10), 2));
    ASSERT_TRUE(route->enqueue(due(40), 2));
    EXPECT_EQ(connecting->waiting(), 3u);
    EXPECT_EQ(route->expires(), T0 + 11);
    // one whose connection is to begin later
    ASSERT_TRUE(route->connect(&node, due(30), {}, T0 + 100));
    Pipe* later = route->pipes().pipes().back();
    EXPECT_EQ(route->expires(), T0 + 11);

    struct Step {
        double at;
        std::size_t requeued, waiting, waitingLater, slots;
        double next;
    } const steps[] = {
        {11, 1, 2, 1, 2, T0 + 21},
        {21, 2, 1, 1, 2, T0 + 31},
        {31, 3, 1, 0, 1, T0 + 41},
        {41, 4, 0, 0, 0, 0},
    };
    domain.requeued.clear();
    for (auto const& step : steps) {
        SCOPED_TRACE(step.at);
        tree.clock_.set(T0 + step.at);
        route->expireWaiting();
        ASSERT_EQ(domain.requeued.size(), step.requeued);
        EXPECT_TRUE(domain.requeued.back().second);  // at once, not parked
        EXPECT_LE(domain.requeued.back().first->deadline(), now() - 1);
        EXPECT_EQ(connecting->waiting(), step.waiting);
        EXPECT_EQ(later->waiting(), step.waitingLater);
        EXPECT_EQ(route->pipes().size(), step.slots);
        EXPECT_EQ(route->expires(), step.next);
    }
    // neither is set up further for mail past its deadline
    EXPECT_EQ(connecting->state(), Pipe::ENDED);
    EXPECT_EQ(later->state(), Pipe::ENDED);
    route->release();
    delete connecting;
    delete later;
    domain.requeued.clear();
    EXPECT_EQ(domain.inflight(), 0u);
}

TEST_F(Routes, PausesAtEveryLevel) {
    EXPECT_FALSE(route->paused(true));
    sender.pool = true;
    EXPECT_TRUE(route->paused(true));
    EXPECT_FALSE(route->paused(false));
    sender.pool = false;
    tree.stopped = true;
    EXPECT_TRUE(route->paused(true));
    tree.stopped = false;
    sender.info_ = std::make_shared<Status::MtaInfo>(Tavolen::Dns::IpAddress("127.0.0.2"), Tavolen::Dns::Temporary);
    EXPECT_TRUE(route->paused(true));
    sender.info_ = std::make_shared<Status::MtaInfo>(Tavolen::Dns::IpAddress("127.0.0.2"), Tavolen::Dns::NxDomain);
    EXPECT_FALSE(route->paused(true));

    // the route's own pause from the table: the slots give back and close
    auto* idle = slot(Pipe::IDLING);
    idle->add(parcel(R"(,"tags":["red"])"));
    Local::Pauses tagged({Local::Pause(7, Local::Source(Tavolen::Dns::IpAddress("127.0.0.2")),
                                       Local::Target(Tavolen::Dns::IpAddress("127.0.72.1")), "red")},
                         {});
    route->refresh(tagged);
    EXPECT_TRUE(route->paused(Status::Tag(std::string("red")), false));
    EXPECT_EQ(idle->waiting(), 0u);
    EXPECT_EQ(idle->state(), Pipe::IDLING);
    EXPECT_TRUE(route->used());
    Local::Pauses whole({Local::Pause(8, Local::Source(Tavolen::Dns::IpAddress("127.0.0.2")),
                                      Local::Target(Tavolen::Dns::IpAddress("127.0.72.1")))},
                        {});
    route->refresh(whole);
    EXPECT_TRUE(route->paused(false));
    EXPECT_EQ(idle->state(), Pipe::ENDED);
    route->refresh(Local::Pauses());
    EXPECT_FALSE(route->paused(true));
}

TEST_F(Routes, QueueRunsCoalesceAndTheRouteLinksToItsRemoteIp) {
    route->runqueues();
    route->runqueues();
    EXPECT_TRUE(route->queued());
    route->onIdle();
    EXPECT_FALSE(route->queued());
    // without nodes, traffic or state it may go
    EXPECT_TRUE(route->used());  // it has a node
    route->remove(&node);
    auto* idle = slot(Pipe::IDLING);
    idle->add(parcel());
    route->onIdle(idle, {});  // one attempt
    EXPECT_TRUE(route->used());
    tree.clock_.set(T0 + 61);
    route->cleanup();
    EXPECT_TRUE(route->used());  // its slot
    route->slots().close(idle);
    EXPECT_FALSE(route->used());
    EXPECT_EQ(ip.routes().size(), 1u);
    stand.clear();
    route.reset();
    EXPECT_EQ(ip.routes().size(), 0u);
    route = std::make_unique<TestRoute>(&tree, &sender, &ip);
}

TEST_F(Routes, CatchUpOfANewWatcher) {
    Status::Tag red(std::string("red"));
    Local::Source from(Tavolen::Dns::IpAddress("127.0.0.2"));
    Local::Target to(Tavolen::Dns::IpAddress("127.0.72.1"));
    Local::Pauses table({Local::Pause(7, from, to, "red"), Local::Pause(9, from, to, "blue")}, {});
    route->refresh(table);
    auto* busy = slot(Pipe::BUSY);
    route->onError(busy, {}, failure(busy, false));
    struct Recorder : Status::Watcher {
        void notify(Events::Message const& event) const override {
            auto const& json = event.json();
            lines.push_back(json["event"].str() + (json.contains("tag") ? " " + json["tag"].str() : "") +
                            (json.contains("error") ? " error" : ""));
        }
        mutable std::vector<std::string> lines;
    } all, tagged;
    route->onConnected(&all);
    route->onConnected(&tagged, red);
    // then a "domain" event per node (the stand-in node tells nothing of itself)
    EXPECT_EQ(all.lines, (std::vector<std::string>{"paused blue", "paused red", "offline error", "domain"}));
    EXPECT_EQ(tagged.lines, (std::vector<std::string>{"paused red", "offline error", "domain"}));
}

// The figures of one second: the counts of that second, and the slots' live values only
// when the second is not a replayed one; each tag's count also to the set.
TEST_F(Routes, FiguresOfASecondLiveOrReplayed) {
    Status::Tags news(Tavolen::JSON::Parsed(R"(["news"])").value());
    route->counts().deliveries.increment(news, 2);
    route->counts().bytes.increment({}, 500);
    slot(Pipe::CONNECTING);
    slot(Pipe::IDLING);
    slot(Pipe::BUSY);
    int64_t second = tree.clock_.second();
    Status::Counters live, replayed, tagged;
    Status::Totals now = route->figures(live, second, false, nullptr);
    Status::Totals past = route->figures(replayed, second, true, nullptr);
    Status::Tag tag(std::string("news"));
    Status::Totals one = route->figures(tagged, second, false, &tag);
    EXPECT_EQ(now.deliveries, 2u);
    EXPECT_EQ(now.bytes, 500u);
    EXPECT_EQ(now.connections, 3u);
    EXPECT_EQ(now.connecting, 1u);
    EXPECT_EQ(now.idle, 1u);
    EXPECT_EQ(past.deliveries, 2u);
    for (auto field : {&Status::Totals::connections, &Status::Totals::connecting, &Status::Totals::idle,
                       &Status::Totals::assigned})
        EXPECT_EQ(past.*field, 0u);
    EXPECT_EQ(replayed.pertag[tag].deliveries, 2u);
    EXPECT_EQ(one.deliveries, 2u);
    EXPECT_EQ(one.bytes, 0u);
    EXPECT_TRUE(tagged.pertag.empty());
}
