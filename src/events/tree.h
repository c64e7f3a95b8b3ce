#pragma once
// The events of the delivery tree's nodes, one class per kind. Each constructor builds
// the whole event: "event", the keys of the node (the node type's `describe`; the root
// names none), ["tag" in the form for one tag], then the kind's keys in their order.
// Nothing is sent here. Header only but for "capacity", "ip" and "dns" (library
// pv_treeevents), so that every node library can build the others; the kinds of pauses
// and blocks are in src/status/core/nodeevents.h, below the tree's libraries.
//
// Building can throw (an address the system cannot print); the node that sends catches
// it, skips the event and keeps its own state change (`Events::guarded`).
#include <cstdint>
#include <stdexcept>
#include <string>
#include "base/json/value.h"
#include "dns/names/hostname.h"
#include "events/message.h"
#include "local/pauses.h"
#include "status/core/errors.h"
#include "status/core/nodeevents.h"
#include "status/core/tag.h"

namespace Capacity {
class Setting;
class Settings;
} // namespace Capacity
namespace Status {
class Reduced;
}

namespace Events {

// the events skipped so far because they could not be built (main loop only)
inline uint64_t& skipped() {
    static uint64_t count = 0;
    return count;
}

// Builds and sends one event; an event that cannot be built (an address the system
// cannot print throws std::runtime_error) is skipped and counted, and the caller goes
// on with its own state change.
template <typename Send>
bool guarded(Send const& send) {
    try {
        send();
        return true;
    } catch (std::runtime_error const&) {
        ++skipped();
        return false;
    }
}

// "online" of a route
class Online : public Message {
public:
    template <typename Node>
    explicit Online(Node const* node) : Message("online", node) {}
};

// "domain" of a route (or pool x remote IP node): a group reached over it; "expire"
// only in a catch-up (`expire` given)
class Domain : public Message {
public:
    template <typename Node>
    Domain(Node const* node, Tavolen::JSON::Value const& group, double const* expire = nullptr)
        : Message("domain", node) {
        set("domain", group);
        if (expire) set("expire", Tavolen::JSON::Value(*expire));
    }
};

// "alias": a domain name of a group and its smarthost flag
class Alias : public Message {
public:
    template <typename Node>
    Alias(Node const* group, Tavolen::Dns::Hostname const& domain, bool smarthost) : Message("alias", group) {
        set("alias", name(domain));
        set("smarthost", Tavolen::JSON::Value(smarthost));
    }
};

// "unalias": the name that left the group
class Unalias : public Message {
public:
    template <typename Node>
    Unalias(Node const* group, Tavolen::Dns::Hostname const& domain) : Message("unalias", group) {
        set("alias", name(domain));
    }
};

// "overflown" and "flushed" of a node that owns a queue
class Overflown : public Message {
public:
    template <typename Node>
    explicit Overflown(Node const* node) : Message("overflown", node) {}
};

class Flushed : public Message {
public:
    template <typename Node>
    explicit Flushed(Node const* node) : Message("flushed", node) {}
};

// "ip" of a group's catch-up: no node keys; "to" and "ip" (the remote IP as text),
// "expire", "weight", "ttl"
class Ip : public Message {
public:
    Ip(char const* address, double expire, int64_t weight, int64_t ttl);
    // "ip" of a sending-address node's catch-up: the route's keys, "expire" (when the
    // group's DNS data for the address expires; 0 when the group no longer has it) and
    // "weight" (the route's preference)
    template <typename Route>
    Ip(Route const* route, double expire, int64_t weight) : Message("ip", route) {
        set("expire", Tavolen::JSON::Value(expire));
        set("weight", Tavolen::JSON::Value(static_cast<long long>(weight)));
    }
};

// "issue": "type" ("noip" for a group without remote IPs, "reverse-lookup" for a
// sending address whose host-name lookup failed)
class Issue : public Message {
public:
    template <typename Node>
    Issue(Node const* node, char const* type) : Message("issue", node) {
        set("type", Tavolen::JSON::Value(type));
    }
};

// "mta" of a sending address: "name" (null when none), "pool_id", "state"
class Mta : public Message {
public:
    template <typename Node>
    Mta(Node const* node, Tavolen::Dns::Hostname const& hostname, int64_t pool, char const* state)
        : Message("mta", node) {
        set("name", name(hostname));
        set("pool_id", Tavolen::JSON::Value(static_cast<long long>(pool)));
        set("state", Tavolen::JSON::Value(state));
    }
};

// "capacity": the node's effective setting at the top level (in full, with
// "retry_bind_errors" and "maxqueue", only for a node without "from": a domain
// group), then "sources": the built-in defaults, then each contributing rule (the
// first with that id) with its "id" and "name"; an id no rule has adds nothing
class Capacity : public Message {
public:
    template <typename Node>
    Capacity(Node const* node, ::Capacity::Settings const& settings, ::Capacity::Setting const& setting)
        : Message("capacity", node) {
        fill(settings, setting);
    }
    // a sending-address node's: while a flood reduction is in force also "reduced"
    // (since, pause, duration, state, code, message) and the flood response as the last
    // element of "sources" (when the settings still have it) (sender.cpp)
    template <typename Node>
    Capacity(Node const* node, ::Capacity::Settings const& settings, ::Capacity::Setting const& setting,
             Status::Reduced const& reduced)
        : Message("capacity", node) {
        fill(settings, setting);
        reduction(settings, reduced);
    }

private:
    void fill(::Capacity::Settings const& settings, ::Capacity::Setting const& setting);
    void reduction(::Capacity::Settings const& settings, Status::Reduced const& reduced);
};

// "dns" of the root: "started", "completed", "threads" (always 0), "active" (only live)
class Dns : public Message {
public:
    Dns(uint64_t started, uint64_t completed, uint64_t const* active);
};

} // namespace Events
