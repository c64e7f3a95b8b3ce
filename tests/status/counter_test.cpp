// Per-second counters over the tree's clock: ageing, peaks, reading single seconds,
// tagged counting and the 24-figure snapshots.
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include "status/core/counter.h"
#include "status/core/totals.h"

using Status::Clock;
using Status::Counter;
using Status::Tag;
using Status::TaggedCounter;
using Status::Tags;

namespace {

// Drives counters with a clock that the tests move by hand, so windows of 60, 3600 and 86400
// seconds are checked without waiting. A counter keeps one slot per second of its window: value()
// reports the window up to the clock's second, while reading a single second or sum() leaves the
// slots as they are. A tagged counter adds one such counter per tag to an overall one. The order
// of advancing, counting and reading matters, because each result depends on what has aged by
// then. The last test covers the Counters snapshot, which uses no clock.
constexpr double start = 1700000000.25;

struct CounterTest : ::testing::Test {
    CounterTest() { clock.set(start); }
    int64_t now() const { return clock.second(); }
    Clock clock{nullptr};
};

// Order and repeats are kept; the tagged test relies on "a" being listed twice.
Tags tags(std::vector<std::string> const& texts) {
    Tags result;
    for (auto const& text : texts) result.push_back(Tag(text));
    return result;
}

} // namespace

TEST_F(CounterTest, SumAndPeakOverThreeSecondsThenAMinuteOfSilence) {
    Counter<60> counter(&clock);
    counter.increment(5);
    clock.advance(1);
    counter.increment(3);
    clock.advance(1);
    counter.increment(7);
    EXPECT_EQ(counter.value(), 15u);
    // The peak is the largest sum over the window, not the busiest second: 5 + 3 + 7 = 15, where
    // the best single second had 7.
    EXPECT_EQ(counter.peak(), 15u);
    // More than a full window passes, so the sum falls to 0 while the peak is kept.
    clock.advance(61);
    EXPECT_EQ(counter.value(), 0u);
    EXPECT_EQ(counter.peak(), 15u);
}

TEST_F(CounterTest, SameIterationLandsInOneSlot) {
    Counter<60> counter(&clock);
    counter.increment(2);
    clock.advance(0.5);  // still the same second
    counter.increment(3);
    // The clock starts at .25 and half a second more makes .75, so the second is unchanged and its
    // slot holds 2 + 3.
    EXPECT_EQ(counter(now()), 5u);
    EXPECT_EQ(counter.value(), 5u);
}

// After a gap the slots passed over are cleared, and only those: one count per second
// of the last minute shows which slots survived.
TEST_F(CounterTest, GapClearsExactlyTheSlotsPassedOver) {
    struct Case {
        int gap;
        uint64_t left;  // of the 60 counts, made one a second over the last minute
    };
    // A gap of g seconds leaves 60 - g counts: after 59 only the latest one survives, and from 60
    // on none does. The gap of 500 passes over the slots several times and must still clear them
    // like one full turn.
    for (Case c : {Case{1, 59}, Case{30, 30}, Case{59, 1}, Case{60, 0}, Case{61, 0}, Case{500, 0}}) {
        // Hides the fixture's clock, so that each case begins at start and not where the last one
        // ended.
        Clock clock(nullptr);
        clock.set(start);
        Counter<60> counter(&clock);
        for (int i = 0; i < 60; ++i) {
            counter.increment(1);
            // No step after the last count: sixty counts span 59 steps, and a sixtieth would
            // already drop the oldest.
            if (i < 59) clock.advance(1);
        }
        ASSERT_EQ(counter.value(), 60u);
        clock.advance(c.gap);
        EXPECT_EQ(counter.value(), c.left) << "gap " << c.gap;
        counter.increment(100);
        EXPECT_EQ(counter.value(), c.left + 100) << "gap " << c.gap;
        // With 100 added the new sum passes the old peak of 60 each time: 159 after a gap of 1,
        // 100 after a gap of 60.
        EXPECT_EQ(counter.peak(), std::max<uint64_t>(60, c.left + 100)) << "gap " << c.gap;
    }
}

