/*
 * Answers the requests for rewrite rules, MX and flood-response patterns and the delivery tables.
 * Most handlers pick a statement, sometimes by a query variable, and leave the rest to
 * handle_get_rows or handle_get_row, which pair it with a row view whose constructor corrects
 * types and removes secrets. The paused list and the pool by name bind their own parameters inside
 * a function given to View::run. keepPassword is the way back for the masked password: it puts the
 * stored one into an object posted with the mask.
 */
#include "web/views/ruleviews.h"
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include "database/statements.h"
#include "web/request/webconnection.h"
#include "sql/core/statement.h"
#include "web/views/capacityviews.h"
#include "web/request/connection.h"
#include "web/views/gethandlers.h"
#include "webpush/statements.h"

namespace Web {

namespace {

// a text member, or null when it is missing or empty
Tavolen::JSON::Value textOrNull(std::string const& text) {
    return text.empty() ? Tavolen::JSON::Value() : Tavolen::JSON::Value(text);
}

// the pool id that a paused local-IP text names: its plain decimal form of 0 to
// 2147483647 only ("017", "-1", "4294967296" and addresses are no pool ids)
bool poolId(std::string const& text, long* id) {
    if (text.empty()) return false;
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < 0 || value > 2147483647L || std::to_string(value) != text) return false;
    *id = value;
    return true;
}

} // namespace

// The three set calls replace the members that the base class took from the row; a NULL cell comes
// out as 0 or false.
ErrorData::ErrorData(Tavolen::Sql::Row const& row) : Database::Json(row) {
    set("code", Tavolen::JSON::Value(View::integer(row, "code")));
    set("occurrences", Tavolen::JSON::Value(View::integer(row, "occurrences")));
    set("enabled", Tavolen::JSON::Value(View::boolean(row, "enabled")));
}

ErrorData::~ErrorData() = default;

// Shapes the whole result in one constructor, within the bounds of View::each: a result that is
// too large throws instead of giving a shortened list.
PausedData::PausedData(Tavolen::Sql::Rows const& rows) : Tavolen::JSON::Value(fjson_type_array) {
    View::each(rows, [this](Tavolen::Sql::Row const& row) {
        Database::Json pause(row);
        std::string localip = row["localip"].str();
        long id = 0;
        if (poolId(localip, &id)) pause.set("from", Tavolen::JSON::Value(static_cast<long long>(id)));
        else pause.set("from", textOrNull(localip));
        pause.set("to", textOrNull(row["target"].str()));
        // The two columns have been renamed to "from" and "to"; without the unset calls they would
        // appear under both names.
        pause.unset("localip");
        pause.unset("target");
        pause.set("tag", textOrNull(row["tag"].str()));
        append(pause);
    });
}

PausedData::~PausedData() = default;

SuppressionData::SuppressionData(Tavolen::Sql::Row const& row) : Database::Json(row) {
    set("code", Tavolen::JSON::Value(View::integer(row, "code")));
}

SuppressionData::~SuppressionData() = default;

ExternalMtaData::ExternalMtaData(Tavolen::Sql::Row const& row) : Database::Json(row) {
    set("connect_port", Tavolen::JSON::Value(View::integer(row, "connect_port")));
}

ExternalMtaData::~ExternalMtaData() = default;

SubscriptionData::SubscriptionData(Tavolen::Sql::Row const& row) : Database::Json(row) { unset("subscription"); }

SubscriptionData::~SubscriptionData() = default;

DkimKeyRow::DkimKeyRow(Tavolen::Sql::Row const& row) : Database::Json(row) {
    set("priority", Tavolen::JSON::Value(View::integer(row, "priority")));
    set("enabled", Tavolen::JSON::Value(View::boolean(row, "enabled")));
    // the list never carries key material, whatever a statement selects
    unset("privatekey");
}

DkimKeyRow::~DkimKeyRow() = default;

