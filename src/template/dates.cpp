#include "template/dates.h"
#include <date/date.h>
#include <date/tz.h>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace Quillet {

namespace {

struct Token {
    enum Kind { number, word, symbol } kind;
    std::string text;      // words in lower case
    std::string original;  // as written (zone names)
    bool blank;            // white space before it
};

bool tokenize(std::string_view text, std::vector<Token>& tokens) {
    bool blank = false;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            blank = true;
            ++i;
            continue;
        }
        size_t start = i;
        Token token{Token::symbol, {}, {}, blank};
        if (c >= '0' && c <= '9') {
            token.kind = Token::number;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
            token.kind = Token::word;
            while (i < text.size() && (isalpha(static_cast<unsigned char>(text[i])) || text[i] == '_') &&
                   static_cast<unsigned char>(text[i]) < 0x80)
                ++i;
        } else if (c < 0x80) {
            ++i;
        } else {
            return false;
        }
        token.original.assign(text.substr(start, i - start));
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

constexpr Named weekdays[] = {
    {"sunday", 0}, {"monday", 1}, {"tuesday", 2}, {"wednesday", 3}, {"thursday", 4}, {"friday", 5},
    {"saturday", 6}, {"sun", 0}, {"mon", 1}, {"tue", 2}, {"tues", 2}, {"wed", 3}, {"thu", 4}, {"thur", 4},
    {"thurs", 4}, {"fri", 5}, {"sat", 6}};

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

template <size_t N>
bool lookup(Named const (&table)[N], std::string const& name, int& value) {
    for (auto const& entry : table)
        if (name == entry.name) {
            value = entry.value;
            return true;
        }
    return false;
}

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    std::optional<int64_t> run(int64_t now);

private:
    Token const* at(size_t offset) const {
        return position_ + offset < tokens_.size() ? &tokens_[position_ + offset] : nullptr;
    }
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
        for (size_t i = first; i <= last; ++i)
            if (!at(i) || at(i)->blank) return false;
        return true;
    }
    int64_t value(size_t offset) const { return std::stoll(at(offset)->text); }

    bool setDate(std::optional<int64_t> year, int64_t monthValue, std::optional<int64_t> day) {
        if (dateSet_) return false;
        dateSet_ = true;
        year_ = year;
        month_ = monthValue;
        day_ = day;
        return true;
    }
    bool setTime(int64_t hour, int64_t minute, int64_t second) {
        if (timeSet_ || hour > 23 || minute > 59 || second > 60) return false;
        timeSet_ = true;
        hour_ = hour;
        minute_ = minute;
        second_ = second;
        return true;
    }
    bool setOffset(int64_t minutes) {
        if (zoneSet_) return false;
        zoneSet_ = true;
        offset_ = minutes * 60;
        return true;
    }
    void addRelative(int unitValue, int64_t amount) {
        switch (unitValue) {
        case unitSeconds: relSeconds_ += amount; break;
        case unitMinutes: relSeconds_ += amount * 60; break;
        case unitHours: relSeconds_ += amount * 3600; break;
        case unitDays: relDays_ += amount; break;
        case unitWeeks: relDays_ += amount * 7; break;
        case unitFortnights: relDays_ += amount * 14; break;
        case unitMonths: relMonths_ += amount; break;
        case unitYears: relMonths_ += amount * 12; break;
        default: break;
        }
        relative_ = true;
    }
    // an hour of 1 to 12 with am or pm
    static bool meridian(std::string const& w, int64_t& hour) {
        if (w != "am" && w != "pm") return false;
        if (hour < 1 || hour > 12) return false;
        if (hour == 12) hour = 0;
        if (w == "pm") hour += 12;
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
    size_t position_ = 0;
    size_t items_ = 0;

    bool stamp_ = false;
    int64_t stampValue_ = 0;
    bool dateSet_ = false;
    std::optional<int64_t> year_, month_, day_;
    bool timeSet_ = false;
    int64_t hour_ = 0, minute_ = 0, second_ = 0;
    bool midnight_ = false;  // a day word: no time means 00:00:00
    bool relative_ = false;
    int64_t relMonths_ = 0, relDays_ = 0, relSeconds_ = 0;
    int weekday_ = -1;
    int weekdayDirection_ = 0;  // 0: today or later, 1: next, -1: last
    int dayOf_ = 0;             // 1: first day of, 2: last day of
    bool zoneSet_ = false;
    int64_t offset_ = 0;
    date::time_zone const* zone_ = nullptr;
};

// amounts of relative items and epoch seconds are bounded, so the arithmetic cannot overflow
constexpr size_t maxAmountDigits = 9;

