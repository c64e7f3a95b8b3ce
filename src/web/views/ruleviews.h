#pragma once
// The views of rewrite rules, MX patterns, flood-response patterns and the delivery
// tables (errors, pauses, suppressions, external relays, pools and their addresses,
// notification subscriptions, DKIM keys), as stored. Secrets stay out: no push
// subscription, no private key, and a rewrite action's "password" shows as "xxxx".
#include <string>
#include "http/server/header.h"
#include "web/views/databasejson.h"
#include "web/views/rowviews.h"

namespace Web {

class Context;
class Connection;

// what a rewrite action shows in place of a stored password
inline constexpr char maskedPassword[] = "xxxx";

// an errors row: "code" and "occurrences" as numbers, "enabled" as a boolean
class ErrorData : public Database::Json {
public:
    explicit ErrorData(Tavolen::Sql::Row const& row);
    ~ErrorData() override;
};
using ErrorsData = RowList<ErrorData>;

// The paused rows: "from" the pool id when the local-IP text is the plain decimal form of
// 0 to 2147483647, else that text, null when empty; "to" the target or null; "tag" or
// null; "cluster"; "expire" as text.
class PausedData : public Tavolen::JSON::Value {
public:
    explicit PausedData(Tavolen::Sql::Rows const& rows);
    ~PausedData() override;
};

// a suppressions row with "code" as a number
class SuppressionData : public Database::Json {
public:
    explicit SuppressionData(Tavolen::Sql::Row const& row);
    ~SuppressionData() override;
};
using SuppressionsData = RowList<SuppressionData>;

// an external_mtas row with "connect_port" as a number
class ExternalMtaData : public Database::Json {
public:
    explicit ExternalMtaData(Tavolen::Sql::Row const& row);
    ~ExternalMtaData() override;
};
using ExternalMtasData = RowList<ExternalMtaData>;

// a notification_subscriptions row without the subscription itself
class SubscriptionData : public Database::Json {
public:
    explicit SubscriptionData(Tavolen::Sql::Row const& row);
    ~SubscriptionData() override;
};
using SubscriptionsData = RowList<SubscriptionData>;

// a dkim_keys row (no key material is selected) with "priority" as a number and
// "enabled" as a boolean
class DkimKeyRow : public Database::Json {
public:
    explicit DkimKeyRow(Tavolen::Sql::Row const& row);
    ~DkimKeyRow() override;
};
using DkimKeysData = RowList<DkimKeyRow>;

// an mx_patterns row as {"id", "group", "pattern"}, the numbers cut to 32 bits
class MxPatternData : public Tavolen::JSON::Value {
public:
    explicit MxPatternData(Tavolen::Sql::Row const& row);
    ~MxPatternData() override;
};
using MxPatternsData = RowList<MxPatternData>;

// a rewrite_triggers row: "final" and "enabled" booleans, "precedence" a number, and
// "localip" from the column ip_from
class RewriteTriggerData : public Database::Json {
public:
    explicit RewriteTriggerData(Tavolen::Sql::Row const& row);
    ~RewriteTriggerData() override;
};
using RewriteTriggersData = RowList<RewriteTriggerData>;

// a rewrite_conditions row with the members of its "value" object
class RewriteConditionData : public Database::Json {
public:
    explicit RewriteConditionData(Tavolen::Sql::Row const& row);
    ~RewriteConditionData() override;
};
using RewriteConditionsData = RowList<RewriteConditionData>;

// a rewrite_actions row with the members of its "value" object ("password" masked) and,
// when that was an object, "precedence" as a number
class RewriteActionData : public Database::Json {
public:
    explicit RewriteActionData(Tavolen::Sql::Row const& row);
    ~RewriteActionData() override;
};
using RewriteActionsData = RowList<RewriteActionData>;

// The value object to store for a rewrite action saved back from the view: when the
// posted object has no "password", or the mask, the stored action's password (from its
// "value" text) is kept; with no stored password the mask is dropped. The posted object
// is returned unchanged otherwise.
Tavolen::JSON::Value keepPassword(Tavolen::JSON::Value const& posted, std::string const& stored);

void handle_get_rewrite_triggers(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
// of "trigger_id" when not 0, else all
void handle_get_rewrite_conditions(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_rewrite_actions(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_mx_patterns(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_patterns(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_pattern(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
// of server 0 and of this server
void handle_get_errors(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_error(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
// of server 0 and of this server, not yet expired
void handle_get_paused(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_suppressions(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
// of this server only
void handle_get_external_mtas(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
// by "id" when not 0, else by "name" when present, else 400
void handle_get_pool(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
// of pool "id" when not 0, else all
void handle_get_pool_ips(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_subscriptions(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_dkimkeys(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);

} // namespace Web