TEST_F(CounterTest, LongerWindowsAgeByTheirOwnLength) {
    Counter<3600> hour(&clock);
    auto day = std::make_unique<Counter<86400>>(&clock);
    hour.increment(4);
    day->increment(4);
    // The oldest second an hour's window still holds; one more step drops it from the hour but not
    // from the day.
    clock.advance(3599);
    EXPECT_EQ(hour.value(), 4u);
    EXPECT_EQ(day->value(), 4u);
    clock.advance(1);
    EXPECT_EQ(hour.value(), 0u);
    EXPECT_EQ(day->value(), 4u);
    // 3599 + 1 + 82800 = 86400 seconds since the count, exactly one window of the day counter.
    clock.advance(86400 - 3600);
    EXPECT_EQ(day->value(), 0u);
    EXPECT_EQ(day->peak(), 4u);
}

TEST_F(CounterTest, ClockSteppingBackClearsNothing) {
    Counter<60> counter(&clock);
    counter.increment(1);
    clock.advance(5);
    counter.increment(2);
    clock.advance(-3);
    // Counted from the start, the clock went from second 5 back to second 2. The 4 goes into the
    // slot of second 2, and the 2 in second 5 stays although it now lies ahead, so the sum is 1 +
    // 2 + 4.
    counter.increment(4);
    EXPECT_EQ(counter.value(), 7u);
    EXPECT_EQ(counter.peak(), 7u);
    // moving forward again clears the seconds it passes, the "future" one included
    clock.advance(3);
    // Seconds 3 to 5 are cleared on the way forward, which removes the 2 counted in second 5 and
    // leaves 1 + 4.
    EXPECT_EQ(counter.value(), 5u);
    EXPECT_EQ(counter.peak(), 7u);
}

TEST_F(CounterTest, ReadingOneSecond) {
    Counter<60> counter(&clock);
    int64_t first = now();
    counter.increment(9);
    clock.advance(59);
    EXPECT_EQ(counter(first), 9u) << "59 seconds back is still in the window";
    clock.advance(1);
    EXPECT_EQ(counter(first), 0u) << "60 seconds back reads 0 although the slot was not cleared";
    // now() is first + 60 and shares a slot with first; the old 9 must not be reported for it.
    EXPECT_EQ(counter(now()), 0u) << "a second that nothing has reached yet";
    EXPECT_EQ(counter(first + 61), 0u) << "a second in the future";
    // reading does not age: the sum still holds the old count until an ageing
    EXPECT_EQ(counter.sum(), 9u);
}

TEST_F(CounterTest, ReadingASecondNotReachedSkipsAStaleSlot) {
    Counter<60> counter(&clock);
    counter.increment(3);
    clock.advance(1);
    // Moves the counter on to s + 1, where s is the second of the first count. The slot of s still
    // holds its 3 when s + 60 is read.
    counter.increment(1);
    // s + 60 shares the slot of s but has not been reached
    clock.advance(59);
    EXPECT_EQ(counter(now()), 0u);
}

TEST_F(CounterTest, TaggedCounterCountsOverallAndPerTag) {
    TaggedCounter counter(&clock);
    counter.increment(tags({"a", "b", "a"}), 2);
    counter.increment(Tags(), 1);
    int64_t second = now();
    EXPECT_EQ(counter(Tag(std::string("a")), second), 4u) << "a tag listed twice counts twice";
    EXPECT_EQ(counter(Tag(std::string("b")), second), 2u);
    EXPECT_EQ(counter(Tag(std::string("c")), second), 0u);

    clock.advance(1);
    counter.increment(tags({"b"}), 5);
    std::vector<std::pair<std::string, uint64_t>> seen;
    uint64_t overall = counter(now(), [&](Tag const& tag, uint64_t n) { seen.emplace_back(tag.text(), n); });
    EXPECT_EQ(overall, 5u);
    // Sorted first, so the test depends on no order in which tags are reported.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint64_t>>{{"a", 0}, {"b", 5}}))
        << "every known tag is reported, zeros included";
    // The overall count takes each call once, however many tags it lists: 2 for the three tags
    // plus 1 for none.
    EXPECT_EQ(counter(second, [](Tag const&, uint64_t) {}), 3u);

    std::function<void(Tag const&, uint64_t)> empty;
    // Tags are known here, so there is a call to make, and calling an empty std::function throws.
    EXPECT_THROW(counter(now(), empty), std::bad_function_call);
}

TEST_F(CounterTest, NewTagCounterStartsAtTheCurrentSecond) {
    TaggedCounter counter(&clock);
    counter.increment(tags({"old"}), 1);
    clock.advance(100);
    // The counter of this tag is made only now, 100 seconds after the tagged counter began to
    // count.
    counter.increment(tags({"new"}), 1);
    // a counter made late must not report seconds before it existed
    EXPECT_EQ(counter(Tag(std::string("new")), now() - 1), 0u);
    EXPECT_EQ(counter(Tag(std::string("new")), now()), 1u);
}

