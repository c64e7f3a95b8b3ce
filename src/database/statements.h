#pragma once
// The statements that the program runs on the configuration database, as named
// constants. Placeholders ("!" a name, "?" a quoted value, "#" binary data, "&" the
// contents of a file) are found wherever they stand, inside quotes too, so the texts
// never use these four characters for anything else ("<>" for inequality).
//
// Every constant is also listed in `statements` with the placeholders it is meant to
// have, in order; a test reads the list and refuses a stray placeholder character,
// which would silently take the next bound value. Add new constants to both.

namespace Database {

// the schema manager's repair steps
inline constexpr char q_select_capacity_rules_count[] = "select count(*) from capacity_rules";
inline constexpr char q_select_capacity_old_layout[] = "select id, localip, domain from capacity";
inline constexpr char q_insert_capacity_rule[] =
    "insert into capacity_rules (   pool_id,   localip,   domain,   capacity_id) VALUES (?, ?, ?, ?)";
inline constexpr char q_select_capacity_unnamed[] = "select id from capacity where name = ''";
inline constexpr char q_select_capacity_linked_rules[] =
    "select  id,  pool_id,  localip,  domain from capacity_rules where capacity_id = ?";
inline constexpr char q_update_capacity_name[] = "update capacity set name = ? where id = ?";
// the table, the column and the column again: only the constant names of the
// timeout fix-up may be bound here, never a value from outside
inline constexpr char q_update_zero_timeouts[] = "update ! set ! = -1 where ! = 0";

// the snapshot readers of the delivery settings
inline constexpr char q_select_mtanames[] = "select  id,  ip,  name from mtanames";
inline constexpr char q_select_locals[] = "select  id,  type,  incoming,  routingkey,  queue from locals";
inline constexpr char q_select_pools[] = "select  id,  name,  description from pools";
inline constexpr char q_select_pool_ips[] = "select  id,  pool_id,  localip from pool_ips where pool_id = ?";
inline constexpr char q_select_external_mtas[] =
    "select  id,  ip,  bind_ip,  connect_ip,  connect_port,  protocol,  enabled from external_mtas where server = ?";
inline constexpr char q_select_ip_range_groups[] = "select  id,  name from ip_range_groups";
inline constexpr char q_select_ip_ranges[] = "select  id,  iprange from ip_ranges where group_id = ?";
inline constexpr char q_select_mx_pattern_groups[] = "select  id,  name from mx_pattern_groups";
inline constexpr char q_select_mx_patterns[] = "select  id,  pattern from mx_patterns where group_id = ?";
inline constexpr char q_select_dns[] = "select  id,  hostname,  ip from dns";
inline constexpr char q_select_paused[] =
    "select  id,  localip,  target,  tag,  server,  expire from paused where (server = 0 or server = ?) and (expire = 0 "
    "or expire > ?)";
inline constexpr char q_select_errors[] =
    "select  id,  server,  pool_id,  localip,  domain,  tag,  code,  extended,  description,  occurrences,  enabled "
    "from errors where server = 0 or server = ?";

struct NamedStatement {
    char const* name;
    char const* text;
    // the placeholder characters the text holds, in order
    char const* placeholders;
};

inline constexpr NamedStatement statements[] = {
    {"q_select_capacity_rules_count", q_select_capacity_rules_count, ""},
    {"q_select_capacity_old_layout", q_select_capacity_old_layout, ""},
    {"q_insert_capacity_rule", q_insert_capacity_rule, "????"},
    {"q_select_capacity_unnamed", q_select_capacity_unnamed, ""},
    {"q_select_capacity_linked_rules", q_select_capacity_linked_rules, "?"},
    {"q_update_capacity_name", q_update_capacity_name, "??"},
    {"q_update_zero_timeouts", q_update_zero_timeouts, "!!!"},
    {"q_select_mtanames", q_select_mtanames, ""},
    {"q_select_locals", q_select_locals, ""},
    {"q_select_pools", q_select_pools, ""},
    {"q_select_pool_ips", q_select_pool_ips, "?"},
    {"q_select_external_mtas", q_select_external_mtas, "?"},
    {"q_select_ip_range_groups", q_select_ip_range_groups, ""},
    {"q_select_ip_ranges", q_select_ip_ranges, "?"},
    {"q_select_mx_pattern_groups", q_select_mx_pattern_groups, ""},
    {"q_select_mx_patterns", q_select_mx_patterns, "?"},
    {"q_select_dns", q_select_dns, ""},
    {"q_select_paused", q_select_paused, "??"},
    {"q_select_errors", q_select_errors, "?"},
};

} // namespace Database
