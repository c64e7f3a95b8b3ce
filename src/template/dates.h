#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace Quillet {

// Reads a free-form date and time, as date formatting in templates accepts it, against
// the given current time (seconds since the epoch); the result is seconds since the
// epoch, or none when the text cannot be read. Fields the text leaves open come from
// now without overwriting those it sets: no time gives 00:00:00 when a date (or a day
// word) is given and the current time otherwise, no date gives today, no year this
// year. Case does not matter; blanks and commas separate items.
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

} // namespace Quillet
