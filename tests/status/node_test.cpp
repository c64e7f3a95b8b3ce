// The node of one sending address towards one domain group: capacity composition from
// rules, schedules and flood responses read from SQLite; flood reduction phases on the
// tree's clock; route preference, offline state, pauses and parking; the lists of nodes.
#include <gtest/gtest.h>
#include "loglines.h"
#include "nodedoubles.h"
#include "recording.h"
#include "status/node/mtadomaingroups.h"

using namespace NodeTest;
using Status::MtaDomainGroup;

namespace {

class SenderNode : public ::testing::Test {
protected:
    SenderNode() : group("example.com", {"a.example", "b.example"}) {
        group.setting.domain.maxmessages = 30;
        group.setting.domain.maxconnections = 4;
        // The queue limit is the smaller of this value and the domain's message limit, so the
        // baseline limit is 30 and not 100. Tests that expect a limit of 30 rely on that.
        group.setting.maxqueue = 100;
        // state events reach nobody while the group has no member domain
        group.hasMembers = true;
        // Taken from the tree's clock and not from the system, so that expected timer values can
        // be written as start plus the seconds passed to advance().
        start = tree.clock().now();
    }
    // The tree is loaded before the node is created, so rules, pauses and settings must be in db
    // and group before this call. Rows added later need tree.load() and a refresh() of the node.
    // The sender holds the node: clearing sender->nodes or calling make() again leaves the
    // returned pointer dangling.
    MtaDomainGroup* make(int32_t pool = -1) {
        tree.load(db);
        sender = std::make_unique<Sender>(&tree, "192.0.2.1", "mta.example.net", pool);
        return sender->domaingroup(&group, true);
    }
    void advance(double seconds) { tree.clock().advance(seconds); }
    // the node's timer fires when it is due
    void fire(MtaDomainGroup* node) {
        // A due time of 0 means that no timer is armed. advance() moves the clock without running
        // the node's timer, so each phase change needs an explicit fire(). A failed assertion here
        // leaves this helper but not the calling test, which goes on with its next line.
        ASSERT_GT(node->due(), 0.0);
        ASSERT_LE(node->due(), tree.clock().now());
        node->onExpired();
    }

