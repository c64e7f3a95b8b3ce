// The registry of members: who owns an address as members come, announce anew and go,
// the budget of addresses and bytes that all members share, and an index that follows
// the addresses that change.
#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "base/json/value.h"
#include "cluster/message.h"
#include "cluster/node.h"
#include "cluster/registry.h"
#include "dns/resolver/ipaddress.h"

namespace {

using Tavolen::Dns::IpAddress;
using Tavolen::JSON::Parsed;
using Tavolen::JSON::Value;

struct Handler : Cluster::NodeHandler {
    void onError(std::shared_ptr<Cluster::Node> const&, char const*) override {}
};

struct Fixture {
    explicit Fixture(Cluster::Timing const& timing = Cluster::Timing())
        : connections(&loop, timing), registry(&handler, &loop, &connections, timing) {}

    std::string take(std::string const& json) {
        Value record = Parsed(json).value();
        return registry.take(record.get("id").str(), record);
    }
    std::string owner(char const* address) const {
        auto node = registry.owner(IpAddress(address));
        return node ? node->id() : "";
    }
    void forget(std::string const& id) { registry.forget(registry.find(id)); }

    Tavolen::Event::ThreadLoop loop;
    Handler handler;
    Cluster::NodeConnections connections;
    Cluster::Registry registry;
};

// a record of count addresses 10.b.c.d from the first one on, with extra members
std::string record(std::string const& id, int first, int count, std::string const& extra = "") {
    std::string text = "{\"id\": \"" + id + "\"" + extra + ", \"ips\": {";
    for (int i = first; i < first + count; ++i) {
        if (i > first) text += ", ";
        text += "\"10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
                std::to_string(i & 255) + "\": \"mx.example\"";
    }
    return text + "}}";
}

// Each step is a record (or a leave, "-id") and who owns the two addresses after it.
TEST(ClusterRegistry, WhoOwnsAnAddress) {
    struct Step {
        std::string record;
        char const* owner12;  // of 127.0.0.12
        char const* owner13;  // of 127.0.0.13
    };
    std::vector<Step> const steps = {
        {R"({"id": "real", "ips": {"127.0.0.12": null}})", "real", ""},
        // the mapped IPv6 form names the IPv4 address but is no claim on it; nor are
        // other forms that read as IPv4 text in an IPv6 dress
        {R"({"id": "forged", "ips": {"::ffff:127.0.0.12": null, "0:0:0:0:0:ffff:7f00:c": null}})", "real", ""},
        {R"({"id": "forged", "ips": {"::ffff:7f00:d": null, "127.0.0.13": null}})", "real", "forged"},
        // a link-local address is no sending address: no claim either
        {R"({"id": "link", "ips": {"fe80::12": null}})", "real", "forged"},
        {"-link", "real", "forged"},
        // the latest claim owns an address; when its owner goes, the claim before it
        {R"({"id": "second", "ips": {"127.0.0.12": null}})", "second", "forged"},
        {"-second", "real", "forged"},
        // a member announcing anew takes back what it announces, and lets go of the rest
        {R"({"id": "second", "ips": {"127.0.0.12": null, "127.0.0.13": null}})", "second", "second"},
        {R"({"id": "forged", "ips": {"127.0.0.13": null}})", "second", "forged"},
        {R"({"id": "second", "ips": {"127.0.0.12": null}})", "second", "forged"},
        {R"({"id": "forged", "ips": {}})", "second", ""},
        {"-second", "real", ""},
        {"-real", "", ""},
    };
    Fixture f;
    for (auto const& step : steps) {
        if (step.record[0] == '-') f.forget(step.record.substr(1));
        else EXPECT_EQ(f.take(step.record), "") << step.record;
        EXPECT_EQ(f.owner("127.0.0.12"), step.owner12) << step.record;
        EXPECT_EQ(f.owner("127.0.0.13"), step.owner13) << step.record;
        EXPECT_EQ(f.owner("fe80::12"), "") << step.record;
    }
    EXPECT_EQ(f.registry.size(), 1u);
    EXPECT_EQ(f.registry.addresses(), 0u);
    EXPECT_EQ(f.registry.bytes(), f.registry.find("forged")->record().get("id").size());
}

// Forged records as large as a message may be: what every member keeps of them stays
// within the budget, and only the members a member needs are kept.
TEST(ClusterRegistry, KeepsWithinTheBudget) {
    Cluster::Timing timing;
    timing.maxAddresses = 10000;
    timing.maxBytes = 1u << 20;
    Fixture f(timing);
    std::string const padding = ", \"database\": \"" + std::string(200000, 'd') + "\", \"extra\": {\"x\": \"" +
                                std::string(100000, 'x') + "\"}";
    std::vector<std::string> refused;
    for (int i = 0; i < 30; ++i) {
        std::string why = f.take(record("forged-" + std::to_string(100 + i), i * 3000, 3000, padding));
        if (!why.empty()) refused.push_back(why);
    }
    // three records fit the addresses, the rest are refused whole
    EXPECT_EQ(f.registry.size(), 3u);
    EXPECT_EQ(refused.size(), 27u);
    EXPECT_NE(refused.front().find("beyond the budget of 10000"), std::string::npos) << refused.front();
    EXPECT_EQ(f.registry.addresses(), 9000u);
    std::size_t kept = 0, text = 0;
    f.registry.nodes([&](std::shared_ptr<Cluster::Node> const& node) {
        kept += node->addresses().size();
        text += node->record().str().size();
        EXPECT_FALSE(node->record().contains("database"));
        EXPECT_FALSE(node->record().contains("ips"));
    });
    EXPECT_EQ(kept, 9000u);
    EXPECT_LT(text, 300u);
    EXPECT_EQ(f.owner("10.0.0.1"), "forged-100");
    EXPECT_EQ(f.owner("10.0.46.224"), "");  // 12000: a refused record's address

    // a member that announces fewer addresses makes room for another; its larger record
    // beyond the budget changes nothing of what it had
    EXPECT_EQ(f.take(record("forged-100", 0, 1000)), "");
    EXPECT_EQ(f.take(record("other", 50000, 3000)), "");
    EXPECT_NE(f.take(record("forged-100", 0, 4000)), "");
    EXPECT_EQ(f.registry.find("forged-100")->addresses().size(), 1000u);
    EXPECT_EQ(f.registry.addresses(), 10000u);

    // the bytes: host texts and the kept members count; a long host text is kept empty
    Cluster::Timing small;
    small.maxBytes = 4000;
    Fixture g(small);
    EXPECT_EQ(g.take(record("a", 0, 300)), "");  // 300 host names of 10 bytes
    // b is the smaller claimant: a makes room for it, and b's larger record is refused
    EXPECT_EQ(g.take(record("b", 1000, 200)), "");
    EXPECT_EQ(g.registry.find("a"), nullptr);
    EXPECT_EQ(g.registry.refused().count("a"), 1u);
    EXPECT_NE(g.take(record("b", 1000, 500)), "");
    ASSERT_NE(g.registry.find("b"), nullptr);
    EXPECT_EQ(g.registry.find("b")->addresses().size(), 200u);
    EXPECT_EQ(g.take(R"({"id": "c", "ips": {"10.9.9.9": ")" + std::string(300, 'h') + R"("}})"), "");
    EXPECT_EQ(g.registry.find("c")->addresses().begin()->second, "");
    EXPECT_NE(g.take(R"({"id": "d", "url": ")" + std::string(20000, 'u') + R"("})"), "");
    EXPECT_LE(g.registry.bytes(), small.maxBytes);
    EXPECT_EQ(g.registry.size(), 2u);
}

// Forged records fill the budget of addresses: a member that starts (a new identifier,
// one address) still gets in, and the largest claimant is refused instead, named with
// its URL; so is the next largest when the member starts again. A refused record stays
// refused while smaller members fill the room, and a refusal is forgotten when its
// member is taken, leaves or is not heard within the sweep.
TEST(ClusterRegistry, TheLargestClaimantMakesRoomForASmallMember) {
    Cluster::Timing timing;
    timing.maxAddresses = 7000;
    Fixture f(timing);
    std::string const url = R"(, "url": "http://forged.test/
")";
    ASSERT_EQ(f.take(record("forged-a", 0, 4000, url)), "");
    ASSERT_EQ(f.take(record("forged-b", 4000, 3000, url)), "");
    EXPECT_EQ(f.registry.addresses(), 7000u);

    EXPECT_EQ(f.take(R"({"id": "real-1", "url": "http://real.test/", "ips": {"192.0.2.7": null}})"), "");
    EXPECT_EQ(f.owner("192.0.2.7"), "real-1");
    EXPECT_EQ(f.registry.find("forged-a"), nullptr);
    EXPECT_EQ(f.owner("10.0.0.1"), "");
    auto refusals = f.registry.refusals();
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].id, "forged-a");
    EXPECT_EQ(refusals[0].url, "http://forged.test/?");
    EXPECT_NE(refusals[0].why.find("4000 addresses"), std::string::npos) << refusals[0].why;
    EXPECT_NE(refusals[0].why.find("real-1"), std::string::npos) << refusals[0].why;
    // the refused one announces again: nothing is larger than it now
    std::string why = f.take(record("forged-a", 0, 4000, url));
    EXPECT_NE(why.find("beyond the budget of 7000"), std::string::npos) << why;
    EXPECT_EQ(f.registry.refusals().size(), 1u);
    EXPECT_EQ(f.registry.refused().count("forged-a"), 1u);

    // the member starts again under a new identifier before its old one is forgotten:
    // the room stays its own
    EXPECT_EQ(f.take(R"({"id": "real-2", "url": "http://real.test/", "ips": {"192.0.2.7": null}})"), "");
    EXPECT_EQ(f.owner("192.0.2.7"), "real-2");
    EXPECT_EQ(f.registry.refused().size(), 1u);

    // one more large and a middle one: one of the two largest makes room
    EXPECT_EQ(f.take(record("forged-c", 20000, 3000)), "");
    EXPECT_EQ(f.take(record("middle", 30000, 2000)), "");
    EXPECT_EQ(f.registry.size(), 4u);
    EXPECT_EQ(f.registry.refused().size(), 2u);
    EXPECT_LE(f.registry.addresses(), timing.maxAddresses);

    // a leave and being taken forget a refusal; the sweep the ones not heard since
    f.registry.forgive("forged-a");
    EXPECT_EQ(f.registry.refused().size(), 1u);
    std::string last = f.registry.refused().begin()->first;
    EXPECT_EQ(f.take(record(last, 40000, 100, url)), "");
    EXPECT_TRUE(f.registry.refused().empty());
    EXPECT_EQ(f.take(record("forged-a", 0, 4000, url)), f.take(record("forged-a", 0, 4000, url)));
    EXPECT_EQ(f.registry.refused().size(), 1u);
    f.registry.sweep(Tavolen::Event::Loop::monotonic() + 1);
    EXPECT_TRUE(f.registry.refused().empty());
}

// Forged records fill the count of members: a real member still gets in, in the place
// of the one heard from least recently, and so does every further newcomer; a member
// that mail is forwarded to (a live broker connection) keeps its place, and one that
// left (and did not answer the question after its notice) goes first. Only when every
// member has a live presence is a newcomer refused.
TEST(ClusterRegistry, AFullCountOfMembersMakesRoomForANewOne) {
    Cluster::Timing timing;
    timing.maxMembers = 4;
    Fixture f(timing);
    auto one = [](std::string const& id, std::string const& ip) {
        return R"({"id": ")" + id + R"(", "url": "http://)" + id +
               R"(.test/", "amqp": "amqp://127.0.0.1:9/", "exchange": "", "outbox": "o", "ips": {")" + ip +
               R"(": null}})";
    };
    for (int i = 1; i <= 4; ++i) ASSERT_EQ(f.take(one("forged-" + std::to_string(i), "10.0.0." + std::to_string(i))), "");
    EXPECT_EQ(f.take(one("real", "192.0.2.7")), "");
    EXPECT_EQ(f.owner("192.0.2.7"), "real");
    EXPECT_EQ(f.registry.find("forged-1"), nullptr);
    auto refusals = f.registry.refusals();
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].id, "forged-1");
    EXPECT_NE(refusals[0].why.find("went to member real"), std::string::npos) << refusals[0].why;

    // the real member takes mail: its place is kept while the forged ones come back
    ASSERT_TRUE(f.registry.find("real")->publish(Value(fjson_type_object)));
    for (int i = 5; i <= 12; ++i) EXPECT_EQ(f.take(one("forged-" + std::to_string(i), "10.0.1.1")), "");
    EXPECT_EQ(f.owner("192.0.2.7"), "real");
    EXPECT_EQ(f.registry.size(), 4u);

    // a refreshed member keeps its place over an older one
    EXPECT_EQ(f.take(one("forged-10", "10.0.1.10")), "");
    EXPECT_EQ(f.take(one("newer", "10.0.2.1")), "");
    EXPECT_NE(f.registry.find("forged-10"), nullptr);
    EXPECT_EQ(f.registry.find("forged-11"), nullptr);

    // one that said it leaves keeps its place while the members may still answer the
    // question after it; one that has not answered in time makes room first, although
    // it was heard after the others
    double const now = Tavolen::Event::Loop::monotonic();
    auto newer = f.registry.find("newer");
    f.registry.leave(newer, now + 60);
    EXPECT_FALSE(f.registry.gone(*newer));
    EXPECT_TRUE(f.registry.asked(1));
    EXPECT_FALSE(f.registry.gone(*newer));
    f.registry.answered(1);
    EXPECT_TRUE(f.registry.gone(*newer));
    newer.reset();
    EXPECT_EQ(f.take(one("after", "10.0.3.1")), "");
    EXPECT_EQ(f.registry.find("newer"), nullptr);
    EXPECT_NE(f.registry.find("forged-12"), nullptr);

    // every member with a connection: the newcomer is refused
    f.registry.nodes([](std::shared_ptr<Cluster::Node> const& node) { node->publish(Value(fjson_type_object)); });
    EXPECT_EQ(f.take(one("late", "10.0.4.1")), "already 4 members");
    EXPECT_EQ(f.registry.find("late"), nullptr);
}

