// A domain group as a watched node, against the recording tree and nodes of groups.h:
// what a new monitor is sent (a group without member domains or without remote IPs
// included), the announcement of a new group's first pauses and blocks, the "counters"
// event of a tick with nothing to show, and a part of the catch-up or report that
// cannot be built (skipped; the monitor stays subscribed).
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include "groups.h"
#include "recording.h"
#include "events/counters.h"
#include "status/groups/domaincounters.h"

namespace {

using namespace StatusTest;
using Status::DomainGroup;
using Lines = std::vector<std::string>;

// "kind [tag] [id|alias|ip]" per event
Lines kinds(std::vector<std::string> const& events) {
    Lines out;
    for (auto const& text : events) {
        auto json = Tavolen::JSON::Parsed(text.c_str()).value();
        std::string line = json.get("event").c_str();
        if (json.contains("node")) line = std::string(json.get("node").c_str()) + " " + line;
        if (json.contains("tag")) line += " " + std::string(json.get("tag").c_str());
        if (json.contains("id")) line += " " + json.get("id").str();
        if (json.contains("alias")) line += " " + std::string(json.get("alias").c_str());
        if (json.contains("ip")) line += " " + std::string(json.get("ip").c_str());
        if (json.contains("type")) line += " " + std::string(json.get("type").c_str());
        out.push_back(line);
    }
    return out;
}

// a sending-address node whose catch-up names it and whose report adds what the test
// sets, or throws
class Node : public MtaNode {
public:
    using MtaNode::MtaNode;
    void groupCatchup(Status::Watcher* watcher, Status::Tag const* tag) override {
        Events::Message event("state", this);
        if (tag) event.set("tag", tag->json());
        watcher->notify(event);
    }
    void report(Status::DomainCounters& counters) const override {
        if (unprintable) throw std::runtime_error("Address family not supported by protocol");
        counters.total += figures;
        if (!entries) return;
        // keyed by this node, which the report must never follow
        void const* self = this;
        counters.pool(static_cast<Status::Pool const*>(self), 7).deliveries += 1;
        counters.mta(static_cast<Status::Mta const*>(self), Tavolen::Dns::IpAddress("192.0.2.1")).deliveries += 1;
        counters.ip(static_cast<Status::Ip const*>(self), Tavolen::Dns::IpAddress("2001:db8::25")).deliveries += 1;
    }
    Status::Totals figures;
    bool unprintable = false;
    bool entries = false;
};

// a matcher whose part of the catch-up cannot be built
class GroupOwner : public DomainGroup::Owner {
public:
    bool belongs(DomainGroup*, DomainGroup::Member const*) const override { return true; }
    void catchup(Status::Watcher*, DomainGroup*) const override { throw std::runtime_error("unprintable"); }
};

// the root's monitors as a new group meets them: what arrives, plain or for a tag
class RootWatchers : public Status::ExtWatcher {
public:
    void notify(Events::Message const& event) const override { events.push_back(event.json().str()); }
    // the tagged form reaches the monitors of that tag only
    void notify(Status::Tag const&, Events::Message const&) const override {
        events.push_back(R"({ "event": "to one tag only" })");
    }
    bool monitored(bool) const override { return watched; }
    mutable std::vector<std::string> events;
    bool watched = true;
};

class WatchedTree : public GroupTree {
public:
    Status::ExtWatcher const* watchers() const override { return &root; }
    RootWatchers root;
};

Local::Pause pause(uint64_t id, char const* domain, std::string const& tag = "") {
    return Local::Pause(id, Local::Source(), Local::Target(host(domain)), tag);
}

// error rules of one domain (tag "" for a node-wide one), kept alive with the list
struct Rules {
    std::unique_ptr<Local::Errors> make(char const* domain, std::vector<std::pair<uint64_t, std::string>> const& list) {
        auto errors = std::make_unique<Local::Errors>();
        for (auto const& [id, tag] : list) {
            auto error = std::make_unique<Local::Error>();
            error->id = id;
            error->domain = domain;
            error->tag = tag;
            error->code = Tavolen::JSON::Value(550);
            errors->add(host(domain), error.get());
            rules.push_back(std::move(error));
        }
        return errors;
    }
    std::vector<std::unique_ptr<Local::Error>> rules;
};

} // namespace

