/*
 * Answers GET requests for capacities, their rules and their schedules from the database. The
 * capacity handlers run their selects inside View::run, build CapacityData objects, which decode
 * two bit columns into named members, and attach the rules gathered in CapacityRules. The schedule
 * handlers leave the select to handle_get_rows and differ in the type that shapes the rows. Steps
 * and states both go through daysOf, so that "day" reaches the client as a number.
 */
#include "web/views/capacityviews.h"
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include "database/statements.h"
#include "web/request/webconnection.h"
#include "sql/core/rows.h"
#include "web/views/gethandlers.h"
#include "web/views/rowviews.h"

namespace Web {

namespace {

// the switches of one bit, in member order
struct Switch {
    // The JSON member that shows this bit.
    char const* name;
    // The mask of the bit, the same in "flags" and in "meaningful".
    unsigned bit;
};
// The masks 4 and 16 are absent because they form intro_error together.
constexpr Switch switches[] = {
    {"timeout_means_delivered", 1},  {"lost_means_delivered", 2}, {"prefer_idle_connections", 8},
    {"greylisted_src_ip", 32},       {"greylisted_dst_ip", 64},   {"retry_bind_errors", 128},
};
// the two bits of intro_error: high and low
constexpr unsigned introHigh = 16, introLow = 4;
// Indexed by twice the high bit plus the low bit: flags 4 gives "proceed", 16 gives "failure" and
// 20 gives "fallback". The order must not change.
constexpr char const* introNames[] = {"respect", "proceed", "failure", "fallback"};

// the low 8 bits of a member's text read as strtol reads it
unsigned lowByte(Tavolen::JSON::Value const& object, char const* name) {
    // "300" gives 44, as only the low 8 bits stay, and a text without digits gives 0.
    std::string text = object.get(name).str();
    return static_cast<unsigned>(std::strtol(text.c_str(), nullptr, 10)) & 0xffu;
}

// the text of a cell read as an unsigned number, 0 when it is not one
std::uint64_t capacityKey(Tavolen::Sql::Row const& row, char const* column) {
    // Used for a capacity's "id" and for a rule's "capacity_id" alike, so that equal cells give
    // equal map keys.
    return static_cast<std::uint64_t>(static_cast<unsigned long>(row[column]));
}

// "day" of a row object as a number: booleans 0/1, floating point cut, strings read as
// strtol reads them cut to 32 bits, anything else 0
void dayAsNumber(Tavolen::JSON::Value& object) {
    Tavolen::JSON::Value day = object.get("day");
    int64_t number = 0;
    switch (day.type()) {
    case fjson_type_boolean: number = day.boolean() ? 1 : 0; break;
    case fjson_type_double: {
        // Cut toward zero: 2.9 gives 2 and -2.9 gives -2.
        double value = std::trunc(day.floating());
        // Converting a double that does not fit into the integer type is undefined, so the range
        // is checked first; the bound lies just below 2 to the power of 63. NaN, infinities and
        // larger values give 0.
        number = std::isfinite(value) && std::fabs(value) < 9.2e18 ? static_cast<int64_t>(value) : 0;
        break;
    }
    case fjson_type_int: number = day.numeric(); break;
    // With a 64-bit long, "4294967299" becomes 3. A JSON integer in the case above is not cut this
    // way.
    case fjson_type_string: number = static_cast<int32_t>(std::strtol(day.str().c_str(), nullptr, 10)); break;
    default: break;
    }
    object.set("day", Tavolen::JSON::Value(static_cast<long long>(number)));
}

// Appends the rows to an array under construction: both schedule classes pass themselves as out.
template <typename Out>
void daysOf(Out& out, Tavolen::Sql::Rows const& rows) {
    View::each(rows, [&out](Tavolen::Sql::Row const& row) {
        Database::Json object(row);
        dayAsNumber(object);
        out.append(object);
    });
}

} // namespace

void CapacityRules::add(Tavolen::Sql::Row const& row) {
    Tavolen::JSON::Value rule(fjson_type_object);
    rule.set("id", Tavolen::JSON::Value(row["id"].str()));
    rule.set("domain", Tavolen::JSON::Value(row["domain"].str()));
    std::string localip = row["localip"].str();
    // A rule shows either its local address or its pool, not both; the address wins when it is
    // set. The pool goes out as a number, while "id" stays a text.
    if (!localip.empty()) rule.set("localip", Tavolen::JSON::Value(localip));
    else rule.set("pool_id", Tavolen::JSON::Value(static_cast<long long>(static_cast<long>(row["pool_id"]))));
    append(rule);
}

// "meaningful" tells which bits of "flags" count: a switch is -1 when its bit is not meaningful,
// else 1 or 0. With flags 9 and meaningful 11, timeout_means_delivered is 1, lost_means_delivered
// 0, prefer_idle_connections 1, and the remaining switches and intro_error are -1.
CapacityData::CapacityData(Tavolen::Sql::Row const& row) : Database::Json(row) {
    unsigned flags = lowByte(*this, "flags");
    unsigned meaningful = lowByte(*this, "meaningful");
    for (auto const& item : switches) {
        int value = (meaningful & item.bit) == 0 ? -1 : (flags & item.bit) ? 1 : 0;
        set(item.name, Tavolen::JSON::Value(value));
    }
    // The two bits make one value, so both must be meaningful; with one of them alone the result
    // is the number -1 instead of a name.
    if ((meaningful & introHigh) == 0 || (meaningful & introLow) == 0) {
        set("intro_error", Tavolen::JSON::Value(-1));
    } else {
        unsigned index = ((flags & introHigh) ? 2u : 0u) | ((flags & introLow) ? 1u : 0u);
        set("intro_error", Tavolen::JSON::Value(introNames[index]));
    }
    // The raw columns go after they have been decoded. "rules" then starts as an empty array, so
    // the member exists even if the caller has no rules to set.
    unset("meaningful");
    unset("flags");
    set("rules", Tavolen::JSON::Value(fjson_type_array));
}

CapacityData::~CapacityData() = default;

CapacitiesData::CapacitiesData(Tavolen::Sql::Rows const& capacities, Tavolen::Sql::Rows const& rules)
    : Tavolen::JSON::Value(fjson_type_array) {
    // The rules are grouped by capacity first, because the second loop looks them up. This way two
    // selects serve the whole list, without one more for each capacity.
    std::map<std::uint64_t, CapacityRules> byCapacity;
    View::each(rules, [&byCapacity](Tavolen::Sql::Row const& row) {
        byCapacity[capacityKey(row, "capacity_id")].add(row);
    });
    View::each(capacities, [this, &byCapacity](Tavolen::Sql::Row const& row) {
        CapacityData capacity(row);
        auto found = byCapacity.find(capacityKey(row, "id"));
        // A capacity without rules keeps the empty array from CapacityData. Rules whose capacity
        // is not among the rows are not shown.
        if (found != byCapacity.end()) capacity.set("rules", found->second);
        append(capacity);
    });
}

// Without rule rows, "rules" stays an empty array in all objects.
CapacitiesData::CapacitiesData(Tavolen::Sql::Rows const& rows) : Tavolen::JSON::Value(fjson_type_array) {
    View::each(rows, [this](Tavolen::Sql::Row const& row) { append(CapacityData(row)); });
}

CapacitiesData::~CapacitiesData() = default;

CapacityScheduleStepsData::CapacityScheduleStepsData(Tavolen::Sql::Rows const& rows)
    : Tavolen::JSON::Value(fjson_type_array) {
    daysOf(*this, rows);
}

CapacityScheduleStepsData::~CapacityScheduleStepsData() = default;

CapacityScheduleStatesData::CapacityScheduleStatesData(Tavolen::Sql::Rows const& rows)
    : Tavolen::JSON::Value(fjson_type_array) {
    daysOf(*this, rows);
}

CapacityScheduleStatesData::~CapacityScheduleStatesData() = default;

void handle_get_capacities(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    View::run(context, connection, [](Connection& request, Database::Connection& database) {
        Tavolen::Sql::Rows capacities = View::select(database, Database::q_select_capacities);
        Tavolen::Sql::Rows rules = View::select(database, Database::q_select_capacity_all_rules);
        View::answer(request, CapacitiesData(capacities, rules));
    });
}

void handle_get_capacity(Context* context, Connection& connection, Tavolen::Httpd::Header const& header) {
    // Read before View::run, so that the lambda needs a copy of the number and not the request
    // header.
    int id = View::variable(header, "id");
    View::run(context, connection, [id](Connection& request, Database::Connection& database) {
        Tavolen::Sql::Rows rows = View::select(database, Database::q_select_capacity, id);
        Tavolen::Sql::Row first = *rows.begin();
        // No such capacity: the invalid first row is answered with 404 before the rules are
        // selected.
        if (!first.valid()) return request.close(404);
        CapacityData capacity(first);
        // The rules are selected by the id of the row that was found, not by the one in the
        // request.
        int own = static_cast<int>(capacity.get("id").numeric());
        CapacityRules rules;
        View::each(View::select(database, Database::q_select_capacity_linked_rules, own),
                   [&rules](Tavolen::Sql::Row const& row) { rules.add(row); });
        capacity.set("rules", rules);
        View::answer(request, capacity);
    });
}

void handle_get_capacity_schedules(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<Database::Json>(context, connection, Database::q_select_capacity_schedules);
}

void handle_get_capacity_schedule_rules(Context* context, Connection& connection,
                                        Tavolen::Httpd::Header const& header) {
    handle_get_rows<Database::Json>(context, connection, Database::q_select_capacity_schedule_rules,
                                    View::variable(header, "id"));
}

void handle_get_capacity_schedule_steps(Context* context, Connection& connection,
                                        Tavolen::Httpd::Header const& header) {
    // Unlike the schedule rules above, these rows pass through a class of their own, which turns
    // "day" into a number.
    handle_get_rows<CapacityScheduleStepsData>(context, connection, Database::q_select_capacity_schedule_steps,
                                               View::variable(header, "id"));
}

void handle_get_capacity_schedule_states(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<CapacityScheduleStatesData>(context, connection, Database::q_select_capacity_schedules_states);
}

} // namespace Web
