#pragma once
// The DELETE handlers of the management interface (form bodies): each reads one numeric
// variable and removes rows of the configuration database on a request worker, all its
// statements in one transaction. A statement the database refuses rolls the request
// back, raises no reload and answers 500 (the cause logged); otherwise the answer is 200
// with an empty body and the statements' update flag is announced to the cluster when
// the database connection goes, whether or not a row matched.
#include <initializer_list>
#include <optional>
#include <vector>
#include "database/updateflag.h"
#include "http/server/header.h"

namespace Database {
class Connection;
}
namespace Tavolen::Sql {
class Statement;
}

namespace Web {

class Context;
class Connection;

// a numeric request variable: blanks, a sign and decimal digits, blanks after them; none
// when it is missing, is no such number or does not fit a 32-bit signed integer, so that
// it is never taken as another row's id (nor as 0, the id of rows without a parent)
std::optional<int> exactIdentifier(Tavolen::Httpd::Variables const& variables, char const* name);

// runs the statements, in order, with the id bound to the one "?" of each, in one
// transaction, and announces the flag once all have run
void handle_delete_cascade(Context* context, Connection& connection, Database::UpdateFlag const& flag,
                           std::vector<char const*> statements, int id);
// the same for one statement
void handle_delete_query(Context* context, Connection& connection, Database::UpdateFlag const& flag,
                         char const* statement, int id);

using DeleteHandler = void(Context*, Connection&, Tavolen::Httpd::Header const&, Tavolen::Httpd::Variables const&);

DeleteHandler handle_delete_capacity_rule;
DeleteHandler handle_delete_paused;
DeleteHandler handle_delete_capacity;
DeleteHandler handle_delete_capacity_schedule;
DeleteHandler handle_delete_capacity_schedule_rule;
DeleteHandler handle_delete_capacity_schedule_step;
DeleteHandler handle_delete_capacity_schedule_state;
DeleteHandler handle_delete_capacity_schedule_states;
DeleteHandler handle_delete_dkimkey;
DeleteHandler handle_delete_dkimpattern;
DeleteHandler handle_delete_ip_range_group;
DeleteHandler handle_delete_ip_range;
DeleteHandler handle_delete_mx_pattern_group;
DeleteHandler handle_delete_mx_pattern;
DeleteHandler handle_delete_response_pattern;
DeleteHandler handle_delete_response_cross;
DeleteHandler handle_delete_response_action;
DeleteHandler handle_delete_rest_token;
DeleteHandler handle_delete_pool;
DeleteHandler handle_delete_pool_ip;
DeleteHandler handle_delete_pattern;
DeleteHandler handle_delete_rewrite_trigger;
DeleteHandler handle_delete_rewrite_condition;
DeleteHandler handle_delete_rewrite_conditions;
DeleteHandler handle_delete_rewrite_action;
DeleteHandler handle_delete_suppression;
DeleteHandler handle_delete_external_mta;
DeleteHandler handle_delete_local;
DeleteHandler handle_delete_hostname;
DeleteHandler handle_delete_error;
DeleteHandler handle_delete_subscription;

} // namespace Web
