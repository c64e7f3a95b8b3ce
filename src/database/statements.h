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
inline constexpr char q_select_dkim_keys[] =
    "select  id,  domain,  selector,  privatekey,  headers,  expire,  enforce,  dkim,  arc,  oversign,  priority,  "
    "report,  algorithm,  canonicalization,  enabled from dkim_keys order by domain";
inline constexpr char q_select_dkim_patterns[] = "select  id,  key_id,  sign,  type from dkim_patterns";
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
inline constexpr char q_select_suppressions[] =
    "select  id,  value,  code,  extended,  description,  enabled from suppressions";
// the REST tokens of a snapshot and the login sessions of the management interface
inline constexpr char q_select_rest_tokens[] = "select  id,  name,  token,  enabled from rest_tokens";
inline constexpr char q_select_sessions[] = "select  id,  username,  token,  created,  expire from sessions";
inline constexpr char q_insert_session[] =
    "insert into sessions (token, username, created, expire)  VALUES (?, ?, ?, ?)";
inline constexpr char q_delete_session[] = "delete from sessions  where token = ?";
inline constexpr char q_delete_expired_sessions[] = "delete from sessions  where expire < ?";

// the saver's write-back of run-time state
inline constexpr char q_update_error_occurrences[] = "update errors set  occurrences = occurrences + ? where id = ?";
inline constexpr char q_insert_capacity_state[] =
    "insert into capacity_schedules_states (   day,   updated,   localip,   domain) VALUES (?, ?, ?, ?)";
inline constexpr char q_update_capacity_state[] =
    "update capacity_schedules_states set   day = ?,   updated = ? where localip = ? and domain = ?";
inline constexpr char q_touch_capacity_state[] =
    "update capacity_schedules_states set   updated = ? where localip = ? and domain = ?";
inline constexpr char q_insert_ip[] = "insert into ips (ip, address, exchange, outbox)  VALUES (?, ?, ?, ?)";
inline constexpr char q_update_ip[] = "update ips set  address = ?,  exchange = ?,  outbox = ? where ip = ?";
inline constexpr char q_insert_suppression[] =
    "insert into suppressions (value, code, extended, description, enabled)  VALUES (?, ?, ?, ?, ?)";
inline constexpr char q_insert_pause[] = "insert into paused (localip, target, tag, server, expire)  VALUES (?, ?, ?, ?, ?)";
inline constexpr char q_step_capacity_states[] =
    "update capacity_schedules_states set   day = day + 1,   updated = ? where updated < ? and updated > ?";
inline constexpr char q_delete_expired_pauses[] = "delete from paused  where expire > 0 and expire <= ?";

// the response rules: actions, patterns, and the links of one pattern
inline constexpr char q_select_response_actions[] = "select  id,  name,  action,  value from response_actions";
inline constexpr char q_select_response_patterns[] =
    "select  id,  domain,  pool_id,  localip,  pattern,  name,  type,  priority,  final from response_patterns "
    "order by priority asc";
inline constexpr char q_select_response_pattern_actions[] =
    "select  id,  pattern_id,  action_id,  priority from response_patterns_actions where pattern_id = ? "
    "order by priority asc";

// the rewrite rules: the triggers, and the conditions and actions of one trigger
inline constexpr char q_select_rewrite_triggers[] =
    "select  id,  name,  tag,  pool_id,  ip_from,  domain,  precedence,  final,  begin,  until,  enabled from "
    "rewrite_triggers order by precedence asc";
inline constexpr char q_select_rewrite_trigger_conditions[] =
    "select  id,  trigger_id,  type,  value from rewrite_conditions where trigger_id = ?";
inline constexpr char q_select_rewrite_trigger_actions[] =
    "select  id,  trigger_id,  action,  value,  precedence,  begin,  until from rewrite_actions where trigger_id = ? "
    "order by precedence asc";

// the capacity part: flood responses, capacity rows and their rules, schedules
inline constexpr char q_select_flood_responses[] =
    "select  id,  pattern,  name,  type,  domain_maxmessages,  domain_maxbytes,  domain_maxconnects,  domain_maxconnections,  "
    "domain_maxidle,  domain_maxconnecting,  ip_maxmessages,  ip_maxbytes,  ip_maxconnects,  ip_maxconnections,  ip_maxidle,  "
    "ip_maxconnecting,  connection_maxmessages,  connection_maxbytes,  connection_maxidletime,  connection_minmessages,  "
    "connection_offlinetime,  connection_featurestime,  timeout_connect,  timeout_intro,  timeout_ehlo,  timeout_helo,  "
    "timeout_starttls,  timeout_authplain,  timeout_authlogin,  timeout_authusername,  timeout_authpassword,  timeout_authcram,  "
    "timeout_authresponse,  timeout_mailfrom,  timeout_rcptto,  timeout_data,  timeout_message,  timeout_rset,  timeout_tls,  "
    "security,  flags,  meaningful,  maxqueue,  pause,  duration from flood_responses";
