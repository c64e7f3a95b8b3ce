/*
 * Turns date and time text such as "next monday 10:30" into seconds since the epoch. The text is
 * cut into tokens, and a parser reads them item by item into a Time whose fields start out unset.
 * fillHoles then takes what is still unset from the current time, and updateSeconds applies the
 * relative amounts and the zone. The calls must come in that order, because updateSeconds refuses
 * a time with unset fields. An error ends the reading, while a warning is only recorded beside the
 * result.
 */
#include "template/dates.h"
#include <date/date.h>
#include <date/tz.h>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Quillet {

namespace {

// A run of digits and a run of letters are separate tokens even when they touch: "4th" gives the
// number 4 and the word "th" with blank false. The parser uses blank to tell "+01:00" from loose
// pieces.
struct Token {
    enum Kind { number, word, symbol } kind;
    std::string text;      // words in lower case
    std::string original;  // as written (zone names)
    bool blank;            // white space before it
    size_t position;       // byte offset in the text
};

// false, with the offset of the byte, at a byte beyond ASCII
bool tokenize(std::string_view text, std::vector<Token>& tokens, size_t& failed) {
    bool blank = false;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            blank = true;
            ++i;
            continue;
        }
        size_t start = i;
        // The token takes over the blank flag gathered since the previous one; the flag is cleared
        // again once the token is stored.
        Token token{Token::symbol, {}, {}, blank, start};
        if (c >= '0' && c <= '9') {
            token.kind = Token::number;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
            token.kind = Token::word;
            while (i < text.size() && (isalpha(static_cast<unsigned char>(text[i])) || text[i] == '_') &&
                   static_cast<unsigned char>(text[i]) < 0x80)
                ++i;
        } else if (c < 0x80) {
            // Every other ASCII byte is a symbol token of its own, so "::" gives two.
            ++i;
        } else {
            failed = i;
            return false;
        }
        token.original.assign(text.substr(start, i - start));
        // Words are compared in lower case, but names of the zone files depend on case, so both
        // spellings are kept.
        token.text = token.original;
        for (char& t : token.text) t = static_cast<char>(tolower(static_cast<unsigned char>(t)));
        tokens.push_back(std::move(token));
        blank = false;
    }
    return true;
}

struct Named {
    char const* name;
    int value;
};

constexpr Named months[] = {
    {"january", 1}, {"february", 2}, {"march", 3}, {"april", 4}, {"may", 5}, {"june", 6}, {"july", 7},
    {"august", 8}, {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12}, {"jan", 1},
    {"feb", 2}, {"mar", 3}, {"apr", 4}, {"jun", 6}, {"jul", 7}, {"aug", 8}, {"sep", 9}, {"sept", 9},
    {"oct", 10}, {"nov", 11}, {"dec", 12}};

// Sunday is 0, matching c_encoding() of the date library, with which updateSeconds compares these
// values.
constexpr Named weekdays[] = {
    {"sunday", 0}, {"monday", 1}, {"tuesday", 2}, {"wednesday", 3}, {"thursday", 4}, {"friday", 5},
    {"saturday", 6}, {"sun", 0}, {"mon", 1}, {"tue", 2}, {"tues", 2}, {"wed", 3}, {"thu", 4}, {"thur", 4},
    {"thurs", 4}, {"fri", 5}, {"sat", 6}};

// The values are stored in the table of unit words and come back through Parser::unit to
// addRelative.
enum Unit { unitSeconds, unitMinutes, unitHours, unitDays, unitWeeks, unitFortnights, unitMonths, unitYears };

constexpr Named units[] = {
    {"sec", unitSeconds}, {"secs", unitSeconds}, {"second", unitSeconds}, {"seconds", unitSeconds}, {"min", unitMinutes},
    {"mins", unitMinutes}, {"minute", unitMinutes}, {"minutes", unitMinutes}, {"hour", unitHours}, {"hours", unitHours},
    {"day", unitDays}, {"days", unitDays}, {"week", unitWeeks}, {"weeks", unitWeeks}, {"fortnight", unitFortnights},
    {"fortnights", unitFortnights}, {"month", unitMonths}, {"months", unitMonths}, {"year", unitYears},
    {"years", unitYears}};

