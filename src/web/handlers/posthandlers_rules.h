#pragma once
// The form POST handlers of the delivery rules: response patterns, actions and their
// crosses, rewrite triggers, conditions and actions, MX patterns and their groups, flood
// patterns, and the two pattern testers. The rule handlers follow the shape of the other
// form POST handlers (posthandlers.h): variables read on the web thread, the database
// work in one transaction on a request worker, one reload notice after the commit.
// Reordering runs every position under a savepoint of that one transaction: a position
// the database refuses keeps its old order, the others become visible together.
//
// Types and expressions are checked here, not only when the snapshot loads: a response
// pattern's type must be exact, regex, fnmatch or substr, a flood pattern's regex,
// fnmatch or substr, and a regular expression must compile as the loaders compile it
// (Perl syntax, ignoring case). A row the loader would refuse blocks the reload of its
// whole part, so it is refused with 400 before anything is written.
//
// Bounds (400 beyond), the widths of the columns: names, tags, pool texts, patterns and
// domains (in their Unicode form; 1000 bytes as sent) 200 bytes, local addresses 40, a
// flood pattern's security 20; maxOrderIds positions in one reorder. The testers run on the web thread: a pattern
// longer than maxMatchPattern or an input longer than maxMatchInput, a regular
// expression beyond its own bounds (below) or an MX pattern label with more than
// maxMatchWildcards stars answers valid false, and the regular-expression engine's own
// bound on matching effort stays in force.
#include <cstddef>
#include "base/json/value.h"
#include "http/server/header.h"

namespace Web {

class Context;
class Connection;

inline constexpr std::size_t maxRulePattern = 200;
inline constexpr std::size_t maxRuleSecurity = 20;
inline constexpr std::size_t maxOrderIds = 1000;

// one element of a reorder list as a row id: numbers and numeric texts by their value
// (integers in their low 32 bits), true 1, anything else 0
int orderId(Tavolen::JSON::Value const& element);
// The testers' bounds, from the matchers' measured worst cases (release build, one core):
// the exact, substring and shell matchers run in time linear in their input (a pattern
// of 4096 bytes with a thousand "*" against 64 KiB: under 3 ms), so they take a whole
// form variable. The regular-expression engine's effort grows with the pattern's
// nesting faster than its own step limit allows for (a 256-byte nested pattern: 60 ms
// on 32 bytes, 1 s at 1 KiB of pattern on 16 bytes) and with the square of the input
// for short patterns: its pattern and the product of pattern and input bytes are bounded
// (worst seen within them: 27 ms).
inline constexpr std::size_t maxMatchPattern = 4096;
inline constexpr std::size_t maxMatchInput = 65536;
inline constexpr std::size_t maxMatchRegex = 128;
inline constexpr std::size_t maxMatchRegexInput = 1024;
inline constexpr std::size_t maxMatchRegexCost = 8192;
// shell wildcards "*" in one label of an MX pattern
inline constexpr std::size_t maxMatchWildcards = 3;

// {"valid": valid, "match": valid && match}
class MatchData : public Tavolen::JSON::Value {
public:
    MatchData(bool valid, bool match);
    ~MatchData() override;
};

// "id", "domain", "localip", "pool_id", "pattern", "name", "matchtype", "priority",
// "final"; {"id": n}
void handle_post_response_pattern(Context* context, Connection& connection, Tavolen::Httpd::Header const& header,
                                  Tavolen::Httpd::Variables const& variables);
// "id", "name", "action" and its fields; {"id": n}
void handle_post_response_action(Context* context, Connection& connection, Tavolen::Httpd::Header const& header,
                                 Tavolen::Httpd::Variables const& variables);
// "id", "pattern", "action", "priority"; {"id": n}
void handle_post_response_cross(Context* context, Connection& connection, Tavolen::Httpd::Header const& header,
                                Tavolen::Httpd::Variables const& variables);
// "ids": a JSON array whose positions become the priorities; an empty answer
void handle_post_response_patterns(Context* context, Connection& connection, Tavolen::Httpd::Header const& header,
                                   Tavolen::Httpd::Variables const& variables);
void handle_post_response_crosses(Context* context, Connection& connection, Tavolen::Httpd::Header const& header,
                                  Tavolen::Httpd::Variables const& variables);

// "id", "domain", "localip", "pool_id", "name", "tag", "final", "begin", "until",
// "enabled"; a new trigger sorts last (its precedence is the current time); {"id": n}
void handle_post_rewrite_trigger(Context* context, Connection& connection, Tavolen::Httpd::Header const& header,
                                 Tavolen::Httpd::Variables const& variables);
// "id", "trigger_id", "type" and its fields; {"id": n}
void handle_post_rewrite_condition(Context* context, Connection& connection, Tavolen::Httpd::Header const& header,
                                   Tavolen::Httpd::Variables const& variables);
// "id", "trigger_id", "begin", "until", "action" and its fields; an update keeps the
// trigger, the precedence and (when none or the mask is sent) a smarthost's password;
// {"id": n}
void handle_post_rewrite_action(Context* context, Connection& connection, Tavolen::Httpd::Header const& header,
                                Tavolen::Httpd::Variables const& variables);
void handle_post_rewrite_triggers(Context* context, Connection& connection, Tavolen::Httpd::Header const& header,
                                  Tavolen::Httpd::Variables const& variables);
void handle_post_rewrite_actions(Context* context, Connection& connection, Tavolen::Httpd::Header const& header,
                                 Tavolen::Httpd::Variables const& variables);

// "id", "name"; {"id": n}
void handle_post_mx_pattern_group(Context* context, Connection& connection, Tavolen::Httpd::Header const& header,
                                  Tavolen::Httpd::Variables const& variables);
// "id", "pattern", "group"; {"id": n}
void handle_post_mx_pattern(Context* context, Connection& connection, Tavolen::Httpd::Header const& header,
                            Tavolen::Httpd::Variables const& variables);
// "id", "pattern", "name", "type", the capacity limits and time-outs, "security", the
// switches, "maxqueue", "pause", "duration"; {"id": n}
void handle_post_pattern(Context* context, Connection& connection, Tavolen::Httpd::Header const& header,
                         Tavolen::Httpd::Variables const& variables);

// "type", "pattern", "input"; MatchData, on the web thread
void handle_post_match(Context* context, Connection& connection, Tavolen::Httpd::Header const& header,
                       Tavolen::Httpd::Variables const& variables);
// "hostname", "pattern"; MatchData, or 400 for an invalid host name, on the web thread
void handle_post_mx_pattern_match(Context* context, Connection& connection, Tavolen::Httpd::Header const& header,
                                  Tavolen::Httpd::Variables const& variables);

} // namespace Web
