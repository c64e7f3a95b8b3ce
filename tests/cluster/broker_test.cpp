// Cluster connections against the private broker of the rabbitmq fixture: members find
// each other, reload together, leave and go silent; malformed records; reconnection and
// giving up; forwarding into another member's outbox on its own vhost, with its
// confirmation, refusal and loss.
#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>
#include "amqp/deferred/deferredconsumer.h"
#include "amqp/deferred/deferredqueue.h"
#include "amqp/core/exchangetype.h"
#include "amqp/core/flags.h"
#include "amqp/fields/numericfield.h"
#include "amqp/fields/table.h"
#include "amqp/tcp/address.h"
#include "amqp/tcp/tcpchannel.h"
#include "amqp/tcp/tcpconnection.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "cluster/connection.h"
#include "rabbit/common/verifier.h"
#include "support.h"
#include "../rabbit/support.h"

namespace {

using namespace RabbitTest;
using Tavolen::JSON::Value;
using ClusterTest::Recorder;
using ClusterTest::Registry;

// runs the loop until the condition holds or the seconds have passed
class Pump : public Tavolen::Event::TimerHandler {
public:
    Tavolen::Event::ThreadLoop loop;

    bool until(std::function<bool()> condition, double seconds = 20) {
        condition_ = std::move(condition);
        deadline_ = loop.now() + seconds;
        Tavolen::Event::TimerWatcher timer(&loop, this, 0.01, 0.01);
        loop.run();
        return condition_();
    }
    // runs the loop for the seconds
    void wait(double seconds) {
        until([] { return false; }, seconds);
    }

private:
    void onExpired() override {
        if (condition_() || loop.now() > deadline_) loop.stop();
    }
    std::function<bool()> condition_;
    double deadline_ = 0;
};

// A plain client of the broker on the pump's loop: publishes raw bodies, declares and
// reads queues.
class Raw {
public:
    Raw(Pump& pump, AMQP::Address const& address)
        : pump_(pump), handler_(pump.loop.loop(), address, false), connection_(&handler_, address), channel_(&connection_) {
        channel_.onError([this](char const* message) { error = message; });
    }
    ~Raw() {
        connection_.close();
        pump_.until([this] { return connection_.closed(); }, 10);
    }

    void publish(std::string const& exchange, std::string const& body, std::string const& key = "") {
        channel_.publish(exchange, key, body.data(), body.size());
    }
    // declares (arguments: a queue that refuses every publish when reject is set) and
    // waits for it
    bool queue(std::string const& name, bool reject = false) {
        AMQP::Table arguments;
        if (reject) arguments.set("x-max-length", AMQP::Long(0)).set("x-overflow", "reject-publish");
        bool done = false;
        channel_.declareQueue(name, AMQP::durable, arguments).onSuccess([&](std::string const&, uint32_t, uint32_t) {
            done = true;
        });
        pump_.until([&] { return done || !error.empty(); });
        return done;
    }
    // a queue of its own bound to the exchange; bodies land in the list
    void listen(std::string const& exchange) {
        bool done = false;
        channel_.declareQueue("", AMQP::exclusive).onSuccess([&, exchange](std::string const& name, uint32_t, uint32_t) {
            channel_.bindQueue(exchange, name, "").onSuccess([&] { done = true; });
            consume(name);
        });
        EXPECT_TRUE(pump_.until([&] { return done; }));
    }
    void consume(std::string const& queue) {
        channel_.consume(queue, "", AMQP::noack).onMessage([this](AMQP::Message const& message, uint64_t, bool) {
            bodies.emplace_back(message.body(), message.bodySize());
            modes.push_back(message.deliveryMode());
        });
    }
    AMQP::TcpChannel& channel() { return channel_; }

    std::vector<std::string> bodies;
    std::vector<int> modes;
    std::string error;

private:
    Pump& pump_;
    Rabbit::Verifier handler_;
    AMQP::TcpConnection connection_;
    AMQP::TcpChannel channel_;
};

// a client of the broker at the address that declared the queue (a vhost may take a
// moment after it was made before it takes clients)
std::unique_ptr<Raw> declared(Pump& pump, AMQP::Address const& address, std::string const& queue, bool reject = false) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto raw = std::make_unique<Raw>(pump, address);
        if (raw->queue(queue, reject)) return raw;
        std::cerr << "declaring " << queue << ": " << raw->error << ", again\n";
        raw.reset();
        pump.wait(1);
    }
    return nullptr;
}