// fixed offsets in minutes east of UTC
constexpr Named abbreviations[] = {
    {"z", 0}, {"ut", 0}, {"utc", 0}, {"gmt", 0}, {"wet", 0}, {"west", 60}, {"bst", 60}, {"cet", 60},
    {"cest", 120}, {"met", 60}, {"mest", 120}, {"eet", 120}, {"eest", 180}, {"msk", 180}, {"est", -300},
    {"edt", -240}, {"cst", -360}, {"cdt", -300}, {"mst", -420}, {"mdt", -360}, {"pst", -480},
    {"pdt", -420}, {"akst", -540}, {"akdt", -480}, {"hst", -600}, {"jst", 540}, {"kst", 540},
    {"aest", 600}, {"aedt", 660}, {"acst", 570}, {"awst", 480}, {"nzst", 720}, {"nzdt", 780},
    {"sast", 120}};

// Success is reported apart from the value, because the offsets can be negative and no number is
// free to mean "not found". The value stays untouched when the name is missing.
template <size_t N>
bool lookup(Named const (&table)[N], std::string const& name, int& value) {
    for (auto const& entry : table)
        if (name == entry.name) {
            value = entry.value;
            return true;
        }
    return false;
}

// The month must be 1 to 12. February gives 28 for 2021 and 29 for 2000.
int64_t lastDay(int64_t year, int64_t month) {
    return static_cast<unsigned>(date::year_month_day_last(date::year(static_cast<int>(year)),
                                                           date::month_day_last(date::month(static_cast<unsigned>(month))))
                                     .day());
}

// a zone of the system's zone files; null when there is none of that name or the
// files cannot be read
date::time_zone const* lookupZone(std::string const& name) {
    try {
        return date::locate_zone(name);
    } catch (std::exception const&) {
        return nullptr;
    }
}

// Reads the tokens from left to right into a Time and an Errors that the caller owns and must keep
// alive. The alternatives look ahead by offsets from position_ and step over their tokens once
// these match; numericDate and dayOf can then hand the rest on to time and relative.
class Parser {
public:
    Parser(std::vector<Token> tokens, Dates::Time& time, Dates::Errors& errors)
        : tokens_(std::move(tokens)), time_(time), errors_(errors) {}

    void run();

private:
    // Null past the end lets the tests below look ahead without checking the length themselves.
    Token const* at(size_t offset) const {
        return position_ + offset < tokens_.size() ? &tokens_[position_ + offset] : nullptr;
    }
    // The limits count digits and do not bound the value: four digits accept "2021" as well as
    // "0004".
    bool number(size_t offset, size_t least, size_t most) const {
        Token const* token = at(offset);
        return token && token->kind == Token::number && token->text.size() >= least && token->text.size() <= most;
    }
    bool symbol(size_t offset, char c) const {
        Token const* token = at(offset);
        return token && token->kind == Token::symbol && token->text[0] == c;
    }
    bool word(size_t offset, char const* w) const {
        Token const* token = at(offset);
        return token && token->kind == Token::word && token->text == w;
    }
    // The result -1 can stand for "no such word" because months, weekdays and units have no
    // negative values.
    int table(size_t offset, Named const* begin, Named const* end) const {
        Token const* token = at(offset);
        if (!token || token->kind != Token::word) return -1;
        for (auto const* entry = begin; entry != end; ++entry)
            if (token->text == entry->name) return entry->value;
        return -1;
    }
    int month(size_t offset) const { return table(offset, std::begin(months), std::end(months)); }
    int weekday(size_t offset) const { return table(offset, std::begin(weekdays), std::end(weekdays)); }
    int unit(size_t offset) const { return table(offset, std::begin(units), std::end(units)); }
    // no white space before any of the tokens from first to last
    bool joined(size_t first, size_t last) const {
        // Callers start at the second token of an item, so white space may stand before the item
        // but not inside it.
        for (size_t i = first; i <= last; ++i)
            if (!at(i) || at(i)->blank) return false;
        return true;
    }
    // The token must exist and be a number, so callers test it with number() first, which also
    // limits its length to what the conversion can hold.
    int64_t value(size_t offset) const { return std::stoll(at(offset)->text); }
    size_t here() const { return position_ < tokens_.size() ? tokens_[position_].position : 0; }

    // why the current item does not read, when that is more than unexpected text (set by
    // an alternative that fails, cleared at the start of every item)
    void refuse(char const* reason) { reason_ = reason; }
    void warn(size_t position, char const* text) { errors_.warnings.push_back({position, text}); }