inline constexpr char q_select_capacities[] =
    "select  id,  name,  domain_maxmessages,  domain_maxbytes,  domain_maxconnects,  domain_maxconnections,  domain_maxidle,  "
    "domain_maxconnecting,  ip_maxmessages,  ip_maxbytes,  ip_maxconnects,  ip_maxconnections,  ip_maxidle,  "
    "ip_maxconnecting,  connection_maxmessages,  connection_maxbytes,  connection_maxidletime,  connection_minmessages,  "
    "connection_offlinetime,  connection_featurestime,  timeout_connect,  timeout_intro,  timeout_ehlo,  timeout_helo,  "
    "timeout_starttls,  timeout_authplain,  timeout_authlogin,  timeout_authusername,  timeout_authpassword,  timeout_authcram,  "
    "timeout_authresponse,  timeout_mailfrom,  timeout_rcptto,  timeout_data,  timeout_message,  timeout_rset,  timeout_tls,  "
    "security,  flags,  meaningful,  maxqueue,  precedence from capacity order by precedence asc";
inline constexpr char q_select_capacity_all_rules[] = "select  id,  pool_id,  localip,  domain,  capacity_id from capacity_rules";
inline constexpr char q_select_capacity_schedules[] = "select   id,   name from capacity_schedules";
inline constexpr char q_select_capacity_schedule_rules[] =
    "select   id,   localip,   domain,   schedule_id from capacity_schedules_rules where schedule_id = ?";
inline constexpr char q_select_capacity_schedule_steps[] =
    "select   id,   schedule_id,   capacity_id,   day,   transfer from capacity_schedules_steps where schedule_id = ?";
inline constexpr char q_select_capacity_schedules_states[] =
    "select   id,   localip,   domain,   day,   updated from capacity_schedules_states";

// the management interface: the plain table views (all ip_ranges rows, which the
// loader's q_select_ip_ranges reads per group) and the row deletes
inline constexpr char q_select_all_ip_ranges[] = "select  id,  group_id,  iprange from ip_ranges";
inline constexpr char q_select_dns_entry[] = "select  hostname,  ip from dns where id = ?";
inline constexpr char q_delete_capacity_rule[] = "delete from capacity_rules where id = ?";
inline constexpr char q_delete_paused[] = "delete from paused  where id = ?";
inline constexpr char q_delete_capacity[] = "delete from capacity where id = ?";
inline constexpr char q_delete_capacity_rules[] = "delete from capacity_rules where capacity_id = ?";
inline constexpr char q_delete_capacity_schedule_capacity_steps[] =
    "delete from capacity_schedules_steps where capacity_id = ?";
inline constexpr char q_delete_capacity_schedule[] = "delete from capacity_schedules where id = ?";
inline constexpr char q_delete_capacity_schedule_rules[] = "delete from capacity_schedules_rules where schedule_id = ?";
inline constexpr char q_delete_capacity_schedule_steps[] = "delete from capacity_schedules_steps where schedule_id = ?";
// the states table names no schedule: a schedule's states are those of the pairs its
// rules name (a rule without a local IP names its domain with every local IP), domains
// and addresses compared without regard to case
inline constexpr char q_delete_capacity_schedule_states[] =
    "delete from capacity_schedules_states where exists (select 1 from capacity_schedules_rules"
    " where capacity_schedules_rules.schedule_id = ?"
    " and lower(capacity_schedules_rules.domain) = lower(capacity_schedules_states.domain)"
    " and (capacity_schedules_rules.localip = ''"
    " or lower(capacity_schedules_rules.localip) = lower(capacity_schedules_states.localip)))";
inline constexpr char q_delete_capacity_schedule_rule[] = "delete from capacity_schedules_rules where id = ?";
inline constexpr char q_delete_capacity_schedule_step[] = "delete from capacity_schedules_steps where id = ?";
inline constexpr char q_delete_capacity_schedule_state[] = "delete from capacity_schedules_states where id = ?";
inline constexpr char q_delete_dkim_key[] = "delete from dkim_keys where id = ?";
inline constexpr char q_delete_dkim_key_pattern[] = "delete from dkim_patterns where key_id = ?";
inline constexpr char q_delete_dkim_pattern[] = "delete from dkim_patterns where id = ?";
inline constexpr char q_delete_ip_range_by_group[] = "delete from ip_ranges where group_id = ?";
inline constexpr char q_delete_ip_range_group[] = "delete from ip_range_groups where id = ?";
inline constexpr char q_delete_ip_range[] = "delete from ip_ranges where id = ?";
inline constexpr char q_delete_mx_pattern_group[] = "delete from mx_pattern_groups where id = ?";
inline constexpr char q_delete_mx_pattern[] = "delete from mx_patterns where id = ?";
inline constexpr char q_delete_response_pattern_actions[] =
    "delete from response_patterns_actions where pattern_id = ?";