    // Members are destroyed in reverse order, so the sender and its nodes go before the group and
    // the tree they were given pointers to. Keep the sender declared after both.
    StatusTest::ConfigDb db;
    Tree tree;
    Group group;
    std::unique_ptr<Sender> sender;
    double start = 0;
};

std::vector<uint32_t> ids(Capacity::Setting const& setting) { return setting.ids; }

// ---- capacity composition

TEST_F(SenderNode, CompositionLayersInOrder) {
    // One layering of capacity sources. ids lists the expected sources in the order in which they
    // were applied, with 90 standing for the group's own setting. Sources before 90 belong to the
    // sending side and are merged with the group; sources after it replace values of that result.
    // security needs naming just where it differs from the default.
    struct Case {
        char const* name;
        std::function<void(StatusTest::ConfigDb&)> rows;
        int32_t pool;
        int maxmessages, maxconnections;
        std::vector<uint32_t> ids;
        int security = Capacity::Security::OPPORTUNISTIC;
    };
    std::vector<Case> cases = {
        {"no rules: the group's setting", [](StatusTest::ConfigDb&) {}, -1, 30, 4, {90}},
        {"IP rule merged with the group (0 unset, else the smaller)",
         [](StatusTest::ConfigDb& db) {
             // Messages: the rule's 0 is unset, so the group's 30 stays. Connections: the smaller
             // of 2 and 4 gives 2.
             capacity(db, "capacity", 1, "domain_maxmessages = 0, domain_maxconnections = 2");
             rule(db, -1, "192.0.2.1", "", 1);
         },
         -1, 30, 2, {1, 90}},
        {"TLS modes of sending side and group: the stricter",
         [](StatusTest::ConfigDb& db) {
             capacity(db, "capacity", 13, "security = 'verified'");
             rule(db, -1, "192.0.2.1", "", 13);
         },
         -1, 30, 4, {13, 90}, Capacity::Security::VERIFIED},
        {"pool rule, then IP rule, then merged",
         [](StatusTest::ConfigDb& db) {
             // The IP rule first replaces the pool rule's 3 connections by 2 and leaves its 40
             // messages alone. Merging 40 and 2 with the group's 30 and 4 then gives 30 and 2.
             capacity(db, "capacity", 2, "domain_maxmessages = 40, domain_maxconnections = 3");
             capacity(db, "capacity", 3, "domain_maxconnections = 2");
             rule(db, 5, "", "", 2);
             rule(db, -1, "192.0.2.1", "", 3);
         },
         5, 30, 2, {2, 3, 90}},
        {"(IP, host) rules: lowest precedence",
         [](StatusTest::ConfigDb& db) {
             // The last argument is the precedence. Capacity 5 with precedence 1 wins over
             // capacity 4 with 2, and the loser contributes nothing, not even an id.
             capacity(db, "capacity", 4, "domain_maxmessages = 7", 2);
             capacity(db, "capacity", 5, "domain_maxmessages = 8", 1);
             rule(db, -1, "192.0.2.1", "a.example", 4);
             rule(db, -1, "192.0.2.1", "b.example", 5);
         },
         -1, 8, 4, {90, 5}},
        {"(IP, host) rules of equal precedence: lowest id",
         [](StatusTest::ConfigDb& db) {
             // The rule with the higher id is inserted first and belongs to the first host, so
             // neither insertion order nor host order can produce the expected 6 by chance.
             capacity(db, "capacity", 7, "domain_maxmessages = 11", 1);
             capacity(db, "capacity", 6, "domain_maxmessages = 9", 1);
             rule(db, -1, "192.0.2.1", "a.example", 7);
             rule(db, -1, "192.0.2.1", "b.example", 6);
         },
         -1, 9, 4, {90, 6}},
        {"(pool, host) rule, then (IP, host) rule",
         [](StatusTest::ConfigDb& db) {
             // Host layers replace instead of taking the minimum: the messages go from 30 to 12
             // and then up to 13. Rule 9 does not set the connections, so the 1 from rule 8
             // survives.
             capacity(db, "capacity", 8, "domain_maxmessages = 12, domain_maxconnections = 1");
             capacity(db, "capacity", 9, "domain_maxmessages = 13");
             rule(db, 5, "", "a.example", 8);
             rule(db, -1, "192.0.2.1", "a.example", 9);
         },
         5, 13, 1, {90, 8, 9}},
        {"host schedule, host rules, then (IP, host) schedule",
         [](StatusTest::ConfigDb& db) {
             // The host schedule gives 14 messages and 5 connections, rule 11 raises the messages
             // to 15, and the schedule of the address and host raises the connections to 6. The
             // result exceeds the group's 4 connections, which shows that these layers are not
             // capped by the group.
             capacity(db, "capacity", 10, "domain_maxmessages = 14, domain_maxconnections = 5");
             capacity(db, "capacity", 11, "domain_maxmessages = 15");
             capacity(db, "capacity", 12, "domain_maxconnections = 6");
             rule(db, -1, "192.0.2.1", "a.example", 11);
             db.run("insert into capacity_schedules (id, name) values (1, 's1'), (2, 's2')");
             db.run("insert into capacity_schedules_rules (id, localip, domain, schedule_id) values "
                    "(1, '', 'a.example', 1), (2, '192.0.2.1', 'a.example', 2)");
             db.run("insert into capacity_schedules_steps (id, schedule_id, capacity_id, day) values "
                    "(1, 1, 10, 0), (2, 2, 12, 0)");
             db.run("insert into capacity_schedules_states (id, localip, domain, day) values "
                    "(1, '192.0.2.1', 'a.example', 0)");
         },
         -1, 15, 6, {90, 10, 11, 12}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets an empty database, so rows of one case cannot reach the next. The tree
        // and the group are shared, but the tree is loaded anew and the sender is local to the
        // iteration, so its node is computed from scratch.
        StatusTest::ConfigDb fresh;
        c.rows(fresh);
        tree.load(fresh);
        Sender mta(&tree, "192.0.2.1", "mta.example.net", c.pool);
        MtaDomainGroup* node = mta.domaingroup(&group, true);
        EXPECT_EQ(node->capacity().domain.maxmessages.get(), c.maxmessages);
        EXPECT_EQ(node->capacity().domain.maxconnections.get(), c.maxconnections);
        EXPECT_EQ(ids(node->capacity()), c.ids);
        EXPECT_EQ(node->capacity().connection.security.mode(), c.security);
        // the same settings again change nothing
        EXPECT_FALSE(node->assign(tree.capacities()));
    }
}

// The limit is the smaller of the two values, and a message limit of 0 counts as no limit: 50 and
// 20 give 20, 50 and 0 give 50, 20 and 50 give 20. The group's setting is changed before each new
// sender, because the node computes its capacity when it is made.
TEST_F(SenderNode, QueueLimitFromMaxqueueAndDomainMessages) {
    struct Case {
        int maxqueue, maxmessages;
        uint64_t limit;
    } cases[] = {{50, 20, 20}, {50, 0, 50}, {20, 50, 20}};
    for (auto const& c : cases) {
        group.setting.maxqueue = c.maxqueue;
        group.setting.domain.maxmessages = c.maxmessages;
        Sender mta(&tree, "192.0.2.1");
        EXPECT_EQ(mta.domaingroup(&group, true)->queue().limit(), c.limit) << c.maxqueue << "/" << c.maxmessages;
    }
    // a first computation that changes nothing keeps the queue's initial limit (none)
    Group plain("plain.example", {"plain.example"});
    plain.setting.ids.clear();
    Sender mta(&tree, "192.0.2.1");
    MtaDomainGroup* node = mta.domaingroup(&plain, true);
    EXPECT_EQ(node->queue().limit(), 0u);
    EXPECT_FALSE(node->assign(tree.capacities()));
    EXPECT_EQ(node->queue().limit(), 0u);
}

// ---- flood reduction

class NodeFlood : public SenderNode {
protected:
    // The four responses cover the timing combinations: 70 has a pause and a reduced phase, 71 and
    // 72 have pauses of different length without a phase after them, and 73 has neither. The
    // remote IP must be set before make(), since the node is attached to its routes as it is
    // created.
    void SetUp() override {
        capacity(db, "flood_responses", 70, "domain_maxconnections = 1, pause = 30, duration = 600");
        capacity(db, "flood_responses", 71, "domain_maxconnections = 2, pause = 300, duration = 0");
        capacity(db, "flood_responses", 72, "domain_maxconnections = 3, pause = 60, duration = 0");
        capacity(db, "flood_responses", 73, "domain_maxconnections = 2, pause = 0, duration = 0");
        group.ips = {{10, IpAddress("198.51.100.1")}};
        node = make();
    }
    Tavolen::JSON::Value reply{"421 slow down"};
    MtaDomainGroup* node = nullptr;
    Testing::LogLines log{Tavolen::Logging::info};
};

TEST_F(NodeFlood, PauseThenReducedPhaseThenRecomputedCapacity) {
    node->reduce(70, 421, reply);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[FLOOD] 'flood70' (70) triggered for mta.example.net (192.0.2.1) "
                                                    "on domain example.com (\"421 slow down\")"});
    EXPECT_TRUE(node->queue().paused());
    EXPECT_TRUE(node->paused(false));
    // The connection limit drops from 4 to the response's 1 at once and stays there through the
    // pause and the reduced phase. It returns to 4 when the whole reduction ends.
    EXPECT_EQ(node->capacity().domain.maxconnections.get(), 1);
    EXPECT_EQ(ids(node->capacity()), std::vector<uint32_t>{90});  // the flood response adds no id
    EXPECT_DOUBLE_EQ(node->due(), start + 30);
    EXPECT_EQ(sender->routeTo("198.51.100.1")->calls, std::vector<std::string>{"abort"});
    EXPECT_EQ(group.listeners.events.back(), "reduced");
    EXPECT_TRUE(node->used());