// Without member domains a group tells nothing of itself (its pauses and blocks stay
// out), but the remote IPs in weight order, the capacity and its nodes are sent; once a
// domain joins, its names, pauses and blocks follow the capacity. A group whose lookup
// failed has no remote IP: "issue" "noip" instead.
TEST(DomainGroupMonitor, CatchUpWithAndWithoutMembersAndRemoteIps) {
    Rules rules;
    GroupTree tree;
    tree.pauses({pause(4, "a.example"), pause(5, "a.example", "t"), pause(9, "a.example", "u")});
    tree.errors(rules.make("a.example", {{6, ""}, {7, "t"}, {10, "u"}}));
    DomainGroup group(&tree, host("a.example"), identity({{"192.0.2.20", 20}, {"192.0.2.10", 10}}), nullptr);
    Lines log;
    Node node(&group, "n", &log);

    RecordingMonitor plain("plain"), tagged("tagged");
    plain.subscribe(&group, false);
    tagged.subscribe(&group, Status::Tag(std::string("t")), false);
    EXPECT_EQ(kinds(plain.events), (Lines{"ip 192.0.2.10", "ip 192.0.2.20", "capacity", "n state"}));
    EXPECT_EQ(kinds(tagged.events), (Lines{"ip 192.0.2.10", "ip 192.0.2.20", "capacity", "n state t"}));
    EXPECT_EQ(plain.events[0], R"({ "event": "ip", "to": "192.0.2.10", "ip": "192.0.2.10", "expire": 1700003600.0, )"
                               R"("weight": 10, "ttl": 3600 })");

    Member member("a.example", false, true);
    member.join(&group);
    group.add(host("b.example"), false);
    for (auto* monitor : {&plain, &tagged}) monitor->events.clear();
    plain.subscribe(&group, false);
    tagged.subscribe(&group, Status::Tag(std::string("t")), false);
    EXPECT_EQ(kinds(plain.events),
              (Lines{"ip 192.0.2.10", "ip 192.0.2.20", "capacity", "alias a.example", "alias b.example",
                     "paused 4 a.example", "paused t 5 a.example", "paused u 9 a.example", "blocked 6 a.example",
                     "blocked t 7 a.example", "blocked u 10 a.example", "n state"}));
    EXPECT_EQ(kinds(tagged.events),
              (Lines{"ip 192.0.2.10", "ip 192.0.2.20", "capacity", "alias a.example", "alias b.example", "paused 4 a.example",
                     "paused t 5 a.example", "blocked 6 a.example", "blocked t 7 a.example", "n state t"}));
    // the smarthost flag is the member's; a name without a member has none
    EXPECT_NE(plain.events[3].find(R"("smarthost": true)"), std::string::npos) << plain.events[3];
    EXPECT_NE(plain.events[4].find(R"("smarthost": false)"), std::string::npos) << plain.events[4];
    group.remove(&member, false);

    GroupTree failing;
    DomainGroup failed(&failing, host("gone.example"), Tavolen::Dns::Error(3));
    RecordingMonitor watcher;
    watcher.subscribe(&failed, false);
    EXPECT_EQ(kinds(watcher.events), (Lines{"issue noip", "capacity"}));
}