// Starts from an empty object, not from a copy of the row, so a column added to the statement does
// not show until it is set here.
MxPatternData::MxPatternData(Tavolen::Sql::Row const& row) : Tavolen::JSON::Value(fjson_type_object) {
    set("id", Tavolen::JSON::Value(View::integer(row, "id")));
    set("group", Tavolen::JSON::Value(View::integer(row, "group_id")));
    set("pattern", Tavolen::JSON::Value(row["pattern"].str()));
}

MxPatternData::~MxPatternData() = default;

// Unlike the addresses of a pause, an empty ip_from stays an empty text in "localip" and does not
// become null.
RewriteTriggerData::RewriteTriggerData(Tavolen::Sql::Row const& row) : Database::Json(row) {
    set("final", Tavolen::JSON::Value(View::boolean(row, "final")));
    set("precedence", Tavolen::JSON::Value(View::integer(row, "precedence")));
    set("enabled", Tavolen::JSON::Value(View::boolean(row, "enabled")));
    set("localip", Tavolen::JSON::Value(row["ip_from"].str()));
    unset("ip_from");
}

RewriteTriggerData::~RewriteTriggerData() = default;

// A condition whose value text is no JSON object is still listed, without its value.
RewriteConditionData::RewriteConditionData(Tavolen::Sql::Row const& row) : Database::Json(row) {
    View::mergeValue(*this);
}

RewriteConditionData::~RewriteConditionData() = default;

RewriteActionData::RewriteActionData(Tavolen::Sql::Row const& row) : Database::Json(row) {
    // The order matters: after the merge, the row's own precedence replaces a member of that name
    // from the value object, and the mask replaces the merged password. Setting either one earlier
    // would let the merge overwrite it. When nothing was merged there is no password from the
    // value to mask, and precedence stays as the base class wrote it.
    if (!View::mergeValue(*this)) return;
    set("precedence", Tavolen::JSON::Value(View::integer(row, "precedence")));
    // a smarthost's password is replayed to the smarthost: the view never shows it
    if (contains("password")) set("password", Tavolen::JSON::Value(maskedPassword));
}

RewriteActionData::~RewriteActionData() = default;

// Undoes the masking of RewriteActionData before an edited action is stored. With
// {"password":"abc"} stored, a posted {"password":"xxxx"} comes back with "abc"; a posted "new"
// comes back as it is.
Tavolen::JSON::Value keepPassword(Tavolen::JSON::Value const& posted, std::string const& stored) {
    if (posted.type() != fjson_type_object) return posted;
    Tavolen::JSON::Value password = posted.get("password");
    // A missing or null password and the mask all mean unchanged. An empty text is neither, so it
    // is returned as posted and does not bring the stored password back.
    if (password.type() != fjson_type_null && password.str() != maskedPassword) return posted;
    Tavolen::JSON::Value old;
    try {
        // Stored text that does not parse leaves old null, which counts as no stored password.
        old = Tavolen::JSON::Parsed(stored).value();
    } catch (std::exception const&) {
    }
    // The changes go to a clone, because posted belongs to the caller and must keep its members.
    Tavolen::JSON::Value result = posted.clone(true);
    Tavolen::JSON::Value kept = old.type() == fjson_type_object ? old.get("password") : Tavolen::JSON::Value();
    // With nothing to keep, the member is removed, so the mask itself is not stored as a password.
    if (kept.type() == fjson_type_null) result.unset("password");
    else result.set("password", kept);
    return result;
}

void handle_get_rewrite_triggers(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<RewriteTriggersData>(context, connection, Database::q_select_rewrite_triggers);
}

void handle_get_rewrite_conditions(Context* context, Connection& connection, Tavolen::Httpd::Header const& header) {
    // A trigger_id of 0 means no filter and selects the statement without a parameter.
    int trigger = View::variable(header, "trigger_id");
    if (trigger != 0)
        handle_get_rows<RewriteConditionsData>(context, connection, Database::q_select_rewrite_trigger_conditions,
                                               trigger);
    else handle_get_rows<RewriteConditionsData>(context, connection, Database::q_select_rewrite_conditions);
}

