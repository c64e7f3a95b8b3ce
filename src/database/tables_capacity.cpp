// Declarations of the capacity tables, and the two repair steps that move rows of the
// older layout (a local IP and a recipient domain on every capacity row) into rules.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>
#include "database/statements.h"
#include "database/tables.h"
#include "sql/core/connection.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"
#include "sql/schema/table.h"

namespace Database {

using Tavolen::Sql::Rows;
using Tavolen::Sql::Statement;
using Tavolen::Sql::Table;

namespace {

// the values of one capacity, shared by capacity and flood_responses; these table
// defaults differ on purpose from the built-in defaults of a capacity
void addCapacityColumns(Table& table) {
    for (char const* scope : {"domain", "ip"}) {
        std::string prefix = std::string(scope) + "_";
        table.addInteger(prefix + "maxmessages", 0);
        table.addInteger(prefix + "maxbytes", -1);
        table.addInteger(prefix + "maxconnects", 0);
        table.addInteger(prefix + "maxconnections", 0);
        table.addInteger(prefix + "maxidle", 1);
        table.addInteger(prefix + "maxconnecting", 1);
    }
    table.addInteger("connection_maxmessages", 0);
    table.addInteger("connection_maxbytes", -1);
    table.addInteger("connection_maxidletime", 0);
    table.addInteger("connection_minmessages", 10);
    table.addInteger("connection_offlinetime", 300);
    table.addInteger("connection_featurestime", 600);
    table.addInteger("timeout_connect", 10);
    table.addInteger("timeout_intro", 120);
    for (char const* name : {"timeout_ehlo", "timeout_helo", "timeout_starttls", "timeout_authplain", "timeout_authlogin",
                             "timeout_authusername", "timeout_authpassword", "timeout_authcram", "timeout_authresponse",
                             "timeout_mailfrom", "timeout_rcptto", "timeout_data", "timeout_message", "timeout_rset"})
        table.addInteger(name, 60);
    table.addInteger("timeout_tls", 5);
    table.addInteger("flags", 0);
    table.addInteger("meaningful", 0);
    table.addVarchar("security", 20);
    table.addInteger("maxqueue", 0);
}

} // namespace

bool Tables::processCapacityRules(Action const& action) {
    Table table("capacity_rules");
    table.addInteger("id", 0);
    table.addInteger("pool_id", -1);
    table.addVarchar("localip", 40);
    table.addVarchar("domain", 200);
    table.addInteger("capacity_id", 0);
    table.addUniqueKey("capacity_rules_id_index", "id");
    table.appendIndex("capacity_rules_pool_localip_domain_index", "pool_id", true);
    table.appendIndex("capacity_rules_pool_localip_domain_index", "localip", true);
    table.appendIndex("capacity_rules_pool_localip_domain_index", "domain", true);
    table.setAutoIncrement("id");
    if (!process(table, action)) return false;
    return initCapacityRules(action);
}

bool Tables::processCapacity(Action const& action) {
    Table table("capacity");
    table.addInteger("id", 0);
    table.addVarchar("name", 200);
    addCapacityColumns(table);
    table.addInteger("precedence", 0);
    table.addUniqueKey("capacity_id_index", "id");
    table.setAutoIncrement("id");
    if (!process(table, action)) return false;
    return initCapacityNames(action);
}

bool Tables::processCapacitySchedules(Action const& action) {
    Table table("capacity_schedules");
    table.addInteger("id", 0);
    table.addVarchar("name", 200);
    table.addUniqueKey("capacity_schedules_id_index", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processCapacitySchedulesRules(Action const& action) {
    Table table("capacity_schedules_rules");
    table.addInteger("id", 0);
    table.addVarchar("localip", 40);
    table.addVarchar("domain", 200);
    table.addInteger("schedule_id", 0);
    table.addUniqueKey("capacity_schedules_rules_id_index", "id");
    table.addUniqueKey("capacity_schedules_rules_localip_domain_index", "localip", "domain");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processCapacitySchedulesSteps(Action const& action) {
    Table table("capacity_schedules_steps");
    table.addInteger("id", 0);
    table.addInteger("schedule_id", 0);
    table.addInteger("capacity_id", 0);
    table.addInteger("day", 0);
    table.addVarchar("transfer", 15);
    table.addUniqueKey("capacity_schedules_steps_id_index", "id");
    table.addUniqueKey("capacity_schedules_steps_schedule_day_index", "schedule_id", "day");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processCapacitySchedulesStates(Action const& action) {
    Table table("capacity_schedules_states");
    table.addInteger("id", 0);
    table.addVarchar("localip", 40);
    table.addVarchar("domain", 200);
    table.addBigint("day", 0);
    table.addBigint("updated", 0);
    table.addUniqueKey("capacity_schedules_states_id_index", "id");
    table.addUniqueKey("capacity_schedules_states_localip_domain_index", "localip", "domain");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processFloodResponses(Action const& action) {
    Table table("flood_responses");
    table.addInteger("id", 0);
    table.addVarchar("pattern", 200);
    table.addVarchar("name", 200);
    table.addVarchar("type", 7);
    addCapacityColumns(table);
    table.addInteger("pause", 0);
    table.addInteger("duration", 0);
    table.addUniqueKey("flood_responses_id_index", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::initCapacityRules(Action const& action) {
    if (action != Action::fix) return true;
    try {
        Rows count(connection_.get(), q_select_capacity_rules_count, std::strlen(q_select_capacity_rules_count));
        auto first = count.begin();
        if (first != count.end() && static_cast<long>((*first)[0]) != 0) return true;

        // fails on a capacity table without the older columns: then there is nothing to move
        Rows rows(connection_.get(), q_select_capacity_old_layout, std::strlen(q_select_capacity_old_layout));
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            Statement insert(connection_.get(), q_insert_capacity_rule);
            insert << -1 << (*it)["localip"].str() << (*it)["domain"].str() << (*it)["id"].str();
            // a row that the rules refuse (a second rule for the same side and domain) is skipped
            insert.execute();
        }
    } catch (std::exception const&) {
    }
    return true;
}

bool Tables::initCapacityNames(Action const& action) {
    if (action != Action::fix) return true;
    try {
        // read all ids before writing to the same table
        std::vector<std::string> ids;
        Rows unnamed(connection_.get(), q_select_capacity_unnamed, std::strlen(q_select_capacity_unnamed));
        for (auto it = unnamed.begin(); it != unnamed.end(); ++it) ids.push_back((*it)["id"].str());

        for (auto const& id : ids) {
            std::vector<std::string> names;
            Rows rules(Statement(connection_.get(), q_select_capacity_linked_rules) << id);
            for (auto it = rules.begin(); it != rules.end(); ++it) {
                std::string localip = (*it)["localip"].str(), domain = (*it)["domain"].str();
                names.push_back((localip.empty() ? "*" : localip) + " to " + (domain.empty() ? "*" : domain));
            }
            // every rule names the row in turn: the last one returned wins
            for (auto const& name : names) {
                Statement update(connection_.get(), q_update_capacity_name);
                update << name << id;
                update.execute();
            }
        }
    } catch (std::exception const&) {
        return false;
    }
    return true;
}

} // namespace Database