inline constexpr char q_delete_response_pattern[] = "delete from response_patterns where id = ?";
inline constexpr char q_delete_response_pattern_action[] = "delete from response_patterns_actions where id = ?";
inline constexpr char q_delete_response_action_patterns[] = "delete from response_patterns_actions where action_id = ?";
inline constexpr char q_delete_response_action[] = "delete from response_actions where id = ?";
inline constexpr char q_delete_rest_token[] = "delete from rest_tokens  where id = ?";
inline constexpr char q_delete_pool[] = "delete from pools where id = ?";
inline constexpr char q_delete_pool_ips[] = "delete from pool_ips where pool_id = ?";
inline constexpr char q_delete_pool_ip[] = "delete from pool_ips where id = ?";
inline constexpr char q_delete_flood_response[] = "delete from flood_responses where id = ?";
inline constexpr char q_delete_rewrite_trigger[] = "delete from rewrite_triggers  where id = ?";
inline constexpr char q_delete_rewrite_actions[] = "delete from rewrite_actions  where trigger_id = ?";
inline constexpr char q_delete_rewrite_conditions[] = "delete from rewrite_conditions  where trigger_id = ?";
inline constexpr char q_delete_rewrite_condition[] = "delete from rewrite_conditions  where id = ?";
inline constexpr char q_delete_rewrite_action[] = "delete from rewrite_actions  where id = ?";
inline constexpr char q_delete_suppression[] = "delete from suppressions  where id = ?";
inline constexpr char q_delete_external_mta[] = "delete from external_mtas  where id = ?";
inline constexpr char q_delete_local[] = "delete from locals where id = ?";
inline constexpr char q_delete_dns[] = "delete from dns  where id = ?";
inline constexpr char q_delete_error[] = "delete from errors  where id = ?";
inline constexpr char q_delete_notification_subscription[] = "delete from notification_subscriptions  where id = ?";
// the REST resources
inline constexpr char q_delete_paused_localip_target[] =
    "delete from paused  where localip = ? and target = ? and tag = ? and server = ?";
inline constexpr char q_insert_error[] = "insert into errors (pool_id, localip, domain, tag, code, extended, "
                                         "description, server, enabled)  VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr char q_delete_error_combination[] =
    "delete from errors  where pool_id = ? and localip = ? and domain = ? and tag = ? and server = ? and enabled = 1";
inline constexpr char q_delete_pool_ip_localip[] = "delete from pool_ips where pool_id = ? and localip = ?";
inline constexpr char q_delete_suppression_value[] = "delete from suppressions  where value = ?";
// the management interface: error rules and suppressions changed by id
inline constexpr char q_update_error[] =
    "update errors set  pool_id = ?,  localip = ?,  domain = ?,  tag = ?,  code = ?,  extended = ?,  description = ?,  "
    "server = ?,  enabled = ?,  occurrences = 0 where id = ?";
inline constexpr char q_update_suppression[] =
    "update suppressions set  value = ?,  code = ?,  extended = ?,  description = ?,  enabled = ? where id = ?";
// the management interface: capacities and their order
inline constexpr char q_insert_capacity[] =
    "insert into capacity (name, connection_maxidletime, connection_maxmessages, connection_maxbytes, "
    "connection_minmessages, connection_offlinetime, connection_featurestime, timeout_connect, "
    "timeout_intro, timeout_ehlo, timeout_helo, timeout_starttls, timeout_authplain, timeout_authlogin, "
    "timeout_authusername, timeout_authpassword, timeout_authcram, timeout_authresponse, "
    "timeout_mailfrom, timeout_rcptto, timeout_data, timeout_message, timeout_rset, timeout_tls, "
    "domain_maxconnecting, domain_maxconnections, domain_maxconnects, domain_maxidle, "
    "domain_maxmessages, domain_maxbytes, ip_maxconnecting, ip_maxconnections, ip_maxconnects, "
    "ip_maxidle, ip_maxmessages, ip_maxbytes, security, maxqueue, flags, meaningful, "
    "precedence) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr char q_update_capacity[] =
    "update capacity set name = ?, connection_maxidletime = ?, connection_maxmessages = ?, "
    "connection_maxbytes = ?, connection_minmessages = ?, connection_offlinetime = ?, "
    "connection_featurestime = ?, timeout_connect = ?, timeout_intro = ?, timeout_ehlo = ?, "
    "timeout_helo = ?, timeout_starttls = ?, timeout_authplain = ?, timeout_authlogin = ?, "
    "timeout_authusername = ?, timeout_authpassword = ?, timeout_authcram = ?, timeout_authresponse = ?, "
    "timeout_mailfrom = ?, timeout_rcptto = ?, timeout_data = ?, timeout_message = ?, timeout_rset = ?, "
    "timeout_tls = ?, domain_maxconnecting = ?, domain_maxconnections = ?, domain_maxconnects = ?, "
    "domain_maxidle = ?, domain_maxmessages = ?, domain_maxbytes = ?, ip_maxconnecting = ?, "
    "ip_maxconnections = ?, ip_maxconnects = ?, ip_maxidle = ?, ip_maxmessages = ?, ip_maxbytes = ?, "
    "security = ?, maxqueue = ?, flags = ?, meaningful = ? where id = ?";
inline constexpr char q_update_capacity_order[] = "update capacity set precedence = ? where id = ?";
inline constexpr char q_select_capacity_rule[] =
    "select  id,  capacity_id from capacity_rules where pool_id = ? and localip = ? and domain = ?";
inline constexpr char q_update_capacity_rule[] =
    "update capacity_rules set capacity_id = ? where pool_id = ? and localip = ? and domain = ?";
inline constexpr char q_insert_capacity_schedule[] = "insert into capacity_schedules (name) VALUES (?)";
inline constexpr char q_update_capacity_schedule[] = "update capacity_schedules set name = ? where id = ?";
inline constexpr char q_insert_capacity_schedule_rule[] =
    "insert into capacity_schedules_rules (localip, domain, schedule_id) VALUES (?, ?, ?)";
