/*
 * Maps request paths to the functions that answer them, in one array per kind of request: GET,
 * form POST, form DELETE, POST and DELETE with a raw body, and connect. A row pairs a path with a
 * function pointer, and in the first three tables also with a flag. Each array ends with a row of
 * null pointers, which marks its end for a reader that holds just a pointer to the first row. The
 * tables are constant and keep no state, so what a handler needs reaches it through its arguments.
 * The one handler defined here tells a client whether its request counts as logged on, and as
 * whom.
 */
#include "web/server/tables.h"
#include "base/json/value.h"
#include "database/snapshot.h"
#include "web/views/accountviews.h"
#include "web/context/authenticated.h"
#include "web/live/connecthandlers.h"
#include "web/handlers/capacityhandlers.h"
#include "web/views/capacityviews.h"
#include "web/request/connection.h"
#include "web/context/context.h"
#include "web/handlers/deletehandlers.h"
#include "web/views/dnsviews.h"
#include "web/views/gethandlers.h"
#include "web/handlers/holdhandlers.h"
#include "web/views/liveviews.h"
#include "web/views/responseviews.h"
#include "web/views/ruleviews.h"
#include "web/handlers/posthandlers.h"
#include "web/handlers/posthandlers_rules.h"
#include "web/handlers/posthandlers_keys.h"
#include "web/context/sessions.h"
#include "web/v1/v1.h"

