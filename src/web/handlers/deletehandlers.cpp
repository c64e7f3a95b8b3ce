/*
 * Deletes configuration rows by a number from the form. A handler has the request admitted for its
 * path, then gives removeRows the variable to read, the part whose change is announced and a list
 * of statements. removeRows gets the number from exactIdentifier and passes it to
 * handle_delete_cascade, which runs the list in order on a worker, in one transaction. Each
 * statement gets that number as its only parameter, so a list can hold only statements that find
 * their rows by this one id.
 */
#include "web/handlers/deletehandlers.h"
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include "database/statements.h"
#include "web/request/webconnection.h"
#include "sql/core/statement.h"
#include "web/request/connection.h"
#include "web/request/members.h"
#include "web/context/context.h"
#include "web/request/transaction.h"

namespace Web {

using Database::UpdateFlag;
using Tavolen::Httpd::Header;
using Tavolen::Httpd::Variables;

namespace {

// reads the variable and runs the statements; 400 when the number does not fit or names
// no row: 0 is the parent id of the rows made without one, which no DELETE may reach
void removeRows(Context* context, Connection& connection, Variables const& variables, char const* name,
                UpdateFlag const& flag, std::vector<char const*> statements) {
    std::optional<int> id = exactIdentifier(variables, name);
    // An absent, unreadable or too large number and one below 1 all end here, before any database
    // work is queued.
    if (!id || *id <= 0) return connection.close(400);
    handle_delete_cascade(context, connection, flag, std::move(statements), *id);
}

} // namespace

// Stricter than the low 32 bits the POST handlers take, because a number cut down could name
// another row: "4294967297" gives nothing here instead of 1. "12" and " 12 " give 12, while "12x"
// and "1.5" give nothing.
std::optional<int> exactIdentifier(Variables const& variables, char const* name) {
    char const* text = variables.get(name);
    if (!text) return std::nullopt;
    // strtoll reports overflow through errno but does not reset it on success; a leftover ERANGE
    // would refuse a good number.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    // No digits were read, as for an empty or a purely alphabetic value.
    if (end == text) return std::nullopt;
    while (*end == ' ' || *end == '\t') ++end;
    // strtoll skips blanks before the number and the loop those after it; whatever is left makes
    // the value invalid.
    if (*end) return std::nullopt;
    // strtoll stops 2147483648 only by this comparison with INT_MAX, since the value fits a long
    // long; ERANGE covers what does not fit even that.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

// Runs the statements in the order given, which matters where one finds its rows through rows that
// a later one deletes. The id is taken as it is: the check against 0 and below is in removeRows,
// so a direct caller has to make it.
void handle_delete_cascade(Context* context, Connection& connection, UpdateFlag const& flag,
                           std::vector<char const*> statements, int id) {
    // The lambda owns the list, but the list holds only pointers: the statement texts themselves
    // must outlive the request, as constants do.
    connection.query(context, [flag, statements = std::move(statements), id](Database::Connection& database) {
        Transaction transaction(database);
        for (char const* text : statements) {
            Tavolen::Sql::Statement statement(&database, text);
            statement << id;
            // The result is not used, so it plays no part how many rows a statement found.
            transaction.run(statement);
        }
        // One commit for the whole list: an exception in a later statement also brings back the
        // rows the earlier ones deleted.
        transaction.commit();
        // announced when the connection goes, after the answer
        database.collect(flag);
        // A delete has no new id to report.
        return 0;
    });
}

// The case of a single statement; the braces build a list of one, and the id goes on without a
// check here too.
void handle_delete_query(Context* context, Connection& connection, UpdateFlag const& flag, char const* statement,
                         int id) {
    handle_delete_cascade(context, connection, flag, {statement}, id);
}

// the parent row first for capacities, schedules, DKIM keys, pools and rewrite triggers;
// the link or child rows first for IP range groups and response patterns and actions

void handle_delete_capacity_rule(Context* context, Connection& connection, Header const&, Variables const& posted) {
    // Shows the pattern that the handlers below repeat: admission for the method and the exact
    // path, then one call of removeRows, which answers a bad number itself.
    auto reading = admit(connection, "DELETE", "/capacityrule", posted);
    // Without admission neither the form is read nor removeRows called.
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::capacities, {Database::q_delete_capacity_rule});
}

// Announces the pauses, not the capacities, though the handler stands among those.
void handle_delete_paused(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/paused", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::pauses, {Database::q_delete_paused});
}

// The one id finds the capacity, the rules that assign it and the schedule steps that name it.
// Without the last two statements, rules and steps would go on pointing to a capacity that is
// gone.
void handle_delete_capacity(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/capacity", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::capacities,
           {Database::q_delete_capacity, Database::q_delete_capacity_rules,
            Database::q_delete_capacity_schedule_capacity_steps});
}

