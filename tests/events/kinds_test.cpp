// Every kind of the delivery tree's events, plain and for one tag, against golden JSON.
#include <gtest/gtest.h>
#include "capacity/capacities.h"
#include "capacity/settings.h"
#include "configdb.h"
#include "dns/names/hostname.h"
#include "dns/core/ip.h"
#include "dns/resolver/ipaddress.h"
#include "events/counters.h"
#include "events/tree.h"
#include "golden.h"
#include "local/errors.h"
#include "status/core/clock.h"
#include "status/core/errors.h"
#include "status/core/runtimecounter.h"

namespace {

using Tavolen::JSON::Value;

// Stand-ins with the node keys of each node kind
struct Address {
    char const* text;
    void describe(Events::Message& event) const {
        event.set("from", Value(text));
        event.set("mta", Value(text));
    }
};
struct Route {
    char const* from;
    char const* to;
    void describe(Events::Message& event) const {
        event.set("from", Value(from));
        event.set("mta", Value(from));
        event.set("to", Value(to));
        event.set("ip", Value(to));
    }
};
struct Group {
    Tavolen::Dns::Hostname name;
    void describe(Events::Message& event) const {
        Value text = Events::name(name);
        event.set("to", text);
        event.set("domain", text);
    }
};
struct Pool {
    int64_t id;
    void describe(Events::Message& event) const {
        Value value(static_cast<long long>(id));
        event.set("from", value);
        event.set("pool", value);
    }
};
// a node whose address cannot be printed
struct Unprintable {
    void describe(Events::Message&) const { throw std::runtime_error("Address family not supported"); }
};

std::string text(Events::Message const& event) { return event.json().str(); }

Status::Error rule(uint64_t id, std::string domain, bool cluster) {
    Local::Error error;
    error.id = id;
    error.domain = std::move(domain);
    error.code = Value(451);
    error.extended = Value("4.7.1");
    error.description = Value("try later");
    error.cluster = cluster;
    return Status::Error(error);
}

class EventKinds : public ::testing::Test {
protected:
    Address address{"192.0.2.1"};
    Route route{"192.0.2.1", "2001:db8::25"};
    Group group{Tavolen::Dns::Hostname("example.org", false)};
    Pool pool{7};
    Status::Tag tag{std::string("news")};
};

TEST_F(EventKinds, PausesAndBlocks) {
    Local::Paused local(11, Tavolen::Dns::Hostname(), false);
    Local::Paused aliased(12, Tavolen::Dns::Hostname("example.net", false), true);
    Status::Error block = rule(21, "", false);
    Status::Error aliasedBlock = rule(22, "example.net", true);
    EventsTest::expectGolden("pauses", {
        text(Events::Paused(local)),
        text(Events::Paused(tag, aliased)),
        text(Events::Paused(&address, local)),
        text(Events::Paused(&route, tag, aliased)),
        text(Events::Paused(&group, aliased)),
        text(Events::Paused(&pool, local)),
        text(Events::Resumed(local)),
        text(Events::Resumed(&route, aliased)),
        text(Events::Resumed(&group, tag, aliased)),
    });
    EventsTest::expectGolden("blocks", {
        text(Events::Blocked(block)),
        text(Events::Blocked(&address, tag, aliasedBlock)),
        text(Events::Blocked(&group, block)),
        text(Events::Unblocked(block)),
        text(Events::Unblocked(&group, aliasedBlock)),
        text(Events::Unblocked(&pool, tag, aliasedBlock)),
    });
}

TEST_F(EventKinds, NodeEvents) {
    double expire = 1700000060.5;
    Group unnamed{Tavolen::Dns::Hostname()};
    EventsTest::expectGolden("nodes", {
        text(Events::Online(&route)),
        text(Events::Domain(&route, Value("example.org"))),
        text(Events::Domain(&route, Value("example.org"), &expire)),
        text(Events::Alias(&group, Tavolen::Dns::Hostname("mail.example.org", false), false)),
        text(Events::Alias(&group, Tavolen::Dns::Hostname(), true)),
        text(Events::Unalias(&group, Tavolen::Dns::Hostname("mail.example.org", false))),
        text(Events::Overflown(&group)),
        text(Events::Flushed(&unnamed)),
        text(Events::Ip("2001:db8::25", expire, 10, 300)),
        text(Events::Issue(&group, "noip")),
        text(Events::Issue(&address, "reverse-lookup")),
        text(Events::Mta(&address, Tavolen::Dns::Hostname("mx.example.com", false), 3, "ok")),
        text(Events::Mta(&address, Tavolen::Dns::Hostname(), 0, "nxdomain")),
        text(Events::Dns(5, 4, nullptr)),
    });
    uint64_t active = 2;
    EXPECT_EQ(R"({ "event": "dns", "started": 5, "completed": 4, "threads": 0, "active": 2 })",
              text(Events::Dns(5, 4, &active)));
}

// an event that cannot be built is skipped; the caller goes on
TEST_F(EventKinds, UnprintableNodeIsSkipped) {
    Unprintable node;
    uint64_t before = Events::skipped();
    EXPECT_FALSE(Events::guarded([&node] { Events::Online event(&node); }));
    EXPECT_EQ(before + 1, Events::skipped());
    EXPECT_TRUE(Events::guarded([] {}));
}

// A snapshot with two pools and two addresses as its breakdown lists
class Snapshot : public Status::Counters {
public:
    void pools(Visitor const& visitor) const override {
        Status::Totals some;
        some.deliveries = 3;
        visitor(Value(1), some);
        visitor(Value(0), Status::Totals());
    }
    void mtas(Visitor const& visitor) const override {
        Status::Totals connecting;
        connecting.connecting = 1;
        visitor(Value("192.0.2.1"), connecting);
    }
};

TEST_F(EventKinds, CountersFigureOrder) {
    Status::Totals totals;
    uint64_t n = 0;
    for (auto field : Status::Totals::fields) totals.*field = n++;
    EXPECT_EQ("[ 0, 1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 14, 15, 8, 9, 10, 16, 17, 18, 19, 20, 21, 22, 23 ]",
              Events::Counters::Wrapper(totals).str());
    // connecting alone holds nothing; any other figure does
    for (auto field : Status::Totals::fields) {
        Status::Totals one;
        one.*field = 1;
        EXPECT_EQ(field != &Status::Totals::connecting, Events::Counters::holds(one));
    }
    EXPECT_FALSE(Events::Counters::holds(Status::Totals()));
}

TEST_F(EventKinds, CountersPayload) {
    Snapshot snapshot;
    snapshot.total.bytes = 1000;
    snapshot.total.connecting = 2;
    snapshot.counter(tag).bytes = 400;
    snapshot.counter(Status::Tag(std::string("quiet")));

    Events::Counters plain(&address);
    plain.data(snapshot.total);
    plain.extract_tags(snapshot);
    plain.extract_domains(snapshot);  // empty: left out
    plain.extract_pools(snapshot);
    plain.extract_mtas(snapshot);

    Events::Counters tagged(&address, tag);
    tagged.data(snapshot.counter(tag));

    Status::Counters empty;
    empty.total.connecting = 5;
    Events::Counters nothing;
    nothing.data(empty.total);
    nothing.extract_tags(empty);
    nothing.extract_pools(empty);

    // tag rows follow the table's order, which a hash map does not fix: one row each
    Value tags = plain.json().get("tags");
    ASSERT_EQ(2u, tags.size());
    Value without = plain.json().clone(true);
    without.unset("tags");
    EventsTest::expectGolden("counters", {without.str(), text(tagged), text(nothing)});
    std::string rows = tags.get(0).str() + tags.get(1).str();
    EXPECT_NE(std::string::npos, rows.find(R"({ "name": "quiet" })"));
    EXPECT_NE(std::string::npos, rows.find(R"("name": "news", "data": [ 400,)"));
}

TEST_F(EventKinds, Runtime) {
    Status::Clock clock(nullptr);
    clock.set(1000.0);
    Status::RuntimeCounter deliveries(&clock);
    Status::RuntimeCounter consumed(&clock);
    deliveries.count(4);
    clock.advance(30);
    deliveries.count(2);
    consumed.count();
    // the minute window is aged when read: 61 s later the first 4 are gone, the peak stays
    clock.advance(31);
    EventsTest::expectGolden("runtime", {text(Events::Runtime(deliveries, consumed))});
}

TEST_F(EventKinds, Capacity) {
    StatusTest::ConfigDb db;
    db.capacity(7, "example.org", 50);
    auto settings = db.capacities();
    Capacity::Stored const* stored = settings->find(7);
    ASSERT_NE(nullptr, stored);
    Capacity::Setting effective(*stored);
    effective.ids = {7, 99};  // 99: no rule has it, it adds nothing
    Events::Capacity forGroup(&group, *settings, effective);
    Events::Capacity forAddress(&address, *settings, effective);
    EventsTest::expectGolden("capacity", {text(forGroup), text(forAddress)});
    EXPECT_TRUE(forGroup.json().contains("maxqueue"));
    EXPECT_TRUE(forGroup.json().contains("retry_bind_errors"));
    EXPECT_FALSE(forAddress.json().contains("maxqueue"));
    EXPECT_FALSE(forAddress.json().contains("retry_bind_errors"));
    Value sources = forAddress.json().get("sources");
    ASSERT_EQ(2u, sources.size());
    EXPECT_TRUE(sources.get(0).contains("maxqueue"));
    EXPECT_FALSE(sources.get(0).contains("id"));
    EXPECT_EQ(7, sources.get(1).get("id").numeric());
}

} // namespace