std::string unique(std::string const& what) {
    static int counter = 0;
    return what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// A member's record that names as many addresses 10.x.y.z (from 10.0.0.0 on) as fit
// below the size, then the last one; named: how many came before the last.
std::string manyAddresses(std::string const& id, std::size_t size, std::string const& last, int& named) {
    std::string record = R"({"id": ")" + id + R"(", "ips": {)";
    named = 0;
    while (record.size() < size - 64) {
        record += "\"10." + std::to_string(named / 65536) + "." + std::to_string(named / 256 % 256) + "." +
                  std::to_string(named % 256) + "\": null,";
        ++named;
    }
    return record + "\"" + last + "\": null}}";
}

// the vhost of member B's broker, made once
std::string const& vhostB() {
    static std::string name = [] {
        std::string vhost = unique("member-b");
        fixture("ctl", "add_vhost " + vhost);
        fixture("ctl", "set_permissions -p " + vhost + " '" + broker("user") + "' '.*' '.*' '.*'");
        return vhost;
    }();
    return name;
}

class ClusterBroker : public ::testing::Test {
protected:
    void SetUp() override {
        if (broker("port").empty()) GTEST_SKIP() << "no broker fixture";
        setenv("POSTVANE_BUILD_DIR", BUILD_DIR, 0);
        address = std::make_unique<AMQP::Address>(plainAddress());
        exchange = unique("cluster");
        own = profile(*address, "outbox", "http://a/");
    }

    // a member's profile: its outbox on B's vhost (or another address)
    Cluster::Profile profile(AMQP::Address const& own, std::string const& outbox, std::string const& url) {
        Cluster::Profile p;
        p.amqp = &own;
        p.exchange = "";
        p.outbox = outbox;
        p.url = url;
        p.database = "sqlite:///tmp/db";
        return p;
    }

    size_t count(Cluster::Connection const& connection) {
        size_t n = 0;
        connection.nodes([&](Cluster::Node const&) { ++n; });
        return n;
    }
    bool knows(Cluster::Connection const& connection, std::string const& id) {
        bool found = false;
        connection.nodes([&](Cluster::Node const& node) { found = found || node.id() == id; });
        return found;
    }

    // a member on the test's exchange with the addresses of ips and the profile own,
    // reporting to the handler
    Cluster::Connection member(Recorder& handler, Cluster::Timing const& timing = Cluster::Timing()) {
        return Cluster::Connection(&pump.loop, &handler, ips, own, *address, exchange, false, timing);
    }

    Pump pump;
    std::unique_ptr<AMQP::Address> address;
    std::string exchange;
    Registry ips;
    Cluster::Profile own;
};

TEST_F(ClusterBroker, MembersFindEachOtherReloadTogetherAndLeave) {
    LogRecorder log;
    Raw spy(pump, *address);
    Registry ipsA, ipsB;
    ipsA.list = {{"127.0.0.2", "a.example"}};
    ipsB.list = {{"127.0.0.3", ""}};
    auto profileA = profile(*address, "outbox-a", "http://a.example:8485/");
    auto profileB = profile(*address, "outbox-b", "http://b.example:8485/");
    Recorder handlerA, handlerB;
    Cluster::Timing timing;
    timing.hold = 1.5;
    timing.ask = 0.5;
    // (the start's own hour is another case's)
    timing.unheard = 0;
    Cluster::Connection a(&pump.loop, &handlerA, ipsA, profileA, *address, exchange, false, timing);
    // (after A's question at its settling and its own answer)
    ASSERT_TRUE(pump.until([&] { return handlerA.settled == 1; }));
    pump.wait(0.2);
    spy.listen(exchange);
    Cluster::Connection b(&pump.loop, &handlerB, ipsB, profileB, *address, exchange, false);
    ASSERT_TRUE(pump.until([&] { return knows(a, b.id()) && knows(b, a.id()); }));
    // each lists the other only, and owns the other's IP in its index
    EXPECT_EQ(count(a), 1u);
    EXPECT_EQ(count(b), 1u);
    ASSERT_TRUE(a.owner(Tavolen::Dns::IpAddress("127.0.0.3")));
    EXPECT_EQ(a.owner(Tavolen::Dns::IpAddress("127.0.0.3"))->id(), b.id());
    EXPECT_FALSE(a.owner(Tavolen::Dns::IpAddress("127.0.0.2")));
    EXPECT_EQ(log.matching("I:[Cluster] Connection re-established").size(), 2u);

    // B's start: its hello, its own answer and A's answer; once settled, its question
    // (a bare hello: every member it heard once is heard twice) and both answers. A's
    // own hello may reach the spy as well: the broker may route it, published on A's
    // connection before the spy bound its queue on its own, after that binding.
    ASSERT_TRUE(pump.until([&] { return handlerB.settled == 1 && spy.bodies.size() >= 6; }));
    pump.wait(0.3);
    int hellos = 0, questions = 0, fromB = 0;
    for (auto const& text : spy.bodies) {
        Value record = Tavolen::JSON::Parsed(text).value();
        bool hello = record.get("hello").boolean();
        if (hello && record.get("id").str() == a.id()) continue;
        if (!record.contains("id")) questions += hello;
        else hellos += hello;
        fromB += record.get("id").str() == b.id();
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
    EXPECT_EQ(hellos, 1) << ::testing::PrintToString(spy.bodies);
    EXPECT_EQ(questions, 1) << ::testing::PrintToString(spy.bodies);
    EXPECT_EQ(fromB, 3);

    // a reload notice reaches every member, the sender included; a bare hello is
    // answered by both and registers nothing
    spy.bodies.clear();
    EXPECT_TRUE(a.publish(Database::UpdateFlag(6)));
    spy.publish(exchange, R"({"hello": true})");
    // the spy hears the notice, the hello and both answers
    ASSERT_TRUE(pump.until([&] { return handlerA.reloads.size() == 1 && handlerB.reloads.size() == 1 && spy.bodies.size() >= 4; }));
    EXPECT_EQ(handlerA.reloads[0], 6u);
    EXPECT_EQ(handlerB.reloads[0], 6u);
    // the notice and the spy's own hello come over two connections: in either order
    EXPECT_EQ(std::count(spy.bodies.begin(), spy.bodies.end(), R"({ "reload": 6 })"), 1)
        << ::testing::PrintToString(spy.bodies);
    EXPECT_EQ(count(a), 1u);

    // B leaves: A keeps its address for the hold (B may be restarting, and its mail
    // goes into its outbox meanwhile) and asks every member to announce itself; B does
    // not answer, so once A hears its mark after the question, B has left (its place may
    // go to another), and A forgets it after the hold. Its address stays open (B
    // claimed it recently: mail for it is retried, not failed). A second close sends
    // nothing.
    spy.bodies.clear();
    EXPECT_TRUE(b.close());
    EXPECT_FALSE(b.close());
    auto left = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump.until([&] { return handlerB.closed == 1 && !spy.bodies.empty(); }));
    pump.wait(0.1);
    if (std::chrono::steady_clock::now() - left < std::chrono::milliseconds(1400)) {
        ASSERT_TRUE(a.owner(Tavolen::Dns::IpAddress("127.0.0.3")));
        EXPECT_EQ(a.owner(Tavolen::Dns::IpAddress("127.0.0.3"))->id(), b.id());
        EXPECT_NE(a.owner(Tavolen::Dns::IpAddress("127.0.0.3"))->leaving(), 0);
    }
    bool wentBeforeTheHold = false;
    pump.until([&] {
        auto node = a.owner(Tavolen::Dns::IpAddress("127.0.0.3"));
        wentBeforeTheHold = node && a.registry().gone(*node);
        return wentBeforeTheHold || !node;
    }, 10);
    if (std::chrono::steady_clock::now() - left < std::chrono::milliseconds(1400)) {
        EXPECT_TRUE(wentBeforeTheHold);
    }
    ASSERT_TRUE(pump.until([&] { return !knows(a, b.id()); }, 10));
    EXPECT_GE(std::chrono::steady_clock::now() - left, std::chrono::milliseconds(1500));
    EXPECT_FALSE(a.owner(Tavolen::Dns::IpAddress("127.0.0.3")));
    EXPECT_TRUE(a.undecided(Tavolen::Dns::IpAddress("127.0.0.3")));
    EXPECT_FALSE(a.undecided(Tavolen::Dns::IpAddress("127.0.0.99")));
    // the leave notice, A's question (with a token of its own), A's own answer and
    // A's mark (a token of its own too)
    ASSERT_TRUE(pump.until([&] { return spy.bodies.size() >= 4; }));
    pump.wait(0.2);
    ASSERT_EQ(spy.bodies.size(), 4u) << ::testing::PrintToString(spy.bodies);
    EXPECT_TRUE(Tavolen::JSON::Parsed(spy.bodies[0]).value().get("close").boolean());
    Value question = Tavolen::JSON::Parsed(spy.bodies[1]).value();
    EXPECT_TRUE(question.get("hello").boolean()) << spy.bodies[1];
    EXPECT_EQ(question.get("question").str().size(), 32u) << spy.bodies[1];
    EXPECT_FALSE(question.contains("id"));
    EXPECT_EQ(Tavolen::JSON::Parsed(spy.bodies[2]).value().get("id").str(), a.id());
    Value mark = Tavolen::JSON::Parsed(spy.bodies[3]).value();
    EXPECT_EQ(mark.get("mark").str().size(), 32u) << spy.bodies[3];
    EXPECT_NE(mark.get("mark").str(), question.get("question").str());
    EXPECT_EQ(mark.size(), 1u) << spy.bodies[3];
    EXPECT_TRUE(handlerA.errors.empty());
    EXPECT_TRUE(handlerB.errors.empty());
}

// A member that starts hears the others' answers to its hello before it settles (its
// owner then takes the outbox); until then, and for the start's hour after it (members
// not heard may come back), an address no member owns is undecided; afterwards only an
// address that a member refused for the budget claims (the refused one announces
// itself once more when it hears the refusal: a record seen once claims nothing), and
// a link-local address, which no member can own, never is. The refused member hears
// it: a warning in its log that names the refuser, and the refusal by the refuser's
// URL.
TEST_F(ClusterBroker, AStartingMemberSettlesAfterTheAnswersAndKeepsUnknownAddressesOpen) {
    LogRecorder log;
    Registry ipsB;
    ipsB.list = {{"192.0.2.50", ""}, {"192.0.2.51", ""}, {"192.0.2.52", ""}};
    Recorder handlerA, handlerB;
    auto profileB = profile(*address, "outbox-b", "http://b.test/");
    Cluster::Connection b(&pump.loop, &handlerB, ipsB, profileB, *address, exchange, false);
    ASSERT_TRUE(pump.until([&] { return b.established(); }));

    Cluster::Timing timing;
    timing.settle = 0.5;
    timing.unheard = 1.5;
    Tavolen::Dns::IpAddress const ofB("192.0.2.50"), none("192.0.2.99"), link("fe80::1");
    bool ownedAtSettle = false;
    handlerA.onSettle = [&](Cluster::Connection* connection) { ownedAtSettle = connection->owner(ofB) != nullptr; };
    auto const made = std::chrono::steady_clock::now();
    Cluster::Connection a = member(handlerA, timing);
    EXPECT_TRUE(a.undecided(none));
    EXPECT_FALSE(a.undecided(link));
    ASSERT_TRUE(pump.until([&] { return a.established(); }));
    EXPECT_FALSE(a.settled());
    EXPECT_TRUE(a.undecided(none));
    ASSERT_TRUE(pump.until([&] { return handlerA.settled == 1; }));
    EXPECT_TRUE(ownedAtSettle);
    EXPECT_FALSE(a.undecided(ofB));
    EXPECT_FALSE(a.undecided(link));
    // the start's hour (1.5 s here, from the first binding): the address no member
    // owns is open, then it is not
    bool open = a.undecided(none);
    bool early = std::chrono::steady_clock::now() - made < std::chrono::milliseconds(1400);
    ASSERT_TRUE(pump.until([&] { return !a.undecided(none); }, 10));
    if (early) {
        EXPECT_TRUE(open);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - made, std::chrono::milliseconds(1500));
    EXPECT_FALSE(a.undecided(ofB));
    EXPECT_EQ(handlerA.settled, 1);
    ASSERT_TRUE(pump.until([&] { return handlerB.settled == 1; }));

    // C's budget holds two addresses: B, with three, is refused and hears it
    Cluster::Timing small;
    small.maxAddresses = 2;
    small.unheard = 0;
    Recorder handlerC;
    auto profileC = profile(*address, "outbox-c", "http://c.test/");
    Cluster::Connection c(&pump.loop, &handlerC, ips, profileC, *address, exchange, false, small);
    ASSERT_TRUE(pump.until([&] { return c.settled() && !b.refusedBy().empty() && c.undecided(ofB); }));
    EXPECT_FALSE(c.owner(ofB));
    EXPECT_FALSE(c.undecided(none));
    ASSERT_EQ(b.refusedBy().count("http://c.test/"), 1u);
    EXPECT_NE(b.refusedBy().at("http://c.test/").why.find("names 3 addresses"), std::string::npos);
    ASSERT_TRUE(pump.until([&] { return !log.matching("[Cluster] Member " + b.id()).empty(); }));
    EXPECT_NE(log.matching("[Cluster] Member " + b.id() + " (http://b.test/) refused: names 3 addresses").size(), 0u)
        << ::testing::PrintToString(log.matching("[Cluster]"));
    EXPECT_EQ(log.matching("[Cluster] Refused by the member at http://c.test/: names 3 addresses").size(), 1u)
        << ::testing::PrintToString(log.matching("[Cluster]"));
    // A, with room, is not refused, and the others ignore a notice about someone else
    EXPECT_TRUE(a.refusedBy().empty());
    EXPECT_TRUE(c.refusedBy().empty());
    // B announces fewer addresses: C takes it, and B no longer shows the refusal
    ipsB.list.pop_back();
    EXPECT_TRUE(b.announce());
    ASSERT_TRUE(pump.until([&] { return c.owner(ofB) != nullptr && b.refusedBy().empty(); }));
    EXPECT_FALSE(c.undecided(none));
    ipsB.list.push_back({"192.0.2.52", ""});
    EXPECT_TRUE(b.announce());
    Tavolen::Dns::IpAddress const third("192.0.2.52");
    ASSERT_TRUE(pump.until([&] { return !b.refusedBy().empty() && c.undecided(third); }));
    EXPECT_FALSE(c.undecided(none));
    // B leaves: the refusal goes with it
    EXPECT_TRUE(b.close());
    ASSERT_TRUE(pump.until([&] { return handlerB.closed == 1 && c.registry().refused().empty(); }));
    EXPECT_FALSE(c.undecided(none));
    EXPECT_TRUE(handlerA.errors.empty());
    EXPECT_TRUE(handlerC.errors.empty());
}

// The member that refused another starts again with room for it: the refused one no
// longer shows the refusal, since a starting member has refused nothing yet.
TEST_F(ClusterBroker, ARefuserThatStartsAgainRefusesNothingYet) {
    Registry ipsB;
    ipsB.list = {{"192.0.2.50", ""}, {"192.0.2.51", ""}};
    Recorder handlerB, handlerC, handlerD;
    auto profileB = profile(*address, "outbox-b", "http://b.test/");
    auto profileC = profile(*address, "outbox-c", "http://c.test/");
    Cluster::Connection b(&pump.loop, &handlerB, ipsB, profileB, *address, exchange, false);
    ASSERT_TRUE(pump.until([&] { return b.established(); }));
    Cluster::Timing small;
    small.maxAddresses = 1;
    auto c = std::make_unique<Cluster::Connection>(&pump.loop, &handlerC, ips, profileC, *address, exchange, false,
                                                   small);
    ASSERT_TRUE(pump.until([&] { return b.refusedBy().count("http://c.test/") == 1; }));
    EXPECT_TRUE(c->close());
    ASSERT_TRUE(pump.until([&] { return handlerC.closed == 1; }));
    c.reset();
    EXPECT_EQ(b.refusedBy().count("http://c.test/"), 1u);
    Cluster::Connection d(&pump.loop, &handlerD, ips, profileC, *address, exchange, false);
    ASSERT_TRUE(pump.until([&] { return d.owner(Tavolen::Dns::IpAddress("192.0.2.50")) != nullptr; }));
    pump.wait(0.3);
    EXPECT_TRUE(b.refusedBy().empty());
}

// A notice published at once, before the member's queue is bound, is kept and heard
// back once it is: the member that made a change reloads it too.
TEST_F(ClusterBroker, NoticeBeforeTheBindingIsHeardBack) {
    Recorder handler;
    Cluster::Connection a = member(handler);
    EXPECT_TRUE(a.publish(Database::UpdateFlag(0x20)));
    ASSERT_TRUE(pump.until([&] { return a.established() && handler.reloads.size() == 1; }));
    EXPECT_EQ(handler.reloads[0], 0x20u);
    pump.wait(0.3);
    EXPECT_EQ(handler.reloads.size(), 1u);
}

// Records as any publisher may send them: what each one may change, and what it may not.
TEST_F(ClusterBroker, MalformedRecordsChangeNothingTheyShouldNot) {
    LogRecorder log;
    Raw raw(pump, *address);
    Recorder handler;
    Cluster::Timing timing;
    timing.maxMessage = 64 * 1024;
    // every dropped message is logged here (see the next test for the interval)
    timing.dropReport = 0;
    // a leave notice forgets at once
    timing.hold = 0;
    Cluster::Connection a = member(handler, timing);
    ASSERT_TRUE(pump.until([&] { return a.established(); }));

    std::string huge = R"({"id": "huge", "ips": {)";
    for (int i = 0; i < 5000; ++i) huge += "\"10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\": null,";
    huge += R"("10.255.0.1": null}})";
    ASSERT_GT(huge.size(), timing.maxMessage);

    struct Case {
        std::string body;
        char const* member;  // the member it registers, or null
        char const* log;     // the warning it leaves, or null
    };
    std::vector<Case> const cases = {
        {"[1, 2]", nullptr, "not an object"},
        {"\"text\"", nullptr, "not an object"},
        {"{\"id\": ", nullptr, "not JSON"},
        {"{\"id\": \"x\"} trailing", nullptr, "not JSON"},
        {"{nonsense", nullptr, "not JSON"},
        {R"({"ips": {"127.0.0.9": null}})", nullptr, nullptr},
        {R"({"id": null, "ips": {"127.0.0.9": null}})", nullptr, nullptr},
        {R"({"id": "gone", "close": true})", nullptr, nullptr},
        {"{\"id\": \"" + a.id() + "\", \"ips\": {\"127.0.0.9\": null}}", nullptr, nullptr},
        {"{\"id\": \"" + std::string(300, 'x') + "\"}", nullptr, "identifier of 300 bytes"},
        {huge, nullptr, "bytes dropped"},
        {"{\"id\": \"bad-\xff\", \"ips\": {\"127.0.0.9\": null}}", nullptr, "text that is not UTF-8"},
        {R"({"id": 42, "ips": [1]})", "42", nullptr},
        {R"({"id": "names", "ips": {"mail.example": "x", "127.0.0.5": 7, "::5": null, "1.2": null}})", "names", nullptr},
    };
    for (auto const& c : cases) {
        log.clear();
        raw.publish(exchange, c.body);
        // a later bare hello is answered: the case has been read
        size_t before = count(a);
        if (c.member) {
            ASSERT_TRUE(pump.until([&] { return knows(a, c.member); })) << c.body.substr(0, 80);
            EXPECT_EQ(count(a), before + 1) << c.body.substr(0, 80);
        } else {
            raw.publish(exchange, R"({"id": "probe"})");
            ASSERT_TRUE(pump.until([&] { return knows(a, "probe"); })) << c.body.substr(0, 80);
            raw.publish(exchange, R"({"id": "probe", "close": 1})");
            ASSERT_TRUE(pump.until([&] { return !knows(a, "probe"); }));
            EXPECT_EQ(count(a), before) << c.body.substr(0, 80);
            EXPECT_FALSE(a.owner(Tavolen::Dns::IpAddress("127.0.0.9")));
        }
        if (c.log) EXPECT_EQ(log.matching(c.log).size(), 1u) << c.body.substr(0, 80);
        else EXPECT_TRUE(log.matching("W:[Cluster]").empty()) << c.body.substr(0, 80);
    }
    // a record just under the bound registers every address it names
    int named = 0;
    std::string full = manyAddresses("full", timing.maxMessage, "10.255.0.2", named);
    ASSERT_LE(full.size(), timing.maxMessage);
    raw.publish(exchange, full);
    ASSERT_TRUE(pump.until([&] { return knows(a, "full"); }));
    EXPECT_EQ(a.owner(Tavolen::Dns::IpAddress("10.255.0.2"))->addresses().size(), size_t(named) + 1);

    // reload notices: the flag read from any type, nothing else of the message looked at
    for (char const* notice : {R"({"reload": "6", "id": "r"})", R"({"reload": true})", R"({"reload": null})",
                               R"({"reload": 4294967295})", R"({"reload": 6.9, "hello": true})"})
        raw.publish(exchange, notice);
    ASSERT_TRUE(pump.until([&] { return handler.reloads.size() == 5; }));
    EXPECT_EQ(handler.reloads, (std::vector<uint32_t>{6, 1, 0, 0xFFFFFFFF, 6}));
    EXPECT_FALSE(knows(a, "r"));

    // numeric names only, each with its text
    std::shared_ptr<Cluster::Node> names = a.owner(Tavolen::Dns::IpAddress("127.0.0.5"));
    ASSERT_TRUE(names);
    EXPECT_EQ(names->id(), "names");
    EXPECT_EQ(names->addresses().size(), 2u);
    EXPECT_EQ(names->addresses().at(Tavolen::Dns::IpAddress("127.0.0.5")), "7");
    EXPECT_EQ(names->addresses().at(Tavolen::Dns::IpAddress("::5")), "null");
    EXPECT_TRUE(handler.errors.empty());
}

// Garbage on the exchange is counted and logged at most once per interval, with the
// count of what went unlogged in the next line and a tally by kind. Members refused (a
// flood that takes the places of records seen once) are counted apart from messages
// dropped, and the refusal of a member with a live presence has a line of its own at
// once, whatever else the interval holds.
TEST_F(ClusterBroker, DroppedMessagesAreCountedAndLoggedOncePerInterval) {
    LogRecorder log;
    Raw raw(pump, *address);
    Recorder handler;
    Cluster::Timing timing;
    timing.tick = 0.2;
    timing.dropReport = 1.5;
    timing.maxMembers = 3;
    timing.maxAddresses = 5;
    Cluster::Connection a = member(handler, timing);
    ASSERT_TRUE(pump.until([&] { return a.established(); }));
    for (int i = 0; i < 20; ++i) raw.publish(exchange, i % 2 ? "{garbage" : "[1]");
    ASSERT_TRUE(pump.until([&] { return a.dropped() == 20; }));
    EXPECT_EQ(log.matching("W:[Cluster]").size(), 1u);
    // the rest is reported once the interval has passed, by the next tick
    ASSERT_TRUE(pump.until([&] { return log.matching("W:[Cluster]").size() == 2; }, 10));
    EXPECT_EQ(log.matching("19 messages dropped since the last report, 20 in all; of these 10 not JSON, 9 not an "
                           "object)").size(),
              1u)
        << ::testing::PrintToString(log.matching("W:[Cluster]"));
    pump.wait(2);
    EXPECT_EQ(log.matching("W:[Cluster]").size(), 2u);

    // forged records take each other's places (the first refusal is logged at once), a
    // record that is not UTF-8 is dropped; a member heard twice takes a place too
    for (int i = 0; i < 10; ++i)
        raw.publish(exchange, R"({"id": "forged-)" + std::to_string(i) +
                                  R"(", "url": "http://forged/", "ips": {"10.1.0.)" + std::to_string(i) +
                                  R"(": null}})");
    raw.publish(exchange, "{\"id\": \"bad\", \"url\": \"http://\xff/\"}");
    std::string const live = R"({"id": "live", "url": "http://live/", "ips": {"10.2.0.1": null}})";
    raw.publish(exchange, live);
    raw.publish(exchange, live);
    ASSERT_TRUE(pump.until([&] { return knows(a, "live") && a.dropped() == 21; }));
    EXPECT_EQ(log.matching("W:[Cluster]").size(), 3u) << ::testing::PrintToString(log.matching("W:[Cluster]"));
    // its record beyond the budget: refused, and logged at once
    raw.publish(exchange, R"({"id": "live", "url": "http://live/", "ips": {"10.2.0.1": null, "10.2.0.2": null, )"
                          R"("10.2.0.3": null, "10.2.0.4": null, "10.2.0.5": null, "10.2.0.6": null}})");
    ASSERT_TRUE(pump.until([&] { return a.dropped() == 22; }));
    auto refusal = log.matching("W:[Cluster] Member live (http://live/) refused: names 6 addresses");
    EXPECT_EQ(refusal.size(), 1u) << ::testing::PrintToString(log.matching("W:[Cluster]"));
    EXPECT_TRUE(knows(a, "live"));
    // the interval's summary: the refusals apart, and the record that was not UTF-8
    ASSERT_TRUE(pump.until([&] { return !log.matching("members refused since the last report").empty(); }, 10));
    auto summary = log.matching("members refused since the last report");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_NE(summary[0].find("(1 messages dropped since the last report, 22 in all; 7 members refused since the "
                              "last report, 9 in all; of these 1 not UTF-8, 7 refused)"),
              std::string::npos)
        << summary[0];
}