    // Takes one date per text. A missing year or day is stored as unset for fillHoles. It is
    // called while position_ is still on the date's first token, so that run can point its warning
    // there.
    bool setDate(std::optional<int64_t> year, int64_t monthValue, std::optional<int64_t> day) {
        if (time_.haveDate) {
            refuse("A second date in the text");
            return false;
        }
        time_.haveDate = true;
        datePosition_ = here();
        time_.year = year.value_or(Dates::unset);
        time_.month = monthValue;
        time_.day = day.value_or(Dates::unset);
        return true;
    }
    // a time whose values do not exist reads with a warning
    bool setTime(int64_t hour, int64_t minute, int64_t second, size_t position, bool valid = true) {
        if (time_.haveTime) {
            refuse("A second time in the text");
            return false;
        }
        // Second 60 passes as a leap second. A faulty time is still stored, so that reading can go
        // on after the warning.
        if (!valid || hour > 23 || minute > 59 || second > 60) warn(position, "The parsed time was invalid");
        time_.haveTime = true;
        time_.hour = hour;
        time_.minute = minute;
        time_.second = second;
        return true;
    }
    bool setOffset(int64_t minutes) {
        if (time_.haveZone) {
            refuse("A second time zone in the text");
            return false;
        }
        time_.haveZone = true;
        time_.offset = minutes * 60;
        return true;
    }
    // Amounts gather in three counters, because updateSeconds applies months, days and seconds in
    // different ways. They add up: "+1 week 2 days" gives 7 + 2 = 9 days.
    void addRelative(int unitValue, int64_t amount) {
        switch (unitValue) {
        case unitSeconds: time_.relativeSeconds += amount; break;
        case unitMinutes: time_.relativeSeconds += amount * 60; break;
        case unitHours: time_.relativeSeconds += amount * 3600; break;
        case unitDays: time_.relativeDays += amount; break;
        case unitWeeks: time_.relativeDays += amount * 7; break;
        case unitFortnights: time_.relativeDays += amount * 14; break;
        case unitMonths: time_.relativeMonths += amount; break;
        case unitYears: time_.relativeMonths += amount * 12; break;
        default: break;
        }
        relative_ = true;
    }
    // an hour of 1 to 12 with am or pm; false for another hour
    static bool meridian(std::string const& w, int64_t& hour) {
        // Examples: 12 am becomes 0, 12 pm stays 12 and 3 pm becomes 15. For 13 pm the hour is
        // left alone, and setTime warns because of the false result.
        if (hour < 1 || hour > 12) return false;
        if (hour == 12) hour = 0;
        if (w == "pm") hour += 12;
        return true;
    }
    // The direction is 1 for "next", -1 for "last" or "previous", and 0 for "this" or a bare day
    // name. A weekday also counts as a day word, so without a time it means midnight.
    bool setWeekday(int day, int direction) {
        if (time_.weekday >= 0) {
            refuse("A second day of the week in the text");
            return false;
        }
        time_.weekday = day;
        time_.weekdayDirection = direction;
        time_.dayWord = true;
        return true;
    }

    bool item();
    bool timestamp();
    bool numericDate();
    bool time();
    bool writtenDate();
    bool dayOf();
    bool relative();
    bool zone();
    bool keyword();

    std::vector<Token> tokens_;
    Dates::Time& time_;
    Dates::Errors& errors_;
    size_t position_ = 0;
    // Counts the items other than commas, to check that a time stamp is the only one.
    size_t items_ = 0;
    // Tells "ago" whether there is an amount before it to turn around.
    bool relative_ = false;
    char const* reason_ = nullptr;
    size_t datePosition_ = 0;
};

// amounts of relative items and epoch seconds are bounded, so the arithmetic cannot overflow
constexpr size_t maxAmountDigits = 9;

// For "@-86400" the sign moves n to 2, the stamp becomes -86400 and three tokens are passed.
bool Parser::timestamp() {
    if (!symbol(0, '@')) return false;
    size_t n = 1;
    bool negative = symbol(1, '-');
    if (negative) ++n;
    if (!number(n, 1, 12)) return false;
    time_.stamp = negative ? -value(n) : value(n);
    time_.haveStamp = true;
    position_ += n + 1;
    return true;
}

