// The events only a sending-address node sends ("reduced" with its two phases,
// "offlinegroup", "onlinegroup", "normalized", the route's "ip" of its catch-up) and its
// "capacity" with a flood reduction, against golden JSON.
#include <gtest/gtest.h>
#include "capacity/capacities.h"
#include "capacity/settings.h"
#include "configdb.h"
#include "events/sender.h"
#include "events/tree.h"
#include "golden.h"
#include "status/core/clock.h"
#include "status/node/reduced.h"

namespace {

using Tavolen::JSON::Value;

struct Node {
    void describe(Events::Message& event) const {
        event.set("from", Value("192.0.2.1"));
        event.set("mta", Value("192.0.2.1"));
        event.set("to", Value("example.org"));
        event.set("domain", Value("example.org"));
    }
};
struct RouteOfNode {
    void describe(Events::Message& event) const {
        event.set("from", Value("192.0.2.1"));
        event.set("mta", Value("192.0.2.1"));
        event.set("to", Value("2001:db8::25"));
        event.set("ip", Value("2001:db8::25"));
    }
};

std::string text(Events::Message const& event) { return event.json().str(); }

class SenderKinds : public ::testing::Test {
protected:
    SenderKinds() : clock(nullptr) {
        clock.set(1700000000.75);
        reduced.clock = &clock;
        reduced.id = 70;
        reduced.since = clock.now();
        reduced.pause = 30;
        reduced.duration = 600;
        reduced.code = 421;
        reduced.message = Value("421 4.7.0 slow down");
    }
    Status::Clock clock;
    Status::Reduced reduced;
    Node node;
};

// the phases of a reduction of 30 s pause and 600 s reduced capacity: at +10 the pause
// runs ({10, 20, 30}; the whole reduction {-20, 620, 600}), at +40 the reduced phase, at
// +631 it is over
TEST_F(SenderKinds, ReducedPhasesAndTheOtherNodeEvents) {
    std::vector<std::string> events;
    for (double at : {10.0, 40.0, 631.0}) {
        clock.set(reduced.since + at);
        events.push_back(text(Events::Reduced(&node, reduced)));
    }
    RouteOfNode route;
    events.push_back(text(Events::OfflineGroup(&node, 1700000100.9)));
    events.push_back(text(Events::OfflineGroup(&node, 0)));
    events.push_back(text(Events::OnlineGroup(&node)));
    events.push_back(text(Events::Normalized(&node)));
    events.push_back(text(Events::Ip(&route, 1700000600.5, 10)));
    events.push_back(text(Events::Ip(&route, 0, 20)));
    EventsTest::expectGolden("sender", events);
}

// while a reduction is in force the node's capacity event carries it and its flood
// response as the last source; afterwards neither; a flood response the settings no
// longer hold adds no source
TEST_F(SenderKinds, CapacityWithAFloodReduction) {
    StatusTest::ConfigDb db;
    db.capacity(7, "example.org", 50);
    db.run("insert into flood_responses (id, name, pattern, type, pause, duration) values "
           "(70, 'slow down', '4.7.0', 'substr', 30, 600)");
    auto settings = db.capacities();
    Capacity::Stored const* stored = settings->find(7);
    ASSERT_NE(nullptr, stored);
    Capacity::Setting effective(*stored);
    effective.ids = {7};
    std::vector<std::string> events;
    clock.set(reduced.since + 10);
    events.push_back(text(Events::Capacity(&node, *settings, effective, reduced)));
    clock.set(reduced.since + 631);
    events.push_back(text(Events::Capacity(&node, *settings, effective, reduced)));
    EventsTest::expectGolden("sender_capacity", events);

    clock.set(reduced.since + 40);
    reduced.id = 99;
    Events::Capacity gone(&node, *settings, effective, reduced);
    EXPECT_STREQ(gone.json()["reduced"]["state"].c_str(), "reduced");
    EXPECT_EQ(gone.json()["sources"].size(), 2u);
}

} // namespace