// A record at the largest size a member takes (4 MiB), naming as many addresses as fit
// (one object of about 200,000 members), is read in time in proportion to them: read
// piece by piece, each member was looked for among all before it, hours of CPU.
TEST_F(ClusterBroker, ARecordOfManyAddressesIsReadInProportionalTime) {
    LogRecorder log;
    Raw raw(pump, *address);
    Recorder handler;
    Cluster::Timing timing;
    Cluster::Connection a = member(handler, timing);
    ASSERT_TRUE(pump.until([&] { return a.established(); }));

    int named = 0;
    std::string record = manyAddresses("many", timing.maxMessage, "10.255.255.255", named);
    ASSERT_LE(record.size(), timing.maxMessage);
    ASSERT_GT(named, 150000);
    auto const start = std::chrono::steady_clock::now();
    raw.publish(exchange, record);
    ASSERT_TRUE(pump.until([&] { return knows(a, "many"); }, 120));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(a.owner(Tavolen::Dns::IpAddress("10.255.255.255"))->addresses().size(), size_t(named) + 1);
    EXPECT_TRUE(log.matching("W:[Cluster]").empty());
}

TEST_F(ClusterBroker, SilentMembersAndSharedAddresses) {
    Raw raw(pump, *address);
    Recorder handler;
    Cluster::Timing timing;
    timing.tick = 0.3;
    timing.silence = 1.5;
    // a member that leaves is kept this long, well within the silence
    timing.hold = 0.1;
    timing.ask = 0.05;
    Cluster::Connection a = member(handler, timing);
    ASSERT_TRUE(pump.until([&] { return a.established(); }));

    // the last registration owns a shared address; a member that goes changes only who
    // owns its own addresses: when the owner goes, the claim before it does. A mapped
    // IPv6 text is no claim on the IPv4 address it names.
    raw.publish(exchange, R"({"id": "m2", "ips": {"127.0.0.7": null}})");
    raw.publish(exchange, R"({"id": "m1", "ips": {"127.0.0.7": null}})");
    raw.publish(exchange, R"({"id": "m3", "ips": {"::ffff:127.0.0.7": null}})");
    raw.publish(exchange, R"({"id": "m0", "ips": {}})");
    ASSERT_TRUE(pump.until([&] { return knows(a, "m0"); }));
    EXPECT_EQ(a.owner(Tavolen::Dns::IpAddress("127.0.0.7"))->id(), "m1");
    raw.publish(exchange, R"({"id": "m0", "close": true})");
    ASSERT_TRUE(pump.until([&] { return !knows(a, "m0"); }));
    EXPECT_EQ(a.owner(Tavolen::Dns::IpAddress("127.0.0.7"))->id(), "m1");
    raw.publish(exchange, R"({"id": "m1", "close": true})");
    ASSERT_TRUE(pump.until([&] { return !knows(a, "m1"); }));
    EXPECT_EQ(a.owner(Tavolen::Dns::IpAddress("127.0.0.7"))->id(), "m2");

    // m1 keeps talking, m2 goes silent and is forgotten after the silence
    double start = pump.loop.now();
    while (knows(a, "m2") && pump.loop.now() - start < 20) {
        raw.publish(exchange, R"({"id": "m1", "ips": {"127.0.0.7": null}})");
        pump.wait(0.2);
    }
    EXPECT_FALSE(knows(a, "m2"));
    EXPECT_TRUE(knows(a, "m1"));
    EXPECT_GE(pump.loop.now() - start, 1.0);
    EXPECT_EQ(a.owner(Tavolen::Dns::IpAddress("127.0.0.7"))->id(), "m1");
}

