#pragma once
// The capacity views: capacities with their rules, and the capacity schedules with their
// rules, steps and states, as stored. The capacity object is also that of a
// flood-response pattern (ruleviews.h), whose rows carry the same switch columns.
#include <cstdint>
#include "http/server/header.h"
#include "web/views/databasejson.h"

namespace Tavolen::Sql {
class Row;
class Rows;
} // namespace Tavolen::Sql

namespace Web {

class Context;
class Connection;

// The rule objects of capacity_rules rows: "id" as the column's text, "domain", then
// "localip" when it is not empty, else "pool_id" as a number.
class CapacityRules : public Tavolen::JSON::Value {
public:
    CapacityRules() : Tavolen::JSON::Value(fjson_type_array) {}
    ~CapacityRules() override = default;
    void add(Tavolen::Sql::Row const& row);
};

// One capacity (or flood-response) row: the row object, then the switches of the low 8
// bits of "flags" where "meaningful" has the bit (else -1), "intro_error" (bits 4 and 2:
// "respect", "proceed", "failure", "fallback", or -1), without "flags" and "meaningful",
// with an empty "rules".
class CapacityData : public Database::Json {
public:
    explicit CapacityData(Tavolen::Sql::Row const& row);
    ~CapacityData() override;
};

// The capacities in result order, each with the rules whose capacity_id is its id
// (joined through an ordered map); or, from one result, capacity objects alone.
class CapacitiesData : public Tavolen::JSON::Value {
public:
    CapacitiesData(Tavolen::Sql::Rows const& capacities, Tavolen::Sql::Rows const& rules);
    explicit CapacitiesData(Tavolen::Sql::Rows const& rows);
    ~CapacitiesData() override;
};

// the schedule steps and states: row objects with "day" as a number
class CapacityScheduleStepsData : public Tavolen::JSON::Value {
public:
    explicit CapacityScheduleStepsData(Tavolen::Sql::Rows const& rows);
    ~CapacityScheduleStepsData() override;
};
class CapacityScheduleStatesData : public Tavolen::JSON::Value {
public:
    explicit CapacityScheduleStatesData(Tavolen::Sql::Rows const& rows);
    ~CapacityScheduleStatesData() override;
};

void handle_get_capacities(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
// the capacity of "id" with its rules; 404 when there is none
void handle_get_capacity(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_capacity_schedules(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
// of the schedule "id"
void handle_get_capacity_schedule_rules(Context* context, Connection& connection,
                                        Tavolen::Httpd::Header const& header);
void handle_get_capacity_schedule_steps(Context* context, Connection& connection,
                                        Tavolen::Httpd::Header const& header);
void handle_get_capacity_schedule_states(Context* context, Connection& connection,
                                         Tavolen::Httpd::Header const& header);

} // namespace Web