    // end of the pause without deliveries: probing with 5 until the end of the phase
    advance(30);
    fire(node);
    EXPECT_FALSE(node->queue().paused());
    EXPECT_EQ(node->queue().limit(), 5u);
    // The duration of 600 starts after the pause of 30, so the second timer is due at 630 and not
    // at 600.
    EXPECT_DOUBLE_EQ(node->due(), start + 630);
    EXPECT_EQ(node->capacity().domain.maxconnections.get(), 1);

    advance(600);
    fire(node);
    EXPECT_FALSE(node->reduced().inforce());
    EXPECT_EQ(node->capacity().domain.maxconnections.get(), 4);
    // the reduction is over: the configured limit again, even without a counted delivery
    EXPECT_EQ(node->queue().limit(), 30u);
    EXPECT_FALSE(node->queue().paused());
    EXPECT_EQ(node->due(), 0.0);
}

// Arming 0 seconds does nothing, so a response without a pause would have no timer to end it. The
// pause is therefore raised to one second. With a duration of 0 no reduced phase follows, and a
// single expiry restores both the 4 connections and the limit of 30.
TEST_F(NodeFlood, ZeroPauseLastsOneSecondAndZeroDurationEndsWithIt) {
    node->reduce(73, 421, reply);
    EXPECT_DOUBLE_EQ(node->reduced().pause, 1.0);
    EXPECT_DOUBLE_EQ(node->due(), start + 1);
    advance(1);
    fire(node);
    EXPECT_FALSE(node->reduced().inforce());
    EXPECT_EQ(node->capacity().domain.maxconnections.get(), 4);
    EXPECT_EQ(node->queue().limit(), 30u);
}