// A member with a live presence (its records heard more than once, or mail forwarded
// to it) keeps its place against records seen once, whichever bound is full: the count
// of members, the addresses or the bytes. In each case it was heard before all the
// forged records, and it claims more than each of them (a forger that sends records of
// one address fewer than the member). Seen once itself, it makes room as before.
TEST(ClusterRegistry, RecordsSeenOnceNeverDisplaceALiveMember) {
    enum Bound { count, addresses, bytes };
    enum Presence { refreshed, forwarded, once };
    struct Case {
        Bound bound;
        Presence presence;
        bool kept;
    };
    std::vector<Case> const cases = {
        {count, refreshed, true},     {count, forwarded, true},     {count, once, false},
        {addresses, refreshed, true}, {addresses, forwarded, true}, {addresses, once, false},
        {bytes, refreshed, true},     {bytes, forwarded, true},     {bytes, once, false},
    };
    for (auto const& c : cases) {
        std::string const name = std::to_string(int(c.bound)) + "/" + std::to_string(int(c.presence));
        Cluster::Timing timing;
        if (c.bound == count) {
            timing.maxMembers = 4;
        } else if (c.bound == addresses) {
            timing.maxAddresses = 100;
        } else {
            // the member's 10 host names of 10 bytes and its id, 9 of each forged one
            timing.maxBytes = 1000;
        }
        Fixture f(timing);
        std::string const amqp = R"(, "amqp": "amqp://127.0.0.1:9/", "exchange": "", "outbox": "o")";
        std::string const real = record("real", 50000, 10, c.presence == forwarded ? amqp : "");
        ASSERT_EQ(f.take(real), "") << name;
        if (c.presence == refreshed) {
            ASSERT_EQ(f.take(real), "") << name;
        } else if (c.presence == forwarded) {
            ASSERT_TRUE(f.registry.find("real")->publish(Value(fjson_type_object))) << name;
        }
        // a flood of forged records, each seen once, past every bound
        for (int i = 0; i < 40; ++i) f.take(record("forged-" + std::to_string(10 + i), i * 100, 9));
        EXPECT_EQ(f.owner("10.0.195.80") == "real", c.kept) << name;
        EXPECT_EQ(f.registry.find("real") != nullptr, c.kept) << name;
        EXPECT_LE(f.registry.size(), timing.maxMembers) << name;
        EXPECT_LE(f.registry.addresses(), timing.maxAddresses) << name;
        EXPECT_LE(f.registry.bytes(), timing.maxBytes) << name;
        // a member kept takes its own refresh; the forger's refreshes change nothing of it
        if (!c.kept) continue;
        EXPECT_EQ(f.take(real), "") << name;
        for (int i = 0; i < 40; ++i) f.take(record("forged-" + std::to_string(10 + i), i * 100, 9));
        EXPECT_EQ(f.owner("10.0.195.80"), "real") << name;
    }
}