inline constexpr char q_select_capacity_schedule_rule[] =
    "select  id,  localip,  domain,  schedule_id from capacity_schedules_rules where localip = ? and domain = ?";
inline constexpr char q_update_capacity_schedule_rule[] =
    "update capacity_schedules_rules set schedule_id = ? where localip = ? and domain = ?";
inline constexpr char q_insert_capacity_schedule_step[] =
    "insert into capacity_schedules_steps (schedule_id, capacity_id, day, transfer) VALUES (?, ?, ?, ?)";
inline constexpr char q_update_capacity_schedule_step[] =
    "update capacity_schedules_steps set schedule_id = ?, capacity_id = ?, day = ?, transfer = ? where id = ?";
inline constexpr char q_select_capacity_schedule_step[] =
    "select  id,  schedule_id,  capacity_id,  day,  transfer from capacity_schedules_steps where schedule_id = ? and day = ?";

// the management interface: the configuration views (single rows, whole tables the
// loader reads per parent, and the columns a view shows without its secrets)
inline constexpr char q_select_capacity[] =
    "select  id,  name,  domain_maxmessages,  domain_maxbytes,  domain_maxconnects,  domain_maxconnections,  domain_maxidle,  "
    "domain_maxconnecting,  ip_maxmessages,  ip_maxbytes,  ip_maxconnects,  ip_maxconnections,  ip_maxidle,  "
    "ip_maxconnecting,  connection_maxmessages,  connection_maxbytes,  connection_maxidletime,  connection_minmessages,  "
    "connection_offlinetime,  connection_featurestime,  timeout_connect,  timeout_intro,  timeout_ehlo,  timeout_helo,  "
    "timeout_starttls,  timeout_authplain,  timeout_authlogin,  timeout_authusername,  timeout_authpassword,  timeout_authcram,  "
    "timeout_authresponse,  timeout_mailfrom,  timeout_rcptto,  timeout_data,  timeout_message,  timeout_rset,  timeout_tls,  "
    "security,  flags,  meaningful,  maxqueue,  precedence from capacity where id = ?";
inline constexpr char q_select_response_pattern[] =
    "select  id,  domain,  pool_id,  localip,  pattern,  name,  type,  priority,  final from response_patterns where id = ?";
inline constexpr char q_select_response_crosses[] =
    "select  id,  pattern_id,  action_id,  priority from response_patterns_actions order by priority asc";
inline constexpr char q_select_response_action_patterns[] =
    "select  id,  pattern_id,  action_id,  priority from response_patterns_actions where action_id = ? "
    "order by priority asc";
inline constexpr char q_select_response_cross[] =
    "select  id,  pattern_id,  action_id,  priority from response_patterns_actions where id = ?";
inline constexpr char q_select_response_action[] = "select  id,  name,  action,  value from response_actions where id = ?";
inline constexpr char q_select_rewrite_conditions[] = "select  id,  trigger_id,  type,  value from rewrite_conditions";
inline constexpr char q_select_rewrite_actions[] =
    "select  id,  trigger_id,  action,  value,  precedence,  begin,  until from rewrite_actions order by precedence asc";
inline constexpr char q_select_all_mx_patterns[] = "select  id,  group_id,  pattern from mx_patterns";
inline constexpr char q_select_flood_response[] =
    "select  id,  pattern,  name,  type,  domain_maxmessages,  domain_maxbytes,  domain_maxconnects,  domain_maxconnections,  "
    "domain_maxidle,  domain_maxconnecting,  ip_maxmessages,  ip_maxbytes,  ip_maxconnects,  ip_maxconnections,  ip_maxidle,  "
    "ip_maxconnecting,  connection_maxmessages,  connection_maxbytes,  connection_maxidletime,  connection_minmessages,  "
    "connection_offlinetime,  connection_featurestime,  timeout_connect,  timeout_intro,  timeout_ehlo,  timeout_helo,  "
    "timeout_starttls,  timeout_authplain,  timeout_authlogin,  timeout_authusername,  timeout_authpassword,  timeout_authcram,  "
    "timeout_authresponse,  timeout_mailfrom,  timeout_rcptto,  timeout_data,  timeout_message,  timeout_rset,  timeout_tls,  "
    "security,  flags,  meaningful,  maxqueue,  pause,  duration from flood_responses where id = ?";
inline constexpr char q_select_error[] =
    "select  id,  server,  pool_id,  localip,  domain,  tag,  code,  extended,  description,  occurrences,  enabled "
    "from errors where id = ?";
inline constexpr char q_select_pool[] = "select  id,  name,  description from pools where id = ?";
inline constexpr char q_select_pool_name[] = "select  id,  name,  description from pools where name = ?";
inline constexpr char q_select_pools_ips[] = "select  id,  pool_id,  localip from pool_ips";
inline constexpr char q_select_dkim_keys_meta[] =
    "select  id,  domain,  selector,  priority,  enabled from dkim_keys order by domain";