// The second separator must equal the first, so "2021-03/04" is not a date. Ranges are not checked
// here; run does that after the last item.
bool Parser::numericDate() {
    // 2021-03-04 and 2021/03/04
    if (number(0, 4, 4) && (symbol(1, '-') || symbol(1, '/')) && number(2, 1, 2) && symbol(3, at(1)->text[0]) &&
        number(4, 1, 2) && joined(1, 4)) {
        if (!setDate(value(0), value(2), value(4))) return false;
        position_ += 5;
        // the ISO "T" before the time
        if (word(0, "t") && joined(0, 1) && number(1, 1, 2)) {
            // Steps over the "T", after which a time has to follow at once. When a space separates
            // date and time, the time is read as an item of its own.
            ++position_;
            return time();
        }
        return true;
    }
    // 03/04/2021 (month first), 04-03-2021 and 04.03.2021 (day first)
    if (number(0, 1, 2) && (symbol(1, '/') || symbol(1, '-') || symbol(1, '.')) && number(2, 1, 2) &&
        symbol(3, at(1)->text[0]) && number(4, 4, 4) && joined(1, 4)) {
        bool monthFirst = at(1)->text[0] == '/';
        if (!setDate(value(4), monthFirst ? value(0) : value(2), monthFirst ? value(2) : value(0))) return false;
        position_ += 5;
        return true;
    }
    return false;
}

// A number counts as a time only with a colon and two-digit minutes, or with am or pm. For "10:30
// pm" n goes from 3 to 4 and the hour becomes 22.
bool Parser::time() {
    if (!number(0, 1, 2)) return false;
    int64_t hour = value(0), minute = 0, second = 0;
    size_t n;
    bool valid = true;
    if (symbol(1, ':') && number(2, 2, 2) && joined(1, 2)) {
        minute = value(2);
        n = 3;
        if (symbol(3, ':') && number(4, 2, 2) && joined(3, 4)) {
            second = value(4);
            n = 5;
            // a fraction of a second is read and dropped
            if ((symbol(5, '.') || symbol(5, ',')) && number(6, 1, 64) && joined(5, 6)) n = 7;
        }
        if (at(n) && at(n)->kind == Token::word && (at(n)->text == "am" || at(n)->text == "pm")) {
            valid = meridian(at(n)->text, hour);
            ++n;
        }
    } else if (at(1) && at(1)->kind == Token::word && (at(1)->text == "am" || at(1)->text == "pm")) {
        valid = meridian(at(1)->text, hour);
        n = 2;
    } else {
        // A bare number is left to the later alternatives, such as the 4 in "4 March" or in "4
        // days".
        return false;
    }
    if (!setTime(hour, minute, second, here(), valid)) return false;
    position_ += n;
    return true;
}

bool Parser::writtenDate() {
    // 4 March 2021, 4th March, 04 Mar 2021
    if (number(0, 1, 2)) {
        size_t n = 1;
        // The ending must touch the number, as in "4th".
        if (at(1) && at(1)->kind == Token::word && !at(1)->blank &&
            (at(1)->text == "st" || at(1)->text == "nd" || at(1)->text == "rd" || at(1)->text == "th"))
            ++n;
        int m = month(n);
        if (m < 0) return false;
        int64_t day = value(0);
        ++n;
        if (symbol(n, '.')) ++n;
        std::optional<int64_t> year;
        if (number(n, 4, 4) && !symbol(n + 1, ':')) year = value(n++);
        if (!setDate(year, m, day)) return false;
        position_ += n;
        return true;
    }
    // March 4, 2021, Mar 4 2021, March 2021
    int m = month(0);
    if (m < 0) return false;
    size_t n = 1;
    if (symbol(n, '.')) ++n;
    // The number of digits decides: four make a year, and the date is then the first of that
    // month; one or two make a day.
    if (number(n, 4, 4)) {
        if (!setDate(value(n), m, 1)) return false;
        position_ += n + 1;
        return true;
    }
    // A colon after the number marks an hour, so "March 10:30" is not taken as the tenth of March.
    if (!number(n, 1, 2) || symbol(n + 1, ':')) return false;
    int64_t day = value(n++);
    if (at(n) && at(n)->kind == Token::word && !at(n)->blank &&
        (at(n)->text == "st" || at(n)->text == "nd" || at(n)->text == "rd" || at(n)->text == "th"))
        ++n;
    // The comma belongs to the date only when a year follows it. In "March 4, 10:30" n goes back
    // to the comma, which item() skips before the time is read.
    size_t afterDay = n;
    if (symbol(n, ',')) ++n;
    std::optional<int64_t> year;
    if (number(n, 4, 4) && !symbol(n + 1, ':')) year = value(n++);
    else n = afterDay;
    if (!setDate(year, m, day)) return false;
    position_ += n;
    return true;
}