bool Parser::timestamp() {
    if (!symbol(0, '@')) return false;
    size_t n = 1;
    bool negative = symbol(1, '-');
    if (negative) ++n;
    if (!number(n, 1, 12)) return false;
    stampValue_ = negative ? -value(n) : value(n);
    stamp_ = true;
    position_ += n + 1;
    return true;
}

bool Parser::numericDate() {
    // 2021-03-04 and 2021/03/04
    if (number(0, 4, 4) && (symbol(1, '-') || symbol(1, '/')) && number(2, 1, 2) && symbol(3, at(1)->text[0]) &&
        number(4, 1, 2) && joined(1, 4)) {
        if (!setDate(value(0), value(2), value(4))) return false;
        position_ += 5;
        // the ISO "T" before the time
        if (word(0, "t") && joined(0, 1) && number(1, 1, 2)) {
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

bool Parser::time() {
    if (!number(0, 1, 2)) return false;
    int64_t hour = value(0), minute = 0, second = 0;
    size_t n;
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
            if (!meridian(at(n)->text, hour)) return false;
            ++n;
        }
    } else if (at(1) && at(1)->kind == Token::word && (at(1)->text == "am" || at(1)->text == "pm")) {
        if (!meridian(at(1)->text, hour)) return false;
        n = 2;
    } else {
        return false;
    }
    if (!setTime(hour, minute, second)) return false;
    position_ += n;
    return true;
}

bool Parser::writtenDate() {
    // 4 March 2021, 4th March, 04 Mar 2021
    if (number(0, 1, 2)) {
        size_t n = 1;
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
    if (number(n, 4, 4)) {
        if (!setDate(value(n), m, 1)) return false;
        position_ += n + 1;
        return true;
    }
    if (!number(n, 1, 2) || symbol(n + 1, ':')) return false;
    int64_t day = value(n++);
    if (at(n) && at(n)->kind == Token::word && !at(n)->blank &&
        (at(n)->text == "st" || at(n)->text == "nd" || at(n)->text == "rd" || at(n)->text == "th"))
        ++n;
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
    if (dayOf_) return false;
    dayOf_ = word(0, "first") ? 1 : 2;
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
        int direction = word(0, "next") ? 1 : word(0, "this") ? 0 : -1;
        int day = weekday(1);
        if (day >= 0) {
            if (weekday_ >= 0) return false;
            weekday_ = day;
            weekdayDirection_ = direction;
            midnight_ = true;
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
    if (u < 0) return false;
    addRelative(u, sign * value(n));
    position_ += n + 2;
    return true;
}

bool Parser::zone() {
    size_t n = 0;
    int minutesEast = 0;
    Token const* first = at(0);
    if (!first) return false;
    if (first->kind == Token::word && lookup(abbreviations, first->text, minutesEast)) {
        n = 1;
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
            if (digits.size() == 1 && n == 0) return false;
            hours = value(n + 1);
            if (symbol(used, ':') && number(used + 1, 2, 2) && joined(used, used + 1)) {
                minutes = value(used + 1);
                used += 2;
            }
        } else if (digits.size() == 4) {
            hours = std::stoll(digits.substr(0, 2));
            minutes = std::stoll(digits.substr(2));
        } else {
            return false;
        }
        if (hours > 14 || minutes > 59) return false;
        if (!setOffset(sign * (hours * 60 + minutes))) return false;
        position_ += used;
        return true;
    }
    if (n) return false;
    // Europe/Berlin, America/Argentina/Buenos_Aires
    if (first->kind == Token::word && symbol(1, '/') && at(2) && at(2)->kind == Token::word && joined(1, 2)) {
        std::string name = first->original + "/" + at(2)->original;
        n = 3;
        while (symbol(n, '/') && at(n + 1) && at(n + 1)->kind == Token::word && joined(n, n + 1)) {
            name += "/" + at(n + 1)->original;
            n += 2;
        }
        if (zoneSet_) return false;
        try {
            zone_ = date::locate_zone(name);
        } catch (std::exception const&) {
            return false;
        }
        zoneSet_ = true;
        position_ += n;
        return true;
    }
    return false;
}

bool Parser::keyword() {
    Token const* token = at(0);
    if (!token || token->kind != Token::word) return false;
    std::string const& w = token->text;
    if (w == "now" || w == "at") {
    } else if (w == "today" || w == "midnight") {
        midnight_ = true;
    } else if (w == "noon") {
        if (!setTime(12, 0, 0)) return false;
    } else if (w == "tomorrow" || w == "yesterday") {
        relDays_ += w == "tomorrow" ? 1 : -1;
        midnight_ = true;
    } else if (w == "ago") {
        // turns the relative items so far around
        if (!relative_) return false;
        relMonths_ = -relMonths_;
        relDays_ = -relDays_;
        relSeconds_ = -relSeconds_;
    } else {
        int day = weekday(0);
        if (day < 0) return false;
        if (weekday_ >= 0) return false;
        weekday_ = day;
        weekdayDirection_ = 0;
        midnight_ = true;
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
    return timestamp() || numericDate() || time() || writtenDate() || dayOf() || relative() || zone() || keyword();
}

std::optional<int64_t> Parser::run(int64_t now) {
    if (tokens_.empty()) return std::nullopt;
    while (position_ < tokens_.size())
        if (!item()) return std::nullopt;
    if (stamp_) {
        if (items_ != 1) return std::nullopt;
        return stampValue_;
    }

    // far beyond any calendar the zone database covers
    if (relDays_ > 20000000 || relDays_ < -20000000 || relSeconds_ > 1000000000000000 ||
        relSeconds_ < -1000000000000000 || relMonths_ > 1000000 || relMonths_ < -1000000)
        return std::nullopt;
    using namespace std::chrono;
    // the current time in the zone of the text
    int64_t localNow = now + offset_;
    if (zone_) localNow = zone_->to_local(sys_seconds(seconds(now))).time_since_epoch().count();
    int64_t nowDays = localNow / 86400 - (localNow % 86400 < 0 ? 1 : 0);
    int64_t nowTime = localNow - nowDays * 86400;
    date::year_month_day today{date::sys_days(date::days(nowDays))};

    int64_t year = year_.value_or(static_cast<int>(today.year()));
    int64_t monthValue = month_.value_or(static_cast<unsigned>(today.month()));
    int64_t day = day_.value_or(static_cast<unsigned>(today.day()));
    if (year < -30000 || year > 30000 || monthValue < 1 || monthValue > 12 || day < 1) return std::nullopt;
    auto lastDay = [](int64_t y, int64_t m) {
        return static_cast<int64_t>(static_cast<unsigned>(
            date::year_month_day_last(date::year(static_cast<int>(y)), date::month_day_last(date::month(static_cast<unsigned>(m))))
                .day()));
    };
    if (day > lastDay(year, monthValue)) return std::nullopt;

    int64_t timeOfDay;
    if (timeSet_) timeOfDay = hour_ * 3600 + minute_ * 60 + second_;
    else if (dateSet_ || midnight_) timeOfDay = 0;
    else timeOfDay = nowTime;

    // months first, overflowing days into the next month
    int64_t months = year * 12 + (monthValue - 1) + relMonths_;
    year = months / 12 - (months % 12 < 0 ? 1 : 0);
    monthValue = months - year * 12 + 1;
    if (year < -30000 || year > 30000) return std::nullopt;
    if (dayOf_ == 1) day = 1;
    if (dayOf_ == 2) day = lastDay(year, monthValue);
    date::sys_days first = date::year(static_cast<int>(year)) / date::month(static_cast<unsigned>(monthValue)) / 1;
    int64_t days = first.time_since_epoch().count() + (day - 1) + relDays_;

    // a weekday next to a date ("Thu, 04 Mar 2021") only names it
    if (weekday_ >= 0 && !(dateSet_ && weekdayDirection_ == 0)) {
        int current = static_cast<int>(date::weekday(date::sys_days(date::days(days))).c_encoding());
        int64_t delta = (weekday_ - current + 7) % 7;
        if (weekdayDirection_ > 0 && delta == 0) delta = 7;
        if (weekdayDirection_ < 0) delta = delta == 0 ? -7 : delta - 7;
        days += delta;
    }

    // days, months and years count on the calendar of the zone; hours, minutes and
    // seconds are elapsed time
    int64_t local = days * 86400 + timeOfDay;
    if (zone_) {
        auto utc = zone_->to_sys(date::local_seconds(seconds(local)), date::choose::earliest);
        return utc.time_since_epoch().count() + relSeconds_;
    }
    return local - offset_ + relSeconds_;
}

} // namespace

std::optional<int64_t> parseDate(std::string_view text, int64_t now) {
    std::vector<Token> tokens;
    if (!tokenize(text, tokens)) return std::nullopt;
    try {
        return Parser(std::move(tokens)).run(now);
    } catch (std::exception const&) {
        // a zone database that cannot be read, or a moment beyond its range
        return std::nullopt;
    }
}

} // namespace Quillet