// the form POST handlers of addresses, pools and REST tokens
inline constexpr char q_delete_mta_name[] = "delete from mtanames where ip = ?";
inline constexpr char q_insert_mta_name[] = "insert into mtanames (ip, name) VALUES (?, ?)";
inline constexpr char q_insert_local[] = "insert into locals (type, incoming, routingkey, queue) VALUES (?, ?, ?, ?)";
inline constexpr char q_insert_dns[] = "insert into dns (hostname, ip) VALUES (?, ?)";
inline constexpr char q_update_dns[] = "update dns set hostname = ?, ip = ? where id = ?";
inline constexpr char q_insert_external_mta[] =
    "insert into external_mtas (ip, bind_ip, connect_ip, connect_port, protocol, server, enabled)  VALUES (?, ?, ?, "
    "?, ?, ?, ?)";
inline constexpr char q_update_external_mta[] =
    "update external_mtas set ip = ?, bind_ip = ?, connect_ip = ?, connect_port = ?, protocol = ?, server = ?, "
    "enabled = ? where id = ?";
inline constexpr char q_insert_pool[] = "insert into pools (   name,   description) VALUES (?, ?)";
inline constexpr char q_update_pool[] = "update pools set description = ? where id = ?";
inline constexpr char q_insert_pool_ip[] = "insert into pool_ips (pool_id, localip) VALUES (?, ?)";
inline constexpr char q_select_pool_ip[] = "select  id,  pool_id,  localip from pool_ips where localip = ?";
inline constexpr char q_update_pool_ip[] = "update pool_ips set pool_id = ?, localip = ? where id = ?";
inline constexpr char q_insert_rest_token[] = "insert into rest_tokens (name, enabled, token) VALUES (?, ?, ?)";
inline constexpr char q_update_rest_token[] = "update rest_tokens set name = ?, enabled = ? where id = ?";
inline constexpr char q_select_dkim_key[] =
    "select  id,  domain,  selector,  privatekey,  headers,  expire,  enforce,  dkim,  arc,  oversign,  priority,  "
    "report,  algorithm,  canonicalization,  enabled from dkim_keys where id = ?";
inline constexpr char q_select_dkim_key_patterns[] = "select  id,  sign,  type from dkim_patterns where key_id = ?";

// the form POST handlers of the delivery rules
inline constexpr char q_insert_response_pattern[] =
    "insert into response_patterns (domain, pool_id, localip, pattern, name, type, priority, final) VALUES (?, ?, ?, "
    "?, ?, ?, ?, ?)";
inline constexpr char q_update_response_pattern[] =
    "update response_patterns set domain = ?, pool_id = ?, localip = ?, pattern = ?, name = ?, type = ?, "
    "priority = ?, final = ? where id = ?";
inline constexpr char q_insert_response_action[] = "insert into response_actions (name, action, value) VALUES (?, ?, ?)";
inline constexpr char q_update_response_action[] = "update response_actions set name = ?, action = ?, value = ? where id = ?";
inline constexpr char q_insert_response_pattern_action[] =
    "insert into response_patterns_actions (pattern_id, action_id, priority) VALUES (?, ?, ?)";
inline constexpr char q_update_response_pattern_action[] =
    "update response_patterns_actions set pattern_id = ?, action_id = ?, priority = ? where id = ?";
inline constexpr char q_update_response_pattern_order[] = "update response_patterns set priority = ? where id = ?";
inline constexpr char q_update_response_pattern_action_order[] =
    "update response_patterns_actions set priority = ? where id = ?";
inline constexpr char q_insert_rewrite_trigger[] =
    "insert into rewrite_triggers (name, tag, pool_id, ip_from, domain, final, begin, until, enabled, precedence) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr char q_update_rewrite_trigger[] =
    "update rewrite_triggers set name = ?, tag = ?, pool_id = ?, ip_from = ?, domain = ?, final = ?, begin = ?, "
    "until = ?, enabled = ? where id = ?";
inline constexpr char q_insert_rewrite_condition[] =
    "insert into rewrite_conditions (trigger_id, type, value) VALUES (?, ?, ?)";
inline constexpr char q_update_rewrite_condition[] =
    "update rewrite_conditions set trigger_id = ?, type = ?, value = ? where id = ?";
inline constexpr char q_insert_rewrite_action[] =
    "insert into rewrite_actions (trigger_id, action, value, begin, until, precedence) VALUES (?, ?, ?, ?, ?, ?)";
inline constexpr char q_update_rewrite_action[] =
    "update rewrite_actions set action = ?, value = ?, begin = ?, until = ? where id = ?";