// A leave notice that anyone may publish, for a member that runs: the others keep the
// member as owner of its address all along (its mail goes where it went), ask every
// member to announce itself, and believe the member when it answers. A flood of such
// notices asks at most once in the interval.
TEST_F(ClusterBroker, AForgedLeaveNoticeChangesNothingOfARunningMember) {
    Raw raw(pump, *address);
    Raw spy(pump, *address);
    Registry ipsB;
    ipsB.list = {{"192.0.2.60", ""}};
    Recorder handlerA, handlerB;
    Cluster::Timing timing;
    timing.hold = 1;
    timing.ask = 0.5;
    Cluster::Connection a = member(handlerA, timing);
    ASSERT_TRUE(pump.until([&] { return a.established(); }));
    auto profileB = profile(*address, "outbox-b", "http://b.test/");
    Cluster::Connection b(&pump.loop, &handlerB, ipsB, profileB, *address, exchange, false, timing);
    Tavolen::Dns::IpAddress const ofB("192.0.2.60");
    ASSERT_TRUE(pump.until([&] { return a.owner(ofB) != nullptr; }));
    spy.listen(exchange);

    std::string const notice = R"({"id": ")" + b.id() + R"(", "close": true})";
    // A's questions: a hello with a token and no id
    auto asked = [&] {
        return std::count_if(spy.bodies.begin(), spy.bodies.end(), [](std::string const& body) {
            Value question = Tavolen::JSON::Parsed(body).value();
            return question.get("hello").boolean() && question.contains("question") && !question.contains("id");
        });
    };
    raw.publish(exchange, notice);
    // A asks, and B answers the question: its leave ends
    ASSERT_TRUE(pump.until([&] { return asked() == 1; }));
    ASSERT_TRUE(pump.until([&] { return a.owner(ofB) && a.owner(ofB)->leaving() == 0; }, 5));
    // so for a flood of notices, for longer than the hold
    double const start = pump.loop.now();
    bool owned = true;
    while (pump.loop.now() - start < 2.5) {
        for (int i = 0; i < 20; ++i) raw.publish(exchange, notice);
        pump.wait(0.1);
        owned = owned && a.owner(ofB) && a.owner(ofB)->id() == b.id();
    }
    EXPECT_TRUE(owned);
    pump.wait(1);
    ASSERT_TRUE(a.owner(ofB));
    EXPECT_EQ(a.owner(ofB)->leaving(), 0);
    EXPECT_FALSE(a.registry().gone(*a.owner(ofB)));
    // about one question in each half second, though hundreds of notices came
    auto questions = asked();
    EXPECT_GE(questions, 2);
    EXPECT_LE(questions, 8);
    EXPECT_TRUE(handlerA.errors.empty());
}

