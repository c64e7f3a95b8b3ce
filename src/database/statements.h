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
};

} // namespace Database
