// The waiting list of a recipient domain: its limit parks the excess (also after a lower
// limit, newest first), a parking place that refuses keeps the message waiting, and
// hand-over and release keep the order.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "../email/emailsettings.h"
#include "base/json/value.h"
#include "status/core/tag.h"
#include "status/root/waiting.h"

namespace {

// Checks Status::Waiting against a parking place that records the number of each message it
// accepts and can be told to refuse. The fixture builds messages whose "n" is their number, so
// order and identity compare as plain vectors. Each test adds messages, then lowers the limit,
// releases or takes them, and compares what was parked with what is left.
class RecordingParking : public Email::Parking {
public:
    bool add(std::shared_ptr<Email::Message> const& message) override {
        if (refuse) return false;
        parked.push_back(message->document().get("n").numeric());
        return true;
    }
    bool refuse = false;
    std::vector<long long> parked;
};

struct Fixture {
    // Each message is given a pointer to the fixture's handler. The tests declare the fixture
    // first, so it is destroyed after the list and the messages.
    std::shared_ptr<Email::Message> make(int n, char const* tag = "a") {
        std::string json = R"({"recipient": "x@example.com", "n": )" + std::to_string(n) + R"(, "tags": [")" + tag + R"("]})";
        return std::make_shared<Email::Message>(&handler, settings.rabbit(), settings.email(), 1700000000.0,
                                                Tavolen::JSON::Parsed(json.c_str()).value(), n, 0);
    }
    static std::vector<long long> numbers(std::vector<std::shared_ptr<Email::Message>> const& messages) {
        std::vector<long long> result;
        for (auto const& message : messages) result.push_back(message->document().get("n").numeric());
        return result;
    }

    EmailTest::Settings settings;
    EmailTest::RecordingHandler handler;
    RecordingParking parking;
};

TEST(Waiting, LimitParksTheExcess) {
    Fixture f;
    Status::Waiting waiting(&f.parking, 50);
    // At a limit of 50 the first fifty stay and number 51 goes straight to the parking place.
    for (int i = 1; i <= 51; ++i) waiting.add(f.make(i));
    EXPECT_EQ(waiting.size(), 50u);
    EXPECT_EQ(f.parking.parked, (std::vector<long long>{51}));
    // a lower limit parks from the newest end
    waiting.limit(10);
    EXPECT_EQ(waiting.size(), 10u);
    ASSERT_EQ(f.parking.parked.size(), 41u);
    // Entry 0 is still 51 from before; the new limit adds 50 down to 11, which is 40 more and 41
    // in all.
    EXPECT_EQ(f.parking.parked[1], 50);
    EXPECT_EQ(f.parking.parked.back(), 11);
    auto taken = waiting.take();
    EXPECT_EQ(Fixture::numbers(taken), (std::vector<long long>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(waiting.size(), 0u);
}

TEST(Waiting, NoLimitOrARefusingBrokerKeepsMessages) {
    Fixture f;
    // A limit of 0 means no limit, so nothing is parked.
    Status::Waiting unlimited(&f.parking, 0);
    for (int i = 1; i <= 60; ++i) unlimited.add(f.make(i));
    EXPECT_EQ(unlimited.size(), 60u);
    EXPECT_TRUE(f.parking.parked.empty());

    f.parking.refuse = true;
    Status::Waiting waiting(&f.parking, 1);
    auto first = f.make(1);
    auto second = f.make(2);
    waiting.add(first);
    waiting.add(second);
    EXPECT_EQ(waiting.size(), 2u);
    // not taken by the broker: not marked as handed on
    EXPECT_FALSE(second->isProcessed());
    // Lifting the limit and setting it again applies it to a list already over it; the parking
    // place still refuses, so neither message may be lost.
    waiting.limit(0);
    waiting.limit(1);
    EXPECT_EQ(waiting.size(), 2u);
}

TEST(Waiting, ReleaseByTagKeepsTheOthersInOrder) {
    Fixture f;
    Status::Waiting waiting(&f.parking, 0);
    waiting.add(f.make(1, "a"));
    waiting.add(f.make(2, "b"));
    waiting.add(f.make(3, "a"));
    waiting.add(f.make(4, "c"));
    EXPECT_EQ(waiting.count(Status::Tag(std::string("a"))), 2u);
    waiting.release(Status::Tag(std::string("a")));
    EXPECT_EQ(Fixture::numbers(waiting.take()), (std::vector<long long>{2, 4}));
    // take() has emptied the list, so release() without a tag needs a fresh message to drop.
    waiting.add(f.make(5));
    waiting.release();
    EXPECT_EQ(waiting.size(), 0u);
}

} // namespace
