/*
 * Checks how dates and times written as text are read, against a fixed current moment so that
 * relative texts have one answer. Most tests are tables whose results are compared as UTC text.
 * The later tests take the reading apart: the text is parsed into fields, open fields are filled
 * from the current time, and then the seconds are computed, in that order. Errors and warnings
 * found on the way both make a text unreadable.
 */
#include <gtest/gtest.h>
#include <ctime>
#include <string>
#include "template/dates.h"

namespace {

// Thursday, 4 March 2021, 12:34:56 UTC
constexpr int64_t now = 1614861296;

// A missing result becomes a word, so that tables can compare success and failure alike. The
// conversion uses UTC, which keeps the time zone of the machine out of the results.
std::string utc(std::optional<int64_t> seconds) {
    if (!seconds) return "unreadable";
    time_t moment = static_cast<time_t>(*seconds);
    struct tm broken;
    gmtime_r(&moment, &broken);
    char buffer[64];
    strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &broken);
    return buffer;
}

// A text without a zone is taken as UTC. An offset is removed to reach UTC, so 05:06:07 -0500 is
// expected as 10:06:07, and +01:00 gives 04:06:07.
struct Case {
    char const* text;
    char const* expected;  // in UTC
};

} // namespace

// A date without a time means midnight, and a time without a date means today. A shift alone, such
// as "+1 week", keeps the current time of day, while "today" and the weekday names go back to
// midnight. "first day of next month" keeps the time too, but naming the month, as in "last day of
// February 2020", makes it a date at midnight.
TEST(Dates, Forms) {
    // With slashes and the year last, the month comes first; with dashes or dots, the day does.
    // The current day is a Thursday, so "thursday" is today and "next thursday" is seven days
    // later. Adding a month keeps the day number and lets it run over: 31 January plus one month
    // is 31 February, which becomes 3 March in 2021 and 2 March in the leap year 2020.
    Case const cases[] = {
        // ISO 8601
        {"2021-03-04", "2021-03-04 00:00:00"},
        {"2021-03-04T05:06:07Z", "2021-03-04 05:06:07"},
        {"2021-03-04t05:06:07z", "2021-03-04 05:06:07"},
        {"2021-03-04T05:06:07.250+01:00", "2021-03-04 04:06:07"},
        {"2021-03-04T05:06:07+01", "2021-03-04 04:06:07"},
        {"2021-03-04 05:06:07 -0500", "2021-03-04 10:06:07"},
        {"2021-03-04 05:06", "2021-03-04 05:06:00"},
        // RFC 2822
        {"Thu, 04 Mar 2021 05:06:07 +0000", "2021-03-04 05:06:07"},
        {"04 Mar 2021 05:06:07 GMT", "2021-03-04 05:06:07"},
        {"Thu, 4 Mar 2021 05:06:07 EST", "2021-03-04 10:06:07"},
        {"4 Mar 2021 05:06:07 PDT", "2021-03-04 12:06:07"},
        // written dates
        {"4 March 2021", "2021-03-04 00:00:00"},
        {"4th March 2021", "2021-03-04 00:00:00"},
        {"March 4, 2021", "2021-03-04 00:00:00"},
        {"Mar 4 2021 10:00", "2021-03-04 10:00:00"},
        {"March 2021", "2021-03-01 00:00:00"},
        {"25 December", "2021-12-25 00:00:00"},
        {"2021/03/04", "2021-03-04 00:00:00"},
        {"03/04/2021", "2021-03-04 00:00:00"},
        {"04-03-2021", "2021-03-04 00:00:00"},
        {"04.03.2021", "2021-03-04 00:00:00"},
        {"2020-02-29", "2020-02-29 00:00:00"},
        // times alone: today
        {"10:00", "2021-03-04 10:00:00"},
        {"10:00:30", "2021-03-04 10:00:30"},
        {"10am", "2021-03-04 10:00:00"},
        {"10 pm", "2021-03-04 22:00:00"},
        {"12am", "2021-03-04 00:00:00"},
        {"10:30pm", "2021-03-04 22:30:00"},
        {"@1614834367", "2021-03-04 05:06:07"},
        {"@-1", "1969-12-31 23:59:59"},
        // words and relative items
        {"now", "2021-03-04 12:34:56"},
        {"today", "2021-03-04 00:00:00"},
        {"midnight", "2021-03-04 00:00:00"},
        {"noon", "2021-03-04 12:00:00"},
        {"tomorrow", "2021-03-05 00:00:00"},
        {"yesterday", "2021-03-03 00:00:00"},
        {"+1 week", "2021-03-11 12:34:56"},
        {"-2 days", "2021-03-02 12:34:56"},
        {"3 days ago", "2021-03-01 12:34:56"},
        {"+2 hours 30 minutes", "2021-03-04 15:04:56"},
        {"next week", "2021-03-11 12:34:56"},
        {"last year", "2020-03-04 12:34:56"},
        {"next monday", "2021-03-08 00:00:00"},
        {"last friday", "2021-02-26 00:00:00"},
        {"thursday", "2021-03-04 00:00:00"},
        {"next thursday", "2021-03-11 00:00:00"},
        {"first day of next month", "2021-04-01 12:34:56"},
        {"last day of this month", "2021-03-31 12:34:56"},
        {"last day of February 2020", "2020-02-29 00:00:00"},
        // combined with a date
        {"tomorrow 10:00", "2021-03-05 10:00:00"},
        {"next monday noon", "2021-03-08 12:00:00"},
        {"2021-03-03 03:04:05 +1 day", "2021-03-04 03:04:05"},
        {"2021-01-31 +1 month", "2021-03-03 00:00:00"},
        {"2020-01-31 +1 month", "2020-03-02 00:00:00"},
        {"2021-03-04 -1 year", "2020-03-04 00:00:00"},
        // zones
        {"10:00 UTC", "2021-03-04 10:00:00"},
        {"10:00 UTC+2", "2021-03-04 08:00:00"},
        {"10:00 CEST", "2021-03-04 08:00:00"},
        {"10:00 Europe/Berlin", "2021-03-04 09:00:00"},
        {"2021-07-01 10:00 America/New_York", "2021-07-01 14:00:00"},
        {"2021-03-04 10:00 America/Argentina/Buenos_Aires", "2021-03-04 13:00:00"},
        // across the change to summer time in Berlin (28 March 2021, 02:00 -> 03:00)
        {"2021-03-28 01:30 Europe/Berlin", "2021-03-28 00:30:00"},
        {"2021-03-28 03:30 Europe/Berlin", "2021-03-28 01:30:00"},
        {"2021-03-27 12:00 Europe/Berlin +1 day", "2021-03-28 10:00:00"},
        {"2021-03-27 12:00 Europe/Berlin +24 hours", "2021-03-28 11:00:00"},
        {"2021-10-31 12:00 Europe/Berlin", "2021-10-31 11:00:00"},
    };
    // In the Berlin cases, a day keeps the clock time while hours count elapsed time. Noon on 27
    // March is 11:00 UTC; one day later noon is 10:00 UTC because summer time has begun, but 24
    // hours later it is 11:00 UTC.
    for (auto const& c : cases) EXPECT_EQ(utc(Quillet::parseDate(c.text, now)), c.expected) << c.text;
}