// A member with a live presence that goes (its leave, its silence, a failed connection,
// a refusal) leaves its addresses open for mail for the recent time: they were claimed
// recently. A member seen once claims nothing. What is kept stays within the bound of
// addresses, the latest claims kept.
TEST(ClusterRegistry, AnAddressClaimedRecentlyStaysOpenForAWhile) {
    Cluster::Timing timing;
    timing.maxAddresses = 100;
    timing.maxRecent = 100;
    Fixture f(timing);
    IpAddress const ofLive("192.0.2.1"), ofOnce("192.0.2.2"), ofBoth("192.0.2.3");
    std::string const live = R"({"id": "live", "ips": {"192.0.2.1": null, "192.0.2.3": null}})";
    ASSERT_EQ(f.take(live), "");
    ASSERT_EQ(f.take(live), "");
    ASSERT_EQ(f.take(R"({"id": "once", "ips": {"192.0.2.2": null, "192.0.2.3": null}})"), "");
    double const now = Tavolen::Event::Loop::monotonic();
    EXPECT_FALSE(f.registry.claimed(ofLive, now));
    f.forget("live");
    f.forget("once");
    EXPECT_TRUE(f.registry.claimed(ofLive, now));
    EXPECT_TRUE(f.registry.claimed(ofBoth, now));
    EXPECT_FALSE(f.registry.claimed(ofOnce, now));
    EXPECT_TRUE(f.registry.claimed(ofLive, now + timing.recent - 10));
    EXPECT_FALSE(f.registry.claimed(ofLive, now + timing.recent + 10));
    EXPECT_EQ(f.registry.remembered(), 2u);

    // a live member whose refresh the budget refuses claims what it names all the same
    Fixture g(timing);
    ASSERT_EQ(g.take(record("big", 0, 10)), "");
    ASSERT_EQ(g.take(record("big", 0, 10)), "");
    ASSERT_EQ(g.take(record("other", 1000, 90)), "");
    ASSERT_EQ(g.take(record("other", 1000, 90)), "");
    ASSERT_NE(g.take(record("big", 0, 20)), "");
    EXPECT_EQ(g.owner("10.0.0.15"), "");
    EXPECT_TRUE(g.registry.claimed(IpAddress("10.0.0.15"), now));

    // many members go in turn: the claims kept stay for their time, and once the bound
    // is full the later ones are not kept (2 + 9 * 10 + 8 fill it)
    for (int m = 0; m < 30; ++m) {
        std::string one = record("m-" + std::to_string(100 + m), 2000 + m * 10, 10);
        ASSERT_EQ(f.take(one), "");
        ASSERT_EQ(f.take(one), "");
        f.forget("m-" + std::to_string(100 + m));
        EXPECT_LE(f.registry.remembered(), timing.maxRecent);
    }
    EXPECT_TRUE(f.registry.claimed(IpAddress("10.0.7.208"), now));   // 2000
    EXPECT_TRUE(f.registry.claimed(IpAddress("10.0.8.49"), now));    // 2000 + 9 * 10 + 7
    EXPECT_FALSE(f.registry.claimed(IpAddress("10.0.8.50"), now));   // 2000 + 9 * 10 + 8
    EXPECT_FALSE(f.registry.claimed(IpAddress("10.0.8.246"), now));  // 2000 + 29 * 10 + 4
    EXPECT_TRUE(f.registry.claimed(ofLive, now));
    f.registry.prune(now + timing.recent + 10);
    EXPECT_EQ(f.registry.remembered(), 0u);
}

