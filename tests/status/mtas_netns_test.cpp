// The registry of sending addresses on a host whose addresses the test sets: each test
// runs as a process of its own in a private network namespace (root needed, as CI has),
// adds loopback addresses, and either answers the lookups itself or lets the real
// resolver ask dnsmasq (PTR records) in front of name servers that fail (SERVFAIL, no
// answer at all).
#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sched.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include "network/localips/localips.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "daemon.h"
#include "dns/resolver/resolver.h"
#include "fixture.h"
#include "mtadoubles.h"
#include "mtasettings.h"
#include "status/mtas/mtas.h"

using MtaTest::text;
using Tavolen::Dns::IpAddress;

namespace {

bool privateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno) << " (the test needs root)";
        return false;
    }
    return true;
}

void ip(std::string const& arguments) {
    int status = 0;
    std::string output = Testing::capture("ip " + arguments + " 2>&1", &status);
    ASSERT_EQ(status, 0) << "ip " << arguments << ": " << output;
}

// this host's addresses without the loopback ones
LocalIps sending() { return LocalIps(LocalIps(), false); }

struct Changes : Status::Mtas::Handler {
    void onChanged(Status::Mtas const* mtas) override {
        ++count;
        sizes.push_back(mtas->published()->size());
    }
    int count = 0;
    std::vector<std::size_t> sizes;
};

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        if (!privateNetwork()) GTEST_SKIP();
        ip("link set lo up");
        for (char const* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) ip(std::string("addr add ") + address + "/32 dev lo");
        tree.setNames(tables.names({{"127.0.0.2", "two.example"}}));
        relays = tables.relays({});
    }
    MtaTest::Tables tables;
    MtaTest::Tree tree;
    std::unique_ptr<Local::ExternalMtas> relays;
    Changes changes;
};

} // namespace