TEST(Dates, TodayInTheZoneOfTheText) {
    // 23:30 UTC is already the next day in Berlin
    int64_t lateEvening = 1614900600;  // 2021-03-04 23:30:00 UTC
    // The current moment is moved to the zone of the text before the day is taken. In Berlin it is
    // already 5 March, whose midnight is 23:00 UTC on 4 March.
    EXPECT_EQ(utc(Quillet::parseDate("today Europe/Berlin", lateEvening)), "2021-03-04 23:00:00");
    EXPECT_EQ(utc(Quillet::parseDate("today", lateEvening)), "2021-03-04 00:00:00");
}

TEST(Dates, Unreadable) {
    // The whole text must be understood, with at most one date, one time and one zone. Also
    // refused are days and times that do not exist, incomplete items such as "+1" or "March", a
    // time stamp combined with a zone, and shifts too large to represent.
    for (char const* text : {"", "not a date", "2021-02-30", "2021-13-01", "2021-02-29", "25:00", "10:61",
                             "10:00 foo", "2021-03-04 trailing", "2021-03-04 2021-03-05", "10:00 11:00",
                             "noon 10:00", "10:00 UTC EST", "10:00 +01:00 CET", "10:00 Mars/Olympus", "5",
                             "13pm", "0am", "@123 UTC", "ago", "first day of", "monday friday", "March",
                             "+1", "+99999999999 days", "2021-03-04 +9999999 years", "10:00 \xc3\xa9"})
        EXPECT_EQ(utc(Quillet::parseDate(text, now)), "unreadable") << text;
}