bool Parser::dayOf() {
    if (!(word(0, "first") || word(0, "last")) || !word(1, "day") || !word(2, "of")) return false;
    if (time_.dayOf) return false;
    // Only the wish is noted here, 1 for the first day and 2 for the last. The day itself depends
    // on the month that results once relative months are added.
    time_.dayOf = word(0, "first") ? 1 : 2;
    position_ += 3;
    // a month named, with or without its year
    int m = month(0);
    if (m >= 0) {
        std::optional<int64_t> year;
        size_t n = 1;
        if (number(1, 4, 4)) {
            year = value(1);
            n = 2;
        }
        // Day 1 exists in every month and so passes the checks; updateSeconds replaces it for
        // "last day of", giving 28 for February 2021.
        if (!setDate(year, m, 1)) return false;
        position_ += n;
        return true;
    }
    // next month, last month, this month: read by the relative items
    return relative();
}

bool Parser::relative() {
    // next monday, last friday, this week, next month
    if (word(0, "next") || word(0, "last") || word(0, "previous") || word(0, "this")) {
        // The direction serves as the amount for a unit too: "last week" adds -7 days, while "this
        // week" adds nothing yet counts as a relative item.
        int direction = word(0, "next") ? 1 : word(0, "this") ? 0 : -1;
        int day = weekday(1);
        if (day >= 0) {
            if (!setWeekday(day, direction)) return false;
            position_ += 2;
            return true;
        }
        int u = unit(1);
        if (u < 0) return false;
        addRelative(u, direction);
        position_ += 2;
        return true;
    }
    // +1 week, -2 days, 3 days
    size_t n = 0;
    int64_t sign = 1;
    if (symbol(0, '+') || symbol(0, '-')) {
        sign = symbol(0, '-') ? -1 : 1;
        n = 1;
    }
    if (!number(n, 1, maxAmountDigits)) return false;
    int u = unit(n + 1);
    // A signed number without a unit, such as "+0100", is left for zone() to read as an offset.
    if (u < 0) return false;
    addRelative(u, sign * value(n));
    position_ += n + 2;
    return true;
}

// n is the number of tokens before the sign: 0 for a plain offset, 1 after a word such as UTC.
// "UTC+2" reads as 120 minutes.
bool Parser::zone() {
    size_t n = 0;
    int minutesEast = 0;
    Token const* first = at(0);
    if (!first) return false;
    if (first->kind == Token::word && lookup(abbreviations, first->text, minutesEast)) {
        n = 1;
        // Only these names may carry an offset, and it must touch them; other abbreviations stand
        // for their fixed offset alone.
        bool universal = first->text == "utc" || first->text == "gmt" || first->text == "ut";
        // UTC+2, GMT-05:00
        if (!(universal && (symbol(1, '+') || symbol(1, '-')) && joined(1, 2))) {
            if (!setOffset(minutesEast)) return false;
            position_ += n;
            return true;
        }
    }
    // +01:00, +0100, +01, -5 after UTC
    if ((symbol(n, '+') || symbol(n, '-')) && number(n + 1, 1, 4) && joined(n + 1, n + 1)) {
        int64_t sign = symbol(n, '-') ? -1 : 1;
        std::string const& digits = at(n + 1)->text;
        int64_t hours, minutes = 0;
        size_t used = n + 2;
        if (digits.size() <= 2) {
            // A single digit is an offset only after UTC, GMT or UT.
            if (digits.size() == 1 && n == 0) return false;
            hours = value(n + 1);
            if (symbol(used, ':') && number(used + 1, 2, 2) && joined(used, used + 1)) {
                minutes = value(used + 1);
                used += 2;
            }
        } else if (digits.size() == 4) {
            // Four digits are hours and minutes together: "+0530" gives 5 and 30, so 330 minutes.
            // Three digits are refused.
            hours = std::stoll(digits.substr(0, 2));
            minutes = std::stoll(digits.substr(2));
        } else {
            return false;
        }
        if (hours > 14 || minutes > 59) return false;
        // The sign covers the whole sum, so "-05:30" is -330 minutes and not -270.
        if (!setOffset(sign * (hours * 60 + minutes))) return false;
        position_ += used;
        return true;
    }
    // An offset was begun after the name but does not read, so the item is refused and not cut
    // down to plain UTC.
    if (n) return false;
    // Europe/Berlin, America/Argentina/Buenos_Aires
    if (first->kind == Token::word && symbol(1, '/') && at(2) && at(2)->kind == Token::word && joined(1, 2)) {
        // The name is put together from the original spelling, and further parts may follow, as in
        // America/Argentina/Buenos_Aires.
        std::string name = first->original + "/" + at(2)->original;
        n = 3;
        while (symbol(n, '/') && at(n + 1) && at(n + 1)->kind == Token::word && joined(n, n + 1)) {
            name += "/" + at(n + 1)->original;
            n += 2;
        }
        if (time_.haveZone) {
            refuse("A second time zone in the text");
            return false;
        }
        date::time_zone const* found = lookupZone(name);
        if (!found) {
            refuse("The timezone could not be found in the database");
            return false;
        }
        time_.haveZone = true;
        time_.named = found;
        position_ += n;
        return true;
    }
    return false;
}

