// Behaviour switches: form input, set/value over bit groups, and combining.
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include "capacity/flags.h"
#include "capacity/variables.h"

using Capacity::Flags;

namespace {

struct FormCase {
    char const* name;
    Capacity::Variables form;
    int mask;
    int values;  // within the mask
};

void PrintTo(FormCase const& c, std::ostream* out) { *out << c.name; }

class FormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormTest, ReadsSwitchesFromTheForm) {
    Flags flags(GetParam().form);
    EXPECT_EQ(flags.meaningful(), GetParam().mask);
    EXPECT_EQ(flags.values() & flags.meaningful(), GetParam().values);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, FormTest,
    ::testing::Values(FormCase{"empty", {}, 0, 0}, FormCase{"timeout_on", {{"timeout_means_delivered", "1"}}, 0x01, 0x01},
                      FormCase{"timeout_off", {{"timeout_means_delivered", "0"}}, 0x01, 0},
                      FormCase{"timeout_minus", {{"timeout_means_delivered", "-1"}}, 0, 0},
                      FormCase{"timeout_word", {{"timeout_means_delivered", "yes"}}, 0, 0},
                      FormCase{"timeout_blank_sign", {{"timeout_means_delivered", "  +7abc"}}, 0x01, 0x01},
                      FormCase{"timeout_too_big", {{"timeout_means_delivered", "4294967297"}}, 0, 0},
                      FormCase{"idle_2_16", {{"prefer_idle_connections", "65536"}}, 0x08, 0},
                      FormCase{"idle_2_15", {{"prefer_idle_connections", "32768"}}, 0, 0},
                      FormCase{"idle_2", {{"prefer_idle_connections", "2"}}, 0x08, 0x08},
                      FormCase{"intro_proceed", {{"intro_error", "proceed"}}, 0x14, 0x04},
                      FormCase{"intro_failure", {{"intro_error", "failure"}}, 0x14, 0x10},
                      FormCase{"intro_respect", {{"intro_error", "respect"}}, 0x14, 0},
                      FormCase{"intro_capital", {{"intro_error", "Proceed"}}, 0, 0},
                      FormCase{"intro_fallback", {{"intro_error", "fallback"}}, 0, 0},
                      FormCase{"all",
                               {{"timeout_means_delivered", "1"},
                                {"lost_means_delivered", "1"},
                                {"prefer_idle_connections", "0"},
                                {"greylisted_src_ip", "1"},
                                {"greylisted_dst_ip", "0"},
                                {"retry_bind_errors", "1"},
                                {"intro_error", "failure"}},
                               0xFF, 0xB3}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(Flags, EmptyFormLeavesEverySwitchUnset) {
    Flags flags(Capacity::Variables{});
    for (int bit = 1; bit <= 8; ++bit) EXPECT_EQ(flags.value(static_cast<Flags::Bit>(bit)), -1) << bit;
    EXPECT_STREQ(flags.intro_error_value(), "fallback");
}

TEST(Flags, GroupsReadHighBitFirstAndUnsetWhenAnyBitIs) {
    Flags flags;
    flags.set(Flags::INTRO_ERROR, 1);
    EXPECT_EQ(flags.value(Flags::INTRO_ERROR), 1);
    EXPECT_STREQ(flags.intro_error_value(), "proceed");
    flags.set(Flags::INTRO_ERROR, 2);
    EXPECT_EQ(flags.values(), 0x10);
    EXPECT_STREQ(flags.intro_error_value(), "failure");
    flags.set(Flags::INTRO_ERROR, 3);
    EXPECT_STREQ(flags.intro_error_value(), "fallback");

    flags.set({Flags::INTRO_ERROR_LOW}, -1);
    EXPECT_EQ(flags.value(Flags::INTRO_ERROR), -1);  // high bit still set, low bit not

    // unsetting clears only the mask; the value bit stays behind
    flags.set({Flags::GREYLISTED_SRC_IP}, 1);
    flags.set({Flags::GREYLISTED_SRC_IP}, -1);
    EXPECT_EQ(flags.value(Flags::GREYLISTED_SRC_IP), -1);
    EXPECT_TRUE(flags.values() & Flags::mask(Flags::GREYLISTED_SRC_IP));
}

TEST(Flags, AssignTakesOnlyTheSwitchesTheOtherSets) {
    Flags wide(0xFF, 0x60);
    // a row that sets timeout_means_delivered off and leaves greylisting unset, but
    // carries stray value bits for switches it does not set
    Flags narrow(0x01, 0x02 | 0x80);
    wide.assign(narrow);
    EXPECT_EQ(wide.meaningful(), 0xFF);
    EXPECT_EQ(wide.values(), 0x60);

    Flags on(0x05, 0x05);
    wide.assign(on);
    EXPECT_EQ(wide.value(Flags::TIMEOUT_MEANS_DELIVERED), 1);
    EXPECT_STREQ(wide.intro_error_value(), "proceed");  // the low bit came along, the high bit stayed 0

    Flags none;
    none.assign(Flags(0x02, 0x02));
    EXPECT_EQ(none.meaningful(), 0x02);
    EXPECT_EQ(none.value(Flags::LOST_MEANS_DELIVERED), 1);
    EXPECT_EQ(none.value(Flags::TIMEOUT_MEANS_DELIVERED), -1);
}

TEST(Flags, MergeJoinsMasksAndValuesWithinThem) {
    Flags merged = Flags::merge(Flags(0x01, 0x03), Flags(0x40, 0x40));
    EXPECT_EQ(merged.meaningful(), 0x41);
    EXPECT_EQ(merged.values(), 0x41);  // the stray 0x02 of the first is dropped
}

TEST(Flags, EqualityLooksOnlyInsideTheMask) {
    EXPECT_EQ(Flags(0x01, 0x01), Flags(0x01, 0x81));
    EXPECT_NE(Flags(0x01, 0x01), Flags(0x01, 0x00));
    EXPECT_NE(Flags(0x01, 0x01), Flags(0x03, 0x01));
}

} // namespace
