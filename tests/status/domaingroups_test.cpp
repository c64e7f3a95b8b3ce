// The domain-group registry and its matchers against recording groups: which group a
// resolved domain joins, configured groups across refreshes, groups made afresh when
// addresses expire or grow, error groups, fan-out, saving hits and the cleanup walk.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "groupdoubles.h"
#include "groupsconfig.h"
#include "capacity/capacities.h"
#include "local/errors.h"
#include "local/pauses.h"
#include "status/groups/domaingroups.h"

using namespace GroupsTest;
using Identifier::MX;

namespace {

MX mx(std::vector<std::pair<int, std::string>> const& records) { return MX(mxrecords(records)); }

class Registry : public ::testing::Test {
protected:
    double now() const { return tree.clock()->now(); }
    Group* get(char const* name, MX const& servers, std::vector<std::string> const& addresses, uint32_t ttl = 300) {
        return static_cast<Group*>(groups.get(host(name), servers, ips(addresses, now(), ttl)));
    }
    // a domain that resolved and joined its group, as the recipient domain does it
    Group* resolve(Domain& domain) {
        auto* group = static_cast<Group*>(groups.get(host(domain.name.c_str()), domain.mx_, domain.ips_));
        group->join(&domain);
        return group;
    }
    // which matcher holds the group: "mxpattern", "iprange", "mxip" or "error"
    std::string kind(Status::GroupNode const* group) const {
        char const* names[] = {"mxpattern", "iprange", "mxip"};
        int i = 0;
        for (auto* matcher : groups.matchers()) {
            for (auto const& held : matcher->groups())
                if (held.get() == group) return names[i];
            ++i;
        }
        for (auto const& [name, held] : groups.errorgroups())
            if (held.get() == group) return "error";
        return "none";
    }
    void configure() {
        config().mxgroup(1, "example", {"*.mx.example.net"});
        config().mxgroup(2, "second", {"a.mx.example.net", "*.other.net"});
        config().rangegroup(1, "loopback-one", {"127.0.1.0/24"});
        config().rangegroup(2, "documentation", {"2001:db8::/32", "192.0.2.7"});
        groups.refresh(config().mxgroups());
        groups.refresh(config().rangegroups());
    }

    // the configuration database, made when a test needs it
    Config& config() {
        if (!config_) config_ = std::make_unique<Config>();
        return *config_;
    }

    std::unique_ptr<Config> config_;
    Tree tree;
    Status::DomainGroups groups{&tree};
};

} // namespace

TEST_F(Registry, IdenticalServersOrAddressesShareAGroup) {
    Group* first = get("one.test", mx({{10, "mx1.shared.test"}, {20, "mx2.shared.test"}}), {"198.51.100.1"});
    // other preference numbers and letter case: the same servers
    Group* second = get("two.test", mx({{5, "MX2.shared.test"}, {1, "mx1.shared.test"}}), {"198.51.100.1"});
    EXPECT_EQ(first, second);
    EXPECT_EQ(kind(first), "mxip");
    // new servers, known addresses: the group of the addresses
    EXPECT_EQ(get("three.test", mx({{10, "mx3.shared.test"}}), {"198.51.100.1"}), first);
    // no MX records: found by the addresses alone
    EXPECT_EQ(get("four.test", MX(), {"198.51.100.1"}), first);
    // other servers and addresses: a group of its own
    Group* other = get("five.test", mx({{10, "mx.five.test"}}), {"198.51.100.9"});
    EXPECT_NE(other, first);
    // preference levels count: the same names at other levels are other servers
    EXPECT_NE(get("six.test", mx({{10, "mx1.shared.test"}, {10, "mx2.shared.test"}}), {"198.51.100.6"}), first);
    EXPECT_EQ(tree.made.size(), 3u);
}