bool Parser::keyword() {
    Token const* token = at(0);
    if (!token || token->kind != Token::word) return false;
    std::string const& w = token->text;
    // These words are read and change nothing; for "now" fillHoles later supplies every field.
    if (w == "now" || w == "at") {
    } else if (w == "today" || w == "midnight") {
        time_.dayWord = true;
    } else if (w == "noon") {
        // Noon takes the place of the time, so another time in the same text is refused, unlike
        // with "midnight".
        if (!setTime(12, 0, 0, token->position)) return false;
    } else if (w == "tomorrow" || w == "yesterday") {
        time_.relativeDays += w == "tomorrow" ? 1 : -1;
        time_.dayWord = true;
    } else if (w == "ago") {
        // turns the relative items so far around
        if (!relative_) return false;
        // All three counters change sign: "1 month 2 days ago" gives -1 month and -2 days. Amounts
        // that come after "ago" keep their own sign.
        time_.relativeMonths = -time_.relativeMonths;
        time_.relativeDays = -time_.relativeDays;
        time_.relativeSeconds = -time_.relativeSeconds;
    } else {
        int day = weekday(0);
        if (day < 0) return false;
        if (!setWeekday(day, 0)) return false;
    }
    ++position_;
    return true;
}

bool Parser::item() {
    if (symbol(0, ',')) {
        ++position_;
        return true;
    }
    ++items_;
    reason_ = nullptr;
    // The first alternative that reads wins, so the order matters. dayOf comes before relative,
    // which would take "last day" as minus one day, and relative before zone, which would take the
    // "+10" of "+10 days" as an offset of ten hours.
    return timestamp() || numericDate() || time() || writtenDate() || dayOf() || relative() || zone() || keyword();
}

void Parser::run() {
    // Text of nothing but white space ends up here as well.
    if (tokens_.empty()) {
        errors_.errors.push_back({0, "Empty string"});
        return;
    }
    while (position_ < tokens_.size()) {
        // An alternative may move on before it fails, so the start of the item is kept for the
        // error.
        size_t start = here();
        if (!item()) {
            errors_.errors.push_back({start, reason_ ? reason_ : "Unexpected text"});
            return;
        }
    }
    // "@0 +1 day" has two items and is an error.
    if (time_.haveStamp && items_ != 1) errors_.errors.push_back({0, "A time stamp stands alone"});
    // a date that exists in no year, or not in the year given
    if (time_.haveDate) {
        bool valid = time_.month >= 1 && time_.month <= 12;
        // Without a year the leap year 2000 is used, so "29 February" gives no warning here. The
        // month is checked first because lastDay needs a real one.
        if (valid && time_.day != Dates::unset)
            valid = time_.day >= 1 && time_.day <= lastDay(time_.year != Dates::unset ? time_.year : 2000, time_.month);
        if (!valid) warn(datePosition_, "The parsed date was invalid");
    }
}

// the calendar fields of the moment as seen with the offset or in the named zone
void breakDown(int64_t moment, date::time_zone const* named, int64_t offset, Dates::Time& into) {
    using namespace std::chrono;
    int64_t local = moment + offset;
    // A named zone takes precedence, and the offset is then not used.
    if (named) local = named->to_local(sys_seconds(seconds(moment))).time_since_epoch().count();
    // Rounds down for moments before 1970: for -1 the division gives 0, the correction makes it
    // day -1, and the time of day is 86399, which is 23:59:59.
    int64_t days = local / 86400 - (local % 86400 < 0 ? 1 : 0);
    int64_t timeOfDay = local - days * 86400;
    date::year_month_day ymd{date::sys_days(date::days(days))};
    into.year = static_cast<int>(ymd.year());
    into.month = static_cast<unsigned>(ymd.month());
    into.day = static_cast<unsigned>(ymd.day());
    into.hour = timeOfDay / 3600;
    into.minute = timeOfDay / 60 % 60;
    into.second = timeOfDay % 60;
}

} // namespace