// A member of 2,000 addresses and forged records that fill the budget of addresses
// (126 records of 1,999 addresses, each smaller than the member), sent once and then
// again: the member stays the owner of its addresses, also when it has forwarded
// nothing, and the forged records that do not fit are refused.
TEST_F(ClusterBroker, ForgedRecordsFillingTheBudgetKeepARealMember) {
    Raw raw(pump, *address);
    Registry ipsR;
    for (int i = 0; i < 2000; ++i)
        ipsR.list.push_back({"192.168." + std::to_string(i / 256) + "." + std::to_string(i % 256), ""});
    Recorder handlerA, handlerR;
    Cluster::Timing timing;
    timing.unheard = 0;
    Cluster::Connection a = member(handlerA, timing);
    ASSERT_TRUE(pump.until([&] { return a.established(); }));
    auto profileR = profile(*address, "outbox-r", "http://r.test/");
    Cluster::Connection r(&pump.loop, &handlerR, ipsR, profileR, *address, exchange, false);
    Tavolen::Dns::IpAddress const ofR("192.168.7.207");
    ASSERT_TRUE(pump.until([&] { return a.owner(ofR) != nullptr; }));
    auto forged = [&] {
        for (int f = 0; f < 126; ++f) {
            std::string text = R"({"id": "forged-)" + std::to_string(f) + R"(", "url": "http://forged/", "ips": {)";
            for (int i = 0; i < 1999; ++i) {
                int n = f * 1999 + i;
                text += std::string(i ? ", " : "") + "\"10." + std::to_string(n >> 16) + "." +
                        std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255) + "\": null";
            }
            raw.publish(exchange, text + "}}");
        }
        raw.publish(exchange, R"({"id": "after"})");
        return pump.until([&] { return knows(a, "after"); }, 120);
    };
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(forged()) << round;
        ASSERT_TRUE(a.owner(ofR)) << round;
        EXPECT_EQ(a.owner(ofR)->id(), r.id()) << round;
        EXPECT_LE(a.registry().addresses(), Cluster::Timing().maxAddresses);
        raw.publish(exchange, R"({"id": "after", "close": true})");
    }
    EXPECT_FALSE(a.undecided(Tavolen::Dns::IpAddress("10.200.0.1")));
}