// A real member with a live presence crashes (its records stop; its claims are open for
// its mail). Then anyone who can publish on the cluster exchange sends records that the
// budget refuses, each twice (the second refusal counts as a live member's: its
// addresses are claims), of far more addresses than the bound of claims; then members
// heard twice that go, far more of them too. The crashed member's claims are kept all
// along: claims that only refused records made fill what room there is and give way to
// the claims of members that went, and once the bound is full of those, new ones are
// not kept. The claims' own hour still ends them.
TEST(ClusterRegistry, ACrashedMembersClaimsOutlastForgedRecords) {
    Cluster::Timing timing;
    timing.maxAddresses = 100;
    timing.maxRecent = 100;
    Fixture f(timing);
    std::string const real = record("real", 50000, 10);
    ASSERT_EQ(f.take(real), "");
    ASSERT_EQ(f.take(real), "");
    f.forget("real");
    double const now = Tavolen::Event::Loop::monotonic();
    auto kept = [&] {
        int n = 0;
        for (int i = 50000; i < 50010; ++i)
            n += f.registry.claimed(IpAddress(("10." + std::to_string(i >> 16 & 255) + "." +
                                               std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255))
                                                  .c_str()),
                                    now);
        return n;
    };
    ASSERT_EQ(kept(), 10);

    // a live member fills the budget of addresses; forged records beyond it, each twice
    std::string const filler = record("filler", 0, 100);
    ASSERT_EQ(f.take(filler), "");
    ASSERT_EQ(f.take(filler), "");
    for (int i = 0; i < 40; ++i) {
        std::string forged = record("forged-" + std::to_string(100 + i), 1000 + i * 60, 60);
        EXPECT_NE(f.take(forged), "");
        EXPECT_NE(f.take(forged), "");
    }
    EXPECT_EQ(kept(), 10);
    EXPECT_EQ(f.registry.remembered(), 100u);
    EXPECT_EQ(f.registry.named(), 90u);
    EXPECT_TRUE(f.registry.claimed(IpAddress("10.0.3.232"), now));  // 1000: the first forged record's

    // the live member goes: its claims take the places of the refused records' (90 of
    // its 100 addresses; the bound is full then)
    f.forget("filler");
    EXPECT_EQ(kept(), 10);
    EXPECT_EQ(f.registry.remembered(), 100u);
    EXPECT_EQ(f.registry.named(), 0u);
    EXPECT_FALSE(f.registry.claimed(IpAddress("10.0.3.232"), now));
    // members heard twice that go, in turn: nothing is pushed out
    for (int m = 0; m < 30; ++m) {
        std::string one = record("gone-" + std::to_string(100 + m), 5000 + m * 50, 50);
        ASSERT_EQ(f.take(one), "");
        ASSERT_EQ(f.take(one), "");
        f.forget("gone-" + std::to_string(100 + m));
    }
    // refused records once more, into a full bound
    ASSERT_EQ(f.take(filler), "");
    ASSERT_EQ(f.take(filler), "");
    for (int i = 0; i < 10; ++i) {
        std::string forged = record("forged-" + std::to_string(200 + i), 9000 + i * 60, 60);
        f.take(forged);
        f.take(forged);
    }
    EXPECT_EQ(kept(), 10);
    EXPECT_EQ(f.registry.remembered(), 100u);
    EXPECT_EQ(f.registry.named(), 0u);
    f.registry.prune(now + timing.recent + 10);
    EXPECT_EQ(f.registry.remembered(), 0u);
}

