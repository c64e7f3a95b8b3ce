#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace date {
class time_zone;
}

namespace Quillet {

// Reads a free-form date and time, as date formatting in templates accepts it, against
// the given current time (seconds since the epoch); the result is seconds since the
// epoch, or none when the text cannot be read (any error or warning of its parse).
// Fields the text leaves open come from now without overwriting those it sets: no time
// gives 00:00:00 when a date (or a day word) is given and the current time otherwise,
// no date gives today, no year this year. Case does not matter; blanks and commas
// separate items. A text without a zone is read in UTC.
//
// Forms:
//   ISO 8601            2021-03-04, 2021-03-04T05:06:07, 2021-03-04 05:06:07.250,
//                       with "Z", +01:00, +0100 or +01 after the time
//   RFC 2822            Thu, 04 Mar 2021 05:06:07 +0000 (the weekday optional)
//   written dates       4 March 2021, 4th March, March 4, 2021, Mar 4 2021, March 2021,
//                       04 Mar 2021, 2021/03/04, US 03/04/2021 (month first),
//                       day first 04-03-2021 and 04.03.2021
//   times               10:00, 10:00:30, 10:00:30.5, 10am, 10 pm, 10:30pm
//   epoch seconds       @1614834367 (alone)
//   words               now, today, midnight, noon, tomorrow, yesterday, at
//   relative            +1 week, -2 days, 3 days ago, next week, last month, this year,
//                       units sec, min, hour, day, week, fortnight, month, year
//                       (singular, plural, abbreviations)
//   weekdays            monday (today or the next one), next monday, last friday
//   day of month        first day of next month, last day of this month,
//                       first day of March 2021
//   zones               none (UTC), Z, UTC, GMT, UT, numeric offsets, UTC+2,
//                       the abbreviations WET WEST BST CET CEST MET MEST EET EEST MSK
//                       EST EDT CST CDT MST MDT PST PDT AKST AKDT HST JST KST AEST AEDT
//                       ACST AWST NZST NZDT SAST, and IANA names such as Europe/Berlin
//                       (daylight saving from the system's zone files)
// The items combine ("tomorrow 10:00", "2021-03-04 +1 month", "next monday noon").
// Month arithmetic overflows into the next month (January 31 + 1 month is March 3 in
// a common year); days, months and years count on the calendar of the zone (a day
// across a change to summer time has 23 hours), hours, minutes and seconds are elapsed.
// Unreadable: trailing or unknown text, invalid dates or times (February 30, 25:00),
// two dates, two times, two zones, and any other form.
std::optional<int64_t> parseDate(std::string_view text, int64_t now);

// The date layer under the reader. Its objects are made by the functions below and
// handed to the caller, who frees each with the matching free function (ParsedTime and
// ParsedTime::Timezone do that).
namespace Dates {

// one finding of a parse: the byte offset in the text and what was found
struct Message {
    std::size_t position;
    std::string text;
};

// What a parse found: errors (the text does not read) and warnings (it reads, but a
// value in it does not exist, such as February 30 or 25:00).
struct Errors {
    std::vector<Message> warnings;
    std::vector<Message> errors;
};

// A time-zone description: a fixed offset, or a zone of the system's zone files.
struct Zone {
    std::string name;
    date::time_zone const* named = nullptr;  // null: the fixed offset
    int64_t offset = 0;                      // seconds east of UTC
};

// a field the text left open
constexpr int64_t unset = INT64_MIN;

// One moment as read from a text, or made from seconds since the epoch.
struct Time {
    // the calendar fields in the time's zone; unset where the text left them open
    int64_t year = unset, month = unset, day = unset;
    int64_t hour = unset, minute = unset, second = unset;
    bool haveDate = false;  // the text named a date
    bool haveTime = false;  // the text named a time
    bool dayWord = false;   // a day word ("today", "monday"): no time means 00:00:00

    // relative items: calendar months and days, elapsed seconds
    int64_t relativeMonths = 0, relativeDays = 0, relativeSeconds = 0;
    int weekday = -1;          // 0 (Sunday) to 6, -1: none
    int weekdayDirection = 0;  // 0: that day or the next one, 1: next, -1: last
    int dayOf = 0;             // 1: first day of, 2: last day of

    // the zone the fields are in (none: the zone given when the seconds are computed)
    bool haveZone = false;
    int64_t offset = 0;                      // seconds east of UTC, without a named zone
    date::time_zone const* named = nullptr;  // a zone of the zone files

    // "@seconds"
    bool haveStamp = false;
    int64_t stamp = 0;

    // seconds since the epoch, once computed
    int64_t seconds = 0;
};

// The zone of that name: "UTC" is built in, every other name comes from the system's
// zone files. Null when there is no such zone (or the zone files cannot be read).
Zone* zoneOpen(std::string_view name);
void zoneFree(Zone* zone);

// Reads a text. Always gives a time; *errors gets a container of what was found wrong
// (null when nothing was), which the caller frees with errorsFree.
Time* parse(std::string_view text, Errors** errors);
// the moment of the seconds since the epoch, every field set, in the zone
Time* fromSeconds(int64_t seconds, Zone const& zone);
void timeFree(Time* time);
void errorsFree(Errors* errors);

// Fills the fields that the parsed time left open from now, never overwriting one that
// it set: now is seen in the parsed time's zone when it names one; a date or a day word
// without a time gives 00:00:00.
void fillHoles(Time& parsed, Time const& now);

// Computes the seconds since the epoch of a time whose fields are all set, in its own
// zone or else the one given, with its relative items applied. False when the moment
// does not exist (a day beyond its month, a year far beyond the calendar).
bool updateSeconds(Time& time, Zone const& zone);

} // namespace Dates

// Owns the result of one parse: its error container (null when there is none, as for a
// time made from seconds) and its time. Both are freed with it.
class ParsedTime {
public:
    // Owns one time-zone description (null when the name is not known).
    class Timezone {
    public:
        explicit Timezone(std::string_view name);
        Timezone(Timezone const&) = delete;
        Timezone& operator=(Timezone const&) = delete;
        virtual ~Timezone();
        Dates::Zone const* get() const { return zone_; }

    private:
        Dates::Zone* zone_;
    };

    // the parse of a text
    explicit ParsedTime(std::string_view text);
    // the time for now (seconds since the epoch) in the zone, which must be known
    ParsedTime(int64_t now, Timezone const& zone);
    ParsedTime(ParsedTime const&) = delete;
    ParsedTime& operator=(ParsedTime const&) = delete;
    virtual ~ParsedTime();

    Dates::Errors const* errors() const { return errors_; }
    Dates::Time* time() const { return time_; }
    // the parse found an error or a warning
    bool faulty() const { return errors_ && (!errors_->errors.empty() || !errors_->warnings.empty()); }

private:
    Dates::Errors* errors_ = nullptr;
    Dates::Time* time_ = nullptr;
};

} // namespace Quillet