namespace {

// the calendar fields as "Y-M-D h:i:s", "?" for a field left open
std::string fields(Quillet::Dates::Time const& time) {
    // An open field has a marker value of its own, so hour 0 is written as "0" and stays distinct
    // from an hour not given. Numbers are not padded, hence "2021-3-4".
    auto field = [](int64_t value) { return value == Quillet::Dates::unset ? std::string("?") : std::to_string(value); };
    return field(time.year) + "-" + field(time.month) + "-" + field(time.day) + " " + field(time.hour) + ":" +
           field(time.minute) + ":" + field(time.second);
}

} // namespace

// The parse keeps what the text left open; filling from now sets only that.
TEST(ParsedTime, FillsOnlyWhatTheTextLeftOpen) {
    // Each case is followed through three stages: the fields as parsed, the same fields after
    // filling, and the final moment.
    struct Fill {
        char const* text;
        char const* parsed;  // the fields of the parse
        char const* filled;  // after filling from now (2021-03-04 12:34:56)
        char const* moment;  // in UTC
    };
    // Filling does not always copy the time of day: "25 December" takes only the year from now and
    // gets 0:0:0, while "+1 day" takes every field. The shift itself is not applied yet, so
    // "tomorrow" still shows 4 March after filling and moves to 5 March when the seconds are
    // computed.
    Fill const cases[] = {
        {"10:00", "?-?-? 10:0:0", "2021-3-4 10:0:0", "2021-03-04 10:00:00"},
        {"2020-07-15", "2020-7-15 ?:?:?", "2020-7-15 0:0:0", "2020-07-15 00:00:00"},
        {"+1 day", "?-?-? ?:?:?", "2021-3-4 12:34:56", "2021-03-05 12:34:56"},
        {"25 December", "?-12-25 ?:?:?", "2021-12-25 0:0:0", "2021-12-25 00:00:00"},
        {"tomorrow", "?-?-? ?:?:?", "2021-3-4 0:0:0", "2021-03-05 00:00:00"},
        // now as seen in the zone of the text (13:34:56 in Berlin)
        {"Europe/Berlin", "?-?-? ?:?:?", "2021-3-4 13:34:56", "2021-03-04 12:34:56"},
    };
    Quillet::ParsedTime::Timezone zone("UTC");
    // An unknown zone name gives null, and the pointer is dereferenced in the loop.
    ASSERT_TRUE(zone.get());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // Parsed anew for each case, because filling changes the fields in place.
        Quillet::ParsedTime parsed(c.text);
        Quillet::ParsedTime current(now, zone);
        ASSERT_TRUE(parsed.time());
        EXPECT_FALSE(parsed.faulty());
        // With nothing to report there is no findings object at all, so callers must test the
        // pointer before reading it.
        EXPECT_EQ(parsed.errors(), nullptr);
        // Compared before filling, which overwrites the open fields.
        EXPECT_EQ(fields(*parsed.time()), c.parsed);
        Quillet::Dates::fillHoles(*parsed.time(), *current.time());
        EXPECT_EQ(fields(*parsed.time()), c.filled);
        // The zone passed here gives way to one named in the text: 13:34:56 with Europe/Berlin
        // ends as 12:34:56 UTC although UTC is passed.
        ASSERT_TRUE(Quillet::Dates::updateSeconds(*parsed.time(), *zone.get()));
        EXPECT_EQ(utc(parsed.time()->seconds), c.moment);
        // The single call must agree with the steps done by hand.
        EXPECT_EQ(utc(Quillet::parseDate(c.text, now)), c.moment);
        // now itself is untouched
        EXPECT_EQ(fields(*current.time()), "2021-3-4 12:34:56");
    }
}

