// The acknowledgements of a consumer's round: one with "multiple" where every delivery
// up to its tag is settled, never one that covers a delivery still unsettled.
#include <gtest/gtest.h>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "rabbit/settlements.h"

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

// Against a model of the broker's channel, in random rounds: an acknowledgement covers
// only deliveries that were acknowledged, and each acknowledged delivery is settled by
// the end of its round (an unknown tag would end the channel).
TEST(Settlements, NeverCoversAnUnsettledDelivery) {
    std::mt19937 random(20261219);
    Settlements settlements;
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
        std::set<uint64_t> acknowledged;
        for (auto it = open.begin(); it != open.end();) {
            unsigned const pick = random() % 10;
            if (pick < 5) {
                acknowledged.insert(*it);
                settlements.acknowledge(*it);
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
        settlements.take(sent);
        for (auto const& [tag, multiple] : sent) {
            ASSERT_TRUE(outstanding.count(tag)) << tag;
            auto const end = multiple ? outstanding.upper_bound(tag) : std::next(outstanding.find(tag));
            for (auto it = multiple ? outstanding.begin() : outstanding.find(tag); it != end; ++it)
                ASSERT_TRUE(acknowledged.erase(*it)) << "acknowledgement of " << tag << " covers " << *it;
            outstanding.erase(multiple ? outstanding.begin() : outstanding.find(tag), end);
            multiples += multiple;
        }
        ASSERT_TRUE(acknowledged.empty()) << *acknowledged.begin() << " not acknowledged";
    }
    EXPECT_GT(multiples, 1000u);
    // the window holds nothing once everything is settled
    for (uint64_t tag : open) settlements.acknowledge(tag);
    Acks sent;
    settlements.take(sent);
    EXPECT_EQ(settlements.window(), 0u);
}

// Tags that never settle at the front hold the window open; past its bound the
// acknowledgements go alone, and still each once.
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
    EXPECT_EQ(settlements.window(), 0u);
    settlements.acknowledge(2);
    settlements.acknowledge(far);
    settlements.acknowledge(far + 1);
    sent.clear();
    settlements.take(sent);
    EXPECT_EQ(sent, (Acks{{2, false}, {far, false}, {far + 1, false}}));
}

} // namespace