namespace Dates {

Zone* zoneOpen(std::string_view name) {
    // UTC is made without the zone files, so it is there even when they cannot be read.
    if (name == "UTC") return new Zone{"UTC", nullptr, 0};
    date::time_zone const* named = lookupZone(std::string(name));
    return named ? new Zone{std::string(name), named, 0} : nullptr;
}

void zoneFree(Zone* zone) { delete zone; }

// The caller owns both results and gives them to timeFree and errorsFree. A Time comes back even
// after an error, holding what was read until then; the errors pointer is null when there is
// neither an error nor a warning.
Time* parse(std::string_view text, Errors** errors) {
    auto time = std::make_unique<Time>();
    auto found = std::make_unique<Errors>();
    std::vector<Token> tokens;
    size_t failed = 0;
    if (!tokenize(text, tokens, failed)) {
        found->errors.push_back({failed, "Unexpected character"});
    } else {
        try {
            Parser(std::move(tokens), *time, *found).run();
        } catch (std::exception const&) {
            found->errors.push_back({0, "The text could not be read"});
        }
    }
    *errors = found->errors.empty() && found->warnings.empty() ? nullptr : found.release();
    return time.release();
}

Time* fromSeconds(int64_t seconds, Zone const& zone) {
    auto time = std::make_unique<Time>();
    breakDown(seconds, zone.named, zone.offset, *time);
    time->haveZone = true;
    time->named = zone.named;
    time->offset = zone.offset;
    // The moment is kept beside its fields because fillHoles breaks it down again in the zone of
    // the text.
    time->seconds = seconds;
    return time.release();
}

void timeFree(Time* time) { delete time; }
void errorsFree(Errors* errors) { delete errors; }

// Expects a current time whose seconds are set, as fromSeconds makes it. Fields that the text gave
// are never changed.
void fillHoles(Time& parsed, Time const& now) {
    if (parsed.haveStamp) return;
    // today is the day in the zone of the text
    Time local = now;
    if (parsed.haveZone) {
        try {
            // When it is 23:30 UTC on 4 March, "10:00 +01:00" means 10:00 on 5 March, because
            // there it is already 00:30 of the next day.
            breakDown(now.seconds, parsed.named, parsed.offset, local);
        } catch (std::exception const&) {
            // the zone files cannot be read: the holes stay, and no seconds come of it
            return;
        }
    }
    // A date or a day word without a time means midnight: "tomorrow" starts at 00:00, while "+1
    // day" keeps the current time of day.
    if (!parsed.haveTime && (parsed.haveDate || parsed.dayWord)) {
        if (parsed.hour == unset) parsed.hour = 0;
        if (parsed.minute == unset) parsed.minute = 0;
        if (parsed.second == unset) parsed.second = 0;
    }
    for (auto [field, from] : {std::pair{&parsed.year, local.year}, {&parsed.month, local.month},
                               {&parsed.day, local.day}, {&parsed.hour, local.hour},
                               {&parsed.minute, local.minute}, {&parsed.second, local.second}})
        if (*field == unset) *field = from;
}

// Works out the seconds from the complete fields; the given zone counts only when the text names
// none. On false the seconds are not set.
bool updateSeconds(Time& time, Zone const& zone) {
    if (time.haveStamp) {
        time.seconds = time.stamp;
        return true;
    }
    for (int64_t field : {time.year, time.month, time.day, time.hour, time.minute, time.second})
        if (field == unset) return false;
    // far beyond any calendar the zone database covers
    if (time.relativeDays > 20000000 || time.relativeDays < -20000000 || time.relativeSeconds > 1000000000000000 ||
        time.relativeSeconds < -1000000000000000 || time.relativeMonths > 1000000 || time.relativeMonths < -1000000)
        return false;
    int64_t year = time.year, month = time.month, day = time.day;
    // The tests run from left to right, so lastDay sees only years and months within range.
    if (year < -30000 || year > 30000 || month < 1 || month > 12 || day < 1 || day > lastDay(year, month)) return false;
    if (time.hour < 0 || time.hour > 23 || time.minute < 0 || time.minute > 59 || time.second < 0 || time.second > 60)
        return false;
    // With second 60, 23:59:60 gives 86400, the first second of the next day.
    int64_t timeOfDay = time.hour * 3600 + time.minute * 60 + time.second;

    // months first, overflowing days into the next month
    int64_t months = year * 12 + (month - 1) + time.relativeMonths;
    // Rounds down as well, so that the month stays within 1 to 12: January 2021 less one month is
    // 24251 months, which gives year 2020 and month 12.
    year = months / 12 - (months % 12 < 0 ? 1 : 0);
    month = months - year * 12 + 1;
    // Relative months can carry the year out of range, so it is tested again before the conversion
    // to int.
    if (year < -30000 || year > 30000) return false;
    if (time.dayOf == 1) day = 1;
    // Taken from the month after the shift: in January 2021 "last day of next month" gives 28
    // February.
    if (time.dayOf == 2) day = lastDay(year, month);
    date::sys_days first = date::year(static_cast<int>(year)) / date::month(static_cast<unsigned>(month)) / 1;
    // The day counts on from the first of the month, so 31 January 2021 plus one month is 1
    // February plus 30 days, 3 March. Relative days come after the months.
    int64_t days = first.time_since_epoch().count() + (day - 1) + time.relativeDays;

    // a weekday next to a date ("Thu, 04 Mar 2021") only names it
    if (time.weekday >= 0 && !(time.haveDate && time.weekdayDirection == 0)) {
        int current = static_cast<int>(date::weekday(date::sys_days(date::days(days))).c_encoding());
        // Days forward to the weekday, 0 to 6. From Thursday, 4 March 2021, Monday is (1 - 4 + 7)
        // % 7 = 4 days on, the 8th.
        int64_t delta = (time.weekday - current + 7) % 7;
        // "Next" never means the same day, so 0 becomes 7. "Last" goes back in the same way: from
        // that Thursday, Monday is 4 - 7 = -3 days, the 1st.
        if (time.weekdayDirection > 0 && delta == 0) delta = 7;
        if (time.weekdayDirection < 0) delta = delta == 0 ? -7 : delta - 7;
        days += delta;
    }

    // days, months and years count on the calendar of the zone; hours, minutes and
    // seconds are elapsed time
    int64_t local = days * 86400 + timeOfDay;
    date::time_zone const* named = time.haveZone ? time.named : zone.named;
    int64_t offset = time.haveZone ? time.offset : zone.offset;
    try {
        if (named) {
            using namespace std::chrono;
            // A local time that occurs twice when clocks go back is taken as the first one.
            // Without a choice the library throws for such times and for those skipped in spring.
            // The relative seconds are added after the conversion, so "+1 hour" is 3600 seconds
            // even across a clock change.
            auto utc = named->to_sys(date::local_seconds(seconds(local)), date::choose::earliest);
            time.seconds = utc.time_since_epoch().count() + time.relativeSeconds;
        } else {
            // East of UTC is positive, so 10:00 at +01:00 becomes 09:00 UTC.
            time.seconds = local - offset + time.relativeSeconds;
        }
    } catch (std::exception const&) {
        // a moment beyond the range of the zone files
        return false;
    }
    return true;
}

} // namespace Dates

