// The domain group against real message documents, a recording tree and recording
// nodes, with in-memory overflow and parking queues and the tree's clock set by the
// tests: the checks of a new message, where it is placed, requeued and parked, the
// queue limit, the display name, membership, split and transfer, and the settings.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "groups.h"

namespace {

using namespace StatusTest;
using Status::DomainGroup;
using Lines = std::vector<std::string>;

Status::Tag tag(char const* text) { return Status::Tag(std::string(text)); }

// One group on a recording tree, built new for each test or table row, so that log lines and
// queued messages do not carry over. The default identity gives it one remote IP; a test that
// needs a group without remote IPs passes an empty ExpirableDomain instead.
struct Fixture {
    explicit Fixture(Identifier::ExpirableDomain const& ids = identity({{"192.0.2.10", 10}}),
                     std::string const& name = "a.example") {
        group = std::make_unique<DomainGroup>(&tree, host(name.c_str()), ids, nullptr);
    }
    ~Fixture() {
        // the nodes go before the group, as they unlink themselves
        tree.mtanodes.clear();
        tree.poolnodes.clear();
    }
    Email::Deliverable make(int n, std::string const& extra = "") { return messages.make(n, extra); }

    // the source of the messages outlives every place that holds one
    Messages messages;
    GroupTree tree;
    // Declared last and so destroyed first, while the tree it was given a pointer to still exists.
    std::unique_ptr<DomainGroup> group;
};

TEST(DomainGroupAdd, ExpiryComesFirstThenAttemptsMustExceedTheLimit) {
    struct Case {
        std::string extra;
        // The tree's default limit. It applies when "maxattempts" is missing or null: four results
        // against 3 fail. An object, an array, 0 or "x" does not fall back to it: those rows have
        // four results and a default of 2, and the message is still queued.
        int64_t fallback;
        std::string expected;
    };
    // The number of results is the number of attempts, so empty objects will do. The limit has to
    // be exceeded: three results against 3 are queued, four are not. "3abc" counts as 3 and true
    // as 1.
    std::string three = R"("results": [{}, {}, {}])";
    std::string four = R"("results": [{}, {}, {}, {}])";
    std::string past = R"("maxdelivertime": "2001-01-01 00:00:00")";
    Case const cases[] = {
        {past + ", " + three, 0, "fail 1 process Message expired before delivery"},
        {past + R"(, "maxattempts": 99)", 0, "fail 1 process Message expired before delivery"},
        // the expiry names the last temporary failure that it would hide
        {past + R"(, "results": [{"result": "lost", "status": "4.4.1", "description": "Lost connection"}])", 0,
         "fail 1 process Message expired before delivery (last temporary failure: 4.4.1 Lost connection)"},
        {four + R"(, "maxattempts": 3)", 0, "fail 1 process Message attempts exhausted before delivery"},
        {three + R"(, "maxattempts": 3)", 0, "queued"},
        {four + R"(, "maxattempts": "3abc")", 0, "fail 1 process Message attempts exhausted before delivery"},
        {four + R"(, "maxattempts": 3.9)", 0, "fail 1 process Message attempts exhausted before delivery"},
        {four + R"(, "maxattempts": true)", 0, "fail 1 process Message attempts exhausted before delivery"},
        {three + R"(, "maxattempts": false)", 0, "queued"},
        {four + R"(, "maxattempts": {})", 2, "queued"},
        {four + R"(, "maxattempts": [1])", 2, "queued"},
        {four + R"(, "maxattempts": 0)", 2, "queued"},
        {four + R"(, "maxattempts": -1)", 0, "queued"},
        {four + R"(, "maxattempts": "x")", 2, "queued"},
        {four, 3, "fail 1 process Message attempts exhausted before delivery"},
        {four + R"(, "maxattempts": null)", 3, "fail 1 process Message attempts exhausted before delivery"},
        {three, 3, "queued"},
    };
    for (auto const& c : cases) {
        Fixture f;
        f.tree.defaultAttempts = c.fallback;
        // With false an accepted message lands in this group's queue, which the next line relies
        // on; with true it is handed to the root, as the next test shows.
        f.group->add(f.make(1, c.extra), false);
        // A message that was not queued is judged by the last line the tree recorded, and an empty
        // log gives an empty string, which matches no row.
        std::string got = f.group->queue().total() == 1 ? "queued" : f.tree.log.empty() ? "" : f.tree.log.back();
        EXPECT_EQ(got, c.expected) << c.extra;
    }
}

TEST(DomainGroupAdd, FailuresCountPerTagAndTheRestGoToTheRootBeforeItsSecondPass) {
    Fixture f;
    // Against a default of 1, message 1 with its two results is over the limit, while message 2
    // with one result just reaches it and passes.
    f.tree.defaultAttempts = 1;
    f.group->add(f.make(1, R"("results": [{}, {}], "tags": ["news", "eu"])"), true);
    f.group->add(f.make(2, R"("results": [{}], "tags": ["news"])"), true);
    auto second = f.tree.clock().second();
    EXPECT_EQ(f.group->expired().total()(second), 1u);
    // Stays at 1 although message 2 bears the tag as well, as passing messages are not counted.
    // Message 1 counts once under each of its tags but once in the total.
    EXPECT_EQ(f.group->expired()(tag("news"), second), 1u);
    EXPECT_EQ(f.group->expired()(tag("eu"), second), 1u);
    // the one that passed went to the root only
    EXPECT_EQ(f.tree.log.back(), "proceed 2");
    EXPECT_EQ(f.group->queue().total(), 0u);
}

TEST(DomainGroupPlacement, ByTheSendingIpsAndPoolTheMessageNames) {
    struct Case {
        bool remotes;
        std::string extra;
        std::string expected;
    };
    Case const cases[] = {
        {true, R"("ips": ["198.51.100.1"])", "mta 198.51.100.1 add 1"},
        {true, R"("ips": ["198.51.100.1"], "pool": "p")", "mta 198.51.100.1 add 1"},
        // a sending address gone since the root's pass: the group's queue keeps it
        {true, R"("ips": ["198.51.100.9"])", "sub-queue"},
        {true, R"("pool": "p")", "pool p add 1"},
        {true, R"("ips": ["198.51.100.1", "198.51.100.2"])", "sub-queue"},
        {true, R"("ips": ["198.51.100.1", "198.51.100.2"], "pool": "p")", "sub-queue"},
        {true, "", "main"},
        // without remote IPs the group queues everything itself
        {false, R"("ips": ["198.51.100.1"])", "sub-queue"},
        {false, R"("pool": "p")", "main"},
    };
    for (auto const& c : cases) {
        Fixture f(c.remotes ? identity({{"192.0.2.10", 10}}) : Identifier::ExpirableDomain());
        f.tree.active = {"198.51.100.1", "198.51.100.2"};
        f.tree.pools = {"p"};
        f.group->proceed(f.make(1, c.extra), false);
        // The log is looked at first, since a message given to a node shows up there as an "add"
        // line. What the group kept itself is then told apart by main queue and sub-queue.
        std::string got = !f.tree.log.empty() && f.tree.log.back().find(" add ") != std::string::npos
                              ? f.tree.log.back()
                          : f.group->queue().main().size() == 1 ? "main"
                          : f.group->queue().subqueues().size() == 1 ? "sub-queue"
                                                                     : "nowhere";
        EXPECT_EQ(got, c.expected) << c.extra << " remotes " << c.remotes;
    }
}

TEST(DomainGroupRequeue, ParksOrPutsBackAtTheFrontWithoutRunning) {
    struct Case {
        std::string name;
        std::string extra;
        // An immediate message is first offered to the tree, which may take it. If refused it
        // stays in the group's sub-queue, although its tag has a root parking queue and its
        // address is active: both parking and nodes are passed over.
        bool immediate;
        std::string expected;
    };
    // Without the immediate flag the order is root parking, group parking, then the named address
    // or pool. A single inactive address or a removed pool ends in "nowhere", unlike a new message
    // with an inactive address, which the group's sub-queue keeps.
    Case const cases[] = {
        {"immediate, taken", R"("ips": ["198.51.100.1"], "tags": ["root"])", true, "taken"},
        {"immediate, refused", R"("ips": ["198.51.100.1"], "tags": ["root"])", true, "sub-queue"},
        {"root parking first", R"("tags": ["group", "root"])", false, "root parking"},
        {"group parking", R"("tags": ["group"])", false, "group parking"},
        {"one active IP", R"("ips": ["198.51.100.1"])", false, "mta 198.51.100.1 prepend 1"},
        {"one inactive IP", R"("ips": ["198.51.100.9"])", false, "nowhere"},
        {"two IPs", R"("ips": ["198.51.100.1", "198.51.100.9"])", false, "sub-queue"},
        {"a pool", R"("pool": "p")", false, "pool p prepend 1"},
        {"a removed pool", R"("pool": "gone")", false, "nowhere"},
        {"nothing named", "", false, "main"},
    };
    for (auto const& c : cases) {
        Fixture f;
        f.tree.active = {"198.51.100.1"};
        f.tree.pools = {"p"};
        // The row's name decides whether the tree takes the message, so renaming that first row
        // changes what it tests.
        f.tree.take = c.name == "immediate, taken";
        f.tree.rootParkings["root"] = std::make_unique<MemoryOverflow>(&f.tree.back, "root");
        // Pauses the tag "group" on this group alone. The tag "root" is parked through the queue
        // entered above, so a message with both tags shows which of the two is asked first.
        f.tree.pauses({Local::Pause(5, Local::Source(), Local::Target(host("a.example")), "group")});
        f.group->refresh(*f.tree.pauses());
        // Drops whatever the setup recorded, because "taken" below requires the log to hold
        // exactly the one "decide" line.
        f.tree.log.clear();
        f.group->requeue(f.make(1, c.extra), c.immediate);
        auto* root = static_cast<MemoryOverflow*>(f.tree.rootParkings["root"].get());
        // The order of these checks matters: the main queue is ruled out before a message in
        // memory is read as being in a sub-queue, and "taken" is tried when no queue or node has
        // the message.
        std::string got = root->parked.size() == 1                       ? "root parking"
                          : f.group->parked(tag("group")) == 1   ? "group parking"
                          : !f.tree.log.empty() && f.tree.log.back().find("prepend") != std::string::npos
                              ? f.tree.log.back()
                          : f.group->queue().main().size() == 1          ? "main"
                          : f.group->queue().inmemory() == 1             ? "sub-queue"
                          : f.tree.take && f.tree.log == Lines{"decide 1"} ? "taken"
                                                                           : "nowhere";
        EXPECT_EQ(got, c.expected) << c.name;
        // putting back never starts a run
        EXPECT_FALSE(f.group->queue().main().running()) << c.name;
    }
}

TEST(DomainGroupRequeue, WhileTheRootIsPausedTheMessageIsDropped) {
    Fixture f;
    f.tree.stopped(true);
    f.group->requeue(f.make(1), true);
    f.group->requeue(f.make(2), false);
    EXPECT_EQ(f.group->queue().total(), 0u);
    // An empty log shows that the tree was not even asked to decide on the immediate message.
    EXPECT_TRUE(f.tree.log.empty());
}

TEST(DomainGroupParking, PausedGroupTagsAndTheWholeGroup) {
    Fixture f;
    auto pause = [](uint64_t id, std::string const& tag) {
        return Local::Pause(id, Local::Source(), Local::Target(host("a.example")), tag);
    };
    Status::Tags none;
    // "b" stands before "a", against both the alphabet and the order of the pauses below, so that
    // the message's own order is what picks the queue.
    Status::Tags both(Tavolen::JSON::Parsed(R"(["b", "a"])").value());
    // nothing paused: no parking, whatever the tags
    EXPECT_EQ(f.group->parking(both), nullptr);

    f.tree.pauses({pause(1, "a"), pause(2, "b")});
    f.group->refresh(*f.tree.pauses());
    // the first paused tag in the message's order decides
    auto* b = f.group->parking(both);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(f.tree.temporaries.begin()->first, "to:a.example tag:b");
    // Looking up by a single tag finds the queue made above. It also makes one for a tag that has
    // none, paused or not, which other tests use to create parking queues.
    EXPECT_EQ(b, f.group->parking(tag("b")));
    EXPECT_EQ(f.group->parking(none), nullptr);

    // paused as a whole: the main queue's overflow queue, even without paused tags
    f.tree.pauses({pause(3, "")});
    f.group->refresh(*f.tree.pauses());
    EXPECT_EQ(f.group->parking(none), &f.group->queue().main().overflow());
    EXPECT_TRUE(f.group->queue().paused());
}

TEST(DomainGroupParking, ATagQueueKeepsTheNameItWasMadeWith) {
    Fixture f;
    // The true marks a configured member, whose name goes before that of a plain one. Its joining
    // therefore renames the group between the two parking calls.
    Member a("a.example"), b("b.example", true);
    a.join(f.group.get());
    f.group->parking(tag("t"));
    b.join(f.group.get());
    EXPECT_EQ(f.group->name(), host("b.example"));
    f.group->parking(tag("u"));
    EXPECT_EQ(f.tree.temporaries.count("to:a.example tag:t"), 1u);
    EXPECT_EQ(f.tree.temporaries.count("to:b.example tag:u"), 1u);
    // The group holds plain pointers to its members, and these locals are destroyed before the
    // fixture, so they leave the group while both sides still exist.
    f.group->remove(&b, false);
    f.group->remove(&a, false);
}

TEST(DomainGroupQueue, AStoppedRunArmsTheTimerOnlyWithMessagesInMemory) {
    // The timer needs a real event loop, which the fixture's tree is not given, so the parts are
    // built by hand. The loop comes first because tree and group must go before it.
    Tavolen::Event::ThreadLoop loop;
    Messages messages;
    GroupTree tree(&loop);
    DomainGroup group(&tree, host("a.example"), identity({{"192.0.2.10", 10}}), nullptr);
    group.onStopped(&group.queue());
    EXPECT_FALSE(group.timer().active());
    group.queue().append(messages.make(1));
    group.onStopped(&group.queue());
    EXPECT_TRUE(group.timer().active());
    // The delay is one second; the tolerance allows for time that passes between arming and
    // reading.
    EXPECT_NEAR(group.timer().remaining(), 1.0, 0.5);
}

TEST(DomainGroupLimit, MaxqueueOrNodesTimesDomainMessages) {
    struct Case {
        int maxqueue, maxmessages;
        std::size_t nodes;
        uint64_t expected;
    };
    // The smaller of maxqueue and nodes times maxmessages: 3 times 10 gives 30, while 3 times 20
    // is 60 and is cut to 50. If either factor is 0 the product does not count and maxqueue
    // stands. A maxqueue of 0 stays 0 even though 2 times 10 is 20.
    Case const cases[] = {{50, 10, 3, 30}, {50, 0, 3, 50}, {50, 10, 0, 50}, {50, 20, 3, 50}, {0, 10, 2, 0}};
    for (auto const& c : cases) {
        Capacity::Setting setting(nullptr);
        setting.maxqueue = c.maxqueue;
        setting.domain.maxmessages = c.maxmessages;
        EXPECT_EQ(DomainGroup::limit(setting, c.nodes), c.expected) << c.maxqueue << " " << c.maxmessages << " " << c.nodes;
    }
}

TEST(DomainGroupLimit, SendingAddressNodesChangeItPoolNodesDoNot) {
    Fixture f;
    EXPECT_EQ(f.group->queue().limit(), 1000u);
    // Declared before the nodes, which keep a pointer to it, so that it outlives them.
    Lines log;
    // A node enters itself in the group's list when it is made; the empty lists at the end show
    // that destroying it takes it out again.
    auto one = std::make_unique<MtaNode>(f.group.get(), "one", &log);
    auto pool = std::make_unique<PoolNode>(f.group.get(), "pool", &log);
    // default capacity: domain_maxmessages 0, so maxqueue stands
    EXPECT_EQ(f.group->queue().limit(), 1000u);
    pool.reset();
    one.reset();
    EXPECT_EQ(f.group->queue().limit(), 1000u);
    EXPECT_TRUE(f.group->mtas().empty());
    EXPECT_TRUE(f.group->pools().empty());
}

TEST(DomainGroupName, ConfiguredMemberThenAnyMemberThenTheFirstName) {
    // The group's own name sorts after all the others used here, so each later change of name has
    // to come from a member or from the ordering.
    Fixture f(identity({{"192.0.2.10", 10}}), "z.example");
    EXPECT_EQ(f.group->name(), host("z.example"));
    Member a("a.example"), b("b.example", true);
    a.join(f.group.get());
    EXPECT_EQ(f.group->name(), host("a.example"));
    b.join(f.group.get());
    EXPECT_EQ(f.group->name(), host("b.example"));
    EXPECT_EQ(f.group->display(), "b.example");
    // With false the name goes along with the member. Had "b.example" been kept, it would sort
    // before "m.example" and be the group's name below.
    f.group->remove(&b, false);
    f.group->remove(&a, false);
    // names kept by nobody: the first in case-insensitive order
    f.group->add(host("M.example"), false);
    EXPECT_EQ(f.group->name(), host("m.example"));
    EXPECT_TRUE(f.group->holds(host("Z.EXAMPLE")));
    EXPECT_FALSE(f.group->holds(host("b.example")));
}

TEST(DomainGroupMembers, LastMemberLeavingReleasesAndKeepsItsNameOnlyWithRemoteIps) {
    for (bool remotes : {true, false}) {
        Fixture f(remotes ? identity({{"192.0.2.10", 10}}) : Identifier::ExpirableDomain(), "g.example");
        Member a("a.example");
        a.join(f.group.get());
        f.group->proceed(f.make(1), false);
        ASSERT_EQ(f.group->queue().total(), 1u);
        // The true asks for the name to be kept, but a group without remote IPs drops it all the
        // same. The queued message is let go in both cases.
        f.group->remove(&a, true);
        EXPECT_EQ(f.group->queue().total(), 0u);
        EXPECT_EQ(f.group->names().count(host("a.example")), remotes ? 1u : 0u) << remotes;
    }
}

TEST(DomainGroupUsed, SeveralNamesStayFiveMinutesAfterTheLastJoin) {
    Fixture f;
    // One name and an empty queue are not enough to keep a group.
    EXPECT_FALSE(f.group->used());
    Member b("b.example");
    b.join(f.group.get());
    EXPECT_TRUE(f.group->used());
    // The true keeps the name after the member has left, so the group still has two names and the
    // time since the last join is what decides.
    f.group->remove(&b, true);
    ASSERT_EQ(f.group->names().size(), 2u);
    // 299 seconds are within the 300; the two added below make 301 and end it.
    f.tree.clock().advance(299);
    EXPECT_TRUE(f.group->used());
    f.tree.clock().advance(2);
    EXPECT_FALSE(f.group->used());
    // a message in a sub-queue keeps the group as well
    f.group->proceed(f.make(1, R"("ips": ["198.51.100.1", "198.51.100.2"])"), false);
    EXPECT_TRUE(f.group->used());
}

TEST(DomainGroupUpdate, MergesOnlyWhenNoAddressIsNew) {
    Fixture f(identity({{"192.0.2.10", 10}, {"192.0.2.11", 20}}));
    // A refused update leaves the identity as it was, which the next line checks.
    EXPECT_FALSE(f.group->update(identity({{"192.0.2.12", 10}}, 1700009999.0)));
    EXPECT_FALSE(f.group->identity().ips.contains(Tavolen::Dns::IpAddress("192.0.2.12")));
    // A subset of the known addresses is accepted while the other one is still valid, and the
    // expiry of the named address moves to the later time.
    EXPECT_TRUE(f.group->update(identity({{"192.0.2.10", 10}}, 1700009999.0)));
    EXPECT_EQ(f.group->expire(f.tree.remotes["192.0.2.10"].get()), 1700009999.0);
    // the other address has expired by then
    f.tree.clock().set(1700005000.0);
    EXPECT_FALSE(f.group->update(identity({{"192.0.2.10", 10}}, 1700009999.0)));
}

// claims the members whose name starts with the given letter
struct Claimer : DomainGroup::Owner {
    explicit Claimer(char letter) : letter(letter) {}
    bool belongs(DomainGroup*, DomainGroup::Member const* domain) const override {
        return domain->hostname().ascii()[0] == letter;
    }
    char letter;
};

TEST(DomainGroupSplit, OnlyIntoAGroupWithAnOwnerClaimedMembersMove) {
    Fixture f;
    Claimer claims('b');
    // Has an error in place of addresses and no owner. With nobody to claim members, a split into
    // it moves none.
    DomainGroup orphan(&f.tree, host("x.example"), Tavolen::Dns::Error(2));
    DomainGroup other(&f.tree, host("o.example"), identity({{"192.0.2.20", 10}}), &claims);
    Member a("a.example"), b("b.example");
    a.join(f.group.get());
    b.join(f.group.get());
    f.group->proceed(f.make(1), false);

    f.group->split(&orphan);
    EXPECT_EQ(f.group->members().size(), 2u);

    // The claimed member takes its name along. As "a.example" remains, the message queued above
    // stays with the old group.
    f.group->split(&other);
    EXPECT_EQ(f.group->members(), (std::vector<DomainGroup::Member*>{&a}));
    EXPECT_EQ(other.members(), (std::vector<DomainGroup::Member*>{&b}));
    EXPECT_EQ(f.group->names().count(host("b.example")), 0u);
    // not everything moved: the queue stays
    EXPECT_EQ(f.group->queue().total(), 1u);
    f.group->remove(&a, false);
    other.remove(&b, false);
}

TEST(DomainGroupSplit, WhenEveryMemberIsClaimedQueueAndNodesGoFirst) {
    Fixture f;
    Claimer claims('a');
    DomainGroup other(&f.tree, host("o.example"), identity({{"192.0.2.20", 10}}), &claims);
    f.tree.active = {"198.51.100.1"};
    Member a("a.example");
    a.join(f.group.get());
    f.group->proceed(f.make(1), false);
    // Naming an active address makes an mta node for this message, while message 1 went to the
    // main queue, so the split has both a queue and a node to move.
    f.group->proceed(f.make(2, R"("ips": ["198.51.100.1"])"), false);
    f.tree.log.clear();
    f.group->split(&other);
    EXPECT_EQ(f.tree.log, (Lines{"mta 198.51.100.1 transfer"}));
    // the queue handed over what it had (what it held in memory goes back to its source)
    EXPECT_EQ(f.group->queue().total(), 0u);
    EXPECT_EQ(other.mtas().size(), 1u);
    EXPECT_TRUE(f.group->mtas().empty());
    EXPECT_EQ(a.group(), &other);
    other.remove(&a, false);
    // The node now belongs to "other", a local that is destroyed before the fixture clears the
    // tree's nodes. It has to go here, while the group it unlinks itself from still exists.
    f.tree.mtanodes.clear();
}

TEST(DomainGroupTransfer, TagParkingQueuesMoveWholeOrTheMissingOnes) {
    Fixture f;
    DomainGroup empty(&f.tree, host("e.example"), identity({{"192.0.2.20", 10}}), nullptr);
    DomainGroup some(&f.tree, host("s.example"), identity({{"192.0.2.21", 10}}), nullptr);
    auto* t = f.group->parking(tag("t"));
    f.group->parking(tag("u"));
    // The target has no tag queues yet, so the whole set changes hands: the queue objects
    // themselves move, as the pointer comparison below shows.
    f.group->transfer(&empty);
    EXPECT_TRUE(f.group->parkings().empty());
    EXPECT_EQ(empty.parkings().size(), 2u);
    EXPECT_EQ(empty.parking(tag("t")), t);

    // Gives the target its own queue for "t", so that just "u" is missing there at the next
    // transfer.
    some.parking(tag("t"));
    auto* u = empty.parking(tag("u"));
    auto* mine = static_cast<MemoryOverflow*>(empty.parking(tag("t")));
    // Parked directly in the queue that will not be moved, to show what becomes of its messages.
    mine->park(f.make(7).message());
    f.tree.log.clear();
    empty.transfer(&some);
    // "u" moved, "t" stayed and was released: its message came back
    EXPECT_EQ(some.parking(tag("u")), u);
    EXPECT_TRUE(empty.parkings().empty());
    // The flushed queue is still called after "a.example", the group it was made for, although it
    // has belonged to "e.example" since the first transfer.
    EXPECT_EQ(f.tree.log, (Lines{"flush to:a.example tag:t 1"}));
}

} // namespace