// One id drives four deletes. As they share a transaction, a failure halfway leaves the schedule
// with its states, rules and steps as they were. If the states came after the rules, their
// statement would find no rules to go by and the states would stay behind.
void handle_delete_capacity_schedule(Context* context, Connection& connection, Header const&,
                                     Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/capacityschedule", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    // the states are found through the schedule's rules: they go before the rules do
    removeRows(context, connection, variables, "id", UpdateFlag::capacities,
           {Database::q_delete_capacity_schedule, Database::q_delete_capacity_schedule_states,
            Database::q_delete_capacity_schedule_rules, Database::q_delete_capacity_schedule_steps});
}

// Takes the rule alone; no statement here touches the state of its address and domain. To clear
// the states as well, /capacityschedulestates has to come first, because it finds them through the
// rules.
void handle_delete_capacity_schedule_rule(Context* context, Connection& connection, Header const&,
                                          Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/capacityschedulerule", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::capacities,
               {Database::q_delete_capacity_schedule_rule});
}

// Runs the same statement as the POST of a step does when it takes over a day, but here the id
// comes from the client.
void handle_delete_capacity_schedule_step(Context* context, Connection& connection, Header const&,
                                          Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/capacityschedulestep", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::capacities,
               {Database::q_delete_capacity_schedule_step});
}

// Here the state is found by its own id, whereas the POST of a state finds it by address and
// domain.
void handle_delete_capacity_schedule_state(Context* context, Connection& connection, Header const&,
                                           Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/capacityschedulestate", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::capacities,
               {Database::q_delete_capacity_schedule_state});
}

// The "id" is that of the schedule, not of a state. The statement is the one that deleting the
// schedule runs as its second, so a schedule can be started over while its rules and steps stay.
void handle_delete_capacity_schedule_states(Context* context, Connection& connection, Header const&,
                                            Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/capacityschedulestates", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    // the states of the pairs that the schedule's rules name
    removeRows(context, connection, variables, "id", UpdateFlag::capacities,
           {Database::q_delete_capacity_schedule_states});
}

// The second statement takes the patterns of the key along, by the key's id.
void handle_delete_dkimkey(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/dkimkey", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::dkim,
           {Database::q_delete_dkim_key, Database::q_delete_dkim_key_pattern});
}

// The "id" is the pattern's own, and the key it belongs to is left alone.
void handle_delete_dkimpattern(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/dkimpattern", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::dkim, {Database::q_delete_dkim_pattern});
}

// The ranges are deleted by the id of the group, then the group itself; with one commit for both,
// no group is left half emptied when the second statement fails.
void handle_delete_ip_range_group(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/iprangegroups", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::iprangegroups,
           {Database::q_delete_ip_range_by_group, Database::q_delete_ip_range_group});
}

// A single range has no flag of its own: its change is announced as one of the range groups.
void handle_delete_ip_range(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/ipranges", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::iprangegroups, {Database::q_delete_ip_range});
}

// Unlike for an IP range group, one statement is the whole list, so nothing is deleted by the
// group's id but the group.
void handle_delete_mx_pattern_group(Context* context, Connection& connection, Header const&,
                                    Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/mxpatterngroups", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    // the group's patterns stay
    removeRows(context, connection, variables, "id", UpdateFlag::mxpatterngroups,
               {Database::q_delete_mx_pattern_group});
}

// A pattern is announced under the flag of the groups, the same that the handler above uses.
void handle_delete_mx_pattern(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/mxpatterns", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::mxpatterngroups, {Database::q_delete_mx_pattern});
}