TEST_F(NodeFlood, ASecondFloodBringsTheTimerForwardButNeverBack) {
    // The first pause would end at 300. At 10 the second response asks for 60 seconds, which
    // brings the timer forward to 70.
    node->reduce(71, 421, reply);  // pause 300
    advance(10);
    node->reduce(72, 421, reply);  // pause 60, from now
    EXPECT_DOUBLE_EQ(node->due(), start + 70);
    // The latest response applies as it is: its 3 connections replace the 2 of the first one,
    // although 2 was stricter.
    EXPECT_EQ(node->capacity().domain.maxconnections.get(), 3);

    // a longer pause keeps the earlier timer, which then re-arms for the rest
    advance(5);
    // At 15 a pause of 300 ends at 315, later than the pending timer at 70, so the timer stays.
    // When it fires at 70 the pause still has 245 seconds to run, and the node re-arms for these
    // instead of resuming the queue.
    node->reduce(71, 421, reply);
    EXPECT_DOUBLE_EQ(node->due(), start + 70);
    advance(55);
    fire(node);
    EXPECT_DOUBLE_EQ(node->due(), start + 315);
    EXPECT_TRUE(node->queue().paused());
    // arming 0 seconds does nothing and leaves the pending timer
    EXPECT_FALSE(node->timeout(0));
    EXPECT_DOUBLE_EQ(node->due(), start + 315);
}

// A delivery 5 seconds into the pause of 30 resumes the queue with its full limit, but does not
// end the reduction: the capacity stays reduced and the phases keep their times. The delivery is
// not counted either, since counting begins after the pause.
TEST_F(NodeFlood, DeliveryDuringThePauseRecoversWithoutBeingCounted) {
    node->reduce(70, 421, reply);
    advance(5);
    node->delivered(1);
    EXPECT_EQ(node->reduced().delivered, 0u);
    EXPECT_FALSE(node->queue().paused());
    EXPECT_EQ(node->queue().limit(), 30u);
    EXPECT_TRUE(node->reduced().inforce());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "[RECOVERED] 'mta.example.net (192.0.2.1) on domain example.com");
    EXPECT_EQ(group.listeners.events.back(), "normalized");

    // after the pause deliveries count; the end of the phase then leaves the limit
    advance(30);
    node->delivered(2);
    EXPECT_EQ(node->reduced().delivered, 2u);
    EXPECT_EQ(log.lines().size(), 2u);  // the queue was running: no second recovery
    fire(node);
    EXPECT_DOUBLE_EQ(node->due(), start + 630);
    advance(600);
    fire(node);
    EXPECT_EQ(node->queue().limit(), 30u);
}

// While a reduction is in force, revive() changes nothing itself but makes the timer due now; the
// expiry then does the usual phase change. The first call thus ends the pause and leads into
// probing with 5, the second ends the reduced phase. Without a reduction there is no phase to end,
// and the queue is resumed directly.
TEST_F(NodeFlood, ReviveEndsEachPhaseOnTheNextIteration) {
    node->reduce(70, 421, reply);
    advance(5);
    node->revive();
    EXPECT_DOUBLE_EQ(node->due(), start + 5);
    fire(node);
    EXPECT_FALSE(node->queue().paused());
    EXPECT_EQ(node->queue().limit(), 5u);
    EXPECT_TRUE(node->reduced().reducing());

    advance(100);
    node->revive();
    fire(node);
    EXPECT_FALSE(node->reduced().inforce());
    EXPECT_EQ(node->capacity().domain.maxconnections.get(), 4);

    // without a reduction: the queue resumes unless a pause holds the node
    node->queue().paused(true);
    node->revive();
    EXPECT_FALSE(node->queue().paused());
}