TEST_F(ClusterBroker, ReconnectsSendsWhatWaitedAndGivesUp) {
    LogRecorder log;
    Recorder handler;
    Cluster::Timing timing;
    timing.reconnect = 0.5;
    timing.reconnects = 2;
    auto a = std::make_unique<Cluster::Connection>(&pump.loop, &handler, ips, own, *address, exchange, false, timing);
    ASSERT_TRUE(pump.until([&] { return a->established(); }));
    EXPECT_EQ(log.matching("I:[Cluster] Connection re-established").size(), 1u);

    // the broker drops the connection: a reload notice published meanwhile goes out after
    // the next binding
    fixture("ctl", "close_all_connections cluster-test");
    ASSERT_TRUE(pump.until([&] { return !log.matching("attempting to reconnect").empty(); }));
    a->publish(Database::UpdateFlag(0x4000));
    ASSERT_TRUE(pump.until([&] { return handler.reloads.size() == 1; }, 60)) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(handler.reloads[0], 0x4000u);
    EXPECT_EQ(log.matching("I:[Cluster] Connection re-established").size(), 2u);
    auto warnings = log.matching("W:[Cluster] Connection error: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(", attempting to reconnect in 0.5 seconds..."), std::string::npos) << warnings[0];

    // the exchange is now of another type: every reconnection fails, and after the
    // limit the connection gives up
    {
        Raw raw(pump, *address);
        bool done = false;
        raw.channel().removeExchange(exchange).onSuccess([&] {
            raw.channel().declareExchange(exchange, AMQP::ExchangeType::direct).onSuccess([&] { done = true; });
        });
        ASSERT_TRUE(pump.until([&] { return done; }));
    }
    log.clear();
    fixture("ctl", "close_all_connections cluster-test");
    ASSERT_TRUE(pump.until([&] { return handler.errors.size() == 1; }, 60)) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.matching("attempting to reconnect").size(), 2u);
    EXPECT_TRUE(a->closed());
    pump.wait(1.2);
    EXPECT_EQ(handler.errors.size(), 1u);
    a.reset();

    // an error before the first binding gives up at once
    log.clear();
    Recorder early;
    Cluster::Connection b = member(early, timing);
    ASSERT_TRUE(pump.until([&] { return early.errors.size() == 1; }));
    EXPECT_TRUE(log.matching("attempting to reconnect").empty());
    EXPECT_FALSE(b.established());
}

