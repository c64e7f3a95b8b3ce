/*
 * Turns the posted forms of capacities, their rules and their schedules into database rows. Each
 * handler has the request admitted for its method and path and returns when that yields nothing;
 * otherwise it reads the form into plain values, which it copies into a lambda for the database
 * work. A text over its bound travels as an empty optional and becomes a 400 inside the lambda.
 * The two rule handlers differ in their keys but share createOrSteal; the step handler has its own
 * variant, which deletes the row in the way; the schedule handler leaves the work to postName.
 */
#include "web/handlers/capacityhandlers.h"
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <optional>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "capacity/flags.h"
#include "capacity/variables.h"
#include "database/statements.h"
#include "web/request/webconnection.h"
#include "dns/names/hostname.h"
#include "local/pauses.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"
#include "web/request/connection.h"
#include "web/request/members.h"
#include "web/context/context.h"
#include "web/request/postvalues.h"
#include "web/handlers/createorsteal.h"
#include "web/request/transaction.h"

namespace Web {

using Database::UpdateFlag;
using Tavolen::Httpd::Header;
using Tavolen::Httpd::Variables;
using Tavolen::Sql::Statement;

namespace {

// the number columns of a capacity in their statement order, between the name and the
// security text, with the value of an absent variable
struct Column {
    // Both the form variable to look up and, through its place in the table, the parameter it is
    // bound to.
    char const* name;
    // Used only when the form lacks the variable; one that is present goes through lowNumber, even
    // if empty.
    int absent;
};
// handle_post_capacity binds one int for each entry, by position. An entry moved here but not in
// both the insert and the update statement would put values into other columns, and as they are
// all ints nothing would complain. The time-outs default to -1, so that an absent one differs from
// a posted 0; every other entry defaults to 0.
constexpr Column limitColumns[] = {
    {"connection_maxidletime", 0}, {"connection_maxmessages", 0}, {"connection_maxbytes", 0},
    {"connection_minmessages", 0}, {"connection_offlinetime", 0}, {"connection_featurestime", 0},
    {"timeout_connect", -1},       {"timeout_intro", -1},         {"timeout_ehlo", -1},
    {"timeout_helo", -1},          {"timeout_starttls", -1},      {"timeout_authplain", -1},
    {"timeout_authlogin", -1},     {"timeout_authusername", -1},  {"timeout_authpassword", -1},
    {"timeout_authcram", -1},      {"timeout_authresponse", -1},  {"timeout_mailfrom", -1},
    {"timeout_rcptto", -1},        {"timeout_data", -1},          {"timeout_message", -1},
    {"timeout_rset", -1},          {"timeout_tls", -1},           {"domain_maxconnecting", 0},
    {"domain_maxconnections", 0},  {"domain_maxconnects", 0},     {"domain_maxidle", 0},
    {"domain_maxmessages", 0},     {"domain_maxbytes", 0},        {"ip_maxconnecting", 0},
    {"ip_maxconnections", 0},      {"ip_maxconnects", 0},         {"ip_maxidle", 0},
    {"ip_maxmessages", 0},         {"ip_maxbytes", 0},
};

// The same names serve for the lookup in the form and for the variables handed to Capacity::Flags.
// "intro_error" is not among them: its text goes to the flags without the number check.
constexpr char const* switchNames[] = {"timeout_means_delivered", "lost_means_delivered", "prefer_idle_connections",
                                       "greylisted_src_ip",       "greylisted_dst_ip",    "retry_bind_errors"};

// a switch value is a base-10 number (leading blanks and trailing text aside)
bool switchNumber(char const* text) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would fail
    // a good number.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // Without digits end stays at the start: "" and "yes" fail, while "1x" passes. Where long has
    // 64 bits, 3000000000 does not overflow strtol, and only the comparison with INT_MAX refuses
    // it.
    return end != text && errno != ERANGE && value >= INT_MIN && value <= INT_MAX;
}

// a position of "ids" as a capacity id: booleans 0 or 1, floating numbers truncated,
// integers in their low 32 bits, strings in base 10, anything else 0
int orderId(Tavolen::JSON::Value const& element) {
    // No element is refused: one that is no id still yields a number and takes up its position, so
    // the ids after it keep their index.
    switch (element.type()) {
    case fjson_type_boolean: return element.boolean() ? 1 : 0;
    // The fraction goes towards zero: 2.9 becomes 2, and -2.9 becomes -2.
    case fjson_type_double: return static_cast<int>(static_cast<long long>(element.floating()));
    // 4294967298 is 2^32 + 2 and so becomes 2; the unsigned steps make dropping the high bits well
    // defined.
    case fjson_type_int: return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(element.numeric())));
    // Reading stops at the first character that is no digit: "12abc" gives 12, and "abc" gives 0.
    case fjson_type_string: return static_cast<int>(std::strtol(element.c_str(), nullptr, 10));
    default: return 0;
    }
}