// First the links between this pattern and its actions, then the pattern. The actions stay, as
// other patterns may use them.
void handle_delete_response_pattern(Context* context, Connection& connection, Header const&,
                                    Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/responsepattern", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::responses,
           {Database::q_delete_response_pattern_actions, Database::q_delete_response_pattern});
}

// Removes one link by the link's own id; the pattern and the action it joined both stay.
void handle_delete_response_cross(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/responsecross", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::responses,
               {Database::q_delete_response_pattern_action});
}

// The mirror image of the response pattern: the links are found from the side of the action, and
// the patterns stay.
void handle_delete_response_action(Context* context, Connection& connection, Header const&,
                                   Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/responseaction", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::responses,
           {Database::q_delete_response_action_patterns, Database::q_delete_response_action});
}

// The fresh tokens are forgotten before the delete is queued, and so also when the id turns out to
// be missing or invalid.
void handle_delete_rest_token(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/resttoken", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    // the token removed may be one just made
    context->forgetFreshTokens();
    removeRows(context, connection, variables, "id", UpdateFlag::tokens, {Database::q_delete_rest_token});
}

// The second statement clears the addresses listed under the pool, which would otherwise belong to
// no pool.
void handle_delete_pool(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/pools", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::pools,
           {Database::q_delete_pool, Database::q_delete_pool_ips});
}

// Takes one address out of a pool by the id of its entry. The pools are announced, since it is
// their content that changes.
void handle_delete_pool_ip(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/poolips", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::pools, {Database::q_delete_pool_ip});
}

// The row behind "/pattern" is a flood response, and its change is announced to the capacities.
// Neither can be told from the path, and it is a different table from those of the MX and response
// patterns.
void handle_delete_pattern(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/pattern", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::capacities, {Database::q_delete_flood_response});
}

// Actions and conditions are both found by the id of the trigger, so all three statements can
// share the one number.
void handle_delete_rewrite_trigger(Context* context, Connection& connection, Header const&,
                                   Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/rewritetrigger", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::rewrites,
           {Database::q_delete_rewrite_trigger, Database::q_delete_rewrite_actions,
            Database::q_delete_rewrite_conditions});
}

// Removes one condition by its own id; the handler below clears all those of a trigger.
void handle_delete_rewrite_condition(Context* context, Connection& connection, Header const&,
                                     Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/rewritecondition", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::rewrites, {Database::q_delete_rewrite_condition});
}

void handle_delete_rewrite_conditions(Context* context, Connection& connection, Header const&,
                                      Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/rewriteconditions", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    // The one call in this file that does not read "id": the number is the trigger's, and the
    // variable says so. The statement also serves the delete of a whole trigger, but here the
    // trigger and its actions stay.
    removeRows(context, connection, variables, "trigger_id", UpdateFlag::rewrites,
               {Database::q_delete_rewrite_conditions});
}

// Removes a single action by its own id; the trigger stays, even when this was its last action.
void handle_delete_rewrite_action(Context* context, Connection& connection, Header const&,
                                  Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/rewriteaction", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::rewrites, {Database::q_delete_rewrite_action});
}

// A suppression has no dependent rows here, so one statement is the whole transaction.
void handle_delete_suppression(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/suppression", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::suppressions, {Database::q_delete_suppression});
}

// Announced under a flag of its own, apart from the pools and the capacities.
void handle_delete_external_mta(Context* context, Connection& connection, Header const&,
                                Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/externalmta", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::externalmtas, {Database::q_delete_external_mta});
}

// The path says "local", the flag says addresses: that is the part that hears of the change.
void handle_delete_local(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/local", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::addresses, {Database::q_delete_local});
}

// The path says "hostname", while the statement and the flag are those of the DNS entries.
void handle_delete_hostname(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/hostname", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::dns, {Database::q_delete_dns});
}

// Follows the common pattern, with the errors as the part announced.
void handle_delete_error(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/error", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    removeRows(context, connection, variables, "id", UpdateFlag::errors, {Database::q_delete_error});
}

// The default UpdateFlag names no part. handle_delete_cascade collects it like any other, so the
// delete needs no special path to go without a reload.
void handle_delete_subscription(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "DELETE", "/subscription", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    // a subscription takes effect at the next load of its part: no reload
    removeRows(context, connection, variables, "id", UpdateFlag(), {Database::q_delete_notification_subscription});
}

} // namespace Web