TEST_F(Registry, NamedAtOnceLookedUpTogether) {
    Status::Mtas mtas(&tree, sending(), *relays, &changes);
    std::vector<std::size_t> published;
    mtas.onPublished([&](std::shared_ptr<Status::Mtas::Map const> const& map) { published.push_back(map->size()); });
    // the configured name makes its address at once, without a change report
    ASSERT_NE(mtas.get(IpAddress("127.0.0.2")), nullptr);
    EXPECT_STREQ(mtas.info(IpAddress("127.0.0.2"))->hostname().ascii(), "two.example");
    EXPECT_EQ(mtas.loading(), 2u);
    EXPECT_EQ(changes.count, 0);
    // a second load of a looked-up address starts no second lookup
    mtas.load(IpAddress("127.0.0.3"), nullptr);
    EXPECT_EQ(tree.waiting("127.0.0.3"), 1u);

    ASSERT_TRUE(tree.answer("127.0.0.4", "four.example"));
    EXPECT_EQ(changes.count, 0);
    ASSERT_TRUE(tree.fail("127.0.0.3", Tavolen::Dns::NxDomain));
    EXPECT_EQ(changes.count, 1);
    EXPECT_EQ(changes.sizes, std::vector<std::size_t>{3});
    // the receiver heard the map at once and after each address made
    EXPECT_EQ(published, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(mtas.get()->text(), "127.0.0.2");
    std::vector<std::string> order;
    EXPECT_EQ(mtas([&](Status::Mta& mta) { order.push_back(mta.text()); }), 3u);
    EXPECT_EQ(order, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
    EXPECT_STREQ(mtas.info(IpAddress("127.0.0.3"))->hostname().ascii(), "[127.0.0.3]");
}

TEST_F(Registry, GoneAddressesStayUntilCleanup) {
    Status::Mtas mtas(&tree, sending(), *relays, &changes);
    ASSERT_TRUE(tree.answer("127.0.0.3", "three.example"));
    ASSERT_TRUE(tree.answer("127.0.0.4", "four.example"));
    Status::Mta* four = mtas.get(IpAddress("127.0.0.4"));
    ASSERT_NE(four, nullptr);
    four->ip(IpAddress("198.51.100.1"));

    ip("addr del 127.0.0.4/32 dev lo");
    mtas.refresh(sending());
    EXPECT_EQ(changes.count, 2);
    EXPECT_EQ(mtas.get(IpAddress("127.0.0.4")), nullptr);
    EXPECT_EQ(mtas.info(IpAddress("127.0.0.4")), nullptr);
    EXPECT_EQ(mtas.size(), 3u);
    // still refreshed while inactive
    tree.setNames(tables.names({{"127.0.0.4", "named.example"}, {"127.0.0.3", "third.example"}}));
    mtas.refresh(tree.names());
    EXPECT_STREQ(four->info()->hostname().ascii(), "named.example");
    // the workers' map follows the new names of active addresses
    EXPECT_STREQ(mtas.info(IpAddress("127.0.0.3"))->hostname().ascii(), "third.example");

    // a round over every address: the idle route goes, then the address
    auto removed = mtas.cleanup(10, 10, 10);
    EXPECT_EQ(removed, std::make_tuple(uint64_t(1), uint64_t(0), uint64_t(1)));
    EXPECT_EQ(mtas.size(), 2u);
    // an address that comes back is looked up again
    tree.setNames(tables.names({}));
    ip("addr add 127.0.0.4/32 dev lo");
    mtas.refresh(sending());
    EXPECT_EQ(tree.waiting("127.0.0.4"), 1u);
    EXPECT_EQ(mtas.get(IpAddress("127.0.0.4")), nullptr);
}

TEST_F(Registry, DestroyedWhileLookingUp) {
    {
        Status::Mtas mtas(&tree, sending(), *relays, &changes);
        EXPECT_EQ(tree.lookups.size(), 2u);
    }
    EXPECT_TRUE(tree.lookups.empty());
    EXPECT_EQ(changes.count, 0);
}

namespace {

// Reverse lookups through the real resolver. Every lookup goes through a relay that a
// cancel disconnects; the relays still waiting go with the resolver.
class ResolvingTree : public MtaTest::Tree {
public:
    explicit ResolvingTree(Tavolen::Event::Loop* loop)
        : resolver_(std::make_unique<Tavolen::Dns::Resolver>(loop, false)), looping_(loop) {}
    ~ResolvingTree() override {
        resolver_.reset();
        for (auto* relay : relays_) delete relay;
    }
    Tavolen::Dns::Resolver& resolver() { return *resolver_; }
    // the loop's clock: the tree's timers run
    Status::Clock const* clock() const override { return &looping_; }
    void reverse(IpAddress const& address, Tavolen::Dns::Handler* handler) override {
        auto* relay = new Relay(this, handler);
        relays_.insert(relay);
        resolver_->hostname(address, relay);
    }
    void cancel(Tavolen::Dns::Handler* handler) override {
        for (auto* relay : relays_)
            if (relay->target == handler) relay->target = nullptr;
    }

private:
    struct Relay : Tavolen::Dns::Handler {
        Relay(ResolvingTree* tree, Tavolen::Dns::Handler* target) : tree(tree), target(target) {}
        virtual ~Relay() = default;
        void onResolved(IpAddress const& address, Tavolen::Dns::Hostname&& name) override {
            std::unique_ptr<Relay> self(done());
            if (target) target->onResolved(address, std::move(name));
        }
        void onError(IpAddress const& address, Tavolen::Dns::Error error, char const* message) override {
            std::unique_ptr<Relay> self(done());
            if (target) target->onError(address, error, message);
        }
        Relay* done() {
            tree->relays_.erase(this);
            return this;
        }
        ResolvingTree* tree;
        Tavolen::Dns::Handler* target;
    };
    std::unique_ptr<Tavolen::Dns::Resolver> resolver_;
    std::set<Relay*> relays_;
    Status::Clock looping_;
};

bool listening(std::string const& address) {
    return Testing::capture("ss -Hlun 'sport = :53'").find(address + ":53") != std::string::npos;
}

bool waitFor(std::function<bool()> const& condition, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// runs the loop until the condition holds or the time is up
class Runner : Tavolen::Event::TimerHandler {
public:
    explicit Runner(Tavolen::Event::Loop* loop) : loop_(loop) {}
    bool until(std::function<bool()> condition, double seconds) {
        condition_ = std::move(condition);
        left_ = int(seconds / 0.05);
        Tavolen::Event::TimerWatcher timer(loop_, this, 0.05, 0.05);
        loop_->run();
        return condition_();
    }

private:
    void onExpired() override {
        if (condition_() || --left_ <= 0) loop_->stop();
    }
    Tavolen::Event::Loop* loop_;
    std::function<bool()> condition_;
    int left_ = 0;
};

} // namespace

TEST_F(Registry, NamesFromDnsmasqAndAFailingServer) {
    std::string script = std::string(POSTVANE_SOURCE_DIR) + "/tests/status/badnameserver.py";
    ip("addr add 127.0.0.53/32 dev lo");
    ip("addr add 127.0.0.54/32 dev lo");
    Daemon::Process failing({"/usr/bin/python3", script, "127.0.0.53", "servfail"});
    Daemon::Process silent({"/usr/bin/python3", script, "127.0.0.54", "silent"});
    Daemon::Process dnsmasq({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--pid-file=", "--no-resolv",
                             "--no-hosts", "--bind-interfaces", "--port=53", "--listen-address=127.0.0.1",
                             "--ptr-record=2.0.0.127.in-addr.arpa,mail2.test.example",
                             "--server=/3.0.0.127.in-addr.arpa/127.0.0.53",
                             "--server=/4.0.0.127.in-addr.arpa/127.0.0.54", "--user=root", "--log-facility=-"});
    ASSERT_TRUE(waitFor([] { return listening("127.0.0.1") && listening("127.0.0.53") && listening("127.0.0.54"); }, 20))
        << Testing::capture("ss -Hlun");

    Tavolen::Event::ThreadLoop loop;
    ResolvingTree resolving(&loop);
    resolving.resolver().nameservers({DNS::Ip("127.0.0.1")});
    // a server that never answers ends the lookup after this
    resolving.resolver().timeout(3.0);
    resolving.resolver().attempts(2);
    resolving.setNames(tables.names({}));
    Status::Mtas mtas(&resolving, sending(), *relays, &changes);
    ASSERT_TRUE(Runner(&loop).until([&] { return changes.count > 0; }, 30));
    EXPECT_EQ(changes.count, 1);

    Status::Mta* two = mtas.get(IpAddress("127.0.0.2"));
    Status::Mta* three = mtas.get(IpAddress("127.0.0.3"));
    ASSERT_TRUE(two && three);
    EXPECT_STREQ(two->info()->hostname().ascii(), "mail2.test.example");
    EXPECT_EQ(int(two->info()->error()), 0);
    EXPECT_STREQ(three->info()->hostname().ascii(), "[127.0.0.3]");
    EXPECT_EQ(three->info()->error(), Tavolen::Dns::Temporary);
    EXPECT_FALSE(three->info()->configured());
    // its messages wait in its parking queue; the named address sends
    Status::ParkingQueue* parking = three->parking(Status::Tags());
    ASSERT_NE(parking, nullptr);
    EXPECT_EQ(parking->name(), "from:127.0.0.3");
    EXPECT_EQ(two->parking(Status::Tags()), nullptr);
    EXPECT_EQ(three->delay(), 60.0);
    // no answer at all counts as a temporary failure too
    Status::Mta* four = mtas.get(IpAddress("127.0.0.4"));
    ASSERT_NE(four, nullptr);
    EXPECT_STREQ(four->info()->hostname().ascii(), "[127.0.0.4]");
    EXPECT_EQ(four->info()->error(), Tavolen::Dns::Temporary);
}

TEST_F(Registry, ANameServerThatNeverAnswersHoldsTheAddressesForAWhileOnly) {
    std::string script = std::string(POSTVANE_SOURCE_DIR) + "/tests/status/badnameserver.py";
    ip("addr add 127.0.0.54/32 dev lo");
    Daemon::Process silent({"/usr/bin/python3", script, "127.0.0.54", "silent"});
    ASSERT_TRUE(waitFor([] { return listening("127.0.0.54"); }, 20)) << Testing::capture("ss -Hlun");

    Tavolen::Event::ThreadLoop loop;
    ResolvingTree resolving(&loop);
    resolving.resolver().nameservers({DNS::Ip("127.0.0.54")});
    // the lookups themselves would give up after a minute
    resolving.resolver().timeout(30.0);
    resolving.resolver().attempts(2);
    resolving.setNames(tables.names({{"127.0.0.2", "two.example"}}));
    auto start = std::chrono::steady_clock::now();
    Status::Mtas mtas(&resolving, sending(), *relays, &changes);
    // the name server's own address is one of this host's too
    EXPECT_EQ(mtas.lookingUp().size(), 3u);
    ASSERT_TRUE(Runner(&loop).until([&] { return changes.count > 0; }, Status::MtaLoader::patience + 10));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, Status::MtaLoader::patience - 0.5);
    EXPECT_EQ(changes.count, 1);
    EXPECT_TRUE(mtas.lookingUp().empty());

    // the named address sends; the others park until a later lookup names them
    Status::Mta* two = mtas.get(IpAddress("127.0.0.2"));
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->parking(Status::Tags()), nullptr);
    for (char const* other : {"127.0.0.3", "127.0.0.4", "127.0.0.54"}) {
        Status::Mta* mta = mtas.get(IpAddress(other));
        ASSERT_NE(mta, nullptr) << other;
        EXPECT_EQ(mta->info()->error(), Tavolen::Dns::Temporary) << other;
        EXPECT_NE(mta->parking(Status::Tags()), nullptr) << other;
        EXPECT_EQ(mta->delay(), 60.0) << other;
    }
}