// a domain read by the strict rules in its ASCII form; empty, or "*", for every domain
// (throws for a name that does not parse)
std::string ruleDomain(std::string const& text) {
    // "*" is no host name: it is taken before the name check
    if (text.empty() || text == "*") return std::string();
    std::string ascii = Tavolen::Dns::Hostname(text.c_str(), true).ascii();
    // A text whose ASCII form turns out to be "*" also ends up empty, so that "every domain" has
    // one spelling in the keys built from this result.
    if (ascii == "*") ascii.clear();
    return ascii;
}

} // namespace

// Inserts or updates one capacity. The flags are computed before the worker starts; an int thrown
// in the lambda is the status of the answer.
void handle_post_capacity(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/capacity", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    // 0 chooses the insert; any other value, a negative one too, chooses the update.
    int id = lowNumber(variables, "id");
    auto name = boundedText(variables, "name", maxCapacityName),
         security = boundedText(variables, "security", maxCapacitySecurity);
    std::vector<int> limits;
    // Presence decides, not the value: without "timeout_connect" -1 is bound, with
    // "timeout_connect=0" it is 0.
    for (auto const& column : limitColumns)
        limits.push_back(variables.get(column.name) ? lowNumber(variables, column.name) : column.absent);
    int maxqueue = lowNumber(variables, "maxqueue");
    Capacity::Variables form;
    bool readable = true;
    for (char const* name : switchNames) {
        if (char const* text = variables.get(name)) {
            // One bad switch is enough, as readable cannot become true again. Its text still
            // enters the form, because the flags are built before the lambda looks at readable.
            readable = readable && switchNumber(text);
            form.set(name, text);
        }
    }
    if (char const* text = variables.get("intro_error")) form.set("intro_error", text);
    Capacity::Flags flags(form);
    // Keeps the low eight bits with their sign, so the bound number lies between -128 and 127:
    // 0x81 is bound as -127.
    auto values = static_cast<int>(static_cast<int8_t>(flags.values()));
    // Narrowed like the values, so that the bits of the two numbers still correspond.
    auto meaningful = static_cast<int>(static_cast<int8_t>(flags.meaningful()));
    auto now = static_cast<int64_t>(std::time(nullptr));
    connection.query(context, [id, name, security, limits, maxqueue, readable, values, meaningful,
                               now](Database::Connection& database) {
        // a switch that is not a number is a failed request, not logged
        if (!readable) throw 500;
        // Comes after the check of the switches, so a form with both faults gets 500, and before
        // the transaction, so nothing has to be undone.
        if (!name || !security) throw 400;
        Transaction transaction(database);
        // The two statements share their parameters up to the last one, which lets the bindings
        // below serve both.
        Statement statement(&database, id ? Database::q_update_capacity : Database::q_insert_capacity);
        statement << *name;
        for (int limit : limits) statement << limit;
        statement << *security << maxqueue << values << meaningful;
        // The last parameter is where they differ: the id of the row for an update, the time for
        // an insert.
        if (id) statement << id;
        else statement << now;
        return transaction.store(statement, UpdateFlag::capacities, id);
    });
}

// Writes the order of precedence as a whole. For [7, "3", 9] capacity 7 gets 0, capacity 3 gets 1
// and capacity 9 gets 2. An id listed twice keeps its later position, since the updates run in
// list order.
void handle_post_capacities(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/capacities", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    auto text = boundedText(variables, "ids", maxCapacityOrderText);
    connection.query(context, [text](Database::Connection& database) {
        if (!text) throw 400;
        Tavolen::JSON::Value ids = Tavolen::JSON::parse(text->data(), text->size());
        // Empty text and a JSON null count as nothing to reorder: the request succeeds without a
        // transaction.
        if (text->empty() || ids.type() == fjson_type_null) return 0;
        std::size_t positions = ids.size();
        // 1000 positions pass and 1001 do not; no update has run by then.
        if (positions > maxCapacityOrder) throw 400;
        // A value that is no array but reports a size still runs its updates, each with id 0.
        bool array = ids.type() == fjson_type_array;
        Transaction transaction(database);
        for (std::size_t i = 0; i < positions; ++i) {
            Statement update(&database, Database::q_update_capacity_order);
            update << static_cast<int>(i) << (array ? orderId(ids.get(static_cast<int>(i))) : 0);
            // a capacity that is not there changes nothing
            transaction.attempt(update, UpdateFlag::capacities);
        }
        // A single commit after the loop: an exception on the way leaves the former order in
        // place.
        transaction.commit();
        return 0;
    });
}

