// Connection slots without a worker: the signal bits, the slot set's counts, choices
// and closings, the reuse and TLS tests of a slot, flood replies, and the JSON of
// certificates (from the test CA's files, compared with the openssl command) and ciphers.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>
#include "base/toolbox/datetime.h"
#include <string>
#include <vector>
#include "fixture.h"
#include "openssl/tls/certificate.h"
#include "slots.h"
#include "smtp/client/reply.h"
#include "status/route/instructionqueue.h"
#include "result/error.h"
#include "result/types.h"

using namespace SlotTest;
using Status::Pipe;

namespace {

// Drives connection slots by hand. A test builds StandIn slots in a chosen state, puts them in a
// Status::Pipes set or calls the Smtp::Sender callbacks on them, then checks states, counts and
// what the domain got back. The slots of a test share one route, node and domain, so a change to
// route.accepts, route.applier or node.setting affects them all and holds until it is changed
// back. The tests own their slots; a set is given plain pointers.
class Slots : public ::testing::Test {
protected:
    Email::Smarthost none() { return Email::Smarthost(Tavolen::JSON::Value(), messages.settings.email().smarthost()); }
    // The slot is built like a normal one and then forced into its state by put, so no connection
    // is needed. The time given as scheduled is read by state: as the connect time of a connecting
    // slot, as the time of the attempt for an idle or busy one. The count is the number of
    // messages the slot has had, which is separate from those waiting in it.
    std::unique_ptr<StandIn> slot(Pipe::State state, double scheduled = 0, std::uint64_t count = 0,
                                  std::vector<std::string> const& tags = {}) {
        Status::Tags list;
        for (auto const& tag : tags) list.push_back(Status::Tag(tag));
        auto pipe = std::make_unique<StandIn>(&route, &node, none(), list);
        pipe->put(state, scheduled, count);
        return pipe;
    }
    // The extra text is JSON that continues an object, so it has to begin with a comma, as in
    // ,"tags":["a"]. The parcel is tied to the fixture's domain, which is why domain.inflight()
    // can show whether a slot holds it.
    Email::Deliverable parcel(std::string const& extra = "") { return Email::Deliverable(messages.make(extra), &domain); }

    Messages messages;
    Domain domain;
    Node node;
    Route route{"127.0.68.1"};
};

} // namespace

TEST(InstructionQueue, EachBitQueuesOnceAndTheLowestComesFirst) {
    Status::InstructionQueue<Pipe::Report> bits;
    EXPECT_TRUE(bits.set(Pipe::CLOSED));
    EXPECT_TRUE(bits.set(Pipe::LOST));
    // already pending: the run that is queued handles it
    EXPECT_FALSE(bits.set(Pipe::CLOSED));
    // LOST was set second but comes out first: take goes by the value of the bit, not by the order
    // of setting. With nothing pending it gives 0.
    EXPECT_EQ(bits.take(), Pipe::LOST);
    EXPECT_EQ(bits.take(), Pipe::CLOSED);
    EXPECT_EQ(bits.take(), 0);
    // taken bits queue again
    EXPECT_TRUE(bits.set(Pipe::LOST));
    EXPECT_EQ(bits.pending(), Pipe::LOST);
}