// A forged leave notice for a member that runs (heard twice: never displaced by records
// seen once), and then a flood of records that need room, queued ahead of the member's
// answer to the question after the notice and taking longer than the time a member has
// to answer: the member keeps its place whatever the clock says, for the count of
// members and for the budget of addresses alike. Its answer ends its leave. Only a member
// that has not answered when the answers to the question are in (`answered`) has left,
// and makes room.
TEST(ClusterRegistry, ARunningMemberWhoseAnswerIsQueuedIsNeverDisplaced) {
    for (bool count : {true, false}) {
        Cluster::Timing timing;
        if (count) timing.maxMembers = 4;
        else timing.maxAddresses = 20;
        timing.ask = 0.05;
        Fixture f(timing);
        std::string const running = record("running", 50000, 10);
        ASSERT_EQ(f.take(running), "");
        ASSERT_EQ(f.take(running), "");
        // the rest of the room, taken by records seen once
        for (int i = 0; i < (count ? 3 : 1); ++i)
            ASSERT_EQ(f.take(record("once-" + std::to_string(i), i * 10, 10)), "");
        double const now = Tavolen::Event::Loop::monotonic();
        f.registry.leave(f.registry.find("running"), now + 60);
        ASSERT_TRUE(f.registry.asked(1));
        // the flood: records of one address each, for longer than the time to answer
        for (int i = 0; i < 40; ++i) {
            if (i == 20) std::this_thread::sleep_for(std::chrono::duration<double>(3 * timing.ask));
            f.take(record("flood-" + std::to_string(100 + i), 1000 + i, 1));
            ASSERT_NE(f.registry.find("running"), nullptr) << count << " " << i;
        }
        EXPECT_EQ(f.owner("10.0.195.85"), "running") << count;  // 50005
        // its answer
        ASSERT_EQ(f.take(running), "");
        EXPECT_EQ(f.registry.find("running")->leaving(), 0) << count;
        f.registry.answered(1);
        EXPECT_FALSE(f.registry.gone(*f.registry.find("running"))) << count;

        // a leave that nobody answers: once the answers are in, the member makes room
        f.registry.leave(f.registry.find("running"), now + 60);
        ASSERT_TRUE(f.registry.asked(2));
        f.take(record("flood-200", 2000, 1));
        ASSERT_NE(f.registry.find("running"), nullptr) << count;
        f.registry.answered(2);
        EXPECT_TRUE(f.registry.gone(*f.registry.find("running"))) << count;
        EXPECT_EQ(f.take(record("flood-201", 2001, 1)), "") << count;
        EXPECT_EQ(f.registry.find("running"), nullptr) << count;
        // it had a live presence: its addresses stay open for its mail
        EXPECT_TRUE(f.registry.claimed(IpAddress("10.0.195.85"), Tavolen::Event::Loop::monotonic())) << count;
    }
}