inline constexpr char q_select_rewrite_action_value[] = "select  id,  action,  value from rewrite_actions where id = ?";
inline constexpr char q_update_rewrite_trigger_order[] = "update rewrite_triggers set precedence = ? where id = ?";
inline constexpr char q_update_rewrite_action_order[] = "update rewrite_actions set precedence = ? where id = ?";
inline constexpr char q_insert_mx_pattern_group[] = "insert into mx_pattern_groups (name) VALUES (?)";
inline constexpr char q_update_mx_pattern_group[] = "update mx_pattern_groups set name = ? where id = ?";
inline constexpr char q_insert_mx_pattern[] = "insert into mx_patterns (group_id, pattern) VALUES (?, ?)";
inline constexpr char q_update_mx_pattern[] = "update mx_patterns set group_id = ?, pattern = ? where id = ?";
inline constexpr char q_insert_flood_response[] =
    "insert into flood_responses (pattern, name, type, domain_maxmessages, domain_maxbytes, "
    "domain_maxconnects, domain_maxconnections, domain_maxconnecting, domain_maxidle, ip_maxmessages, "
    "ip_maxbytes, ip_maxconnects, ip_maxconnections, ip_maxconnecting, ip_maxidle, "
    "connection_maxmessages, connection_maxbytes, connection_maxidletime, connection_minmessages, "
    "connection_offlinetime, connection_featurestime, timeout_connect, timeout_intro, timeout_ehlo, "
    "timeout_helo, timeout_starttls, timeout_authplain, timeout_authlogin, timeout_authusername, "
    "timeout_authpassword, timeout_authcram, timeout_authresponse, timeout_mailfrom, timeout_rcptto, "
    "timeout_data, timeout_message, timeout_rset, timeout_tls, security, flags, meaningful, maxqueue, "
    "pause, duration) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr char q_update_flood_response[] =
    "update flood_responses set pattern = ?, name = ?, type = ?, domain_maxmessages = ?, domain_maxbytes "
    "= ?, domain_maxconnects = ?, domain_maxconnections = ?, domain_maxconnecting = ?, domain_maxidle = "
    "?, ip_maxmessages = ?, ip_maxbytes = ?, ip_maxconnects = ?, ip_maxconnections = ?, ip_maxconnecting "
    "= ?, ip_maxidle = ?, connection_maxmessages = ?, connection_maxbytes = ?, connection_maxidletime = "
    "?, connection_minmessages = ?, connection_offlinetime = ?, connection_featurestime = ?, "
    "timeout_connect = ?, timeout_intro = ?, timeout_ehlo = ?, timeout_helo = ?, timeout_starttls = ?, "
    "timeout_authplain = ?, timeout_authlogin = ?, timeout_authusername = ?, timeout_authpassword = ?, "
    "timeout_authcram = ?, timeout_authresponse = ?, timeout_mailfrom = ?, timeout_rcptto = ?, "
    "timeout_data = ?, timeout_message = ?, timeout_rset = ?, timeout_tls = ?, security = ?, flags = ?, "
    "meaningful = ?, maxqueue = ?, pause = ?, duration = ? where id = ?";
// the management interface: DKIM keys and patterns, IP ranges and groups (an update
// without a private key keeps the stored one)
inline constexpr char q_insert_dkim_key[] =
    "insert into dkim_keys (domain, selector, privatekey, headers, expire, enforce, dkim, arc, oversign, priority, "
    "report, algorithm, canonicalization, enabled) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr char q_update_dkim_key[] =
    "update dkim_keys set domain = ?, selector = ?, privatekey = ?, headers = ?, expire = ?, enforce = ?, dkim = ?, "
    "arc = ?, oversign = ?, priority = ?, report = ?, algorithm = ?, canonicalization = ?, enabled = ? where id = ?";
inline constexpr char q_update_dkim_key_keep[] =
    "update dkim_keys set domain = ?, selector = ?, headers = ?, expire = ?, enforce = ?, dkim = ?, arc = ?, "
    "oversign = ?, priority = ?, report = ?, algorithm = ?, canonicalization = ?, enabled = ? where id = ?";