// Forwarding into B's outbox on B's own vhost, also while B is dropped.
TEST_F(ClusterBroker, ForwardsIntoTheOwnersOutboxConfirmed) {
    AMQP::Address brokerB(plainAddress() + vhostB());
    std::string outbox = unique("outbox");
    auto atB = declared(pump, brokerB, outbox);
    ASSERT_TRUE(atB);
    Raw raw(pump, *address);
    Recorder handler;
    Cluster::Timing timing;
    timing.idle = 1;
    timing.idleFirst = 1;
    timing.idleTick = 0.25;
    Cluster::Connection a = member(handler, timing);
    ASSERT_TRUE(pump.until([&] { return a.established(); }));
    raw.publish(exchange, R"({"id": "b", "amqp": ")" + brokerB.str() + R"(", "exchange": "", "outbox": ")" + outbox +
                              R"(", "ips": {"127.0.0.3": null}})");
    raw.publish(exchange, R"({"id": "c", "amqp": ")" + brokerB.str() +
                              R"(", "exchange": "", "outbox": null, "ips": {"127.0.0.4": null}})");
    ASSERT_TRUE(pump.until([&] { return knows(a, "b") && knows(a, "c"); }));

    // nobody owns it; no outbox is known
    EXPECT_FALSE(a.publish(Tavolen::Dns::IpAddress("127.0.0.9"), Value("x")));
    EXPECT_FALSE(a.publish(Tavolen::Dns::IpAddress("127.0.0.4"), Value("x")));

    std::vector<bool> results;
    auto done = [&](bool confirmed) { results.push_back(confirmed); };
    Value document = Tavolen::JSON::Parsed(R"({"envelope": "a@example.org", "mime": "Subject: x\r\n\r\nbody"})").value();
    ASSERT_TRUE(a.publish(Tavolen::Dns::IpAddress("127.0.0.3"), document, done));
    EXPECT_TRUE(results.empty());
    ASSERT_TRUE(a.publish(Tavolen::Dns::IpAddress("127.0.0.3"), Value("second"), done));
    ASSERT_TRUE(pump.until([&] { return results.size() == 2; }));
    EXPECT_EQ(results, (std::vector<bool>{true, true}));
    EXPECT_EQ(a.connections().opened(), 1u);

    atB->consume(outbox);
    ASSERT_TRUE(pump.until([&] { return atB->bodies.size() == 2; }));
    EXPECT_EQ(atB->bodies[0], document.str());
    EXPECT_EQ(atB->bodies[1], "second");
    EXPECT_EQ(atB->modes, (std::vector<int>{2, 2}));

    // unused for longer than the idle time: closed; the next forward opens a new one
    ASSERT_TRUE(pump.until([&] { return a.connections().size() == 0; }, 10));
    EXPECT_TRUE(knows(a, "b"));
    ASSERT_TRUE(a.publish(Tavolen::Dns::IpAddress("127.0.0.3"), Value("third"), done));
    ASSERT_TRUE(pump.until([&] { return results.size() == 3 && atB->bodies.size() == 3; }));
    EXPECT_TRUE(results[2]);
    EXPECT_EQ(a.connections().opened(), 2u);

    // the member dropped (its hold over, say) before its broker confirmed 100 forwards
    // on a new connection: each hears its confirm, none is handed back while its copy
    // is in the outbox
    ASSERT_TRUE(pump.until([&] { return a.connections().size() == 0; }, 10));
    results.clear();
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(a.publish(Tavolen::Dns::IpAddress("127.0.0.3"), Value(std::string(5000, 'm')), done));
    a.onError(a.owner(Tavolen::Dns::IpAddress("127.0.0.3")), "dropped");
    EXPECT_FALSE(knows(a, "b"));
    ASSERT_TRUE(pump.until([&] { return results.size() == 100; }, 60));
    EXPECT_EQ(std::count(results.begin(), results.end(), true), 100);
    ASSERT_TRUE(pump.until([&] { return atB->bodies.size() >= 103; }));
    pump.wait(0.3);
    EXPECT_EQ(atB->bodies.size(), 103u);
    ASSERT_TRUE(pump.until([&] { return a.connections().size() == 0; }, 10));
    EXPECT_TRUE(handler.errors.empty());
}

// Refusals and losses hand the message back: the completion hears false, never true.
TEST_F(ClusterBroker, RefusedOrLostForwardsAreHandedBack) {
    AMQP::Address brokerB(plainAddress() + vhostB());
    std::string full = unique("full"), missing = unique("missing");
    auto atB = declared(pump, brokerB, full, true);
    ASSERT_TRUE(atB);
    Raw raw(pump, *address);
    Recorder handler;
    Cluster::Connection a = member(handler);
    ASSERT_TRUE(pump.until([&] { return a.established(); }));
    auto record = [&](char const* id, std::string const& amqp, std::string const& outbox, char const* ip) {
        raw.publish(exchange, std::string(R"({"id": ")") + id + R"(", "amqp": ")" + amqp +
                                  R"(", "exchange": "", "outbox": ")" + outbox + R"(", "ips": {")" + ip + R"(": null}})");
    };
    record("refusing", brokerB.str(), full, "127.0.0.3");
    record("nowhere", brokerB.str(), missing, "127.0.0.4");
    record("down", "amqp://127.0.0.1:1/", "outbox", "127.0.0.5");
    record("garbled", "http://127.0.0.1/", "outbox", "127.0.0.6");
    ASSERT_TRUE(pump.until([&] { return knows(a, "refusing") && knows(a, "nowhere") && knows(a, "down") && knows(a, "garbled"); }));

    EXPECT_FALSE(a.publish(Tavolen::Dns::IpAddress("127.0.0.6"), Value("x")));
    std::map<std::string, std::vector<bool>> results;
    for (auto const& ip : {"127.0.0.3", "127.0.0.4", "127.0.0.5"})
        ASSERT_TRUE(a.publish(Tavolen::Dns::IpAddress(ip), Value("x"), [&, ip](bool ok) { results[ip].push_back(ok); }));
    ASSERT_TRUE(pump.until([&] { return results.size() == 3; }));
    pump.wait(0.5);
    for (auto const& entry : results) EXPECT_EQ(entry.second, std::vector<bool>{false}) << entry.first;
    // the unreachable member is forgotten until its next record
    EXPECT_FALSE(knows(a, "down"));
    EXPECT_FALSE(a.owner(Tavolen::Dns::IpAddress("127.0.0.5")));

    // the member's broker drops the connection while forwards are unconfirmed: each
    // completion hears exactly once, and none is lost silently
    std::string outbox = unique("outbox");
    ASSERT_TRUE(atB->queue(outbox));
    record("dropping", brokerB.str(), outbox, "127.0.0.7");
    ASSERT_TRUE(pump.until([&] { return knows(a, "dropping"); }));
    int confirmed = 0, lost = 0;
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(a.publish(Tavolen::Dns::IpAddress("127.0.0.7"), Value(std::string(20000, 'm')),
                              [&](bool ok) { ok ? ++confirmed : ++lost; }));
    fixture("ctl", "close_all_connections cluster-test");
    ASSERT_TRUE(pump.until([&] { return confirmed + lost == 200; }, 60));
    pump.wait(0.5);
    EXPECT_EQ(confirmed + lost, 200);
    // what was confirmed is in the queue
    Raw check(pump, brokerB);
    check.consume(outbox);
    ASSERT_TRUE(pump.until([&] { return int(check.bodies.size()) >= confirmed; }));
    pump.wait(0.5);
    EXPECT_GE(int(check.bodies.size()), confirmed);
}

