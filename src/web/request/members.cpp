#include "web/request/members.h"
#include <strings.h>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include "base/json/value.h"
#include "base/toolbox/datetime.h"
#include "base/toolbox/switchwords.h"
#include "web/request/connection.h"

namespace Web {

namespace {

// a member's name as a refusal names it: quoted, its first 64 bytes, what is no letter,
// digit, "_", "-" or "." written as "?" (the text goes back to the client)
std::string memberName(std::string const& name) {
    std::string shown = "\"";
    for (std::size_t i = 0; i < name.size() && i < 64; ++i) {
        char c = name[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '-' || c == '.';
        shown += plain ? c : '?';
    }
    if (name.size() > 64) shown += "...";
    return shown + "\"";
}

// form variables whose values the reader sets
class CheckedVariables : public Tavolen::Httpd::Variables {
public:
    explicit CheckedVariables(std::map<std::string, std::string> values) { values_ = std::move(values); }
};

// the text of a JSON member as the form would carry it; refuses what no member takes
std::string formTextOf(Member const* member, std::string const& name, Tavolen::JSON::Value const& value) {
    bool numeric = !member || member->kind != Member::text;
    switch (value.type()) {
    case fjson_type_string: return value.str();
    case fjson_type_int:
        if (numeric) return value.c_str();
        break;
    case fjson_type_double: {
        if (!numeric) break;
        // a whole number in any JSON form (3.6e3 is 3600), held before it is narrowed
        double number = value.floating();
        if (number > -9.2e18 && number < 9.2e18 && number == std::trunc(number))
            return std::to_string(static_cast<long long>(number));
        throw Refusal("member " + memberName(name) + " is no whole number");
    }
    case fjson_type_boolean:
        if (member && member->kind == Member::flag) return value.boolean() ? "true" : "false";
        break;
    default: break;
    }
    throw Refusal("member " + memberName(name) + " has a value of the wrong type");
}

} // namespace

std::optional<std::string> repeatedMember(Tavolen::JSON::Parsed const& body) {
    if (!body.repeated()) return std::nullopt;
    return "member " + memberName(*body.repeated()) + " is given twice";
}

Member const* Members::find(std::string const& name) const {
    for (auto const& member : list)
        if (name == member.name) return &member;
    return nullptr;
}

std::optional<long long> exactNumber(char const* text, long long low, long long high) {
    if (!text) return std::nullopt;
    char const* digits = text;
    if (*digits == '-' && low < 0) ++digits;
    if (!*digits) return std::nullopt;
    for (char const* p = digits; *p; ++p)
        if (*p < '0' || *p > '9') return std::nullopt;
    errno = 0;
    long long value = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE || value < low || value > high) return std::nullopt;
    return value;
}

std::optional<int64_t> exactDate(char const* text) {
    if (!text) return std::nullopt;
    if (auto seconds = exactNumber(text, 0, INT64_MAX)) return *seconds;
    std::string whole(text);
    // a day alone is its first second
    if (whole.size() == 10 && whole[4] == '-' && whole[7] == '-') whole += " 00:00:00";
    if (!Tavolen::Toolbox::DateTime::readable(whole.c_str())) return std::nullopt;
    double seconds = Tavolen::Toolbox::DateTime(whole.c_str()).seconds();
    // 0 is "none" (a pause without end): the first second of 1970 written as a date is
    // no date to keep
    if (seconds <= 0) return std::nullopt;
    return static_cast<int64_t>(seconds);
}

Reading::Reading(Members const& members, Tavolen::Httpd::Variables const& variables)
    : members_(members), values_(variables.values()) {
    check();
}

Reading::Reading(Members const& members, Tavolen::JSON::Value const& body) : members_(members) {
    if (body.type() == fjson_type_object) {
        body.members([this](char const* name, Tavolen::JSON::Value const& value) {
            if (value.type() == fjson_type_null) return;
            values_[name] = formTextOf(members_.find(name), name, value);
        });
    }
    check();
}

void Reading::check() {
    for (auto const& [name, value] : values_) {
        Member const* member = members_.find(name);
        if (!member) throw Refusal("unknown member " + memberName(name));
        switch (member->kind) {
        case Member::text:
            if (member->high > 0 && value.size() > static_cast<std::size_t>(member->high))
                throw Refusal("member " + memberName(name) + " is longer than " + std::to_string(member->high) + " bytes");
            if (!member->words.empty()) {
                bool listed = false;
                for (char const* word : member->words)
                    listed = listed || (member->anyCase ? strcasecmp(value.c_str(), word) == 0 : value == word);
                if (!listed) {
                    std::string words;
                    for (char const* word : member->words) words += (words.empty() ? "" : ", ") + std::string(word);
                    throw Refusal("member " + memberName(name) + " is none of " + words);
                }
            }
            break;
        case Member::number:
            if (!exactNumber(value.c_str(), member->low, member->high))
                throw Refusal("member " + memberName(name) + " is no number from " + std::to_string(member->low) +
                              " to " + std::to_string(member->high));
            break;
        case Member::flag:
            if (!Tavolen::Toolbox::switchWord(value))
                throw Refusal("member " + memberName(name) + " is none of true, yes, on, 1, false, no, off, 0");
            break;
        case Member::date:
            if (!value.empty() && !exactDate(value.c_str()))
                throw Refusal("member " + memberName(name) + " is neither a date nor a number of seconds");
            break;
        }
        // the bytes after a NUL would be lost to a reader of C strings
        if (value.find('\0') != std::string::npos) throw Refusal("member " + memberName(name) + " holds a NUL byte");
    }
    for (auto const& member : members_.list) {
        if (member.required && !values_.count(member.name))
            throw Refusal("member " + memberName(member.name) + " is required");
        // a date given as its day and time: both, and together a date
        if (member.kind == Member::date && !values_.count(member.name)) {
            auto day = values_.find(std::string(member.name) + "_date");
            auto time = values_.find(std::string(member.name) + "_time");
            if (day == values_.end() && time == values_.end()) continue;
            if (day == values_.end() || time == values_.end() ||
                !exactDate((day->second + " " + time->second).c_str()))
                throw Refusal("members " + memberName(std::string(member.name) + "_date") + " and " +
                              memberName(std::string(member.name) + "_time") + " give no date");
        }
    }
    variables_ = CheckedVariables(values_);
}

std::optional<std::string> Reading::text(char const* name) const {
    auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

long long Reading::number(char const* name, long long absent) const {
    auto found = values_.find(name);
    if (found == values_.end()) return absent;
    return std::strtoll(found->second.c_str(), nullptr, 10);
}

bool Reading::flag(char const* name, bool absent) const {
    auto found = values_.find(name);
    if (found == values_.end()) return absent;
    return Tavolen::Toolbox::switchWord(found->second).value_or(absent);
}

int64_t Reading::date(char const* name) const {
    std::string key(name);
    auto found = values_.find(key);
    if (found != values_.end()) return found->second.empty() ? 0 : exactDate(found->second.c_str()).value_or(0);
    auto day = values_.find(key + "_date"), time = values_.find(key + "_time");
    if (day == values_.end() || time == values_.end()) return 0;
    return exactDate((day->second + " " + time->second).c_str()).value_or(0);
}

namespace {

template <typename Input>
std::optional<Reading> admittedBy(Connection& connection, char const* method, char const* path, Input const& input) {
    try {
        return Reading(membersOf(method, path), input);
    } catch (Refusal const& refusal) {
        connection.close(refusal.status(), refusal.reason());
        return std::nullopt;
    }
}

} // namespace

std::optional<Reading> admit(Connection& connection, char const* method, char const* path,
                             Tavolen::Httpd::Variables const& variables) {
    return admittedBy(connection, method, path, variables);
}

std::optional<Reading> admit(Connection& connection, char const* method, char const* path,
                             Tavolen::JSON::Value const& body) {
    return admittedBy(connection, method, path, body);
}

Members const* findMembers(char const* method, char const* path) {
    for (Members const* const* table = member_tables; *table; ++table)
        if (!std::strcmp((*table)->method, method) && !std::strcmp((*table)->path, path)) return *table;
    return nullptr;
}

Members const& membersOf(char const* method, char const* path) {
    if (Members const* members = findMembers(method, path)) return *members;
    throw std::logic_error(std::string("no members for ") + method + " " + path);
}

} // namespace Web