TEST(InstructionQueue, SettersOnManyThreadsQueueEachBitOnce) {
    Status::InstructionQueue<Pipe::Instruction> bits;
    // The threads make 4 x 1000 x 3 = 12000 calls of set while nobody takes a bit, so just the
    // first set of each of the three bits may return true. Two threads that both got true for one
    // bit would make the sum larger than 3.
    std::atomic<int> queued{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                for (auto bit : {Pipe::CONNECT, Pipe::DELIVER, Pipe::CLOSE}) queued += bits.set(bit) ? 1 : 0;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(queued.load(), 3);
    EXPECT_EQ(bits.take(), Pipe::CONNECT);
    EXPECT_EQ(bits.take(), Pipe::DELIVER);
    EXPECT_EQ(bits.take(), Pipe::CLOSE);
}

TEST_F(Slots, EnqueueFillsTheFullestBelowTheShareElseTheLeastLoaded) {
    // With loads 2, 4, 7 and fill 5, the slots below the share are 2 and 4, and the fuller one, 4,
    // is chosen. With 5, 6, 9 none is below 5, so the smallest load, 5, is taken.
    struct Case {
        std::vector<std::uint64_t> loads;
        std::size_t fill;
        std::uint64_t chosen;
    } const cases[] = {
        {{2, 4, 7}, 5, 4},
        {{5, 6, 9}, 5, 5},
        {{0, 3, 1}, 0, 0},   // fill 0 counts as 1: the one without messages
        {{9, 1, 4}, 1, 1},
        {{3, 3, 3}, 2, 3},
    };
    for (auto const& c : cases) {
        Status::Pipes set;
        std::vector<std::unique_ptr<StandIn>> slots;
        for (auto load : c.loads) {
            slots.push_back(slot(Pipe::IDLING, 0, load));
            set.add(slots.back().get());
        }
        ASSERT_TRUE(set.enqueue(parcel(), c.fill));
        // A queued message raises waiting() but leaves count() at the load given above, so the
        // count of the one slot with a waiting message tells which slot was chosen.
        std::vector<StandIn*> with;
        for (auto& s : slots)
            if (s->waiting() == 1) with.push_back(s.get());
        ASSERT_EQ(with.size(), 1u);
        EXPECT_EQ(with.front()->count(), c.chosen) << "fill " << c.fill;
        // Three equal counts cannot tell the slots apart, so this case compares addresses.
        // std::less is used because it orders pointers to unrelated objects, which the plain
        // operator does not promise.
        if (c.loads == std::vector<std::uint64_t>{3, 3, 3}) {
            // equal loads: the highest object wins, whatever the order in the list
            auto highest = std::max_element(slots.begin(), slots.end(),
                                            [](auto const& a, auto const& b) { return std::less<StandIn*>()(a.get(), b.get()); });
            EXPECT_EQ(with.front(), highest->get());
        }
        for (auto& s : slots) s->release();
    }
    Status::Pipes empty;
    // With no slot to choose, enqueue returns false and the message is not counted as in flight.
    // The zero below also covers the messages released in the loop.
    EXPECT_FALSE(empty.enqueue(parcel(), 5));
    EXPECT_EQ(domain.inflight(), 0u);
}

TEST_F(Slots, CountsByStateTimeAndTag) {
    auto a = slot(Pipe::CREATED, 100, 0, {"blue"});
    auto b = slot(Pipe::CONNECTING, 300, 0, {"blue", "red"});
    auto c = slot(Pipe::IDLING, 50, 2, {"red"});
    auto d = slot(Pipe::BUSY, 70, 3, {"blue"});
    auto e = slot(Pipe::BUSY, 90, 1);
    Status::Pipes set;
    for (auto* p : {a.get(), b.get(), c.get(), d.get(), e.get()}) set.add(p);
    // These tags belong to the messages, not to the slots. Slot c is tagged red alone, yet its
    // first message carries blue as well, which lets the checks below tell the two kinds of tag
    // apart.
    a->add(parcel(R"(,"tags":["blue"])"));
    c->add(parcel(R"(,"tags":["blue","red"])"));
    c->add(parcel());

    // A slot that is merely CREATED counts as connecting too, so both a and b are in this number.
    EXPECT_EQ(set.connecting(), 2u);
    EXPECT_EQ(set.idle(), 1u);
    EXPECT_EQ(set.scheduled(100), 1u);  // strictly after
    EXPECT_EQ(set.scheduled(99), 2u);
    EXPECT_EQ(set.lastScheduledConnect(), 300);
    // The latest time among the idle and busy slots, 90 from e. The later times 100 and 300 belong
    // to slots that have yet to connect and are left to lastScheduledConnect.
    EXPECT_EQ(set.lastScheduledAttempt(), 90);
    // The three messages added above; the counts 2, 3 and 1 given to c, d and e play no part.
    EXPECT_EQ(set.queue(), 3u);
    // Queue figures go by the tags of the messages: one in a and one in c. The connections on the
    // next line go by the tags of the slots: a, b and d.
    EXPECT_EQ(set.queue(Status::Tag(std::string("blue"))), 2u);
    EXPECT_EQ(set.connections(Status::Tag(std::string("blue"))), 3u);
    EXPECT_EQ(set.connecting(Status::Tag(std::string("red"))), 1u);
    EXPECT_EQ(set.idle(Status::Tag(std::string("blue"))), 0u);
    std::map<std::string, std::size_t> seen;
    auto collect = [&seen](Status::Tag const& tag, std::size_t n) { seen[tag.text()] += n; };
    // The result counts each slot once, while the callback gets a figure per tag. That both come
    // to 5 is chance: b is reported under two tags and the untagged e under none. The same holds
    // for the 3 of the queue below.
    EXPECT_EQ(set.connections(collect), 5u);
    EXPECT_EQ(seen, (std::map<std::string, std::size_t>{{"blue", 3}, {"red", 2}}));
    seen.clear();
    EXPECT_EQ(set.queue(collect), 3u);
    EXPECT_EQ(seen, (std::map<std::string, std::size_t>{{"blue", 2}, {"red", 1}}));

    Status::Pipes idle;
    idle.add(d.get());
    EXPECT_EQ(idle.lastScheduledConnect(), 0);
    idle.close(d.get());
    EXPECT_EQ(Status::Pipes().lastScheduledAttempt(), 0);
    for (auto* p : {a.get(), c.get()}) p->release();
}

TEST_F(Slots, ClosingGroupsOfSlots) {
    // closeall leaves busy slots delivering
    {
        auto busy = slot(Pipe::BUSY), one = slot(Pipe::IDLING), two = slot(Pipe::IDLING);
        Status::Pipes set;
        // The busy slot stands between the two idle ones, so closeall has to go on correctly past
        // a slot that stays after it has removed one.
        for (auto* p : {one.get(), busy.get(), two.get()}) set.add(p);
        EXPECT_EQ(set.closeall(), 2u);
        EXPECT_EQ(set.pipes(), (std::vector<Pipe*>{busy.get()}));
        EXPECT_EQ(one->state(), Pipe::ENDED);
        EXPECT_EQ(busy->state(), Pipe::BUSY);
    }
    // closeidle: earliest idle deadline first, the earlier in the list on a tie
    {
        node.setting.connection.connection_maxidletime = 10.0;
        auto late = slot(Pipe::IDLING, 500), tieA = slot(Pipe::IDLING, 100), tieB = slot(Pipe::IDLING, 100);
        auto connecting = slot(Pipe::CONNECTING, 1);
        Status::Pipes set;
        // The connecting slot has the earliest time of all, 1, but is not idle and must be passed
        // over. tieB goes in before tieA, so the tie at 100 falls to tieB.
        for (auto* p : {late.get(), connecting.get(), tieB.get(), tieA.get()}) set.add(p);
        EXPECT_EQ(set.closeidle(1), 1u);
        EXPECT_EQ(tieB->state(), Pipe::ENDED);
        EXPECT_EQ(tieA->state(), Pipe::IDLING);
        // Asking for more than there are is allowed: two idle slots are left, so 2 is returned,
        // not 3.
        EXPECT_EQ(set.closeidle(3), 2u);
        EXPECT_EQ(set.pipes(), (std::vector<Pipe*>{connecting.get()}));
        EXPECT_EQ(Status::Pipes().closeidle(3), 0u);
    }
    // closeexpired: strictly before t, an idle limit of 0 counts as an hour, nobody told
    {
        node.setting.connection.connection_maxidletime = 0.0;
        auto idle = slot(Pipe::IDLING, 1000), busy = slot(Pipe::BUSY, 0);
        Status::Pipes set;
        set.add(busy.get());
        set.add(idle.get());
        // The idle slot's deadline is 1000 + 3600 = 4600. At exactly 4600 it stays, half a second
        // later it goes. The busy slot with time 0 is far older and stays in both calls.
        EXPECT_EQ(set.closeexpired(1000 + 3600), 0u);
        EXPECT_EQ(set.closeexpired(1000 + 3600.5), 1u);
        // closeexpired takes the slot off the list without closing it, so its state is unchanged,
        // unlike after closeall and closeidle, which leave ENDED.
        EXPECT_EQ(idle->state(), Pipe::IDLING);
        EXPECT_EQ(set.pipes(), (std::vector<Pipe*>{busy.get()}));
    }
    // closeconnecting
    {
        auto created = slot(Pipe::CREATED), connecting = slot(Pipe::CONNECTING), idle = slot(Pipe::IDLING);
        Status::Pipes set;
        for (auto* p : {created.get(), idle.get(), connecting.get()}) set.add(p);
        EXPECT_EQ(set.closeconnecting(), 2u);
        EXPECT_EQ(set.pipes(), (std::vector<Pipe*>{idle.get()}));
    }
}

TEST_F(Slots, SendOnlyWhenIdleWithoutAMessage) {
    // Every state but IDLING refuses the message, and a refusal must leave the state and the count
    // as they were.
    for (auto state : {Pipe::CREATED, Pipe::CONNECTING, Pipe::BUSY, Pipe::ENDED}) {
        auto pipe = slot(state);
        EXPECT_FALSE(pipe->send(parcel(), {}, 0)) << state;
        EXPECT_EQ(pipe->state(), state);
        EXPECT_EQ(pipe->count(), 0u);
    }
    auto pipe = slot(Pipe::IDLING);
    // The third argument is the time of the attempt and becomes the slot's scheduled time.
    // Accepting also makes the slot BUSY, adds one to its count and puts the message in flight.
    EXPECT_TRUE(pipe->send(parcel(), {}, 5));
    EXPECT_EQ(pipe->state(), Pipe::BUSY);
    EXPECT_EQ(pipe->scheduled(), 5);
    EXPECT_EQ(pipe->count(), 1u);
    EXPECT_EQ(domain.inflight(), 1u);
    // idle again but still holding the message (its report has not come)
    pipe->put(Pipe::IDLING, 0, 1);
    EXPECT_FALSE(pipe->send(parcel(), {}, 0));
    // a closed slot: close again changes nothing
    EXPECT_TRUE(pipe->close());
    EXPECT_TRUE(pipe->close());
    EXPECT_EQ(pipe->state(), Pipe::ENDED);
    pipe.reset();
    // the unsettled message went back to its domain, not as a waiting one
    ASSERT_EQ(domain.requeued.size(), 1u);
    // The flag handed to the domain with the message is false here because the slot had already
    // started on it. The next test gets true for one that was still waiting.
    EXPECT_FALSE(domain.requeued[0].second);
    EXPECT_EQ(domain.inflight(), 0u);
}

TEST_F(Slots, DestroyedSlotHandsWaitingMessagesBackAndUncounts) {
    {
        auto pipe = slot(Pipe::IDLING);
        EXPECT_EQ(node.count, 1);
        pipe->add(parcel(R"(,"tags":["a"])"));
        pipe->add(parcel(R"(,"tags":["b"])"));
        pipe->add(parcel(R"(,"tags":["a"])"));
        // Released messages are taken out of the domain's count but do not show up in
        // domain.requeued: after the slot is destroyed, just the "b" message is there.
        pipe->release(Status::Tag(std::string("a")));
        EXPECT_EQ(pipe->waiting(), 1u);
        EXPECT_EQ(domain.inflight(), 1u);
    }
    EXPECT_EQ(node.count, 0);
    ASSERT_EQ(domain.requeued.size(), 1u);
    EXPECT_TRUE(domain.requeued[0].second);
    EXPECT_EQ(Status::Tags::of(domain.requeued[0].first->document())[0], Status::Tag(std::string("b")));
    EXPECT_EQ(domain.inflight(), 0u);
}

TEST_F(Slots, ReleaseByGroup) {
    Domain other;
    auto* groupA = reinterpret_cast<Status::DomainGroup const*>(&other);  // any distinct address
    // The group pointer serves as an identity to compare. It really points at a Domain, so code
    // reached from this test must not read through it.
    other.group_ = groupA;
    auto pipe = slot(Pipe::IDLING);
    pipe->add(Email::Deliverable(messages.make(R"(,"tags":["x"])"), &other));
    pipe->add(parcel(R"(,"tags":["x"])"));
    pipe->add(Email::Deliverable(messages.make(), &other));
    // Waiting are other's "x", the fixture domain's "x" and other's untagged message. Tag and
    // group must both match, so one goes and two stay. The group alone then takes the untagged
    // one, and release() without arguments takes the rest.
    pipe->release(Status::Tag(std::string("x")), groupA);
    EXPECT_EQ(pipe->waiting(), 2u);
    pipe->release(groupA);
    EXPECT_EQ(pipe->waiting(), 1u);
    EXPECT_EQ(other.inflight(), 0u);
    pipe->release();
    EXPECT_EQ(domain.inflight(), 0u);
}

TEST_F(Slots, ReuseTestsCountsAndSmarthosts) {
    std::string const host = R"(,"smarthost":{"hostname":"Relay.Example.test","port":587})";
    Email::Smarthost own(Tavolen::JSON::Parsed(R"({"hostname":"relay.example.test","port":587})").value(),
                         messages.settings.email().smarthost());
    // The connection's smarthost matches a message's only if host name, port and login all agree.
    // A message without a smarthost is refused as well, since it must not go out through a relay
    // it did not ask for.
    struct Case {
        char const* extra;
        bool expected;
    } const cases[] = {
        {R"(,"smarthost":{"hostname":"RELAY.example.test","port":587})", true},   // case ignored
        {R"(,"smarthost":{"hostname":"relay.example.test","port":25})", false},   // other port
        {"", false},                                                                // none at all
        {R"(,"smarthost":{"hostname":"relay.example.test","port":587,"username":"u","password":"p"})", false},
        {R"(,"smarthost":{"hostname":"other.example.test","port":587})", false},
    };
    StandIn pipe(&route, &node, own);
    pipe.put(Pipe::CONNECTING);
    for (auto const& c : cases) EXPECT_EQ(pipe.usable(parcel(c.extra), node.setting.connection, false), c.expected) << c.extra;
    (void)host;

    // a slot without a smarthost takes no message for one
    auto plain = slot(Pipe::CONNECTING);
    EXPECT_FALSE(plain->usable(parcel(host), node.setting.connection, false));
    EXPECT_TRUE(plain->usable(parcel(), node.setting.connection, false));
    // the sending address decides first
    route.accepts = false;
    EXPECT_FALSE(plain->usable(parcel(), node.setting.connection, false));
    route.accepts = true;
    // reuse limits
    Capacity::Connection limits(node.setting.connection);
    limits.connection_maxmessages = 3;
    plain->put(Pipe::CONNECTING, 0, 3);
    EXPECT_FALSE(plain->usable(parcel(), limits, false));
    limits.connection_maxmessages = 0;
    EXPECT_TRUE(plain->usable(parcel(), limits, false));
}

TEST_F(Slots, TlsDemandsOfAConnectionWithoutTls) {
    // a required message may wait for a slot that is still connecting
    auto connecting = slot(Pipe::CONNECTING);
    EXPECT_TRUE(connecting->usable(parcel(R"(,"security":"required")"), node.setting.connection, false));
    auto idle = slot(Pipe::IDLING);
    EXPECT_FALSE(idle->usable(parcel(R"(,"security":"required")"), node.setting.connection, false));
    EXPECT_TRUE(idle->usable(parcel(R"(,"security":"optional")"), node.setting.connection, false));

    Tavolen::Dns::Hostname host("mx.example.test", false);
    // Demand 1 leaves the decision to the mode: without TLS it passes under NEVER and
    // OPPORTUNISTIC and fails under ALWAYS and VERIFIED. Under OPPORTUNISTIC, 0 passes while 2 and
    // 3 fail, so there the demand decides.
    struct Case {
        int demand, mode;
        bool expected;
    } const cases[] = {
        {1, Capacity::Security::NEVER, true},  {1, Capacity::Security::OPPORTUNISTIC, true},
        {1, Capacity::Security::ALWAYS, false}, {1, Capacity::Security::VERIFIED, false},
        {0, Capacity::Security::OPPORTUNISTIC, true}, {2, Capacity::Security::OPPORTUNISTIC, false},
        {3, Capacity::Security::OPPORTUNISTIC, false},
    };
    for (auto const& c : cases) EXPECT_EQ(idle->secure(host, c.demand, c.mode), c.expected) << c.demand << " " << c.mode;
}

TEST_F(Slots, FloodReplyCodeAndTextOfShortAnswers) {
    // The code is the first three characters and the text starts after the separator that follows
    // them. A line shorter than three characters has no code, so it gives 0 and no text, and
    // nothing past its end may be read.
    struct Case {
        char const* line;
        int code;
        char const* text;
    } const cases[] = {
        {"421 4.7.0 slow down", 421, "4.7.0 slow down"},
        {"421 ", 421, ""},
        {"421", 421, ""},
        {"42", 0, ""},
        {"", 0, ""},
    };
    for (auto const& c : cases) {
        auto pipe = slot(Pipe::BUSY);
        Smtp::Answer answer(c.line, std::strlen(c.line));
        static_cast<Smtp::Sender&>(*pipe).onCapacity(nullptr, answer, nullptr);
        auto flood = pipe->flood();
                EXPECT_EQ(flood.code, c.code) << c.line;
        EXPECT_STREQ(flood.text.c_str(), c.text) << c.line;
    }
}

namespace {

// applies "matches" by marking the message document; the matched ids are given
struct Applier : Status::PipePatterns {
    std::vector<std::uint32_t> matched;
    // mutable because apply is const in the interface but has to count its calls here.
    mutable int applied = 0;
    void apply(Responses::Matches const&, Result::Failure& failure, Email::Message&) const override {
        ++applied;
        failure.set("applied", Tavolen::JSON::Value(true));
    }
    std::vector<std::uint32_t> ids(Responses::Matches const&) const override { return matched; }
};

} // namespace

TEST_F(Slots, MatchedResponseRulesApplyToAFailureOfTheCurrentMessage) {
    Applier applier;
    applier.matched = {7, 3};
    route.applier = &applier;
    // the slot never reads the matches itself: any object stands for them
    int token = 0;
    // The deleter does nothing because the pointer leads to a local int, which must not be deleted
    // as a Matches object.
    std::shared_ptr<Responses::Matches const> matches(reinterpret_cast<Responses::Matches const*>(&token),
                                                      [](Responses::Matches const*) {});
    Smtp::Answer answer("550 no", 6);
    // Three outcomes are kept apart. Matches give the ids in the order of the applier, 7 before 3,
    // and mark the failure; an empty pointer gives an empty list and no mark; nothing heard gives
    // no key at all.
    struct Case {
        bool carrying;
        int heard;  // 0: no matches heard, 1: an empty pointer, 2: matches
        char const* triggered;  // null: no key
    } const cases[] = {
        {true, 2, "[ 7, 3 ]"},
        {true, 1, "[ ]"},
        {true, 0, nullptr},
        {false, 2, nullptr},
    };
    for (auto const& c : cases) {
        auto pipe = slot(Pipe::IDLING);
        auto message = messages.make();
        if (c.carrying) {
            ASSERT_TRUE(pipe->send(Email::Deliverable(message, &domain), {}, 0));
        }
        auto& sender = static_cast<Smtp::Sender&>(*pipe);
        // The matches have to be reported before the error, since the failure is built in onError
        // from what the slot has heard until then.
        if (c.heard) sender.onPatterns(nullptr, answer, c.heard == 2 ? matches : nullptr);
        applier.applied = 0;
        sender.onError(nullptr, Result::State::rcptto, Result::EXPIRED);
        // An error on a slot without a message has no result to write to: the rules are not
        // applied, and the message made above, which was not sent, stays without results.
        if (!c.carrying) {
            EXPECT_EQ(applier.applied, 0);
            EXPECT_EQ(message->results().value().size(), 0u);
            continue;
        }
        Tavolen::JSON::Value failure = message->results().value().get(0);
        EXPECT_EQ(failure.contains("applied"), c.heard == 2);
        if (c.triggered) {
            EXPECT_EQ(failure["patterns-triggered"].str(), c.triggered);
        } else {
            EXPECT_FALSE(failure.contains("patterns-triggered"));
        }
        pipe->close();
    }
    // The route belongs to the fixture and outlives the local applier, so the pointer is cleared
    // before the applier goes.
    route.applier = nullptr;
}

// A body the store could not give in time (or could not read): the message is tried
// again on its own retry schedule, never later than its deadline (not after a fixed
// delay of the store's), and its result says why, so that its expiry names the cause.
TEST_F(Slots, UnreadableBodyIsRetriedOnTheMessagesScheduleAndNamed) {
    struct Case {
        char const* interval;
        double deadline;  // seconds after the message was taken (0: the default)
        char const* call;
    } const cases[] = {
        {"7", 0, "outbox retry=1 delay=7"},
        // the wait ends at the deadline: its last 2 s are held by the outbox consumer
        {"600", 30, "outbox retry=1 delay=28"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.interval);
        EmailTest::Settings settings(std::map<std::string, std::string>{{"retry-interval", c.interval}});
        EmailTest::RecordingHandler handler;
        double taken = 1700000000.0;
        std::string extra;
        // The deadline is written as an absolute time, so it is worked out from taken. With 30 s
        // the expected delay is 30 - 2 = 28, much less than the interval of 600.
        if (c.deadline > 0) extra = R"(,"maxdelivertime":")" + std::string(Tavolen::Toolbox::DateTime(taken + c.deadline).sql()) + "\"";
        std::string document = R"({"envelope":"from@example.com","recipient":"to@example.test","mime":"body")" + extra + "}";
        auto message = std::make_shared<Email::Message>(&handler, settings.rabbit(), settings.email(), taken,
                                                        Tavolen::JSON::Parsed(document).value(), 1, 0);
        auto pipe = slot(Pipe::IDLING);
        ASSERT_TRUE(pipe->send(Email::Deliverable(message, &domain), {}, 0));
        // The slot is told 120 s, and neither expected delay is 120: the message's own interval
        // and deadline decide.
        static_cast<Smtp::Sender&>(*pipe).onReschedule(nullptr, 120);
        ASSERT_FALSE(handler.calls.empty());
        EXPECT_EQ(handler.calls.back(), c.call);
        ASSERT_EQ(message->results().value().size(), 1u);
        Tavolen::JSON::Value result = message->results().value().get(0);
        EXPECT_EQ(result["state"].str(), "storage");
        EXPECT_EQ(result["result"].str(), "timeout");
        EXPECT_EQ(result["status"].str(), "4.3.0");
        EXPECT_EQ(result["description"].str(), "The message body could not be read from storage");
        // The expiry is built from the stored results alone, so the cause has to be in the result
        // written above for the sender to learn it.
        std::string expiry = Result::expired(taken + 60, message->results().value())["description"].str();
        EXPECT_NE(expiry.find("could not be read from storage"), std::string::npos) << expiry;
        // settled: nothing goes back to the domain when the slot ends
        domain.requeued.clear();
        pipe.reset();
        EXPECT_TRUE(domain.requeued.empty());
    }
}

