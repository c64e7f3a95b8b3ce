/*
 * Checks how DateTime writes and reads moments and how DataSize turns size texts into bytes and
 * back. Most tests loop over a table of cases and name the current row through SCOPED_TRACE, so a
 * failed expectation tells which row it belongs to. The tests share only leapDay and the textOf
 * helper and change neither, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <ctime>
#include <string>
#include "base/toolbox/datasize.h"
#include "base/toolbox/datetime.h"

using namespace Tavolen::Toolbox;

namespace {

// Makes a null result comparable, since building a std::string from a null pointer is undefined.
// It also lets EXPECT_EQ compare characters instead of addresses.
std::string textOf(char const* text) {
    return text ? text : "(null)";
}

double leapDay = 1582977600.0;   // 2020-02-29 12:00:00 UTC

} // namespace

TEST(DateTime, Forms) {
    DateTime epoch(0.0);
    EXPECT_EQ(textOf(epoch.sql()), "1970-01-01 00:00:00");
    EXPECT_EQ(textOf(epoch.iso8601()), "1970-01-01T00:00:00+0000");
    EXPECT_EQ(textOf(epoch.ansi()), "Thu Jan  1 00:00:00 1970");
    EXPECT_EQ(textOf(DateTime(leapDay).rfc822()), "Sat, 29 Feb 20 12:00:00 +0000");
    // sql() cuts the fraction: rounding 0.75 would give 12:00:01.
    EXPECT_EQ(textOf(DateTime(leapDay + 0.75).sql()), "2020-02-29 12:00:00");

    struct Case {
        double seconds;
        // Width of the fraction. Zero and below write none, and 7 is expected to give a null text.
        int digits;
        char const* text;
    };
    // The carry can go further than the seconds: 59.9996 at three digits is 60.000, which has to
    // come out as 00:01:00.000.
    Case const cases[] = {
        {1.25, 3, "1970-01-01 00:00:01.250"},
        {1.25, 0, "1970-01-01 00:00:01"},
        {1.25, -2, "1970-01-01 00:00:01"},
        {1.25, 7, "(null)"},
        {1.25, 6, "1970-01-01 00:00:01.250000"},
        {1.5, 1, "1970-01-01 00:00:01.5"},
        // a fraction that rounds up to a whole second carries into the seconds
        {59.9996, 3, "1970-01-01 00:01:00.000"},
        {1.96, 1, "1970-01-01 00:00:02.0"},
        {1.04, 1, "1970-01-01 00:00:01.0"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " " + std::to_string(c.digits));
        EXPECT_EQ(textOf(DateTime(c.seconds).complete(c.digits)), c.text);
    }
}

TEST(DateTime, FormsAreCachedPerFormAndWidth) {
    DateTime time(leapDay + 0.5);
    char const* sql = time.sql();
    // Both sides are char pointers, so this compares addresses: the second call has to return the
    // same stored text.
    EXPECT_EQ(time.sql(), sql);
    EXPECT_EQ(textOf(time.sql()), "2020-02-29 12:00:00");
    EXPECT_EQ(textOf(time.iso8601()), "2020-02-29T12:00:00+0000");
    EXPECT_EQ(textOf(time.sql()), "2020-02-29 12:00:00");
    EXPECT_EQ(textOf(time.complete(1)), "2020-02-29 12:00:00.5");
    // A text kept without regard to the width would still read ".5" here.
    EXPECT_EQ(textOf(time.complete(2)), "2020-02-29 12:00:00.50");
    // The given pattern decides the result, although sql() has already been asked for on the same
    // object.
    EXPECT_EQ(textOf(time.format("%Y", DateTime::sqlUtc, false, 0)), "2020");
}

TEST(DateTime, Parsing) {
    struct Case {
        char const* text;
        double seconds;   // negative: the current time
    };
    Case const cases[] = {
        {"2020-02-29 12:00:00", leapDay},
        {"2020-02-29 12:00:00.5", leapDay + 0.5},
        {"2020-02-29 12:00:00.25", leapDay + 0.25},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777.0},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777.0},
        {"Sun Nov  6 08:49:37 1994", 784111777.0},
        {"2020-02-29 12:00:00Z", -1},
        {"2020-02-29T12:00:00", -1},
        {"2020-02-29 12:00:00.", -1},
        {"2020-02-29 12:00:00 ", -1},
        {"2020-02-29 12:00:00.5x", -1},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", -1},
        {"", -1},
        {"yesterday", -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // Unreadable text falls back to the current time. Reading the clock before and after the
        // parse brackets that value even when a second passes in between.
        double before = double(std::time(nullptr));
        double seconds = DateTime(c.text).seconds();
        if (c.seconds >= 0) {
            EXPECT_DOUBLE_EQ(seconds, c.seconds);
        } else {
            EXPECT_GE(seconds, before);
            EXPECT_LE(seconds, double(std::time(nullptr)));
            // The cast drops a fraction, so the two sides agree only if the fallback is in whole
            // seconds.
            EXPECT_EQ(seconds, double(int64_t(seconds)));
        }
    }
    // what the system writes reads back as the same moment
    DateTime written(leapDay + 0.125);
    EXPECT_DOUBLE_EQ(DateTime(written.complete(3)).seconds(), leapDay + 0.125);
}

TEST(DataSize, Texts) {
    struct Case {
        char const* text;
        uint64_t size;
    };
    // Sizes with a unit match a number held in single precision: 16777217 becomes 16777216, and
    // times 1024 that is 17179869184. Plain byte counts stay exact up to the largest uint64_t.
    Case const cases[] = {
        {"10MB", 10485760},
        {"10 mb", 10485760},
        {"10 Mb", 10485760},
        {"1.5 KB", 1536},
        {"2 TB", 2199023255552ULL},
        {"3.3 GB", 3543347968ULL},
        {"16777217 kb", 17179869184ULL},
        {"100MB", 104857600},
        {"1MB", 1048576},
        {"", 0},
        // without a unit the number counts bytes
        {"52428800", 52428800},
        {"  1048576  ", 1048576},
        {"16777217", 16777217},
        {"18446744073709551615", 18446744073709551615ULL},
        {"512 B", 512},
        {"512 bytes", 512},
        {"12.7", 12},
        {"10 parsecs", 0},
        {"-5 MB", 0},
        {"-5", 0},
        {"MB", 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DataSize(c.text).size, c.size);
        EXPECT_EQ(uint64_t(DataSize(c.text)), c.size);
    }
}

TEST(DataSize, HumanReadable) {
    struct Case {
        uint64_t size;
        char const* text;
    };
    // A unit is used only above its own size, so 1024 stays "1024B" and 1025 becomes "1KB".
    // Fractions are cut: 1536 / 1024 = 1.5 is written "1KB".
    Case const cases[] = {
        {0, "0B"},
        {1024, "1024B"},
        {1025, "1KB"},
        {1536, "1KB"},
        {1048576, "1024KB"},
        {1048577, "1MB"},
        {(uint64_t(1) << 30) + 1, "1GB"},
        {(uint64_t(1) << 40) + 1, "1TB"},
        {uint64_t(5) << 40, "5TB"},
    };
    for (auto const& c : cases) {
        DataSize size;
        size.size = c.size;
        EXPECT_EQ(size.humanReadable(2), c.text) << c.size;
    }
}