// The id of a reply may refer to a response that has been removed from the configuration
// meanwhile. The node then logs the fact and leaves queue, capacity and timer as they were.
TEST_F(NodeFlood, AReplyForARemovedFloodResponseIsIgnored) {
    node->reduce(999, 421, reply);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[FLOOD] flood response 999 no longer exists, reply ignored for "
                                                    "mta.example.net (192.0.2.1) on domain example.com"});
    EXPECT_FALSE(node->queue().paused());
    EXPECT_FALSE(node->reduced().inforce());
    EXPECT_EQ(node->capacity().domain.maxconnections.get(), 4);
    EXPECT_EQ(node->due(), 0.0);
}

TEST_F(NodeFlood, TransferHandsTheReductionAndTheParkingQueuesOn) {
    // All three groups contain a.example, the host named in the pauses, so both tags are paused
    // for each node and each may hold parking queues for them.
    Group other("other.example", {"a.example"});
    db.run("insert into paused (id, server, localip, target, tag, expire) values "
           "(5, 0, '192.0.2.1', 'a.example', 'promo', 0), (6, 0, '192.0.2.1', 'a.example', 'news', 0)");
    tree.load(db);
    node->refresh(tree.pauses());
    Status::Overflow* promo = node->parking(Status::Tag(std::string("promo")));
    node->parking(Status::Tag(std::string("news")));
    MtaDomainGroup* target = sender->domaingroup(&other, true);
    Status::Overflow* kept = target->parking(Status::Tag(std::string("news")));
    node->reduce(70, 421, reply);

    Status::MtaDomainGroups list;
    list.add(node);
    Group third("third.example", {"a.example"});
    list.transfer(&third);  // made on the way
    MtaDomainGroup* made = sender->domaingroup(&third, false);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->reduced().inforce());
    EXPECT_TRUE(made->queue().paused());
    EXPECT_EQ(made->temporaries().size(), 2u);
    EXPECT_EQ(made->temporaries().at(Status::Tag(std::string("promo"))).queue.get(), promo);

    // The target has its own queue for news and keeps it; promo has no counterpart there and moves
    // over as the same object, so pointers to it stay valid. The source ends up with no parking
    // queues.
    made->transfer(target);
    EXPECT_EQ(target->temporaries().at(Status::Tag(std::string("news"))).queue.get(), kept);
    EXPECT_EQ(target->temporaries().at(Status::Tag(std::string("promo"))).queue.get(), promo);
    EXPECT_TRUE(made->temporaries().empty());

    // what comes back from a moved queue is filed by the tree, also once its first
    // node is gone
    sender->nodes.erase(&third);
    StatusTest::Messages messages;
    auto* memory = dynamic_cast<StatusTest::MemoryOverflow*>(promo);
    ASSERT_NE(memory, nullptr);
    ASSERT_TRUE(memory->park(messages.make(1, R"("tags": ["promo"])").message()));
    memory->qos(1);
    EXPECT_EQ(memory->giveBack(), 1u);
    EXPECT_EQ(tree.queues_.added.size(), 1u);
    tree.queues_.added.clear();  // settled while its source is there
    // The groups other and third are locals and die before the fixture's sender. The nodes made
    // for them must go first, as a node still has to take itself off its group when it is
    // destroyed.
    sender->nodes.clear();
}

// ---- routes