TEST_F(CounterTest, CleanupDropsSilentTagsOrAllAtOnce) {
    TaggedCounter counter(&clock);
    counter.increment(tags({"a", "b"}), 1);
    clock.advance(30);
    counter.increment(tags({"b"}), 1);
    clock.advance(40);  // "a" silent for 70 s, "b" for 40 s
    // The overall minute still holds the count of "b", so tags are judged one by one: the window
    // of "a" is empty and its counter goes.
    counter.cleanup();
    EXPECT_EQ(counter.tags(), 1u);
    EXPECT_EQ(counter(Tag(std::string("b")), now() - 40), 1u);

    clock.advance(60);  // the overall minute is empty
    counter.cleanup();
    EXPECT_EQ(counter.tags(), 0u);
    // Dropping tags leaves the overall peak alone: two calls of 1, 30 seconds apart, fell within
    // one minute.
    EXPECT_EQ(counter.total().peak(), 2u);
}

TEST(CountersTest, UpdatesFeedOnlyTheTagAndTotalsAddUp) {
    Status::Counters counters;
    Tag tag(std::string("t"));
    EXPECT_EQ(counters.counter(tag).parked, 0u);
    counters.updateBytes(tag, 10);
    counters.updateParked(tag, 2);
    counters.updateConnecting(Tag(std::string("u")), 1);
    EXPECT_EQ(counters.pertag.at(tag).bytes, 10u);
    EXPECT_EQ(counters.pertag.at(tag).parked, 2u);
    // An update for a tag does not reach total; the 10 bytes of "t" leave it at 0.
    EXPECT_EQ(counters.total.bytes, 0u);
    EXPECT_EQ(counters.pertag.size(), 2u);

    // the 24 fields in their order, each fed by its own update operation
    using Update = void (Status::Counters::*)(Tag const&, uint64_t);
    // The order must match Totals::fields, because the loops below pair entry i with field i. A
    // new field needs its update in the same place; the static_assert stops the build when the
    // number of fields changes.
    Update updates[] = {
        &Status::Counters::updateBytes,         &Status::Counters::updateConnects,
        &Status::Counters::updateReuses,        &Status::Counters::updateAttempts,
        &Status::Counters::updateUnassignable,  &Status::Counters::updateDeliveries,
        &Status::Counters::updateErrors,        &Status::Counters::updateGreylisted,
        &Status::Counters::updateStrange,       &Status::Counters::updateForcedErrors,
        &Status::Counters::updateForcedGreylisted, &Status::Counters::updateExpired,
        &Status::Counters::updateNorecipients,  &Status::Counters::updateNoips,
        &Status::Counters::updateNotsecure,     &Status::Counters::updateNobody,
        &Status::Counters::updateUntriedErrors, &Status::Counters::updateUntriedGreylisted,
        &Status::Counters::updateConnections,   &Status::Counters::updateConnecting,
        &Status::Counters::updateIdle,          &Status::Counters::updateQueue,
        &Status::Counters::updateAssigned,      &Status::Counters::updateParked,
    };
    static_assert(std::size(Status::Totals::fields) == 24);
    Status::Counters each;
    Tag x(std::string("x"));
    // Each operation gets its own amount, so one that feeds a wrong field shows up as a wrong
    // number.
    for (std::size_t i = 0; i < 24; ++i) (each.*updates[i])(x, i + 1);
    Status::Totals sum;
    // Added twice on purpose of the check: every field must double, and one left out of += would
    // stay at 0.
    sum += each.counter(x);
    sum += each.counter(x);
    for (std::size_t i = 0; i < 24; ++i) {
        EXPECT_EQ(each.counter(x).*Status::Totals::fields[i], i + 1) << "field " << i;
        EXPECT_EQ(sum.*Status::Totals::fields[i], 2 * (i + 1)) << "field " << i;
    }
    // Named fields pin the order itself. Had both lists been rearranged alike, the loop would
    // still pass, but strange has to be the ninth figure.
    EXPECT_EQ(each.counter(x).bytes, 1u);
    EXPECT_EQ(each.counter(x).strange, 9u);
    EXPECT_EQ(each.counter(x).untriedgreylisted, 18u);
    EXPECT_EQ(each.counter(x).parked, 24u);

    int visited = 0;
    each.mtas([&](Tavolen::JSON::Value const&, Status::Totals const&) { ++visited; });
    EXPECT_EQ(visited, 0) << "the base snapshot has no related nodes";
}