// The key of a rule is pool, local address and domain; the capacity is the value that
// createOrSteal replaces when the key is taken.
void handle_post_capacity_rule(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/capacityrule", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int capacity = lowNumber(variables, "capacity");
    auto localip = boundedText(variables, "localip", maxRuleAddress), pool = boundedText(variables, "pool_id", maxRulePool),
         domain = boundedText(variables, "domain", maxRuleDomain);
    // a rule belongs to a capacity: without one it would be nobody's (and go with
    // every DELETE that reads no id)
    if (capacity <= 0) return connection.close(400);
    // The values are captured as copies, as the work goes to another thread; the lambda answers
    // through its own parameter, request.
    connection.thread([context, capacity, localip, pool, domain](Connection& request) {
        if (!localip || !pool || !domain) return request.close(400);
        // The address is only checked here: of the source just the pool number is used, and the
        // key below holds the address as it was posted.
        Local::Source source = refusedAs("pool_id is no pool id, or localip no numeric address",
                                         [&] { return Local::Source(*pool, *localip); });
        std::string ascii = refusedAs("domain is no host name", [&] { return ruleDomain(*domain); });
        // The ASCII form can be longer than the posted text, which alone was measured before: "ü"
        // takes 2 bytes, "xn--tda" 7.
        if (ascii.size() > maxRuleDomain) return request.close(400);
        auto poolId = static_cast<int>(source.pool());
        // Insert, select and update all bind the key through this one function, so they cannot
        // disagree about which row is meant.
        auto side = [poolId, localip, ascii](Statement& statement) { statement << poolId << *localip << ascii; };
        // Filled by position, so the order must follow the fields of Rule.
        Rule rule{Database::q_insert_capacity_rule,
                  [side, capacity](Statement& statement) {
                      side(statement);
                      statement << static_cast<int64_t>(capacity);
                  },
                  Database::q_select_capacity_rule, side, "capacity_id", Database::q_update_capacity_rule,
                  [side, capacity](Statement& statement, int64_t) {
                      // In the update the new value precedes the key, the reverse of the insert.
                      // The row is found by its key again, which is why the id parameter has no
                      // name.
                      statement << static_cast<int64_t>(capacity);
                      side(statement);
                  },
                  500, UpdateFlag::capacities};
        createOrSteal(context, request, rule);
    });
}

