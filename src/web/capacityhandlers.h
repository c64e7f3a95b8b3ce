#pragma once
// The form POST handlers of capacities: one capacity's limits, time-outs and switches,
// and the order of precedence of them all. Each does its database work on a request
// worker in one transaction (see posthandlers.h).
//
// Bounds (400 beyond, before anything changes): a name 200 bytes, a security text 20,
// "ids" 65536 bytes and 1000 positions. Numbers are read in their low 32 bits.
#include <cstddef>
#include "web/posthandlers.h"

namespace Web {

inline constexpr std::size_t maxCapacityName = 200;
inline constexpr std::size_t maxCapacitySecurity = 20;
inline constexpr std::size_t maxCapacityOrderText = 65536;
inline constexpr std::size_t maxCapacityOrder = 1000;

// "id", the name, limits, time-outs (absent: -1; present but empty: 0), security,
// maxqueue and the switches: a new capacity (last in precedence) or capacity "id"
// changed; {"id": n}. A switch that is not a number: 500.
PostHandler handle_post_capacity;
// "ids", a JSON array of capacity ids: capacity ids[i] gets precedence i
PostHandler handle_post_capacities;

} // namespace Web