// A member that left keeps its addresses until its time is over; then they go to the
// claim before it, or to nobody. A record of it before then keeps it.
TEST(ClusterRegistry, AMemberThatLeftKeepsItsAddressesForAWhile) {
    Fixture f;
    ASSERT_EQ(f.take(R"({"id": "a", "ips": {"192.0.2.1": null, "192.0.2.2": null}})"), "");
    ASSERT_EQ(f.take(R"({"id": "b", "ips": {"192.0.2.2": null, "192.0.2.3": null}})"), "");
    ASSERT_EQ(f.take(R"({"id": "c", "ips": {"192.0.2.4": null}})"), "");
    double const now = Tavolen::Event::Loop::monotonic();
    f.registry.leave(f.registry.find("b"), now + 2);
    f.registry.leave(f.registry.find("c"), now + 1);
    EXPECT_EQ(f.registry.expire(now), now + 1);
    EXPECT_EQ(f.owner("192.0.2.2"), "b");
    EXPECT_EQ(f.owner("192.0.2.3"), "b");
    // c announces again: it stays
    ASSERT_EQ(f.take(R"({"id": "c", "ips": {"192.0.2.4": null}})"), "");
    EXPECT_EQ(f.registry.find("c")->leaving(), 0);
    EXPECT_EQ(f.registry.expire(now + 1.5), now + 2);
    EXPECT_EQ(f.registry.expire(now + 2), 0);
    EXPECT_EQ(f.registry.find("b"), nullptr);
    EXPECT_EQ(f.owner("192.0.2.2"), "a");
    EXPECT_EQ(f.owner("192.0.2.3"), "");
    EXPECT_EQ(f.owner("192.0.2.4"), "c");
    EXPECT_EQ(f.registry.size(), 2u);
}