void handle_post_capacity_schedule(Context* context, Connection& connection, Header const&, Variables const& posted) {
    auto reading = admit(connection, "POST", "/capacityschedule", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    postName(context, connection, variables, maxCapacityName, Database::q_insert_capacity_schedule,
             Database::q_update_capacity_schedule, UpdateFlag::capacities);
}

// Writes a step and, if the day is taken, deletes the step that holds it and writes again. If step
// 5 is posted for a day held by step 9, the first write fails, 9 is deleted, the second write
// succeeds and the answer names 9 as the one stolen from.
void handle_post_capacity_schedule_step(Context* context, Connection& connection, Header const&,
                                        Variables const& posted) {
    auto reading = admit(connection, "POST", "/capacityschedulestep", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int id = lowNumber(variables, "id");
    // Widened for the binding only: lowNumber has already cut the value to 32 bits, so 4294967297
    // arrives as 1.
    auto schedule = static_cast<int64_t>(lowNumber(variables, "schedule_id")),
         capacity = static_cast<int64_t>(lowNumber(variables, "capacity_id")),
         day = static_cast<int64_t>(lowNumber(variables, "day"));
    auto transfer = boundedText(variables, "transfer", maxStepTransfer);
    // a step belongs to a schedule and names a capacity: without them it would be
    // nobody's
    if (schedule <= 0) return connection.close(400, "no schedule_id");
    if (capacity <= 0) return connection.close(400, "no capacity_id");
    connection.thread([context, id, schedule, capacity, day, transfer](Connection& request) {
        if (!transfer) return request.close(400);
        // Declared outside the block of the transaction, so that it outlives both the transaction
        // and the answer.
        Database::Connection database(context);
        // Every path below sets either a status other than 0 or the answer, never both; the last
        // lines rely on it.
        int status = 0;
        std::optional<ResultData> answer;
        {
            Transaction transaction(database);
            // Kept for the whole block, because the same statement with the same bindings runs
            // again after the delete.
            Statement step(&database, id ? Database::q_update_capacity_schedule_step
                                         : Database::q_insert_capacity_schedule_step);
            step << schedule << capacity << day << *transfer;
            if (id) step << static_cast<int64_t>(id);
            // the insert id only after an insert: asked after an update, some engines
            // fail, and the failure ends the transaction
            int64_t inserted = 0;
            int64_t* insertId = id ? nullptr : &inserted;
            // A failed attempt leaves the transaction usable, so the select and the delete can
            // follow in it.
            if (transaction.attempt(step, UpdateFlag::capacities, insertId)) {
                transaction.commit();
                answer.emplace(id ? id : inserted);
            } else {
                // the day may be held by another step of the schedule: that one goes
                std::optional<int64_t> held;
                {
                    // The block around the select closes it and its rows before the delete runs on
                    // the same connection.
                    Statement select(&database, Database::q_select_capacity_schedule_step);
                    select << schedule << day;
                    Tavolen::Sql::Rows rows(select);
                    if (auto row = rows.begin(); row != rows.end())
                        held = static_cast<int64_t>(static_cast<long>((*row)["id"]));
                }
                // No step holds the day, so the write did not fail over the key, and a delete
                // would not help.
                if (!held) {
                    status = 500;
                } else if (*held == id) {
                    // the step holds the day itself: it failed for another reason, and
                    // deleting it would leave nothing to change
                    status = 400;
                } else {
                    Statement remove(&database, Database::q_delete_capacity_schedule_step);
                    remove << *held;
                    // The result is not looked at: whether the day is free shows in the second
                    // write.
                    transaction.attempt(remove, UpdateFlag::capacities);
                    if (transaction.attempt(step, UpdateFlag::capacities, insertId)) {
                        transaction.commit();
                        answer.emplace(id ? id : inserted, *held);
                    } else {
                        // rolled back: the step that held the day stays
                        status = 400;
                    }
                }
            }
        }
        // Answered after the block, so the transaction is committed or rolled back before the
        // client hears of it.
        if (status) request.close(status);
        else request.response(*answer);
    });
}

// Records the day that a local address and domain have reached.
void handle_post_capacity_schedule_state(Context* context, Connection& connection, Header const&,
                                         Variables const& posted) {
    auto reading = admit(connection, "POST", "/capacityschedulestate", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    int id = lowNumber(variables, "id"), day = lowNumber(variables, "day");
    auto localip = boundedText(variables, "localip", maxRuleAddress),
         domain = boundedText(variables, "domain", maxRuleDomain);
    // The loop's time is taken here, before the work moves to the worker, and cut to whole
    // seconds.
    auto updated = static_cast<int64_t>(context->loop()->now());
    connection.query(context, [id, day, localip, domain, updated](Database::Connection& database) {
        if (!localip || !domain) throw 400;
        Transaction transaction(database);
        // the id only chooses: the pair finds the row
        Statement statement(&database, id ? Database::q_update_capacity_state : Database::q_insert_capacity_state);
        // Both statements take the same four parameters, so unlike for a capacity no id is bound
        // at the end.
        statement << day << updated << *localip << *domain;
        return transaction.store(statement, UpdateFlag::capacities, id);
    });
}

// Works like the capacity rule, with two differences: the key has no pool, and a refused update of
// the existing row answers 400 instead of 500.
void handle_post_capacity_schedule_rule(Context* context, Connection& connection, Header const&,
                                        Variables const& posted) {
    auto reading = admit(connection, "POST", "/capacityschedulerule", posted);
    if (!reading) return;
    Variables const& variables = reading->variables();
    auto schedule = static_cast<int64_t>(lowNumber(variables, "schedule_id"));
    auto localip = boundedText(variables, "localip", maxRuleAddress),
         domain = boundedText(variables, "domain", maxRuleDomain);
    if (schedule <= 0) return connection.close(400);
    connection.thread([context, schedule, localip, domain](Connection& request) {
        if (!localip || !domain) return request.close(400);
        std::string ascii = refusedAs("domain is no host name", [&] { return ruleDomain(*domain); });
        if (ascii.size() > maxRuleDomain) return request.close(400);
        auto pair = [localip, ascii](Statement& statement) { statement << *localip << ascii; };
        Rule rule{Database::q_insert_capacity_schedule_rule,
                  [pair, schedule](Statement& statement) {
                      pair(statement);
                      statement << schedule;
                  },
                  Database::q_select_capacity_schedule_rule, pair, "schedule_id",
                  Database::q_update_capacity_schedule_rule,
                  [pair, schedule](Statement& statement, int64_t) {
                      // As in the capacity rule, value first and key last, with the row's id
                      // unused.
                      statement << schedule;
                      pair(statement);
                  },
                  400, UpdateFlag::capacities};
        createOrSteal(context, request, rule);
    });
}

} // namespace Web