void handle_get_rewrite_actions(Context* context, Connection& connection, Tavolen::Httpd::Header const& header) {
    int trigger = View::variable(header, "trigger_id");
    if (trigger != 0)
        handle_get_rows<RewriteActionsData>(context, connection, Database::q_select_rewrite_trigger_actions, trigger);
    else handle_get_rows<RewriteActionsData>(context, connection, Database::q_select_rewrite_actions);
}

void handle_get_mx_patterns(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<MxPatternsData>(context, connection, Database::q_select_all_mx_patterns);
}

// The flood-response rows share the row views of the capacities, so a change to CapacityData also
// changes this answer and that of handle_get_pattern.
void handle_get_patterns(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<CapacitiesData>(context, connection, Database::q_select_flood_responses);
}

void handle_get_pattern(Context* context, Connection& connection, Tavolen::Httpd::Header const& header) {
    handle_get_row<CapacityData>(context, connection, Database::q_select_flood_response, View::variable(header, "id"));
}

void handle_get_errors(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<ErrorsData>(context, connection, Database::q_select_errors, View::server(context));
}

void handle_get_error(Context* context, Connection& connection, Tavolen::Httpd::Header const& header) {
    handle_get_row<ErrorData>(context, connection, Database::q_select_error, View::variable(header, "id"));
}

void handle_get_paused(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    // Server id and time are read before View::run and captured by value, so the function does not
    // need the context. The whole list is judged against this one moment.
    int server = View::server(context);
    long long now = static_cast<long long>(std::time(nullptr));
    View::run(context, connection, [server, now](Connection& request, Database::Connection& database) {
        Tavolen::Sql::Statement statement(&database, Database::q_select_paused);
        // The parameters are bound by position: the server first, then the time in seconds.
        statement << server << now;
        View::answer(request, PausedData(Tavolen::Sql::Rows(statement)));
    });
}

void handle_get_suppressions(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<SuppressionsData>(context, connection, Database::q_select_suppressions);
}

void handle_get_external_mtas(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<ExternalMtasData>(context, connection, Database::q_select_external_mtas, View::server(context));
}

void handle_get_pool(Context* context, Connection& connection, Tavolen::Httpd::Header const& header) {
    Tavolen::Httpd::Variables variables(header.resource());
    int id = identifier(variables, "id");
    // The id wins over a name sent with it, and a pool that the id does not find is not looked up
    // by name.
    if (id != 0) return handle_get_row<Database::Json>(context, connection, Database::q_select_pool, id);
    char const* name = variables.get("name");
    if (!name) return connection.close(400);
    // the whole text as sent (the variable may hold a NUL byte)
    std::string text = variables.values().find("name")->second;
    // The text is captured by value, because the variables it came from end with this handler.
    View::run(context, connection, [text](Connection& request, Database::Connection& database) {
        Tavolen::Sql::Statement statement(&database, Database::q_select_pool_name);
        statement << text;
        Tavolen::Sql::Rows rows(statement);
        // An empty result still yields a row object here; valid() tells whether it holds a row. If
        // several pools share the name, the first one in result order is the answer.
        Tavolen::Sql::Row first = *rows.begin();
        if (!first.valid()) return request.close(404);
        View::answer(request, Database::Json(first));
    });
}

void handle_get_pool_ips(Context* context, Connection& connection, Tavolen::Httpd::Header const& header) {
    int id = View::variable(header, "id");
    // An id of 0 lists the addresses of all pools, while an unknown id gives the rows of its own
    // statement, which may be none.
    if (id != 0) handle_get_rows<Database::Json>(context, connection, Database::q_select_pool_ips, id);
    else handle_get_rows<Database::Json>(context, connection, Database::q_select_pools_ips);
}

void handle_get_subscriptions(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<SubscriptionsData>(context, connection, Database::q_select_notification_subscriptions);
}

void handle_get_dkimkeys(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<DkimKeysData>(context, connection, Database::q_select_dkim_keys_meta);
}

} // namespace Web
