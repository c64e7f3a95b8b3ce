// The acknowledgements of a consumer's round: one with "multiple" where every delivery
// up to its tag is settled, never one that covers a delivery still unsettled.
#include <gtest/gtest.h>
#include <cstdint>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "rabbit/clients/settlements.h"

namespace {

using Rabbit::Settlements;
using Acks = std::vector<Settlements::Acknowledgement>;

// one round: the deliveries that arrived, the rejections sent, the acknowledgements
// gathered, and what goes out for them
struct Round {
    std::vector<uint64_t> delivered, rejected, acknowledged;
    Acks expected;
};

TEST(Settlements, RoundsOfAcknowledgements) {
    struct Case {
        std::string name;
        std::vector<Round> rounds;
    } const cases[] = {
        {"all of a round: one frame", {{{1, 2, 3, 4, 5}, {}, {3, 1, 5, 2, 4}, {{5, true}}}}},
        {"one alone is no multiple", {{{1, 2}, {}, {1}, {{1, false}}}, {{}, {}, {2}, {{2, false}}}}},
        {"a held delivery is never covered",
         {{{1, 2, 3, 4, 5}, {}, {1, 2, 4, 5}, {{2, true}, {4, false}, {5, false}}},
          {{6}, {}, {6}, {{6, false}}},
          // its outcome published at last
          {{}, {}, {3}, {{3, false}}},
          {{7, 8}, {}, {7, 8}, {{8, true}}}}},
        {"the oldest held: everything after goes alone",
         {{{1, 2, 3}, {}, {2, 3}, {{2, false}, {3, false}}}, {{}, {1}, {}, {}}, {{4, 5}, {}, {4, 5}, {{5, true}}}}},
        {"a rejection in the run does not end it", {{{1, 2, 3, 4}, {2}, {1, 3, 4}, {{4, true}}}}},
        {"a tag that never arrived ends the run", {{{1, 3, 4}, {}, {1, 3, 4}, {{1, false}, {3, false}, {4, false}}}}},
        {"the first tag never arrived", {{{2, 3}, {}, {2, 3}, {{2, false}, {3, false}}}}},
        {"twice acknowledged goes once", {{{1, 2}, {}, {1, 1, 2}, {{2, true}}}, {{}, {}, {2}, {}}}},
        {"nothing gathered sends nothing", {{{1, 2}, {}, {}, {}}, {{}, {1, 2}, {}, {}}, {{3}, {}, {3}, {{3, false}}}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Settlements settlements;
        int number = 0;
        for (auto const& round : c.rounds) {
            SCOPED_TRACE(++number);
            for (uint64_t tag : round.delivered) settlements.delivered(tag);
            for (uint64_t tag : round.rejected) settlements.settled(tag);
            for (uint64_t tag : round.acknowledged) settlements.acknowledge(tag);
            Acks sent;
            settlements.take(sent);
            EXPECT_EQ(sent, round.expected);
        }
    }
}

// Behind an unsettled delivery an acknowledgement waits up to the hold for a later run
// to cover it, then goes alone; before the channel closes everything goes.
TEST(Settlements, HeldBehindAGap) {
    Settlements settlements(0.01);
    for (uint64_t tag = 1; tag <= 6; ++tag) settlements.delivered(tag);
    settlements.acknowledge(2, 1.000);
    settlements.acknowledge(3, 1.002);
    Acks sent;
    settlements.take(sent, 1.003);
    EXPECT_EQ(sent, Acks{});
    EXPECT_DOUBLE_EQ(settlements.due(), 1.010);
    // the gap closes in time: one frame for all three
    settlements.acknowledge(1, 1.005);
    settlements.take(sent, 1.005);
    EXPECT_EQ(sent, (Acks{{3, true}}));
    EXPECT_EQ(settlements.due(), 0);
    // 4 stays open: 5 goes alone once its hold is over, not before
    settlements.acknowledge(5, 1.010);
    sent.clear();
    settlements.take(sent, 1.0199);
    EXPECT_EQ(sent, Acks{});
    settlements.take(sent, 1.020);
    EXPECT_EQ(sent, (Acks{{5, false}}));
    // and is not covered again when 4 settles
    settlements.acknowledge(4, 1.030);
    sent.clear();
    settlements.take(sent, 1.030);
    EXPECT_EQ(sent, (Acks{{4, false}}));
    // everything, whatever its age, before the channel closes
    for (uint64_t tag = 7; tag <= 9; ++tag) settlements.delivered(tag);
    settlements.acknowledge(8, 1.040);
    settlements.acknowledge(9, 1.041);
    sent.clear();
    settlements.take(sent, 1.041, true);
    EXPECT_EQ(sent, (Acks{{8, false}, {9, false}}));
    EXPECT_EQ(settlements.due(), 0);
}

// The broker ended the consumer: its deliveries went with their queue. What is still
// unsettled on the broker ends in one acknowledgement up to the newest of them; nothing
// of them is settled on the channel afterwards, and the deliveries after go as ever.
TEST(Settlements, DeliveriesOfAnEndedConsumer) {
    Settlements settlements(10);
    for (uint64_t tag = 1; tag <= 6; ++tag) settlements.delivered(tag);
    settlements.acknowledge(2, 1);
    settlements.acknowledge(6, 1);
    Acks sent;
    settlements.take(sent, 1);
    EXPECT_EQ(sent, Acks{});
    // 6 is gathered, not sent: it is the newest unsettled on the broker
    EXPECT_EQ(settlements.end(), 6u);
    EXPECT_FALSE(settlements.live(6));
    EXPECT_TRUE(settlements.live(7));
    for (uint64_t tag : {1, 3, 4}) settlements.acknowledge(tag, 2);
    settlements.settled(5);
    settlements.delivered(7);
    settlements.delivered(8);
    settlements.acknowledge(8, 2);
    settlements.acknowledge(7, 2);
    settlements.take(sent, 2);
    EXPECT_EQ(sent, (Acks{{8, true}}));
    EXPECT_EQ(settlements.due(), 0);
    // everything settled on the broker already: nothing more to acknowledge
    EXPECT_EQ(settlements.end(), 0u);
    EXPECT_FALSE(settlements.live(8));
    Settlements none;
    EXPECT_EQ(none.end(), 0u);
    EXPECT_TRUE(none.live(1));
}

// Against a model of the broker's channel, in random rounds: an acknowledgement covers
// only deliveries that were acknowledged, and each acknowledged delivery is settled once
// it is as old as the hold (at the end of its round without one; an unknown tag would
// end the channel).
class SettlementsModel : public testing::TestWithParam<double> {};

TEST_P(SettlementsModel, NeverCoversAnUnsettledDelivery) {
    double const hold = GetParam();
    std::mt19937 random(20261219);
    Settlements settlements(hold);
    std::map<uint64_t, double> gathered;  // acknowledged, not sent yet: when
    double now = 0;
    std::set<uint64_t> outstanding;  // at the broker
    std::set<uint64_t> open;         // decided nothing yet (held)
    uint64_t next = 1;
    size_t multiples = 0;
    for (int round = 0; round < 20000; ++round) {
        for (unsigned n = random() % 8; n > 0; --n) {
            uint64_t const tag = next++;
            settlements.delivered(tag);
            outstanding.insert(tag);
            open.insert(tag);
        }
        now += 0.004;
        for (auto it = open.begin(); it != open.end();) {
            unsigned const pick = random() % 10;
            if (pick < 5) {
                gathered[*it] = now;
                settlements.acknowledge(*it, now);
            } else if (pick == 5) {
                outstanding.erase(*it);
                settlements.settled(*it);
            } else {
                ++it;
                continue;
            }
            it = open.erase(it);
        }
        Acks sent;
        settlements.take(sent, now);
        for (auto const& [tag, multiple] : sent) {
            ASSERT_TRUE(outstanding.count(tag)) << tag;
            auto const end = multiple ? outstanding.upper_bound(tag) : std::next(outstanding.find(tag));
            for (auto it = multiple ? outstanding.begin() : outstanding.find(tag); it != end; ++it)
                ASSERT_TRUE(gathered.erase(*it)) << "acknowledgement of " << tag << " covers " << *it;
            outstanding.erase(multiple ? outstanding.begin() : outstanding.find(tag), end);
            multiples += multiple;
        }
        for (auto const& [tag, time] : gathered)
            ASSERT_LT(now - time, hold) << tag << " gathered at " << time << " still not sent at " << now;
        double const due = settlements.due();
        if (gathered.empty()) ASSERT_EQ(due, 0);
        else ASSERT_DOUBLE_EQ(due, std::min_element(gathered.begin(), gathered.end(), [](auto const& a, auto const& b) {
                                       return a.second < b.second;
                                   })->second + hold);
    }
    EXPECT_GT(multiples, 1000u);
    // everything gathered goes before the channel closes, and the window is then empty
    for (uint64_t tag : open) settlements.acknowledge(tag, now);
    Acks sent;
    settlements.take(sent, now, true);
    EXPECT_EQ(settlements.window(), 0u);
    EXPECT_EQ(settlements.due(), 0);
}

// without a hold every acknowledgement goes in its round; with one, in fewer frames
INSTANTIATE_TEST_SUITE_P(Holds, SettlementsModel, testing::Values(0.0, 0.01));

// Tags that never settle at the front hold the window open; past its bound the oldest
// leave it, and the acknowledgements still go each once.
TEST(Settlements, WindowBound) {
    Settlements settlements;
    settlements.delivered(2);
    settlements.delivered(3);
    settlements.acknowledge(3);
    Acks sent;
    settlements.take(sent);
    EXPECT_EQ(sent, (Acks{{3, false}}));
    uint64_t const far = 2 + Settlements::limit;
    settlements.delivered(far);
    settlements.delivered(far + 1);
    EXPECT_LE(settlements.window(), Settlements::limit);
    EXPECT_EQ(settlements.aside(), 1u);
    settlements.acknowledge(2);
    settlements.acknowledge(far);
    settlements.acknowledge(far + 1);
    settlements.acknowledge(3);
    sent.clear();
    settlements.take(sent);
    EXPECT_EQ(sent, (Acks{{2, false}, {far, false}, {far + 1, false}}));
    EXPECT_EQ(settlements.aside(), 0u);
}

// The broker's side of a channel: each acknowledgement must name an outstanding delivery,
// and one with multiple settles every outstanding one up to its tag, which must all have
// been acknowledged (an unknown tag ends the channel; covering an undecided delivery
// loses its message when the server dies before its outcome is published).
struct Broker {
    std::set<uint64_t> outstanding, acknowledged;
    size_t multiples = 0;

    void deliver(Settlements& settlements, uint64_t tag) {
        outstanding.insert(tag);
        settlements.delivered(tag);
    }
    void acknowledge(Settlements& settlements, uint64_t tag, double now = 0) {
        acknowledged.insert(tag);
        settlements.acknowledge(tag, now);
    }
    // true when every acknowledgement taken was sound
    bool take(Settlements& settlements, double now = 0, bool all = false) {
        Acks sent;
        settlements.take(sent, now, all);
        for (auto const& [tag, multiple] : sent) {
            if (!outstanding.count(tag)) {
                ADD_FAILURE() << "acknowledged twice (or never delivered): " << tag;
                return false;
            }
            auto const end = multiple ? outstanding.upper_bound(tag) : std::next(outstanding.find(tag));
            for (auto it = multiple ? outstanding.begin() : outstanding.find(tag); it != end; ++it) {
                if (!acknowledged.count(*it)) {
                    ADD_FAILURE() << "acknowledgement of " << tag << " covers the undecided " << *it;
                    return false;
                }
            }
            outstanding.erase(multiple ? outstanding.begin() : outstanding.find(tag), end);
            multiples += multiple;
        }
        return true;
    }
};

// Past the window's bound, in the sequences that once acknowledged a tag again (and the
// broker closed the channel) or could cover a delivery still undecided.
TEST(Settlements, PastTheBoundEachOnceAndNoneUndecidedCovered) {
    uint64_t const bound = Settlements::limit;
    struct Case {
        std::string name;
        double hold;
        // the first tags kept undecided until the end
        uint64_t undecided;
        // a covered acknowledgement left waiting behind a young one when the bound passes
        bool coveredWaiting;
    } const cases[] = {
        {"one undecided delivery, no hold", 0, 1, false},
        {"one undecided delivery, with a hold", 0.01, 1, false},
        {"three undecided deliveries", 0.01, 3, false},
        {"a covered acknowledgement still listed", 1.0, 1, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Settlements settlements(c.hold);
        Broker broker;
        double now = 0;
        uint64_t tag = 1;
        for (; tag <= c.undecided; ++tag) broker.deliver(settlements, tag);
        if (c.coveredWaiting) {
            // 2 and 3 decided at once, 5 behind the open 4: the multiple up to 3 covers
            // 2, whose entry waits behind the young 5's
            for (; tag <= 5; ++tag) broker.deliver(settlements, tag);
            broker.acknowledge(settlements, 5, now);
            broker.acknowledge(settlements, 2, now);
            broker.acknowledge(settlements, 3, now);
            ASSERT_TRUE(broker.take(settlements, now));
        }
        // the rest of the bound and more pass, decided in rounds of 64 (4 stays open in
        // the covered case)
        uint64_t const end = tag + bound + 1000;
        while (tag < end) {
            uint64_t const first = tag;
            for (; tag < first + 64; ++tag) broker.deliver(settlements, tag);
            for (uint64_t t = first; t < tag; ++t) broker.acknowledge(settlements, t, now);
            now += 0.004;
            ASSERT_TRUE(broker.take(settlements, now)) << "round from " << first;
        }
        EXPECT_LE(settlements.window(), bound);
        // the caller repeating itself changes nothing
        broker.acknowledge(settlements, c.undecided + 6, now);
        broker.acknowledge(settlements, tag - 1, now);
        ASSERT_TRUE(broker.take(settlements, now));
        // the undecided ones decided at last: each goes once, and the acknowledgements
        // after them cover runs again
        for (uint64_t t = 1; t <= c.undecided; ++t) broker.acknowledge(settlements, t, now);
        if (c.coveredWaiting) broker.acknowledge(settlements, 4, now);
        ASSERT_TRUE(broker.take(settlements, now, true));
        size_t const multiples = broker.multiples;
        for (uint64_t t = tag; t < tag + 8; ++t) broker.deliver(settlements, t);
        for (uint64_t t = tag; t < tag + 8; ++t) broker.acknowledge(settlements, t, now);
        ASSERT_TRUE(broker.take(settlements, now));
        EXPECT_EQ(broker.multiples, multiples + 1);
        EXPECT_TRUE(broker.outstanding.empty()) << broker.outstanding.size() << " from " << *broker.outstanding.begin();
        EXPECT_EQ(settlements.aside(), 0u);
    }
}

} // namespace