TEST_F(SenderNode, BestStaysAtASharedPreferenceAndOfflineFollowsTheRoutes) {
    // Two routes share the best preference, 10, and a third stands at 20. The lower number is
    // preferred, and a node uses the routes of the best preference that still has one online.
    group.ips = {{10, IpAddress("198.51.100.1")}, {10, IpAddress("198.51.100.2")}, {20, IpAddress("198.51.100.3")}};
    MtaDomainGroup* node = make();
    Route* a = sender->routeTo("198.51.100.1");
    Route* b = sender->routeTo("198.51.100.2");
    Route* c = sender->routeTo("198.51.100.3");
    EXPECT_EQ(a->nodes, std::vector<MtaDomainGroup*>{node});
    EXPECT_EQ(node->priority(), 10);
    EXPECT_EQ(node->priority(c), 20);

    a->down = true;
    node->blocked(a);
    EXPECT_EQ(node->priority(), 10);  // b is still online at 10
    EXPECT_TRUE(node->active(b->address));
    EXPECT_FALSE(node->active(a->address));
    EXPECT_FALSE(node->active(c->address));
    b->stopped = true;
    // Being offline and being paused are separate: a is down but not stopped, so not every route
    // at preference 10 is paused and the node does not count as paused.
    EXPECT_FALSE(node->paused(true));  // a, offline, still counts at the best preference
    a->stopped = true;
    EXPECT_TRUE(node->paused(true));  // every route at the best preference is paused
    a->stopped = b->stopped = false;

    b->down = true;
    node->blocked(b);
    EXPECT_EQ(node->priority(), 20);
    EXPECT_TRUE(node->active(c->address));
    EXPECT_FALSE(node->isoffline());

    c->down = true;
    group.listeners.events.clear();
    // Reporting the last route twice raises the offline event twice, whereas the two unblocked()
    // calls further down add a single online event. That makes three events in all.
    node->blocked(c);
    node->blocked(c);
    EXPECT_EQ(node->priority(), INT_MAX);
    EXPECT_TRUE(node->isoffline());
    EXPECT_EQ(group.listeners.events, (std::vector<std::string>{"offlinegroup", "offlinegroup"}));

    b->down = false;
    node->unblocked(b);
    node->unblocked(b);
    // One returning route is enough to bring the better preference back, although a at the same
    // preference is still down.
    EXPECT_EQ(node->priority(), 10);
    EXPECT_FALSE(node->isoffline());
    EXPECT_EQ(group.listeners.events.back(), "onlinegroup");
    EXPECT_EQ(group.listeners.events.size(), 3u);
}

TEST_F(SenderNode, SenderFiguresOverTheRoutes) {
    MtaDomainGroup* lonely = make();  // a group without remote IPs
    EXPECT_TRUE(lonely->offline(true));
    EXPECT_TRUE(lonely->isoffline());
    EXPECT_EQ(lonely->lastConnect(), 0.0);
    EXPECT_EQ(lonely->bytes(), 0u);
    EXPECT_FALSE(lonely->active(IpAddress("198.51.100.1")));

    Group routed("routed.example", {"routed.example"});
    routed.ips = {{10, IpAddress("198.51.100.1")}, {20, IpAddress("198.51.100.2")}};
    MtaDomainGroup* node = sender->domaingroup(&routed, true);
    Route* a = sender->routeTo("198.51.100.1");
    Route* b = sender->routeTo("198.51.100.2");
    // Times are the latest over the routes, 7 from b and 9 from a, while bytes are summed: 100 and
    // 23 give 123.
    a->connect = 5, b->connect = 7, a->attempt = 9, b->attempt = 3, a->sent = 100, b->sent = 23;
    EXPECT_EQ(node->lastConnect(), 7.0);
    EXPECT_EQ(node->lastAttempt(), 9.0);
    EXPECT_EQ(node->bytes(), 123u);

    struct Case {
        int maxconnections, maxconnecting;
        uint64_t slots, pending;
        bool scheduled, expected;
    } cases[] = {
        {0, 0, 50, 50, false, true},  {2, 0, 2, 0, false, false}, {2, 0, 1, 0, false, true},
        {0, 1, 1, 1, false, false},   {0, 1, 1, 0, false, true},  {3, 2, 2, 1, false, true},
        {0, 0, 0, 0, true, false},
    };
    for (auto const& c : cases) {
        node->slots()->setting.domain.maxconnections = c.maxconnections;
        node->slots()->setting.domain.maxconnecting = c.maxconnecting;
        a->slots = c.slots, a->pending = c.pending;
        b->next = c.scheduled ? tree.clock().now() + 1 : 0;
        EXPECT_EQ(node->mayConnect(), c.expected) << c.maxconnections << "/" << c.maxconnecting << " with " << c.slots
                                                  << "/" << c.pending << (c.scheduled ? " scheduled" : "");
    }
    sender->nodes.clear();
}

// ---- pauses and blocks