// The two commands of the built program against members running in this process.
class ClusterCommands : public ClusterBroker {
protected:
    struct Run {
        int status = -1;
        std::string out, err;
        double seconds = 0;
    };

    // runs the program with the settings and the flag while the loop goes on
    Run run(std::string const& flag, std::string const& address, std::string const& exchange) {
        std::ofstream file(dir.file("config.txt"));
        for (char const* name : {"send", "download", "received", "www"})
            file << name << "-bin-log: " << dir.file(name) << ".bin\n" << name << "-log: " << dir.file(name) << ".log\n";
        file << "application-log: " << dir.file("app.log") << "\n"
             << "rabbitmq-address: " << address << "\n"
             << "rabbitmq-exchange: road\n"
             << "cluster-exchange: " << exchange << "\n"
             << "cluster-timeout: 1\n"
             << "database-address: sqlite://" << dir.file("db") << "\n"
             << "disable-crash-post: true\n"
             << "www-dir: " << dir.path() << "\nwww-host: testhost\nserver-id: 7\n";
        file.close();
        std::string command = BUILD_DIR "/src/application/postvane --config-file " + dir.file("config.txt") + " " +
                              flag + " 2>" + dir.file("err");
        Run result;
        std::atomic<bool> done{false};
        double start = pump.loop.now();
        std::thread thread([&] {
            result.out = Testing::capture(command, &result.status);
            done = true;
        });
        pump.until([&] { return done.load(); }, 60);
        thread.join();
        pump.until([] { return false; }, 0.05);
        result.seconds = pump.loop.now() - start;
        result.err = Testing::readFile(dir.file("err"));
        if (WIFEXITED(result.status)) result.status = WEXITSTATUS(result.status);
        return result;
    }

    Testing::TempDir dir;
};

TEST_F(ClusterCommands, ListAndNotifyTheRunningMembers) {
    LogRecorder log;
    // a member whose connection the broker dropped meanwhile (a starved process misses
    // its heartbeats on a loaded machine) is back soon, and the run is repeated
    Cluster::Timing timing;
    timing.reconnect = 0.5;
    auto settled = [&](std::string const& flag, std::function<bool()> const& established) {
        Run result;
        for (int attempt = 0; attempt < 3; ++attempt) {
            log.clear();
            result = run(flag, address->str(), exchange);
            if (log.matching("W:[Cluster] Connection error").empty()) break;
            pump.until(established, 30);
        }
        return result;
    };
    auto profileA = profile(*address, "outbox-a", "http://a.example:8485/");
    auto profileB = profile(*address, "outbox-b", "https://b.example/");
    Recorder handlerA, handlerB;
    // nobody declared the exchange yet: the notice is refused
    auto refused = run("--notify-cluster", address->str(), exchange);
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.err, "\nCould not connect to cluster\n\n");
    EXPECT_EQ(refused.out, "");

    Cluster::Connection a(&pump.loop, &handlerA, ips, profileA, *address, exchange, false, timing);
    ASSERT_TRUE(pump.until([&] { return a.established(); }));
    // a member alone lists itself; then both, each once
    auto alone = settled("--list-cluster", [&] { return a.established() && !a.closed(); });
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone.out, "http://a.example:8485/\n");
    Cluster::Connection b(&pump.loop, &handlerB, ips, profileB, *address, exchange, false, timing);
    ASSERT_TRUE(pump.until([&] { return b.established(); }));
    auto both = settled("--list-cluster", [&] { return a.established() && b.established(); });
    EXPECT_EQ(both.status, 0);
    EXPECT_TRUE(both.out == "http://a.example:8485/\nhttps://b.example/\n" ||
                both.out == "https://b.example/\nhttp://a.example:8485/\n")
        << both.out << ::testing::PrintToString(log.lines());
    EXPECT_GE(both.seconds, 1.0);
    EXPECT_EQ(both.err, "");

    // every member reloads everything
    auto notified = settled("--notify-cluster", [&] { return a.established() && b.established(); });
    EXPECT_EQ(notified.status, 0) << notified.err;
    EXPECT_EQ(notified.out, "");
    ASSERT_TRUE(pump.until([&] { return !handlerA.reloads.empty() && !handlerB.reloads.empty(); }))
        << ::testing::PrintToString(log.lines());
    EXPECT_EQ(handlerA.reloads.back(), 0xFFFFFFFFu);
    EXPECT_EQ(handlerB.reloads.back(), 0xFFFFFFFFu);

    // a broker that does not answer: the list tells why on standard error and ends with
    // 0, the notice fails; neither prints the password
    std::string down = "amqp://guest:s3cr3tword@127.0.0.1:1/";
    auto unlisted = run("--list-cluster", down, exchange);
    EXPECT_EQ(unlisted.status, 0);
    EXPECT_EQ(unlisted.out, "");
    EXPECT_NE(unlisted.err, "");
    EXPECT_EQ(unlisted.err.find("s3cr3tword"), std::string::npos);
    auto unnotified = run("--notify-cluster", down, exchange);
    EXPECT_EQ(unnotified.status, 255);
    EXPECT_EQ(unnotified.err, "\nCould not connect to cluster\n\n");

    // an exchange of another type fails the list's channel before the binding: the
    // command ends with the message instead of waiting for ever
    std::string other = unique("direct");
    {
        Raw raw(pump, *address);
        bool declared = false;
        raw.channel().declareExchange(other, AMQP::ExchangeType::direct).onSuccess([&] { declared = true; });
        ASSERT_TRUE(pump.until([&] { return declared; }));
    }
    auto mismatched = run("--list-cluster", address->str(), other);
    EXPECT_EQ(mismatched.status, 0);
    EXPECT_EQ(mismatched.out, "");
    EXPECT_NE(mismatched.err, "");
    EXPECT_LT(mismatched.seconds, 30);
}

} // namespace
