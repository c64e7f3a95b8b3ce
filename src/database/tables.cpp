// The schema manager: the connection, the walk over all declarations, repair, purge and
// the timeout fix-up. The declarations themselves are in the three tables_*.cpp files.
#include "database/tables.h"
#include <ostream>
#include <stdexcept>
#include "database/connect.h"
#include "database/statements.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "sql/core/statement.h"
#include "sql/schema/table.h"

namespace Database {

namespace {

using Declaration = bool (Tables::*)(Tables::Action const&);

struct Step {
    char const* name;
    Declaration declaration;
};

// the walk order: capacity_rules comes before capacity, so that its repair step still
// finds the columns of the older capacity layout that the fix of capacity removes
Step const walk[] = {
    {"capacity_rules", &Tables::processCapacityRules},
    {"capacity", &Tables::processCapacity},
    {"capacity_schedules", &Tables::processCapacitySchedules},
    {"capacity_schedules_rules", &Tables::processCapacitySchedulesRules},
    {"capacity_schedules_steps", &Tables::processCapacitySchedulesSteps},
    {"capacity_schedules_states", &Tables::processCapacitySchedulesStates},
    {"dkim_keys", &Tables::processDkimKeys},
    {"dkim_patterns", &Tables::processDkimPatterns},
    {"ip_range_groups", &Tables::processIpRangeGroups},
    {"ip_ranges", &Tables::processIpRanges},
    {"mx_pattern_groups", &Tables::processMxPatternGroups},
    {"mx_patterns", &Tables::processMxPatterns},
    {"response_patterns", &Tables::processResponsePatterns},
    {"response_patterns_actions", &Tables::processResponsePatternsActions},
    {"pools", &Tables::processPools},
    {"pool_ips", &Tables::processPoolIps},
    {"response_actions", &Tables::processResponseActions},
    {"flood_responses", &Tables::processFloodResponses},
    {"ips", &Tables::processIps},
    {"locals", &Tables::processLocals},
    {"rewrite_triggers", &Tables::processRewriteTriggers},
    {"rewrite_conditions", &Tables::processRewriteConditions},
    {"rewrite_actions", &Tables::processRewriteActions},
    {"suppressions", &Tables::processSuppressions},
    {"mtanames", &Tables::processMtaNames},
    {"external_mtas", &Tables::processExternalMtas},
    {"paused", &Tables::processPaused},
    {"dns", &Tables::processDns},
    {"errors", &Tables::processErrors},
    {"rest_tokens", &Tables::processRestTokens},
    {"sessions", &Tables::processSessions},
    {"vapid", &Tables::processVAPID},
    {"notification_subscriptions", &Tables::processNotificationSubscriptions},
    {"program", &Tables::processProgram},
};

char const* const timeouts[] = {
    "timeout_connect",      "timeout_intro",        "timeout_ehlo",     "timeout_helo",          "timeout_starttls",
    "timeout_authplain",    "timeout_authlogin",    "timeout_authusername", "timeout_authpassword", "timeout_authcram",
    "timeout_authresponse", "timeout_mailfrom",     "timeout_rcptto",   "timeout_data",          "timeout_message",
    "timeout_rset",         "timeout_tls",
};

} // namespace

Tables::Tables(Tavolen::Sql::Dsn const& dsn) : connection_(connect(dsn)) {}

Tables::~Tables() = default;

std::vector<char const*> const& Tables::names() {
    static std::vector<char const*> const list = [] {
        std::vector<char const*> result;
        for (auto const& step : walk) result.push_back(step.name);
        return result;
    }();
    return list;
}

std::vector<char const*> const& Tables::obsolete() {
    static std::vector<char const*> const list = {"blocked_domains", "blocked_tags", "delegates"};
    return list;
}

bool Tables::process(Tavolen::Sql::Table const& table, Action const& action) {
    switch (action) {
    case Action::check: return connection_->check(table);
    case Action::create: return connection_->create(table).success();
    case Action::fix: return connection_->fix(table, true).success();
    case Action::drop: return connection_->drop(table).success();
    }
    return false;
}

bool Tables::process(Action const& action) {
    errors_.clear();
    for (auto const& step : walk)
        if (!(this->*step.declaration)(action)) errors_.push_back(step.name);
    return errors_.empty();
}

bool Tables::repair() {
    if (!process(Action::fix)) return false;
    fixTimeouts();
    return true;
}

void Tables::purge() {
    process(Action::drop);
    for (char const* name : obsolete()) connection_->drop(Tavolen::Sql::Table(name));
    process(Action::fix);
}

std::ostream& Tables::dumperrors(std::ostream& out) const {
    for (char const* name : errors_) out << " - " << name << std::endl;
    return out;
}

void Tables::fixTimeouts() {
    for (char const* column : timeouts) fixZeros(column);
}

void Tables::fixZeros(char const* column) {
    fixZeros("capacity", column);
    fixZeros("flood_responses", column);
}

void Tables::fixZeros(char const* table, char const* column) {
    // execute reports a failure by its answer and catches the engine's errors itself
    Tavolen::Sql::Statement statement(connection_.get(), q_update_zero_timeouts);
    statement << table << column << column;
    statement.execute();
}

} // namespace Database
