// Domains resolved against a private dnsmasq on loopback and grouped by the registry:
// identical server sets, MX patterns, IP ranges for a domain without MX records, a
// host that does not resolve, a null MX; and the reverse names of remote IPs.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/resolver/ipaddress.h"
#include "dns/resolver/resolver.h"
#include "dns/resolver/resources.h"
#include "fixture.h"
#include "groupdoubles.h"
#include "groupsconfig.h"
#include "status/groups/domaingroups.h"
#include "status/groups/ips.h"

using namespace GroupsTest;
using Tavolen::Dns::IpAddress;

namespace {

std::string server() { return Testing::fixtureValue("groupsdns", "address"); }

// The resolver on a loop of its own, pointed at the private server only.
class Dns : public Tavolen::Event::TimerHandler {
public:
    Dns() {
        resolver.nameservers({DNS::Ip(server().c_str())});
        resolver.timeout(2.0);
        resolver.attempts(2);
    }
    // runs the loop until `done` says so, at most 10 seconds
    template <typename Done>
    void run(Done const& done) {
        Tavolen::Event::TimerWatcher guard(&loop, this, 10.0);
        while (!done() && !expired_) loop.run();
    }
    void onExpired() override {
        expired_ = true;
        loop.stop();
    }

    Tavolen::Event::ThreadLoop loop;
    Tavolen::Dns::Resolver resolver{&loop, false};

private:
    bool expired_ = false;
};

// What a domain resolves to: its MX answer (or, without MX records, the domain itself as
// its mail server) and the addresses of each server that has any.
class Resolution : public Tavolen::Dns::Handler {
public:
    Resolution(Dns* dns, std::string domain, double now) : name(std::move(domain)), dns_(dns), now_(now) {
        ++pending_;
        dns_->resolver.mxrecords(this->name.c_str(), this);
    }
    bool done() const { return pending_ == 0; }

    void onResolved(char const*, Tavolen::Dns::MxRecords&& found) override {
        records = std::move(found);
        mx = Identifier::MX(records);
        for (auto const& record : records)
            if (record.target() && *record.target()) lookup(record.target());
        finish();
    }
    void onResolved(char const* host, Tavolen::Dns::IpAddresses&& addresses) override {
        ips.add(Tavolen::Dns::Hostname(host, false), records, mx, addresses, now_);
        finish();
    }
    void onError(char const* host, Tavolen::Dns::Error error, char const*) override {
        if (mxpending_) {
            mxpending_ = false;
            if (error == Tavolen::Dns::NoRecords) lookup(host);
            else mxerror = error;
        } else {
            failed.push_back(host);
        }
        finish();
    }

    std::string name;
    Tavolen::Dns::MxRecords records;
    Identifier::MX mx;
    Identifier::Ips ips;
    int mxerror = 0;
    std::vector<std::string> failed;

private:
    void lookup(char const* host) {
        ++pending_;
        dns_->resolver.ips(host, 0, this);
    }
    void finish() {
        mxpending_ = false;
        if (--pending_ == 0) dns_->loop.stop();
    }

    Dns* dns_;
    double now_;
    int pending_ = 0;
    bool mxpending_ = true;
};

class GroupsDnsmasq : public ::testing::Test {
protected:
    void SetUp() override {
        if (server().empty()) GTEST_SKIP() << "fixture groupsdns is not running";
        dns = std::make_unique<Dns>();
    }
    std::map<std::string, std::unique_ptr<Resolution>> resolve(std::vector<std::string> const& names) {
        std::map<std::string, std::unique_ptr<Resolution>> out;
        for (auto const& name : names) out[name] = std::make_unique<Resolution>(dns.get(), name, tree.clock()->now());
        dns->run([&] {
            for (auto const& [name, r] : out)
                if (!r->done()) return false;
            return true;
        });
        for (auto const& [name, r] : out) EXPECT_TRUE(r->done()) << name;
        return out;
    }
    Status::GroupNode* group(Resolution const& r) { return groups.get(host(r.name.c_str()), r.mx, r.ips); }

    std::unique_ptr<Dns> dns;
    Config config;
    Tree tree;
    Status::DomainGroups groups{&tree};
};

} // namespace