TEST_F(SenderNode, TagPausesParkAndARefreshAlwaysReleases) {
    group.ips = {{10, IpAddress("198.51.100.1")}};
    // Pause 6 is for another sending address, so news is not paused here. A message tagged with
    // both is parked because of promo, while one tagged news alone gets no parking queue.
    db.run("insert into paused (id, server, localip, target, tag, expire) values "
           "(5, 0, '192.0.2.1', 'b.example', 'promo', 0), (6, 0, '192.0.2.9', 'b.example', 'news', 0)");
    MtaDomainGroup* node = make();
    Route* route = sender->routeTo("198.51.100.1");
    EXPECT_FALSE(node->queue().paused());
    Status::Tags tags(Tavolen::JSON::Parsed(R"(["news", "promo"])").value());
    Status::Overflow* parking = node->parking(tags);
    ASSERT_NE(parking, nullptr);
    EXPECT_EQ(tree.queues_.names.back(), "from:192.0.2.1 to:example.com tag:promo");
    EXPECT_EQ(node->parking(Status::Tags(Tavolen::JSON::Parsed(R"(["news"])").value())), nullptr);

    // unchanged pauses still release the paused tag and re-run the queue
    route->calls.clear();
    node->refresh(tree.pauses());
    EXPECT_EQ(route->calls, std::vector<std::string>{"release promo"});
    EXPECT_EQ(node->temporaries().size(), 1u);

    // a node-wide pause stops the queue and parks in the queue's own overflow
    db.run("insert into paused (id, server, localip, target, tag, expire) values (7, 0, '192.0.2.1', 'a.example', '', 0)");
    tree.load(db);
    group.listeners.events.clear();
    node->refresh(tree.pauses());
    EXPECT_TRUE(node->queue().paused());
    // With the node-wide pause in force the tag no longer decides: even the paused promo tag leads
    // to the queue's own overflow.
    EXPECT_EQ(node->parking(tags), &node->queue().overflow());
    EXPECT_EQ(group.listeners.events, std::vector<std::string>{"paused"});

    // the pause gone: the tag queue of a tag no longer paused is dropped
    db.clear("paused");
    tree.load(db);
    node->refresh(tree.pauses());
    EXPECT_FALSE(node->queue().paused());
    EXPECT_TRUE(node->temporaries().empty());
}

