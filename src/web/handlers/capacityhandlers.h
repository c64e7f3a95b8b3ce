#pragma once
// The form POST handlers of capacities: one capacity's limits, time-outs and switches,
// and the order of precedence of them all. Each does its database work on a request
// worker in one transaction (see posthandlers.h).
//
// Bounds (400 beyond, before anything changes): a name 200 bytes, a security text 20,
// "ids" 65536 bytes and 1000 positions, a rule's or a state's local address 40, pool id
// 11 and domain 200, a schedule's name 200, a step's transfer 15. Numbers are read in
// their low 32 bits.
#include <cstddef>
#include "web/handlers/posthandlers.h"

namespace Web {

inline constexpr std::size_t maxCapacityName = 200;
inline constexpr std::size_t maxCapacitySecurity = 20;
inline constexpr std::size_t maxCapacityOrderText = 65536;
inline constexpr std::size_t maxCapacityOrder = 1000;
inline constexpr std::size_t maxRuleAddress = 40;
inline constexpr std::size_t maxRulePool = 11;
inline constexpr std::size_t maxRuleDomain = 200;
inline constexpr std::size_t maxStepTransfer = 15;

// "id", the name, limits, time-outs (absent: -1; present but empty: 0), security,
// maxqueue and the switches: a new capacity (last in precedence) or capacity "id"
// changed; {"id": n}. A switch that is not a number: 500.
PostHandler handle_post_capacity;
// "ids", a JSON array of capacity ids: capacity ids[i] gets precedence i
PostHandler handle_post_capacities;
// "capacity", "localip", "pool_id", "domain" ("*" or empty: every domain): the capacity
// of a sending side towards a domain; {"id", "result": "created"}, or {"id", "result":
// "stolen", "from": the capacity the rule had}
PostHandler handle_post_capacity_rule;
// "id", "name": a new schedule, or schedule "id" renamed; {"id": n}
PostHandler handle_post_capacity_schedule;
// "schedule_id", "localip", "domain" ("*" or empty: every domain): the schedule of a
// local address towards a domain; "created", or "stolen" from the schedule it had
PostHandler handle_post_capacity_schedule_rule;
// "id" (0: a new step), "schedule_id", "capacity_id", "day", "transfer": the step of a
// schedule from a day on; "created", or "stolen" from the step that held the day (it is
// deleted, in the same transaction: when the step still cannot be written, or the step
// that failed holds the day itself, 400 and nothing changes; 500 when no step holds it)
PostHandler handle_post_capacity_schedule_step;
// "id" (0: a new state; else the state of the pair changes), "day", "localip", "domain":
// the day a pair has reached, updated now (the web loop's time); {"id": n}
PostHandler handle_post_capacity_schedule_state;

} // namespace Web