namespace Web {

// Works out the login state from the header by itself, because a GET handler is passed the
// context, the connection and the header but no Authenticated. A caller that is not logged on gets
// a normal answer rather than an error, which is why the row of this handler in get_methods
// carries false.
void handle_get_loggedon(Context* context, Connection& connection, Header const& header) {
    // The snapshot and the fresh tokens stay in locals because the next statement takes raw
    // pointers out of them. Declared before authenticated, they are also destroyed after it, so
    // those pointers remain valid for as long as it can use them. Calling get() on a temporary
    // instead could leave them dangling.
    auto snapshot = context->snapshot();
    auto fresh = context->freshTokens();
    // There may be no snapshot, so it is tested before its tokens are read; a null token table is
    // passed on in that case, and the sessions and the fresh tokens are still consulted.
    Authenticated authenticated(context->sessions(), snapshot ? snapshot->tokens.get() : nullptr, header, fresh.get());
    // Not being logged on is reported with status 200 and the bare JSON number 0, not with an
    // object. A client therefore has to look at the type of the answer before it reads a member
    // from it.
    if (!authenticated.loggedOn()) return connection.response(200, "application/json", "0");
    Tavolen::JSON::Value value(fjson_type_object);
    // Reached only when logged on, so 0 here does not mean a refused caller: it means the request
    // was accepted without a session, as with a token. A session login of a user "ann" gives
    // authenticated 1 and username "ann".
    value.set("authenticated", Tavolen::JSON::Value(authenticated.session() ? 1 : 0));
    value.set("username", Tavolen::JSON::Value(authenticated.user()));
    connection.response(value);
}

// The handlers share the signature of handle_get_loggedon, the V1 ones included, so those have to
// be static members. Besides the closing row, just /loggedon and /start carry false. Singular and
// plural paths are separate rows with separate handlers, such as /pool and /pools.
GetMethod const get_methods[] = {
    {"/loggedon", &handle_get_loggedon, false},
    {"/mtas", &handle_get_mtas, true},
    {"/mta", &handle_get_mta, true},
    {"/domains", &handle_get_domains, true},
    {"/tags", &handle_get_tags, true},
    {"/paused", &handle_get_paused, true},
    {"/dkimkeys", &handle_get_dkimkeys, true},
    {"/dkimkey", &handle_get_dkimkey, true},
    {"/iprangegroups", &handle_get_ip_range_groups, true},
    {"/ipranges", &handle_get_ip_ranges, true},
    {"/mxpatterngroups", &handle_get_mx_pattern_groups, true},
    {"/mxpatterns", &handle_get_mx_patterns, true},
    {"/newkey", &handle_get_newkey, true},
    {"/publickey", &handle_get_publickey, true},
    {"/responsematches", &handle_get_response_matches, true},
    {"/responsepatterns", &handle_get_response_patterns, true},
    {"/responsepattern", &handle_get_response_pattern, true},
    {"/responsecrosses", &handle_get_response_crosses, true},
    {"/responsecross", &handle_get_response_cross, true},
    {"/responseactions", &handle_get_response_actions, true},
    {"/responseaction", &handle_get_response_action, true},
    {"/resttokens", &handle_get_rest_tokens, true},
    {"/vapid", &handle_get_vapid, true},
    {"/subscriptions", &handle_get_subscriptions, true},
    {"/pools", &handle_get_pools, true},
    {"/pool", &handle_get_pool, true},
    {"/poolips", &handle_get_pool_ips, true},
    {"/patterns", &handle_get_patterns, true},
    {"/pattern", &handle_get_pattern, true},
    {"/logfiles", &handle_get_logfiles, true},
    {"/capacities", &handle_get_capacities, true},
    {"/capacity", &handle_get_capacity, true},
    {"/capacityschedules", &handle_get_capacity_schedules, true},
    {"/capacityschedulerules", &handle_get_capacity_schedule_rules, true},
    {"/capacityschedulesteps", &handle_get_capacity_schedule_steps, true},
    {"/capacityschedulestates", &handle_get_capacity_schedule_states, true},
    {"/cluster", &handle_get_cluster, true},
    {"/rewritetriggers", &handle_get_rewrite_triggers, true},
    {"/rewriteconditions", &handle_get_rewrite_conditions, true},
    {"/rewriteactions", &handle_get_rewrite_actions, true},
    {"/suppressions", &handle_get_suppressions, true},
    {"/externalmtas", &handle_get_external_mtas, true},
    {"/locals", &handle_get_locals, true},
    {"/connections", &handle_get_connections, true},
    {"/start", &handle_get_start, false},
    {"/hostnames", &handle_get_hostnames, true},
    {"/hostname", &handle_get_hostname, true},
    {"/dns", &handle_get_dns, true},
    {"/errors", &handle_get_errors, true},
    {"/error", &handle_get_error, true},
    {"/validation", &handle_get_validation, true},
    {"/config", &handle_get_config, true},
    {"/useragent", &handle_get_useragent, true},
    {"/navigationoptions", &handle_get_navigation_options, true},
    {"/v1/pauses", &V1::Pauses::onGet, true},
    {"/v1/errors", &V1::Errors::onGet, true},
    {"/v1/inject", &V1::Inject::onGet, true},
    {"/v1/externalmtas", &V1::ExternalMtas::onGet, true},
    {"/v1/pools", &V1::Pools::onGet, true},
    {"/v1/poolips", &V1::PoolIps::onGet, true},
    {"/v1/suppressions", &V1::Suppressions::onGet, true},
    {nullptr, nullptr, false},
};

// Apart from the closing row, /login is the only one with false; /logout carries true. Paths do
// not always follow the handler names: /pools leads to handle_post_pool and /iprangegroups to
// handle_post_ip_range_group, and there is no /pool row here although get_methods has one. Look up
// the row rather than deriving the path from the name.
FormMethod const post_methods[] = {
    {"/login", &handle_post_login, false},
    {"/logout", &handle_post_logout, true},
    {"/paused", &handle_post_paused, true},
    {"/capacity", &handle_post_capacity, true},
    {"/capacities", &handle_post_capacities, true},
    {"/capacityrule", &handle_post_capacity_rule, true},
    {"/capacityschedule", &handle_post_capacity_schedule, true},
    {"/capacityschedulerule", &handle_post_capacity_schedule_rule, true},
    {"/capacityschedulestep", &handle_post_capacity_schedule_step, true},
    {"/capacityschedulestate", &handle_post_capacity_schedule_state, true},
    {"/dkimkey", &handle_post_dkimkey, true},
    {"/dkimkeytoggle", &handle_post_dkimkey_toggle, true},
    {"/dkimpattern", &handle_post_dkimpattern, true},
    {"/iprangegroups", &handle_post_ip_range_group, true},
    {"/ipranges", &handle_post_ip_range, true},
    {"/mxpatterngroups", &handle_post_mx_pattern_group, true},
    {"/mxpatterns", &handle_post_mx_pattern, true},
    {"/mxpatternmatch", &handle_post_mx_pattern_match, true},
    {"/responsepattern", &handle_post_response_pattern, true},
    {"/responsepatterns", &handle_post_response_patterns, true},
    {"/responsecross", &handle_post_response_cross, true},
    {"/responsecrosses", &handle_post_response_crosses, true},
    {"/responseaction", &handle_post_response_action, true},
    {"/resttoken", &handle_post_rest_token, true},
    {"/pools", &handle_post_pool, true},
    {"/poolips", &handle_post_pool_ip, true},
    {"/pattern", &handle_post_pattern, true},
    {"/match", &handle_post_match, true},
    {"/rewritetrigger", &handle_post_rewrite_trigger, true},
    {"/rewritetriggers", &handle_post_rewrite_triggers, true},
    {"/rewritecondition", &handle_post_rewrite_condition, true},
    {"/rewriteaction", &handle_post_rewrite_action, true},
    {"/rewriteactions", &handle_post_rewrite_actions, true},
    {"/suppression", &handle_post_suppression, true},
    {"/externalmta", &handle_post_external_mta, true},
    {"/local", &handle_post_local, true},
    {"/mta", &handle_post_mta, true},
    {"/hostname", &handle_post_hostname, true},
    {"/error", &handle_post_error, true},
    {"/revive", &handle_post_revive, true},
    {"/subscription", &handle_post_subscription, true},
    {"/testnotification", &handle_post_test_notification, true},
    {"/v1/pauses", &V1::Pauses::onPost, true},
    {"/v1/errors", &V1::Errors::onPost, true},
    {"/v1/inject", &V1::Inject::onPost, true},
    {"/v1/externalmtas", &V1::ExternalMtas::onPost, true},
    {"/v1/pools", &V1::Pools::onPost, true},
    {"/v1/poolips", &V1::PoolIps::onPost, true},
    {"/v1/suppressions", &V1::Suppressions::onPost, true},
    {nullptr, nullptr, false},
};

// Has the same row type as post_methods, and Server::onForm takes either through one pointer
// parameter. The compiler therefore does not notice a POST handler entered here by mistake. The
// two tables do not mirror each other: /capacityschedulestates and /rewriteconditions can be
// deleted but have no POST row, while /responsepatterns has a POST row and none here.
FormMethod const delete_methods[] = {
    {"/capacityrule", &handle_delete_capacity_rule, true},
    {"/paused", &handle_delete_paused, true},
    {"/capacity", &handle_delete_capacity, true},
    {"/capacityschedule", &handle_delete_capacity_schedule, true},
    {"/capacityschedulerule", &handle_delete_capacity_schedule_rule, true},
    {"/capacityschedulestep", &handle_delete_capacity_schedule_step, true},
    {"/capacityschedulestate", &handle_delete_capacity_schedule_state, true},
    {"/capacityschedulestates", &handle_delete_capacity_schedule_states, true},
    {"/dkimkey", &handle_delete_dkimkey, true},
    {"/dkimpattern", &handle_delete_dkimpattern, true},
    {"/iprangegroups", &handle_delete_ip_range_group, true},
    {"/ipranges", &handle_delete_ip_range, true},
    {"/mxpatterngroups", &handle_delete_mx_pattern_group, true},
    {"/mxpatterns", &handle_delete_mx_pattern, true},
    {"/responsepattern", &handle_delete_response_pattern, true},
    {"/responsecross", &handle_delete_response_cross, true},
    {"/responseaction", &handle_delete_response_action, true},
    {"/resttoken", &handle_delete_rest_token, true},
    {"/pools", &handle_delete_pool, true},
    {"/poolips", &handle_delete_pool_ip, true},
    {"/pattern", &handle_delete_pattern, true},
    {"/rewritetrigger", &handle_delete_rewrite_trigger, true},
    {"/rewritecondition", &handle_delete_rewrite_condition, true},
    {"/rewriteconditions", &handle_delete_rewrite_conditions, true},
    {"/rewriteaction", &handle_delete_rewrite_action, true},
    {"/suppression", &handle_delete_suppression, true},
    {"/externalmta", &handle_delete_external_mta, true},
    {"/local", &handle_delete_local, true},
    {"/hostname", &handle_delete_hostname, true},
    {"/error", &handle_delete_error, true},
    {"/subscription", &handle_delete_subscription, true},
    // the REST API, last
    {"/v1/pauses", &V1::Pauses::onDelete, true},
    {"/v1/errors", &V1::Errors::onDelete, true},
    {"/v1/inject", &V1::Inject::onDelete, true},
    {"/v1/externalmtas", &V1::ExternalMtas::onDelete, true},
    {"/v1/pools", &V1::Pools::onDelete, true},
    {"/v1/poolips", &V1::PoolIps::onDelete, true},
    {"/v1/suppressions", &V1::Suppressions::onDelete, true},
    {nullptr, nullptr, false},
};

// The same seven V1 paths stand in five tables: GET, form POST, form DELETE and the two raw body
// tables. A new V1 resource that is to behave like the others needs a row in each. These rows have
// no flag, so a path cannot be given an exception here as /login has in post_methods.
RestPostMethod const post_rest_methods[] = {
    {"/v1/pauses", &V1::Pauses::onPost},
    {"/v1/errors", &V1::Errors::onPost},
    {"/v1/inject", &V1::Inject::onPost},
    {"/v1/externalmtas", &V1::ExternalMtas::onPost},
    {"/v1/pools", &V1::Pools::onPost},
    {"/v1/poolips", &V1::PoolIps::onPost},
    {"/v1/suppressions", &V1::Suppressions::onPost},
    {nullptr, nullptr},
};

// Unlike the form tables, the raw body tables have a row type for each method, and Server::onRest
// is told by its post argument which of the two applies.
RestDeleteMethod const delete_rest_methods[] = {
    {"/v1/pauses", &V1::Pauses::onDelete},
    {"/v1/errors", &V1::Errors::onDelete},
    {"/v1/inject", &V1::Inject::onDelete},
    {"/v1/externalmtas", &V1::ExternalMtas::onDelete},
    {"/v1/pools", &V1::Pools::onDelete},
    {"/v1/poolips", &V1::PoolIps::onDelete},
    {"/v1/suppressions", &V1::Suppressions::onDelete},
    {nullptr, nullptr},
};

// None of these four paths has a row in get_methods, so an ordinary GET finds no handler for them
// there. Mind the near match: /logfile is a connect path, /logfiles a GET one. The rows carry no
// flag either.
ConnectMethod const connect_methods[] = {
    {"/events", &handle_connect_events},
    {"/monitor", &handle_connect_monitor},
    {"/log", &handle_connect_log},
    {"/logfile", &handle_connect_logfile},
    {nullptr, nullptr},
};

} // namespace Web