TEST_F(SenderNode, BlocksChangeOnlyWhenTheRulesDoAndSaveWithTheSchedule) {
    db.run("insert into errors (id, server, localip, domain, tag, code, extended, description) values "
           "(3, 0, '192.0.2.1', 'a.example', '', 550, '5.7.1', 'blocked')");
    capacity(db, "capacity", 20, "domain_maxconnections = 2");
    db.run("insert into capacity_schedules (id, name) values (1, 'warm-up')");
    db.run("insert into capacity_schedules_rules (id, localip, domain, schedule_id) values (1, '192.0.2.1', 'a.example', 1)");
    db.run("insert into capacity_schedules_steps (id, schedule_id, capacity_id, day) values (1, 1, 20, 0)");
    MtaDomainGroup* node = make();
    EXPECT_EQ(node->capacity().domain.maxconnections.get(), 2);
    EXPECT_TRUE(node->errors().blocks());
    EXPECT_FALSE(node->queue().paused());  // blocks do not pause

    group.listeners.events.clear();
    node->refresh(tree.errors());
    EXPECT_TRUE(group.listeners.events.empty());
    // the sending address's save: block hits, and the schedule state when taken
    struct Saver : Status::MtaSaver, Status::StateSink {
        void error(unsigned long id, unsigned long count) override {
            calls.push_back("error " + std::to_string(id) + " " + std::to_string(count));
        }
        void ip(IpAddress const&) override {}
        void state(IpAddress const&, Hostname const&, unsigned long day) override {
            calls.push_back("state " + std::to_string(day));
        }
        void state(IpAddress const&, Hostname const&) override { calls.push_back("touch"); }
        std::vector<std::string> calls;
    } saver;
    node->errors().owned().front().hits = 2;
    static_cast<Status::MtaNode*>(node)->save(static_cast<Status::MtaSaver*>(&saver));
    static_cast<Status::MtaNode*>(node)->save(static_cast<Status::MtaSaver*>(&saver));
    // Saving hands over the hits and sets them back to 0, so the second save reports 0 for the
    // block. The schedule state was taken by the first save and is not written again.
    EXPECT_EQ(saver.calls, (std::vector<std::string>{"error 3 2", "state 0", "error 3 0"}));
    EXPECT_EQ(node->errors().owned().front().hits, 0u);

    // a monitor of the node: the catch-up and the changes carry the rule's values, the
    // capacity event the effective setting (short form: the node has a sending address)
    // and its sources
    StatusTest::RecordingMonitor monitor;
    monitor.subscribe(node, false);
    // "issue" (no routes), "capacity", the node's state ("blocked", "offlinegroup"), then
    // the catch-ups of the group, the sending address and the root
    ASSERT_EQ(monitor.events.size(), 7u) << ::testing::PrintToString(monitor.events);
    auto parsed = [&](std::size_t i) { return Tavolen::JSON::parse(monitor.events[i].c_str(), 0); };
    Tavolen::JSON::Value capacity = parsed(1);
    EXPECT_EQ(std::string(capacity["event"].c_str()), "capacity");
    EXPECT_EQ(std::string(capacity["from"].c_str()), "192.0.2.1");
    EXPECT_FALSE(capacity.contains("retry_bind_errors"));
    EXPECT_FALSE(capacity.contains("capacity"));
    ASSERT_TRUE(capacity.contains("sources"));
    EXPECT_EQ(capacity["sources"].size(), 2u);
    // The sources follow the order of application: the group's setting is at index 0, the capacity
    // of the schedule step at index 1.
    EXPECT_EQ(capacity["sources"].get(1)["id"].numeric(), 20);

    // Changing nothing but the id makes it a different rule: the old one is reported as unblocked
    // with id 3, then the new one as blocked with id 4. The listener's list was last cleared
    // before the unchanged refresh, so saving and subscribing have added no events to it.
    db.run("update errors set id = 4");
    tree.load(db);
    node->refresh(tree.errors());
    EXPECT_EQ(group.listeners.events, (std::vector<std::string>{"unblocked", "blocked"}));
    ASSERT_EQ(monitor.events.size(), 9u);
    std::string const rule = R"("code": 550, "extended": "5.7.1", "description": "blocked")";
    EXPECT_NE(monitor.events[2].find(R"("id": 3, )" + rule + R"(, "cluster": true, "alias": "a.example")"),
              std::string::npos)
        << monitor.events[2];
    EXPECT_NE(monitor.events[7].find(R"("event": "unblocked", )"), std::string::npos) << monitor.events[7];
    EXPECT_NE(monitor.events[7].find(R"("id": 3, )" + rule + R"(, "alias": "a.example" })"), std::string::npos)
        << monitor.events[7];
    EXPECT_NE(monitor.events[8].find(R"("id": 4, )" + rule + R"(, "cluster": true, "alias": "a.example")"),
              std::string::npos)
        << monitor.events[8];
}

// ---- lifetime

TEST_F(SenderNode, UseAndSlotsThatOutliveTheirNode) {
    // An hour without use makes the node unused, 30 seconds do not. Recent use counts just while
    // the group has members, but open pipes keep the node in use even without them.
    group.used = start - 3600;
    MtaDomainGroup* node = make();
    EXPECT_FALSE(node->used());
    group.used = start - 30;
    group.hasMembers = true;
    EXPECT_TRUE(node->used());
    group.hasMembers = false;
    EXPECT_FALSE(node->used());

    Status::NodeSlots* slots = node->slots();
    slots->pipes(1);
    slots->pipes(1);
    EXPECT_TRUE(node->used());

    // the sending address goes: the slots keep their part until the last one ends
    sender->nodes.clear();
    EXPECT_TRUE(group.nodes.empty());
    EXPECT_TRUE(slots->orphaned());
    EXPECT_EQ(slots->capacity().domain.maxconnections.get(), 4);
    // A flood reply can still arrive on a connection whose node is gone. The call must not reach
    // for the node; the slots go on counting their pipes afterwards.
    slots->reduce(70, 421, Tavolen::JSON::Value("late"));
    slots->pipes(-1);
    EXPECT_EQ(slots->count(), 1u);
    // The slots end themselves with their last pipe, so the pointer must not be used after this
    // line.
    slots->pipes(-1);  // frees the part (ASan reports a leak or a late use otherwise)
}

TEST(NodeList, PriorityOfAnEmptyListIsTheLargestInt) {
    Status::MtaDomainGroups list;
    // The same value a node reports when all its routes are offline. As lower numbers are
    // preferred, an empty list ranks behind any usable preference.
    EXPECT_EQ(list.priority(), INT_MAX);
    EXPECT_FALSE(list.monitored(true));
}

} // namespace