TEST_F(GroupsDnsmasq, ResolvedDomainsFindTheirGroups) {
    config.mxgroup(1, "example", {"*.mx.example.net"});
    config.rangegroup(1, "loopback-one", {"127.0.1.0/24"});
    groups.refresh(config.mxgroups());
    groups.refresh(config.rangegroups());
    auto found = resolve({"same1.test", "same2.test", "pat1.test", "pat2.test", "nomx.test", "half.test", "nullmx.test"});

    // identical server sets (other preference numbers, other case): one group, here the
    // range group's, as their addresses all lie in its range
    Status::GroupNode* same = group(*found["same1.test"]);
    EXPECT_EQ(group(*found["same2.test"]), same);
    EXPECT_EQ(found["same1.test"]->ips.entries.size(), 2u);
    EXPECT_NE(groups.matchers().iprange.find(same), nullptr);

    // every server matches the pattern: its group; one server elsewhere: not
    Status::GroupNode* pattern = group(*found["pat1.test"]);
    EXPECT_NE(groups.matchers().mxpattern.find(pattern->identifier().mx.mxs), nullptr);
    Status::GroupNode* mixed = group(*found["pat2.test"]);
    EXPECT_NE(mixed, pattern);
    ASSERT_EQ(groups.matchers().mxip.size(), 1u);
    EXPECT_EQ(groups.matchers().mxip.groups().front().get(), mixed);

    // no MX records: the domain's own address, which lies in the range
    Resolution const& nomx = *found["nomx.test"];
    EXPECT_FALSE(nomx.mx.mxs.hasRecords);
    ASSERT_EQ(nomx.ips.entries.size(), 1u);
    EXPECT_STREQ(nomx.ips.entries[0].name.ascii(), "nomx.test");
    Status::GroupNode* ranged = group(nomx);
    EXPECT_NE(groups.matchers().iprange.find(ranged), nullptr);

    // a server without addresses: the domain goes on with the other's
    Resolution const& half = *found["half.test"];
    EXPECT_EQ(half.failed, std::vector<std::string>{"bad.half.test"});
    ASSERT_EQ(half.ips.entries.size(), 1u);
    EXPECT_STREQ(half.ips.entries[0].name.ascii(), "good.half.test");
    Status::GroupNode* halfgroup = group(half);
    EXPECT_EQ(halfgroup->identifier().ips.entries.size(), 1u);

    // a null MX (one record naming the root): no addresses; the registry still answers
    Resolution const& nullmx = *found["nullmx.test"];
    EXPECT_TRUE(nullmx.mx.mxs.hasRecords);
    EXPECT_TRUE(nullmx.ips.entries.empty());
    Status::GroupNode* none = group(nullmx);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(groups.matchers().iprange.find(none), nullptr);
    EXPECT_EQ(groups.matchers().mxpattern.find(none->identifier().mx.mxs), nullptr);
}

TEST_F(GroupsDnsmasq, DomainThatDoesNotExist) {
    auto found = resolve({"nx.test"});
    EXPECT_NE(found["nx.test"]->mxerror, 0);
    EXPECT_NE(found["nx.test"]->mxerror, int(Tavolen::Dns::NoRecords));
    auto* failed = groups.get(host("nx.test"), Tavolen::Dns::Error(found["nx.test"]->mxerror));
    EXPECT_EQ(groups.errorgroups().size(), 1u);
    EXPECT_EQ(static_cast<Group*>(failed)->error, found["nx.test"]->mxerror);
}

namespace {

// the reverse lookups of remote IPs on the real resolver; the loop stops when none runs
class ReverseTree : public Status::Ip::Tree, public Tavolen::Dns::Handler {
public:
    explicit ReverseTree(Dns* dns) : dns_(dns), clock_(&dns->loop) {}
    Status::Clock const* clock() const override { return &clock_; }
    std::shared_ptr<Local::Pauses const> pauses() const override { return nullptr; }
    void reverse(IpAddress const& address, Tavolen::Dns::Handler* handler) override {
        targets_.emplace_back(address, handler);
        dns_->resolver.hostname(address, this);
    }
    void onResolved(IpAddress const& address, Tavolen::Dns::Hostname&& name) override {
        target(address)->onResolved(address, std::move(name));
    }
    void onError(IpAddress const& address, Tavolen::Dns::Error error, char const* message) override {
        target(address)->onError(address, error, message);
    }
    using Tavolen::Dns::Handler::onError;
    using Tavolen::Dns::Handler::onResolved;
    bool done() const { return targets_.empty(); }

private:
    Tavolen::Dns::Handler* target(IpAddress const& address) {
        for (auto it = targets_.begin(); it != targets_.end(); ++it) {
            if (it->first.compare(address) != 0) continue;
            auto* handler = it->second;
            targets_.erase(it);
            if (targets_.empty()) dns_->loop.stop();
            return handler;
        }
        ADD_FAILURE() << "an answer nobody asked for";
        return this;
    }

    Dns* dns_;
    Status::Clock clock_;
    std::vector<std::pair<IpAddress, Tavolen::Dns::Handler*>> targets_;
};

} // namespace

TEST_F(GroupsDnsmasq, ReverseNamesOfRemoteIps) {
    ReverseTree reverse(dns.get());
    Status::Ips ips(&reverse);
    Status::Ip& unnamed = ips.get(IpAddress("127.0.1.1"));
    Status::Ip& named = ips.get(IpAddress("127.0.1.11"));
    EXPECT_TRUE(unnamed.resolving());
    dns->run([&] { return reverse.done(); });
    EXPECT_FALSE(unnamed.resolving());
    EXPECT_FALSE(named.resolving());
    EXPECT_STREQ(unnamed.hostname().ascii(), "[127.0.1.1]");
    EXPECT_STREQ(named.hostname().ascii(), "mx1.shared.test");
}
