#pragma once
// The "counters" event of a node for one second, and the "runtime" event of the root.
//
// "counters": node keys, ["tag"], "data" (the node's 24 figures, when they hold
// anything), in the event without tag "tags" (a row per tag of the snapshot), then the
// node's breakdown lists ("pools", "mtas", "domains", "ips"), each only when not empty.
// A row is {"name": key, "data": figures (only when they hold anything)}.
#include <cstdint>
#include "base/json/value.h"
#include "events/message.h"
#include "status/core/runtimecounter.h"
#include "status/core/tag.h"
#include "status/core/totals.h"

namespace Events {

class Counters : public Message {
public:
    // The 24 figures as a JSON array, in this order (Totals field in brackets): bytes,
    // connects, reuses, attempts, unassignable, deliveries, errors, greylisted,
    // expired, norecipients, noips, notsecure, nobody, strange, forcederrors,
    // forcedgreylisted, untriederrors, untriedgreylisted, connections, connecting,
    // idle, queue, assigned, parked. (Positions 8 to 15 do not follow the Totals.)
    class Wrapper : public Tavolen::JSON::Value {
    public:
        explicit Wrapper(Status::Totals const& totals);
    };

    // whether a record holds anything: any figure but `connecting` is not 0
    static bool holds(Status::Totals const& totals);

    // the root's event, plain or for one tag
    Counters() : Message("counters") {}
    explicit Counters(Status::Tag const& tag) : Message("counters") { set("tag", tag.json()); }
    template <typename Node>
    explicit Counters(Node const* node) : Message("counters", node) {}
    template <typename Node>
    Counters(Node const* node, Status::Tag const& tag) : Message("counters", node) {
        set("tag", tag.json());
    }

    // "data", when the figures hold anything
    void data(Status::Totals const& totals);
    // the lists, each when it has rows
    void extract_tags(Status::Counters const& counters);
    void extract_pools(Status::Counters const& counters);
    void extract_mtas(Status::Counters const& counters);
    void extract_domains(Status::Counters const& counters);
    void extract_ips(Status::Counters const& counters);

    // a row of a list
    static Tavolen::JSON::Value row(Tavolen::JSON::Value const& name, Status::Totals const& totals);

private:
    template <typename Visit>
    void list(char const* key, Visit const& visit);
};

// "runtime" of the root: "deliveries" and "consumed", each the figures of a counter
class Runtime : public Message {
public:
    // {"minute": [sum, peak], "hour": [sum, peak], "day": [sum, peak], "total": n},
    // each window aged to the current second before it is read
    class Wrapper : public Tavolen::JSON::Value {
    public:
        explicit Wrapper(Status::RuntimeCounter const& counter);
    };

    Runtime(Status::RuntimeCounter const& deliveries, Status::RuntimeCounter const& consumed);
};

} // namespace Events