// Errors and warnings of a parse: a text that reads but names a date or time that does
// not exist has only a warning, and is unreadable all the same.
TEST(ParsedTime, ErrorsAndWarnings) {
    struct Finding {
        char const* text;
        char const* errors;    // the messages, joined by "|"
        char const* warnings;
    };
    // Dates and times are checked for existence only when the text could be read: "2021-02-30 foo"
    // reports the unexpected text and no invalid date. When both are invalid, the time warning
    // comes before the date warning.
    Finding const cases[] = {
        {"2021-02-30", "", "The parsed date was invalid"},
        {"2021-13-01", "", "The parsed date was invalid"},
        {"31 February", "", "The parsed date was invalid"},
        {"25:00", "", "The parsed time was invalid"},
        {"13pm", "", "The parsed time was invalid"},
        {"2021-02-30 25:00", "", "The parsed time was invalid|The parsed date was invalid"},
        {"2021-02-30 foo", "Unexpected text", ""},
        {"", "Empty string", ""},
        {"10:00 \xc3\xa9", "Unexpected character", ""},
        {"2021-03-04 2021-03-05", "A second date in the text", ""},
        {"noon 10:00", "A second time in the text", ""},
        {"10:00 UTC EST", "A second time zone in the text", ""},
        {"10:00 Mars/Olympus", "The timezone could not be found in the database", ""},
        {"@123 UTC", "A time stamp stands alone", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        Quillet::ParsedTime parsed(c.text);
        // Even a text that cannot be read yields a time object.
        ASSERT_TRUE(parsed.time());
        ASSERT_TRUE(parsed.errors());
        EXPECT_TRUE(parsed.faulty());
        // Joining keeps the order of the messages, so the comparison also fails if they are
        // swapped or one is added.
        auto join = [](std::vector<Quillet::Dates::Message> const& list) {
            std::string text;
            for (auto const& message : list) text += (text.empty() ? "" : "|") + message.text;
            return text;
        };
        EXPECT_EQ(join(parsed.errors()->errors), c.errors);
        EXPECT_EQ(join(parsed.errors()->warnings), c.warnings);
        // A warning alone is enough for no result, although the parse itself found no error.
        EXPECT_EQ(utc(Quillet::parseDate(c.text, now)), "unreadable");
    }
    // a day that exists only in some years: known once the year comes from now
    Quillet::ParsedTime leap("29 February");
    // Without a year the day may exist, so the parse has no complaint. Filling in 2021 makes it
    // impossible.
    EXPECT_FALSE(leap.faulty());
    EXPECT_EQ(utc(Quillet::parseDate("29 February", now)), "unreadable");
    // Going back 365 days from 4 March 2021 gives 4 March 2020, and that year has a 29 February.
    EXPECT_EQ(utc(Quillet::parseDate("29 February", now - 365 * 86400)), "2020-02-29 00:00:00");
    // where a finding is: the byte offset of what could not be read
    Quillet::ParsedTime trailing("10:00 foo");
    ASSERT_TRUE(trailing.errors());
    ASSERT_EQ(trailing.errors()->errors.size(), 1u);
    // The time takes bytes 0 to 4 and the space is byte 5, so the unread word starts at 6.
    EXPECT_EQ(trailing.errors()->errors[0].position, 6u);
    // a zone that is not known has no description
    EXPECT_EQ(Quillet::ParsedTime::Timezone("Mars/Olympus").get(), nullptr);
    EXPECT_NE(Quillet::ParsedTime::Timezone("Europe/Berlin").get(), nullptr);
}