// A numeric "id" names its member by the digits the record wrote: the member found
// under it, forgotten by it (a leave, the silence sweep and a failed connection all
// forget it so), and its addresses go with it.
TEST(ClusterRegistry, ANumericIdentifierIsOneIdentity) {
    for (char const* id : {"1.50", "2e0", "30E-1", "42", "-7", "1.0e+300"}) {
        Fixture f;
        Value record = Parsed(std::string(R"({"id": )") + id + R"(, "ips": {"192.0.2.9": null}})").value();
        std::string identifier = Cluster::text(record.get("id"));
        EXPECT_EQ(identifier, id);
        ASSERT_EQ(f.registry.take(identifier, record), "") << id;
        auto node = f.registry.find(identifier);
        ASSERT_NE(node, nullptr) << id;
        EXPECT_EQ(node->id(), identifier) << id;
        EXPECT_EQ(f.owner("192.0.2.9"), identifier) << id;
        f.registry.forget(node);
        EXPECT_EQ(f.registry.size(), 0u) << id;
        EXPECT_EQ(f.owner("192.0.2.9"), "") << id;
        EXPECT_EQ(f.registry.addresses(), 0u) << id;
    }
}

// Text that is not UTF-8: a record whose kept members hold it is refused (the web view
// would show it with lone surrogates), a host name is kept as "".
TEST(ClusterRegistry, TextThatIsNotUtf8) {
    Fixture f;
    EXPECT_EQ(f.take("{\"id\": \"bad-url\", \"url\": \"http://u\xff.test/\", \"ips\": {\"192.0.2.1\": null}}"),
              "text that is not UTF-8");
    EXPECT_EQ(f.take("{\"id\": \"bad-\xed\xa0\x80\", \"ips\": {}}"), "text that is not UTF-8");
    EXPECT_EQ(f.take("{\"id\": \"bad-host\", \"ips\": {\"192.0.2.2\": \"mx\xff.test\"}}"), "");
    EXPECT_EQ(f.registry.find("bad-host")->addresses().begin()->second, "");
    EXPECT_EQ(f.registry.size(), 1u);
    EXPECT_EQ(f.owner("192.0.2.1"), "");
    EXPECT_TRUE(f.registry.refused().empty());
}