namespace {

// the openssl command's view of a certificate file
std::string openssl(std::string const& file, std::string const& what) {
    return Testing::capture("openssl x509 -noout " + what + " -in " + file + " 2>/dev/null");
}

std::time_t utc(std::string text) {
    // "notAfter=Dec 18 12:00:00 2026 GMT"
    text = text.substr(text.find('=') + 1);
    // Zeroed first because strptime fills just the fields named in its format. timegm then reads
    // them as UTC; mktime would shift the result by the machine's time zone.
    std::tm fields{};
    strptime(text.c_str(), "%b %d %H:%M:%S %Y", &fields);
    return timegm(&fields);
}

} // namespace

TEST(CertificateJson, AgreesWithTheOpensslCommand) {
    std::string dir = Testing::fixtureDir("tlscerts");
    if (dir.empty()) GTEST_SKIP() << "needs the tlscerts fixture";
    std::string file = dir + "/server.crt";
    double now = double(std::time(nullptr));
    Status::Certificate certificate(std::make_unique<Tavolen::OpenSSL::Certificate>(file.c_str()),
                                    Tavolen::Dns::Hostname("localhost", false), now);
    auto const& json = certificate.json();
    std::vector<std::string> keys;
    json.members([&keys](char const* name, Tavolen::JSON::Value const&) { keys.emplace_back(name); });
    // Comparing lists checks the order of the keys too, so a key that is added, dropped or moved
    // fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"notbefore", "notafter", "version", "verified", "result", "keyusage",
                                              "self-signed", "subject", "issuer", "secure", "altnames"}));
    auto sql = [](std::time_t t) {
        Tavolen::Toolbox::DateTime date{double(t)};
        return std::string(date.sql());
    };
    EXPECT_EQ(json["notbefore"].str(), sql(utc(openssl(file, "-startdate"))));
    EXPECT_EQ(json["notafter"].str(), sql(utc(openssl(file, "-enddate"))));
    EXPECT_EQ(json["version"].numeric(), 3);
    EXPECT_STREQ(json["subject"]["common"].c_str(), "localhost");
    EXPECT_STREQ(json["issuer"]["common"].c_str(), "Postvane Test CA");
    EXPECT_EQ(json["subject"]["country"].c_str(), nullptr);
    EXPECT_FALSE(json["self-signed"].boolean());
    // a file's certificate counts as verified
    EXPECT_TRUE(json["verified"].boolean());
    EXPECT_TRUE(json["secure"].boolean());
    // the DNS names only, as the command lists them (the IP name is left out)
    std::string listed = openssl(file, "-ext subjectAltName");
    std::vector<std::string> expected, names;
    // Each name runs from behind "DNS:" to the next comma or line end. For "DNS:localhost," at
    // position 0 the end is 13 and the length 13 - 0 - 4 = 9. Both lists are sorted afterwards, so
    // the order of the names does not matter.
    for (std::size_t at = listed.find("DNS:"); at != std::string::npos; at = listed.find("DNS:", at + 4)) {
        std::size_t end = listed.find_first_of(",\n", at);
        expected.push_back(listed.substr(at + 4, end - at - 4));
    }
    for (std::size_t i = 0; i < json["altnames"].size(); ++i) names.emplace_back(json["altnames"].get(int(i)).c_str());
    std::sort(expected.begin(), expected.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"localhost", "mail.example.test"}));
    EXPECT_EQ(names, expected);
    EXPECT_NEAR(double(certificate.remaining()), double(utc(openssl(file, "-enddate"))) - now, 1.0);

    // not for another name; an expired certificate has nothing left
    Status::Certificate other(std::make_unique<Tavolen::OpenSSL::Certificate>(file.c_str()),
                              Tavolen::Dns::Hostname("other.example.org", false), now);
    // The same certificate file as above: the host name alone turns "secure" to false.
    EXPECT_FALSE(other.json()["secure"].boolean());
    std::string expiredFile = dir + "/expired.crt";
    Status::Certificate expired(std::make_unique<Tavolen::OpenSSL::Certificate>(expiredFile.c_str()),
                                Tavolen::Dns::Hostname("localhost", false), now);
    // The remaining time stops at 0 and does not become negative for a date in the past.
    EXPECT_EQ(expired.remaining(), 0);
    std::string selfFile = dir + "/selfsigned.crt";
    Status::Certificate self(std::make_unique<Tavolen::OpenSSL::Certificate>(selfFile.c_str()),
                             Tavolen::Dns::Hostname("localhost", false), now);
    EXPECT_TRUE(self.json()["self-signed"].boolean());
}

TEST(CipherJson, WithoutACipher) {
    Status::Cipher cipher(Tavolen::OpenSSL::SslCipher{});
    // The whole text is compared, so the order of the keys counts, as does the difference between
    // null, -1 and 0 for values that are not known.
    EXPECT_EQ(cipher.json().str(), R"({ "name": null, "bits": -1, "algbits": -1, "version": null, "id": 0, "secure": false })");
    EXPECT_FALSE(cipher.secure());
    // a socket without TLS gives the same
    EXPECT_EQ(Status::Cipher(static_cast<Tavolen::Network::TcpSocket const*>(nullptr)).json().str(), cipher.json().str());
}