// A part of the catch-up that cannot be built is left out and the rest still sent; the
// monitor stays subscribed. A report that cannot be built sends nothing that second.
TEST(DomainGroupMonitor, APartThatCannotBeBuiltIsSkipped) {
    GroupTree tree;
    GroupOwner owner;
    DomainGroup group(&tree, host("a.example"), identity({{"192.0.2.10", 10}}), &owner);
    Lines log;
    Node node(&group, "n", &log);
    RecordingMonitor monitor;
    ASSERT_NO_THROW(monitor.subscribe(&group, false));
    EXPECT_EQ(kinds(monitor.events), (Lines{"ip 192.0.2.10", "capacity", "n state"}));
    EXPECT_TRUE(group.monitored(false));

    monitor.events.clear();
    node.unprintable = true;
    int64_t second = tree.clock().second();
    ASSERT_NO_THROW(group.onOutdated(&monitor, second, false));
    ASSERT_NO_THROW(group.onOutdated(&monitor, Status::Tag(std::string("t")), second, false));
    EXPECT_TRUE(monitor.events.empty());
    node.unprintable = false;
    group.onOutdated(&monitor, second, false);
    EXPECT_EQ(monitor.events.size(), 1u);
}

// A tick with nothing counted, or only connections still being set up, sends "counters"
// without "data" and without "tags".
TEST(DomainGroupMonitor, ATickWithNothingToShowSendsTheBareEvent) {
    GroupTree tree;
    DomainGroup group(&tree, host("a.example"), identity({{"192.0.2.10", 10}}), nullptr);
    Lines log;
    Node node(&group, "n", &log);
    RecordingMonitor monitor;
    int64_t second = tree.clock().second();
    std::string const bare = R"({ "event": "counters", "to": "a.example", "domain": "a.example" })";
    for (uint64_t connecting : {0, 3}) {
        node.figures.connecting = connecting;
        monitor.events.clear();
        group.onOutdated(&monitor, second, false);
        group.onOutdated(&monitor, second, true);
        EXPECT_EQ(monitor.events, (Lines{bare, bare})) << connecting;
    }
    monitor.events.clear();
    group.onOutdated(&monitor, Status::Tag(std::string("t")), second, false);
    EXPECT_EQ(monitor.events,
              (Lines{R"({ "event": "counters", "to": "a.example", "domain": "a.example", "tag": "t" })"}));
}

// A report keeps what it shows of the nodes it read: it may be turned into its event
// after they are gone.
TEST(DomainGroupMonitor, AReportOutlivesTheNodesItRead) {
    std::unique_ptr<Status::DomainCounters> report;
    {
        GroupTree tree;
        DomainGroup group(&tree, host("a.example"), identity({{"192.0.2.10", 10}}), nullptr);
        Lines log;
        auto node = std::make_unique<Node>(&group, "n", &log);
        node->entries = true;
        report = std::make_unique<Status::DomainCounters>(&group, tree.clock().second(), false);
    }
    Events::Counters event;
    event.extract_pools(*report);
    event.extract_mtas(*report);
    event.extract_ips(*report);
    std::string const one = R"("data": [ 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 ])";
    EXPECT_EQ(event.json().str(), R"({ "event": "counters", "pools": [ { "name": 7, )" + one +
                                      R"( } ], "mtas": [ { "name": "192.0.2.1", )" + one +
                                      R"( } ], "ips": [ { "name": "2001:db8::25", )" + one + " } ] }");
}

// A new group announces its first pauses and blocks, each of them, through the untagged
// form of its fan-out (the tagged ones with "tag"), only while somebody watches; without
// any pause or block it announces nothing.
TEST(DomainGroupMonitor, ANewGroupAnnouncesItsFirstPausesAndBlocks) {
    Rules rules;
    struct Case {
        bool watched;
        bool rules;
        Lines expected;
    };
    Case const cases[] = {
        {true, true, {"paused 4 a.example", "paused 8 a.example", "paused t 5 a.example", "blocked 6 a.example",
                      "blocked t 7 a.example"}},
        {false, true, {}},
        {true, false, {}},
    };
    for (auto const& c : cases) {
        WatchedTree tree;
        tree.root.watched = c.watched;
        if (c.rules) {
            tree.pauses({pause(4, "a.example"), pause(5, "a.example", "t")}, {pause(8, "a.example")});
            tree.errors(rules.make("a.example", {{6, ""}, {7, "t"}}));
        }
        DomainGroup group(&tree, host("a.example"), identity({{"192.0.2.10", 10}}), nullptr);
        EXPECT_EQ(kinds(tree.root.events), c.expected) << c.watched << c.rules;
    }
}