// A member that goes touches the index entries of its own addresses only: forty members
// of many addresses leave without the index being built again for the others.
TEST(ClusterRegistry, ALeaveTouchesOnlyTheAddressesOfTheMember) {
    int const members = 40, each = 5000;
    Cluster::Timing timing;
    timing.maxAddresses = members * each + 10;
    Fixture f(timing);
    for (int m = 0; m < members; ++m)
        ASSERT_EQ(f.take(record("big-" + std::to_string(10 + m), m * each, each)), "");
    ASSERT_EQ(f.take(R"({"id": "small", "ips": {"192.0.2.1": null}})"), "");
    std::uint64_t const filled = f.registry.changes();
    EXPECT_EQ(filled, std::uint64_t(members * each + 1));
    // announcing the same addresses again changes nothing
    ASSERT_EQ(f.take(record("big-10", 0, each)), "");
    EXPECT_EQ(f.registry.changes(), filled);
    for (int m = 0; m < members; ++m) f.forget("big-" + std::to_string(10 + m));
    EXPECT_EQ(f.registry.changes() - filled, std::uint64_t(members * each));
    EXPECT_EQ(f.owner("192.0.2.1"), "small");
    EXPECT_EQ(f.owner("10.0.0.1"), "");
    EXPECT_EQ(f.registry.addresses(), 1u);
}

} // namespace
