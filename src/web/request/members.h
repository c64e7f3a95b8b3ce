#pragma once
// The members a handler reads, as one table for each handler (name, kind, required or
// not, range), and the one reader that checks a request against its table: form
// variables and JSON bodies alike, before the handler uses any of them. docs/api.md
// gives the same tables (tests/web compares them).
//
// What the reader refuses, with 400 and a text naming the member: a member the table
// does not list; a required member that is absent; a number that is not all digits (a
// "-" first where the range goes below 0) or beyond its range; an on/off value that is
// not a word of Tavolen::Toolbox::switchWord; a date that is neither a number of
// seconds nor a whole date ("2027-01-01", "2027-01-01 10:00:00" or an HTTP date); a text
// longer than its bound or, with a list of words, not one of them (as listed, or in any
// letter case where the member's readers take any).
// An empty number or on/off value is refused; an empty date is 0 (none). In a JSON body
// null is absent, a text is a string, a number a whole JSON number or a string of one,
// an on/off value true, false, 0, 1 or a string word, and objects and arrays are
// refused.
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include "http/server/header.h"

namespace Tavolen::JSON {
class Parsed;
class Value;
}

namespace Web {

class Connection;

struct Member {
    enum Kind { text, number, flag, date };
    char const* name;
    Kind kind;
    bool required = false;
    // a number's smallest and largest value; a text's largest size in bytes (0: no
    // bound of its own beyond the body's)
    long long low = 0;
    long long high = 0;
    // a text that must be one of these words (none: any text), in any letter case when
    // `anyCase`
    std::vector<char const*> words = {};
    bool anyCase = false;
};

// the members of one handler, by method and path
struct Members {
    char const* method;
    char const* path;
    std::vector<Member> list;

    Member const* find(std::string const& name) const;
};

// a request refused for its input: the status (400) and the reason, answered as text
class Refusal : public std::exception {
public:
    explicit Refusal(std::string reason, int status = 400) : reason_(std::move(reason)), status_(status) {}
    char const* what() const noexcept override { return reason_.c_str(); }
    std::string const& reason() const { return reason_; }
    int status() const { return status_; }

private:
    std::string reason_;
    int status_;
};

// the result of a check that throws (a parser's refusal): what it throws other than a
// Refusal is refused with the reason given
template <typename Check>
auto refusedAs(char const* reason, Check check) -> decltype(check()) {
    try {
        return check();
    } catch (Refusal const&) {
        throw;
    } catch (std::exception const&) {
        throw Refusal(reason);
    }
}

// The checked values of one request. Throws Refusal when the input breaks its table.
class Reading {
public:
    Reading(Members const& members, Tavolen::Httpd::Variables const& variables);
    // the members of a JSON object (a body that is no object has none)
    Reading(Members const& members, Tavolen::JSON::Value const& body);
    virtual ~Reading() = default;

    bool has(char const* name) const { return values_.count(name) != 0; }
    // the text, none when absent
    std::optional<std::string> text(char const* name) const;
    // the number, `absent` when absent
    long long number(char const* name, long long absent = 0) const;
    // the on/off value, `absent` when absent
    bool flag(char const* name, bool absent) const;
    // seconds since 1970 (UTC): the member, else the pair name_date and name_time
    // joined by a blank; 0 when none is given or the text is empty
    int64_t date(char const* name) const;
    // the checked values as form variables (a JSON body's too), for the readers that
    // take variables
    Tavolen::Httpd::Variables const& variables() const { return variables_; }

private:
    void check();
    Members const& members_;
    std::map<std::string, std::string> values_;
    Tavolen::Httpd::Variables variables_;
};

// the request read by the table of its handler (membersOf); when it is refused, the
// answer is 400 with the reason as text and there is none
std::optional<Reading> admit(Connection& connection, char const* method, char const* path,
                             Tavolen::Httpd::Variables const& variables);
std::optional<Reading> admit(Connection& connection, char const* method, char const* path,
                             Tavolen::JSON::Value const& body);

// The refusal of a JSON body whose top object gives one member twice (the parsed value
// keeps only the last of them, where a form keeps the first): "member NAME is given
// twice", none for a body without. The parser finds the member while it reads the text,
// whatever comments or quotes it holds.
std::optional<std::string> repeatedMember(Tavolen::JSON::Parsed const& body);

// the whole of a number's text (digits, a "-" first only when low < 0) within low..high
std::optional<long long> exactNumber(char const* text, long long low, long long high);
// a date as seconds since 1970: a number of seconds, or a whole date in the forms above
// after 1970-01-01 00:00:00 (that one would read as 0, none)
std::optional<int64_t> exactDate(char const* text);

// the members of every form and REST handler that reads members ("POST" or "DELETE"
// and its path), ending with a row whose path is null
extern Members const* const member_tables[];
// the table of a handler; throws std::logic_error when there is none
Members const& membersOf(char const* method, char const* path);
// the table of a handler, null when there is none
Members const* findMembers(char const* method, char const* path);

} // namespace Web