inline constexpr char q_update_dkim_key_toggle[] = "update dkim_keys set enabled = ? where id = ?";
inline constexpr char q_insert_dkim_pattern[] = "insert into dkim_patterns (key_id, sign, type) values (?, ?, ?)";
inline constexpr char q_insert_ip_range_group[] = "insert into ip_range_groups (name) values (?)";
inline constexpr char q_update_ip_range_group[] = "update ip_range_groups set name = ? where id = ?";
inline constexpr char q_insert_ip_range[] = "insert into ip_ranges (group_id, iprange) values (?, ?)";
inline constexpr char q_update_ip_range[] = "update ip_ranges set group_id = ?, iprange = ? where id = ?";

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
    {"q_select_dkim_keys", q_select_dkim_keys, ""},
    {"q_select_dkim_patterns", q_select_dkim_patterns, ""},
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
    {"q_select_suppressions", q_select_suppressions, ""},
    {"q_select_rest_tokens", q_select_rest_tokens, ""},
    {"q_select_sessions", q_select_sessions, ""},
    {"q_insert_session", q_insert_session, "????"},
    {"q_delete_session", q_delete_session, "?"},
    {"q_delete_expired_sessions", q_delete_expired_sessions, "?"},
    {"q_update_error_occurrences", q_update_error_occurrences, "??"},
    {"q_insert_capacity_state", q_insert_capacity_state, "????"},
    {"q_update_capacity_state", q_update_capacity_state, "????"},
    {"q_touch_capacity_state", q_touch_capacity_state, "???"},
    {"q_insert_ip", q_insert_ip, "????"},
    {"q_update_ip", q_update_ip, "????"},
    {"q_insert_suppression", q_insert_suppression, "?????"},
    {"q_insert_pause", q_insert_pause, "?????"},
    {"q_step_capacity_states", q_step_capacity_states, "???"},
    {"q_delete_expired_pauses", q_delete_expired_pauses, "?"},
    {"q_select_response_actions", q_select_response_actions, ""},
    {"q_select_response_patterns", q_select_response_patterns, ""},
    {"q_select_response_pattern_actions", q_select_response_pattern_actions, "?"},
    {"q_select_rewrite_triggers", q_select_rewrite_triggers, ""},
    {"q_select_rewrite_trigger_conditions", q_select_rewrite_trigger_conditions, "?"},
    {"q_select_rewrite_trigger_actions", q_select_rewrite_trigger_actions, "?"},
    {"q_select_flood_responses", q_select_flood_responses, ""},
    {"q_select_capacities", q_select_capacities, ""},
    {"q_select_capacity_all_rules", q_select_capacity_all_rules, ""},
    {"q_select_capacity_schedules", q_select_capacity_schedules, ""},
    {"q_select_capacity_schedule_rules", q_select_capacity_schedule_rules, "?"},
    {"q_select_capacity_schedule_steps", q_select_capacity_schedule_steps, "?"},
    {"q_select_capacity_schedules_states", q_select_capacity_schedules_states, ""},
    {"q_select_all_ip_ranges", q_select_all_ip_ranges, ""},
    {"q_select_dns_entry", q_select_dns_entry, "?"},
    {"q_delete_capacity_rule", q_delete_capacity_rule, "?"},
    {"q_delete_paused", q_delete_paused, "?"},
    {"q_delete_capacity", q_delete_capacity, "?"},
    {"q_delete_capacity_rules", q_delete_capacity_rules, "?"},
    {"q_delete_capacity_schedule_capacity_steps", q_delete_capacity_schedule_capacity_steps, "?"},
    {"q_delete_capacity_schedule", q_delete_capacity_schedule, "?"},
    {"q_delete_capacity_schedule_rules", q_delete_capacity_schedule_rules, "?"},
    {"q_delete_capacity_schedule_steps", q_delete_capacity_schedule_steps, "?"},
    {"q_delete_capacity_schedule_states", q_delete_capacity_schedule_states, "?"},
    {"q_delete_capacity_schedule_rule", q_delete_capacity_schedule_rule, "?"},
    {"q_delete_capacity_schedule_step", q_delete_capacity_schedule_step, "?"},
    {"q_delete_capacity_schedule_state", q_delete_capacity_schedule_state, "?"},
    {"q_delete_dkim_key", q_delete_dkim_key, "?"},
    {"q_delete_dkim_key_pattern", q_delete_dkim_key_pattern, "?"},
    {"q_delete_dkim_pattern", q_delete_dkim_pattern, "?"},
    {"q_delete_ip_range_by_group", q_delete_ip_range_by_group, "?"},
    {"q_delete_ip_range_group", q_delete_ip_range_group, "?"},
    {"q_delete_ip_range", q_delete_ip_range, "?"},
    {"q_delete_mx_pattern_group", q_delete_mx_pattern_group, "?"},
    {"q_delete_mx_pattern", q_delete_mx_pattern, "?"},
    {"q_delete_response_pattern_actions", q_delete_response_pattern_actions, "?"},
    {"q_delete_response_pattern", q_delete_response_pattern, "?"},
    {"q_delete_response_pattern_action", q_delete_response_pattern_action, "?"},
    {"q_delete_response_action_patterns", q_delete_response_action_patterns, "?"},
    {"q_delete_response_action", q_delete_response_action, "?"},
    {"q_delete_rest_token", q_delete_rest_token, "?"},
    {"q_delete_pool", q_delete_pool, "?"},
    {"q_delete_pool_ips", q_delete_pool_ips, "?"},
    {"q_delete_pool_ip", q_delete_pool_ip, "?"},
    {"q_delete_flood_response", q_delete_flood_response, "?"},
    {"q_delete_rewrite_trigger", q_delete_rewrite_trigger, "?"},
    {"q_delete_rewrite_actions", q_delete_rewrite_actions, "?"},
    {"q_delete_rewrite_conditions", q_delete_rewrite_conditions, "?"},
    {"q_delete_rewrite_condition", q_delete_rewrite_condition, "?"},
    {"q_delete_rewrite_action", q_delete_rewrite_action, "?"},
    {"q_delete_suppression", q_delete_suppression, "?"},
    {"q_delete_external_mta", q_delete_external_mta, "?"},
    {"q_delete_local", q_delete_local, "?"},
    {"q_delete_dns", q_delete_dns, "?"},
    {"q_delete_error", q_delete_error, "?"},
    {"q_delete_notification_subscription", q_delete_notification_subscription, "?"},
    {"q_select_capacity", q_select_capacity, "?"},
    {"q_select_response_pattern", q_select_response_pattern, "?"},
    {"q_select_response_crosses", q_select_response_crosses, ""},
    {"q_select_response_action_patterns", q_select_response_action_patterns, "?"},
    {"q_select_response_cross", q_select_response_cross, "?"},
    {"q_select_response_action", q_select_response_action, "?"},
    {"q_select_rewrite_conditions", q_select_rewrite_conditions, ""},
    {"q_select_rewrite_actions", q_select_rewrite_actions, ""},
    {"q_select_all_mx_patterns", q_select_all_mx_patterns, ""},
    {"q_select_flood_response", q_select_flood_response, "?"},
    {"q_select_error", q_select_error, "?"},
    {"q_select_pool", q_select_pool, "?"},
    {"q_select_pool_name", q_select_pool_name, "?"},
    {"q_select_pools_ips", q_select_pools_ips, ""},
    {"q_select_dkim_keys_meta", q_select_dkim_keys_meta, ""},
    {"q_delete_mta_name", q_delete_mta_name, "?"},
    {"q_insert_mta_name", q_insert_mta_name, "??"},
    {"q_insert_local", q_insert_local, "????"},
    {"q_insert_dns", q_insert_dns, "??"},
    {"q_update_dns", q_update_dns, "???"},
    {"q_insert_external_mta", q_insert_external_mta, "???????"},
    {"q_update_external_mta", q_update_external_mta, "????????"},
    {"q_insert_pool", q_insert_pool, "??"},
    {"q_update_pool", q_update_pool, "??"},
    {"q_insert_pool_ip", q_insert_pool_ip, "??"},
    {"q_select_pool_ip", q_select_pool_ip, "?"},
    {"q_update_pool_ip", q_update_pool_ip, "???"},
    {"q_insert_rest_token", q_insert_rest_token, "???"},
    {"q_update_rest_token", q_update_rest_token, "???"},
    {"q_select_dkim_key", q_select_dkim_key, "?"},
    {"q_select_dkim_key_patterns", q_select_dkim_key_patterns, "?"},
    {"q_delete_paused_localip_target", q_delete_paused_localip_target, "????"},
    {"q_insert_error", q_insert_error, "?????????"},
    {"q_delete_error_combination", q_delete_error_combination, "?????"},
    {"q_delete_pool_ip_localip", q_delete_pool_ip_localip, "??"},
    {"q_delete_suppression_value", q_delete_suppression_value, "?"},
    {"q_insert_response_pattern", q_insert_response_pattern, "????????"},
    {"q_update_response_pattern", q_update_response_pattern, "?????????"},
    {"q_insert_response_action", q_insert_response_action, "???"},
    {"q_update_response_action", q_update_response_action, "????"},
    {"q_insert_response_pattern_action", q_insert_response_pattern_action, "???"},
    {"q_update_response_pattern_action", q_update_response_pattern_action, "????"},
    {"q_update_response_pattern_order", q_update_response_pattern_order, "??"},
    {"q_update_response_pattern_action_order", q_update_response_pattern_action_order, "??"},
    {"q_insert_rewrite_trigger", q_insert_rewrite_trigger, "??????????"},
    {"q_update_rewrite_trigger", q_update_rewrite_trigger, "??????????"},
    {"q_insert_rewrite_condition", q_insert_rewrite_condition, "???"},
    {"q_update_rewrite_condition", q_update_rewrite_condition, "????"},
    {"q_insert_rewrite_action", q_insert_rewrite_action, "??????"},
    {"q_update_rewrite_action", q_update_rewrite_action, "?????"},
    {"q_select_rewrite_action_value", q_select_rewrite_action_value, "?"},
    {"q_update_rewrite_trigger_order", q_update_rewrite_trigger_order, "??"},
    {"q_update_rewrite_action_order", q_update_rewrite_action_order, "??"},
    {"q_insert_mx_pattern_group", q_insert_mx_pattern_group, "?"},
    {"q_update_mx_pattern_group", q_update_mx_pattern_group, "??"},
    {"q_insert_mx_pattern", q_insert_mx_pattern, "??"},
    {"q_update_mx_pattern", q_update_mx_pattern, "???"},
    {"q_insert_flood_response", q_insert_flood_response, "????????????????????????????????????????????"},
    {"q_update_flood_response", q_update_flood_response, "?????????????????????????????????????????????"},
    {"q_insert_dkim_key", q_insert_dkim_key, "??????????????"},
    {"q_update_dkim_key", q_update_dkim_key, "???????????????"},
    {"q_update_dkim_key_keep", q_update_dkim_key_keep, "??????????????"},
    {"q_update_dkim_key_toggle", q_update_dkim_key_toggle, "??"},
    {"q_insert_dkim_pattern", q_insert_dkim_pattern, "???"},
    {"q_insert_ip_range_group", q_insert_ip_range_group, "?"},
    {"q_update_ip_range_group", q_update_ip_range_group, "??"},
    {"q_insert_ip_range", q_insert_ip_range, "??"},
    {"q_update_ip_range", q_update_ip_range, "???"},
    {"q_update_error", q_update_error, "??????????"},
    {"q_update_suppression", q_update_suppression, "??????"},
    {"q_insert_capacity", q_insert_capacity, "?????????????????????????????????????????"},
    {"q_update_capacity", q_update_capacity, "?????????????????????????????????????????"},
    {"q_update_capacity_order", q_update_capacity_order, "??"},
    {"q_select_capacity_rule", q_select_capacity_rule, "???"},
    {"q_update_capacity_rule", q_update_capacity_rule, "????"},
    {"q_insert_capacity_schedule", q_insert_capacity_schedule, "?"},
    {"q_update_capacity_schedule", q_update_capacity_schedule, "??"},
    {"q_insert_capacity_schedule_rule", q_insert_capacity_schedule_rule, "???"},
    {"q_select_capacity_schedule_rule", q_select_capacity_schedule_rule, "??"},
    {"q_update_capacity_schedule_rule", q_update_capacity_schedule_rule, "???"},
    {"q_insert_capacity_schedule_step", q_insert_capacity_schedule_step, "????"},
    {"q_update_capacity_schedule_step", q_update_capacity_schedule_step, "?????"},
    {"q_select_capacity_schedule_step", q_select_capacity_schedule_step, "??"},
};

} // namespace Database