TEST_F(Registry, WhichKindTakesADomain) {
    configure();
    struct Case {
        char const* name;
        MX servers;
        std::vector<std::string> addresses;
        char const* kind;
        char const* group;  // the configured group's name, for the configured kinds
    } cases[] = {
        {"every host matches", mx({{10, "a.mx.example.net"}, {20, "B.mx.example.net"}}), {"198.51.100.1"}, "mxpattern", "example"},
        // the host that also matches the second group counts for the first
        {"first group wins", mx({{10, "a.mx.example.net"}}), {"198.51.100.2"}, "mxpattern", "example"},
        {"second group", mx({{10, "mail.other.net"}}), {"198.51.100.3"}, "mxpattern", "second"},
        {"one host elsewhere", mx({{10, "a.mx.example.net"}, {20, "mx.elsewhere.net"}}), {"198.51.100.4"}, "mxip", ""},
        {"hosts of two groups", mx({{10, "b.mx.example.net"}, {20, "mail.other.net"}}), {"198.51.100.5"}, "mxip", ""},
        // servers whose names match nothing, addresses all in one range group
        {"range by addresses", mx({{10, "mx.ranged.test"}}), {"127.0.1.5", "127.0.1.6"}, "iprange", "loopback-one"},
        {"no MX, in range", MX(), {"127.0.1.7"}, "iprange", "loopback-one"},
        {"single address range", MX(), {"192.0.2.7", "2001:db8::25"}, "iprange", "documentation"},
        {"one address outside", MX(), {"127.0.1.8", "127.0.2.1"}, "mxip", ""},
        {"no addresses", mx({{10, "mx.empty.test"}}), {}, "mxip", ""},
        // a null MX (one record with the root as its host) has records but no server
        {"null MX", mx({{0, ""}}), {}, "mxip", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status::GroupNode* group = get("domain.test", c.servers, c.addresses);
        EXPECT_EQ(kind(group), c.kind);
        if (std::string(c.kind) == "mxpattern") {
            auto const* key = groups.matchers().mxpattern.find(group->identifier().mx.mxs);
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(key->name, c.group);
        }
        if (std::string(c.kind) == "iprange") {
            auto const* key = groups.matchers().iprange.find(group);
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(key->name, c.group);
        }
    }
}

TEST_F(Registry, OverrideAddressesNeverJoinAnMxPatternGroup) {
    configure();
    // a group of the pattern for the name itself exists, but overrides carry no MX part
    get("a.mx.example.net", mx({{10, "a.mx.example.net"}}), {"198.51.100.1"});
    auto* group = groups.get(host("a.mx.example.net"), Local::RemoteIps{Tavolen::Dns::IpAddress("198.51.100.1")});
    EXPECT_EQ(kind(group), "mxip");
    auto const& entry = group->identifier().ips.entries.at(0);
    EXPECT_STREQ(entry.name.ascii(), "a.mx.example.net");
    EXPECT_EQ(entry.ttl, 3600u);
    EXPECT_DOUBLE_EQ(entry.expires, now() + 3600);
    // overrides inside a range group land there
    EXPECT_EQ(kind(groups.get(host("r.test"), Local::RemoteIps{Tavolen::Dns::IpAddress("127.0.1.1")})), "iprange");
}

TEST_F(Registry, ConfiguredGroupsAcrossRefresh) {
    configure();
    MX servers = mx({{10, "a.mx.example.net"}});
    Group* before = get("one.test", servers, {"198.51.100.1"});
    auto const* key = &groups.matchers().mxpattern.patterngroups().front();

    // renamed, with other patterns that still take the host: the same group
    config().mxgroup(1, "renamed", {"?.mx.example.net", "*.new.net"});
    groups.refresh(config().mxgroups());
    EXPECT_EQ(&groups.matchers().mxpattern.patterngroups().front(), key);
    EXPECT_EQ(key->name, "renamed");
    EXPECT_EQ(key->patterns.size(), 2u);
    EXPECT_EQ(get("two.test", servers, {"198.51.100.1"}), before);
    // a monitor of the group learns its configured group
    Listeners monitor;
    groups.matchers().mxpattern.catchup(&monitor, before);
    EXPECT_EQ(monitor.events, std::vector<std::string>{R"({ "event": "mxpatterngroup", "id": 1, "name": "renamed" })"});

    // deleted: the old group stays without a key; the host now finds the second group
    config().run("delete from mx_patterns where group_id = 1");
    config().run("delete from mx_pattern_groups where id = 1");
    groups.refresh(config().mxgroups());
    EXPECT_EQ(groups.matchers().mxpattern.patterngroups().size(), 1u);
    Group* after = get("three.test", servers, {"198.51.100.1"});
    EXPECT_NE(after, before);
    EXPECT_EQ(groups.matchers().mxpattern.size(), 2u);
    EXPECT_EQ(groups.matchers().mxpattern.keys().size(), 1u);

    // range groups alike: a deleted range group leaves its domain group keyless
    Group* ranged = get("r.test", MX(), {"127.0.1.1"});
    config().run("delete from ip_ranges where group_id = 1");
    config().run("delete from ip_range_groups where id = 1");
    groups.refresh(config().rangegroups());
    EXPECT_EQ(groups.matchers().iprange.find(ranged), nullptr);
    EXPECT_EQ(kind(get("r.test", MX(), {"127.0.1.1"})), "mxip");

    // the keyless groups go once unused
    EXPECT_EQ(groups.cleanup(100), 4u);
    EXPECT_EQ(groups.matchers().mxpattern.size(), 0u);
}

TEST_F(Registry, ExpiredOrGrownAddressesMakeAFreshGroup) {
    MX servers = mx({{10, "mx.shared.test"}});
    std::vector<std::string> both{"198.51.100.1", "198.51.100.2"};
    Domain a("a.test", servers, ips(both, now()));
    Domain b("b.test", servers, ips(both, now()));
    // joined through the address set, with other servers
    Domain c("c.test", mx({{10, "mx.c.test"}}), ips(both, now()));
    Group* group = resolve(a);
    EXPECT_EQ(resolve(b), group);
    EXPECT_EQ(resolve(c), group);

    // within the lifetime and nothing new: the same group, expiry refreshed
    tree.clock_.advance(100);
    a.ips_ = ips(both, now());
    EXPECT_EQ(resolve(a), group);
    EXPECT_DOUBLE_EQ(group->domain.ips.expire(), now() + 300);

    // one address dropped out and expired: a fresh group under the same key takes the
    // members with the same servers
    tree.clock_.advance(400);
    a.ips_ = ips({"198.51.100.1"}, now());
    Group* fresh = resolve(a);
    ASSERT_NE(fresh, group);
    EXPECT_EQ(b.group, fresh);
    EXPECT_EQ(c.group, group);
    EXPECT_EQ(groups.get(host("b.test"), servers, ips({"198.51.100.1"}, now())), fresh);

    // a new address: again a fresh group
    a.ips_ = ips({"198.51.100.1", "198.51.100.3"}, now());
    Group* grown = resolve(a);
    EXPECT_NE(grown, fresh);
    EXPECT_EQ(b.group, grown);
    EXPECT_EQ(grown->domain.ips.entries.size(), 2u);
    EXPECT_TRUE(fresh->members.empty());
}

TEST_F(Registry, ErrorGroupsAndFanOut) {
    Group* resolved = get("one.test", mx({{10, "mx.one.test"}}), {"198.51.100.1"});
    auto* failed = static_cast<Group*>(groups.get(host("failed.test"), Tavolen::Dns::NxDomain));
    EXPECT_EQ(failed->error, 2);
    // the first error group stays, with its error
    EXPECT_EQ(groups.get(host("FAILED.test"), Tavolen::Dns::Temporary), failed);
    EXPECT_EQ(failed->error, 2);
    EXPECT_EQ(kind(failed), "error");

    Local::Pauses pauses;
    Capacity::Settings capacities;
    Local::Errors rules;
    Status::Tag tag(std::string("t"));
    groups.refresh(pauses);
    groups.refresh(capacities);
    groups.refresh(rules);
    groups.refresh(Responses::Settings());
    groups.runqueues();
    groups.release(true);
    groups.release(tag);
    groups.catchup(nullptr, true);
    groups.catchup(nullptr, tag, false);
    EXPECT_EQ(resolved->calls, (std::vector<std::string>{"pauses", "capacities", "errors", "responses", "runqueue",
                                                         "release all", "release t", "catchup names", "catchup t"}));
    // error groups hold messages too: a release lets go of them as well
    EXPECT_EQ(failed->calls, (std::vector<std::string>{"pauses", "capacities", "errors", "release all", "release t",
                                                       "catchup names", "catchup t"}));

    groups.notify(Events::Message("hello"));
    groups.notify(tag, Events::Message("tagged"));
    EXPECT_EQ(resolved->listeners.events.size(), 2u);
    EXPECT_EQ(failed->listeners.events.size(), 2u);

    EXPECT_FALSE(groups.monitored(true));
    failed->listeners.tagged = true;
    EXPECT_FALSE(groups.monitored(false));
    EXPECT_TRUE(groups.monitored(true));

    std::vector<std::string> visited;
    EXPECT_EQ(groups([&](Status::GroupNode const& group) { visited.push_back(group.name().ascii()); }), 2u);
    EXPECT_EQ(visited, (std::vector<std::string>{"failed.test", "one.test"}));
}

namespace {

class Sink : public Status::ErrorSink {
public:
    void error(uint64_t id, uint64_t hits) override { calls.emplace_back(id, hits); }
    std::vector<std::pair<uint64_t, uint64_t>> calls;
};

} // namespace

TEST_F(Registry, SaveHandsEveryActiveRuleToTheSaver) {
    Group* resolved = get("one.test", mx({{10, "mx.one.test"}}), {"198.51.100.1"});
    auto* failed = static_cast<Group*>(groups.get(host("failed.test"), Tavolen::Dns::NxDomain));
    resolved->block(7, 0);
    resolved->block(8, 3);
    failed->block(9, 1);
    Sink sink;
    groups.save(&sink);
    using Calls = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(sink.calls, (Calls{{7, 0}, {8, 3}, {9, 1}}));
    EXPECT_EQ(resolved->blocks().owned().front().occurrences, 0u);
    EXPECT_EQ(resolved->blocks().owned().back().occurrences, 3u);
    EXPECT_EQ(resolved->blocks().owned().back().hits, 0u);
    sink.calls.clear();
    resolved->blocks().owned().back().hits = 2;
    groups.save(&sink);
    EXPECT_EQ(sink.calls, (Calls{{7, 0}, {8, 2}, {9, 0}}));
    EXPECT_EQ(resolved->blocks().owned().back().occurrences, 5u);
}

TEST_F(Registry, CleanupWalksRoundRobin) {
    for (char const* name : {"a.test", "b.test", "c.test"}) groups.get(host(name), Tavolen::Dns::Temporary);
    // chunk 0 looks at nothing, the matchers are still asked
    EXPECT_EQ(groups.cleanup(0), 0u);
    EXPECT_EQ(groups.errorgroups().size(), 3u);
    for (auto* group : tree.made) EXPECT_EQ(group->cleanups, 0);

    EXPECT_EQ(groups.cleanup(2), 2u);
    ASSERT_EQ(groups.errorgroups().size(), 1u);
    EXPECT_STREQ(groups.errorgroups().begin()->first.ascii(), "c.test");
    EXPECT_EQ(groups.cleanup(2), 1u);
    EXPECT_TRUE(groups.errorgroups().empty());

    // removals by the matchers use up the budget; groups in use stay and are tidied
    Group* kept = get("kept.test", mx({{10, "mx.kept.test"}}), {"198.51.100.1"});
    kept->inuse = true;
    get("gone.test", mx({{10, "mx.gone.test"}}), {"198.51.100.2"});
    auto* e1 = static_cast<Group*>(groups.get(host("e1.test"), Tavolen::Dns::Temporary));
    groups.get(host("e2.test"), Tavolen::Dns::Temporary);
    EXPECT_EQ(groups.cleanup(2), 2u);  // one MX/IP group and one error group
    EXPECT_EQ(groups.matchers().mxip.size(), 1u);
    EXPECT_EQ(groups.errorgroups().size(), 1u);
    EXPECT_EQ(kept->cleanups, 1);
    (void)e1;
    // the removed group's keys are gone: its servers make a new group
    EXPECT_NE(get("gone.test", mx({{10, "mx.gone.test"}}), {"198.51.100.2"}), kept);
    EXPECT_EQ(groups.matchers().mxip.size(), 2u);
}

TEST(MxPatternGroup, TakesWhatItsPatternsTake) {
    // the quick test on the organisational domain never turns away a host that one of
    // the patterns takes
    Status::MxPatternGroup group(1, "g");
    for (char const* text : {"*.mx.example.net", "mail.example.co.uk", "mx?.*.example.org", "example.com"})
        group.patterns.emplace_back(text);
    char const* hosts[] = {"a.mx.example.net", "A.MX.EXAMPLE.NET", "a.mx.example.net.", "mx.example.net",
                           "a.mx.notexample.net", "mail.example.co.uk", "mail.example.uk", "mx1.eu.example.org",
                           "mx1.eu.example.org.", "example.com", "EXAMPLE.COM.", "www.example.com", "example.net",
                           "com", "bücher.example.net", "a.mx.xn--bcher-kva.net"};
    for (char const* text : hosts) {
        SCOPED_TRACE(text);
        auto name = host(text);
        bool any = false;
        for (auto const& pattern : group.patterns) any = any || pattern.matches(name);
        EXPECT_EQ(group.matches(name), any);
    }
    EXPECT_TRUE(group.matches(host("a.mx.example.net")));
    EXPECT_FALSE(group.matches(host("a.mx.notexample.net")));
}