// An unknown name leaves the zone null; callers find out through get().
ParsedTime::Timezone::Timezone(std::string_view name) : zone_(Dates::zoneOpen(name)) {}

ParsedTime::Timezone::~Timezone() {
    if (zone_) Dates::zoneFree(zone_);
}

ParsedTime::ParsedTime(std::string_view text) : time_(Dates::parse(text, &errors_)) {}

ParsedTime::ParsedTime(int64_t now, Timezone const& zone) {
    if (!zone.get()) throw std::invalid_argument("unknown time zone");
    time_ = Dates::fromSeconds(now, *zone.get());
}

ParsedTime::~ParsedTime() {
    if (time_) Dates::timeFree(time_);
    if (errors_) Dates::errorsFree(errors_);
}

// Gives no value when the text is faulty or its fields make no moment, such as 30 February. UTC
// fills in where the text names no zone, so "tomorrow" is the next midnight in UTC.
std::optional<int64_t> parseDate(std::string_view text, int64_t now) {
    // the text and the time for now, both read in UTC; all three go when this returns
    ParsedTime::Timezone utc("UTC");
    ParsedTime parsed(text);
    ParsedTime current(now, utc);
    if (parsed.faulty()) return std::nullopt;
    if (!parsed.time()) return 0;
    Dates::fillHoles(*parsed.time(), *current.time());
    if (!Dates::updateSeconds(*parsed.time(), *utc.get())) return std::nullopt;
    return parsed.time()->seconds;
}

} // namespace Quillet
