// Declarations of the delivery tables: IP-range and MX-pattern groups, pools, sending
// addresses, local recipients, suppressions, host names, external relays, pauses, DNS
// overrides and forced errors.
#include "database/tables.h"
#include "sql/schema/table.h"

namespace Database {

using Tavolen::Sql::Table;

bool Tables::processIpRangeGroups(Action const& action) {
    Table table("ip_range_groups");
    table.addInteger("id", 0);
    table.addVarchar("name", 200);
    table.addUniqueKey("ip_range_groups_id_index", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processIpRanges(Action const& action) {
    Table table("ip_ranges");
    table.addInteger("id", 0);
    table.addInteger("group_id", 0);
    table.addVarchar("iprange", 44);
    table.addUniqueKey("ip_ranges_id_index", "id");
    table.addUniqueKey("ip_ranges_iprange_index", "iprange");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processMxPatternGroups(Action const& action) {
    Table table("mx_pattern_groups");
    table.addInteger("id", 0);
    table.addVarchar("name", 200);
    table.addUniqueKey("mx_pattern_groups_id_index", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processMxPatterns(Action const& action) {
    Table table("mx_patterns");
    table.addInteger("id", 0);
    table.addInteger("group_id", 0);
    table.addVarchar("pattern", 200);
    table.addUniqueKey("mx_patterns_id_index", "id");
    table.addUniqueKey("mx_patterns_pattern_index", "pattern");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processPools(Action const& action) {
    Table table("pools");
    table.addInteger("id", 0);
    table.addVarchar("name", 200);
    table.addText("description");
    table.addUniqueKey("pools_id_index", "id");
    table.addUniqueKey("pools_name_index", "name");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processPoolIps(Action const& action) {
    Table table("pool_ips");
    table.addInteger("id", 0);
    table.addInteger("pool_id", 0);
    table.addVarchar("localip", 40);
    table.addUniqueKey("pool_ips_id_index", "id");
    table.addUniqueKey("pool_ips_localip_index", "localip");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processIps(Action const& action) {
    // the only table without an id: the saver finds its rows by ip
    Table table("ips");
    table.addVarchar("ip", 40);
    table.addVarchar("address", 100);
    table.addVarchar("exchange", 50);
    table.addVarchar("outbox", 50);
    table.addUniqueKey("ips_ip_index", "ip");
    return process(table, action);
}

bool Tables::processLocals(Action const& action) {
    Table table("locals");
    table.addInteger("id", 0);
    table.addVarchar("type", 16);
    table.addVarchar("incoming", 100);
    table.addVarchar("routingkey", 100);
    table.addInteger("queue", 0);
    table.addUniqueKey("locals_id_index", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processSuppressions(Action const& action) {
    Table table("suppressions");
    table.addInteger("id", 0);
    table.addVarchar("value", 255);
    table.addInteger("code", 0);
    table.addVarchar("extended", 10);
    table.addVarchar("description", 255);
    table.addInteger("enabled", 1);
    table.addUniqueKey("suppressions_id_index", "id");
    table.addUniqueKey("suppressions_value_index", "value");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processMtaNames(Action const& action) {
    Table table("mtanames");
    table.addInteger("id", 0);
    table.addVarchar("ip", 40);
    table.addVarchar("name", 200);
    table.addUniqueKey("mta_names_id_index", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processExternalMtas(Action const& action) {
    Table table("external_mtas");
    table.addInteger("id", 0);
    table.addVarchar("ip", 40);
    table.addVarchar("bind_ip", 40);
    table.addVarchar("connect_ip", 40);
    table.addInteger("connect_port", 0);
    table.addVarchar("protocol", 7);
    table.addInteger("server", 0);
    table.addInteger("enabled", 1);
    table.addUniqueKey("external_mtas_id_index", "id");
    table.addUniqueKey("external_mtas_remote_server_index", "ip", "server");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processPaused(Action const& action) {
    Table table("paused");
    table.addInteger("id", 0);
    table.addInteger("server", 0);
    table.addVarchar("localip", 40);
    table.addVarchar("target", 200);
    table.addVarchar("tag", 200);
    table.addBigint("expire", 0);
    table.addUniqueKey("paused_id_index", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processDns(Action const& action) {
    Table table("dns");
    table.addInteger("id", 0);
    table.addVarchar("hostname", 200);
    table.addVarchar("ip", 40);
    table.addUniqueKey("dns_id", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processErrors(Action const& action) {
    Table table("errors");
    table.addInteger("id", 0);
    table.addInteger("server", 0);
    table.addInteger("pool_id", -1);
    table.addVarchar("localip", 40);
    table.addVarchar("domain", 70);
    table.addVarchar("tag", 200);
    table.addInteger("code", 5);
    table.addVarchar("extended", 10);
    table.addVarchar("description", 500);
    table.addInteger("occurrences", 0);
    table.addInteger("enabled", 1);
    table.addUniqueKey("errors_id", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

} // namespace Database
