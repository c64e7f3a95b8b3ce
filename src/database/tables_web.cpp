// Declarations of the rule, key and web tables: DKIM keys and patterns, response rules,
// rewrite rules, REST tokens, login sessions and web push.
#include "database/tables.h"
#include "sql/schema/table.h"

namespace Database {

using Tavolen::Sql::Table;

// Describes tables for signing keys, response and rewrite rules, tokens, sessions and web push to
// the SQL layer. Each method builds a local Table with its columns and defaults, a unique key on
// id and an automatic id, then passes it with the caller's action to process and returns that
// result. The methods share no state and never look at the action themselves. Links between
// tables, such as key_id or trigger_id, are plain integers with no constraint declared here, so
// the reading code has to cope with rows that point nowhere.
bool Tables::processDkimKeys(Action const& action) {
    Table table("dkim_keys");
    table.addInteger("id", 0);
    table.addVarchar("domain", 200);
    table.addVarchar("selector", 50);
    table.addText("privatekey");
    table.addVarchar("headers", 200);
    table.addBigint("expire", 0);
    // With the default 0 the key may sign only after DNS confirmed it; a nonzero number makes Key
    // skip that lookup.
    table.addInteger("enforce", 0);
    // By default a row signs with DKIM and does not seal with ARC; DKIM::attach tests the two
    // flags independently.
    table.addInteger("dkim", 1);
    table.addInteger("arc", 0);
    table.addInteger("oversign", 0);
    table.addInteger("priority", 0);
    table.addInteger("report", 0);
    // Ten characters are exactly enough for "rsa-sha256".
    table.addVarchar("algorithm", 10);
    // Fifteen characters are exactly enough for "relaxed/relaxed", the longest pair the key parser
    // accepts.
    table.addVarchar("canonicalization", 15);
    table.addInteger("enabled", 1);
    table.addUniqueKey("dkim_keys_id_index", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processDkimPatterns(Action const& action) {
    Table table("dkim_patterns");
    table.addInteger("id", 0);
    // Holds the id of a dkim_keys row. DKIM::Pattern throws when that key was not loaded, and the
    // pattern row is then left out.
    table.addInteger("key_id", 0);
    table.addVarchar("sign", 200);
    // "fnmatch", the longest type name DKIM::Pattern compares with, fills the seven characters.
    table.addVarchar("type", 7);
    table.addUniqueKey("dkim_patterns_id_index", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processResponsePatterns(Action const& action) {
    Table table("response_patterns");
    table.addInteger("id", 0);
    // The default is -1 rather than 0, so a row without a pool stays distinct from one that names
    // pool 0.
    table.addInteger("pool_id", -1);
    table.addVarchar("localip", 40);
    table.addVarchar("domain", 200);
    table.addVarchar("pattern", 200);
    table.addVarchar("name", 200);
    table.addVarchar("type", 7);
    table.addInteger("priority", 0);
    table.addInteger("final", 0);
    table.addUniqueKey("response_patterns_id_index", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

// Each row links one pattern to one action and gives the link its own priority. Only id is unique,
// so a pattern can have several actions and an action can serve several patterns.
bool Tables::processResponsePatternsActions(Action const& action) {
    Table table("response_patterns_actions");
    table.addInteger("id", 0);
    table.addInteger("pattern_id", 0);
    table.addInteger("action_id", 0);
    table.addInteger("priority", 0);
    // The index name does not start with the table name, unlike those of the neighbouring tables.
    table.addUniqueKey("response_link_id_index", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processResponseActions(Action const& action) {
    Table table("response_actions");
    table.addInteger("id", 0);
    table.addVarchar("name", 200);
    table.addVarchar("action", 20);
    table.addText("value");
    table.addUniqueKey("response_actions_id_index", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processRewriteTriggers(Action const& action) {
    Table table("rewrite_triggers");
    table.addInteger("id", 0);
    table.addVarchar("name", 200);
    table.addInteger("precedence", 1);
    table.addInteger("final", 0);
    table.addInteger("pool_id", -1);
    table.addVarchar("ip_from", 40);
    table.addVarchar("tag", 200);
    table.addVarchar("domain", 200);
    table.addBigint("begin", 0);
    table.addBigint("until", 0);
    table.addInteger("enabled", 1);
    table.addUniqueKey("rewrite_triggers_id_index", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processRewriteConditions(Action const& action) {
    Table table("rewrite_conditions");
    table.addInteger("id", 0);
    // Not unique, so one trigger can have several conditions.
    table.addInteger("trigger_id", 0);
    table.addVarchar("type", 40);
    table.addText("value");
    table.addUniqueKey("rewrite_conditions_id_index", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

// An action has its own precedence and its own begin and until, separate from the columns of the
// same names in its trigger's row.
bool Tables::processRewriteActions(Action const& action) {
    Table table("rewrite_actions");
    table.addInteger("id", 0);
    table.addInteger("trigger_id", 0);
    table.addInteger("precedence", 1);
    table.addVarchar("action", 20);
    table.addText("value");
    table.addBigint("begin", 0);
    table.addBigint("until", 0);
    table.addUniqueKey("rewrite_actions_id_index", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processRestTokens(Action const& action) {
    Table table("rest_tokens");
    table.addInteger("id", 0);
    table.addVarchar("name", 200);
    table.addText("token");
    table.addInteger("enabled", 1);
    table.addUniqueKey("rest_tokens_id", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processSessions(Action const& action) {
    Table table("sessions");
    table.addInteger("id", 0);
    table.addVarchar("username", 200);
    table.addText("token");
    table.addBigint("created", 0);
    table.addBigint("expire", 0);
    // Only id is unique, so one username can have several sessions at a time.
    table.addUniqueKey("sessions_id", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processVAPID(Action const& action) {
    Table table("vapid");
    table.addInteger("id", 0);
    // VAPID uses P-256 keys: in unpadded base64url a 65-byte public point takes 87 characters and
    // a 32-byte private key 43, so both columns have room to spare.
    table.addVarchar("public", 128);
    table.addVarchar("private", 64);
    table.addVarchar("subject", 256);
    table.addUniqueKey("vapid_id", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processProgram(Action const& action) {
    Table table("program");
    table.addInteger("id", 0);
    table.addVarchar("version", 32);
    table.addBigint("written", 0);
    table.addUniqueKey("program_id", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

bool Tables::processNotificationSubscriptions(Action const& action) {
    Table table("notification_subscriptions");
    table.addInteger("id", 0);
    table.addVarchar("name", 200);
    table.addText("subscription");
    table.addBigint("created", 0);
    table.addUniqueKey("notification_subscriptions_id", "id");
    table.setAutoIncrement("id");
    return process(table, action);
}

} // namespace Database
