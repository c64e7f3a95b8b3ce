#pragma once
// The events of the delivery tree's nodes, one class per kind. Each constructor builds
// the whole event: "event", the keys of the node (the node type's `describe`; the root
// names none), ["tag" in the form for one tag], then the kind's keys in their order.
// Nothing is sent here. Header only but for "capacity", "ip" and "dns" (library
// pv_treeevents), so that every node library can build the others.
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
#include "status/core/tag.h"

namespace Capacity {
class Setting;
class Settings;
} // namespace Capacity
namespace Status {
class Reduced;
}

namespace Events {

// a host name as an event value: its Unicode text, JSON null when it has none
inline Tavolen::JSON::Value name(Tavolen::Dns::Hostname const& hostname) {
    if (hostname.empty() || !hostname.unicode() || *hostname.unicode() == '\0') return Tavolen::JSON::Value();
    return Tavolen::JSON::Value(hostname.unicode());
}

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

// "paused": ["tag"], "id", "cluster", "alias" (the pause's recipient domain, when set)
class Paused : public Message {
public:
    template <typename Node>
    Paused(Node const* node, Local::Paused const& pause) : Message("paused", node) {
        keys(nullptr, pause);
    }
    template <typename Node>
    Paused(Node const* node, Status::Tag const& tag, Local::Paused const& pause) : Message("paused", node) {
        keys(&tag, pause);
    }
    // the root
    explicit Paused(Local::Paused const& pause) : Message("paused") { keys(nullptr, pause); }
    Paused(Status::Tag const& tag, Local::Paused const& pause) : Message("paused") { keys(&tag, pause); }

    // the keys after the node keys (`alias`: with the "alias" key when the pause has one)
    static void keys(Message& event, Status::Tag const* tag, Local::Paused const& pause, bool alias) {
        if (tag) event.set("tag", tag->json());
        event.set("id", Tavolen::JSON::Value(static_cast<unsigned long>(pause.id)));
        event.set("cluster", Tavolen::JSON::Value(pause.cluster));
        if (!alias) return;
        Tavolen::JSON::Value domain = name(pause.target);
        if (domain.type() == fjson_type_string) event.set("alias", domain);
    }

private:
    void keys(Status::Tag const* tag, Local::Paused const& pause) { keys(*this, tag, pause, true); }
};

// "resumed": ["tag"], "id", "cluster"; never "alias"
class Resumed : public Message {
public:
    template <typename Node>
    Resumed(Node const* node, Local::Paused const& pause) : Message("resumed", node) {
        Paused::keys(*this, nullptr, pause, false);
    }
    template <typename Node>
    Resumed(Node const* node, Status::Tag const& tag, Local::Paused const& pause) : Message("resumed", node) {
        Paused::keys(*this, &tag, pause, false);
    }
    explicit Resumed(Local::Paused const& pause) : Message("resumed") { Paused::keys(*this, nullptr, pause, false); }
    Resumed(Status::Tag const& tag, Local::Paused const& pause) : Message("resumed") {
        Paused::keys(*this, &tag, pause, false);
    }
};

// "blocked": ["tag"], "id", "code", "extended", "description", "cluster", "alias"
class Blocked : public Message {
public:
    template <typename Node>
    Blocked(Node const* node, Status::Error const& error) : Message("blocked", node) {
        keys(nullptr, error);
    }
    template <typename Node>
    Blocked(Node const* node, Status::Tag const& tag, Status::Error const& error) : Message("blocked", node) {
        keys(&tag, error);
    }
    explicit Blocked(Status::Error const& error) : Message("blocked") { keys(nullptr, error); }
    Blocked(Status::Tag const& tag, Status::Error const& error) : Message("blocked") { keys(&tag, error); }

    // the keys after the node keys (`cluster`: with the "cluster" key)
    static void keys(Message& event, Status::Tag const* tag, Status::Error const& error, bool cluster) {
        if (tag) event.set("tag", tag->json());
        event.set("id", Tavolen::JSON::Value(static_cast<unsigned long>(error.id)));
        event.set("code", error.code);
        event.set("extended", error.extended);
        event.set("description", error.description);
        if (cluster) event.set("cluster", Tavolen::JSON::Value(error.cluster));
        if (!error.domain.empty()) event.set("alias", Tavolen::JSON::Value(error.domain));
    }

private:
    void keys(Status::Tag const* tag, Status::Error const& error) { keys(*this, tag, error, true); }
};

// "unblocked": as "blocked" without "cluster"
class Unblocked : public Message {
public:
    template <typename Node>
    Unblocked(Node const* node, Status::Error const& error) : Message("unblocked", node) {
        Blocked::keys(*this, nullptr, error, false);
    }
    template <typename Node>
    Unblocked(Node const* node, Status::Tag const& tag, Status::Error const& error) : Message("unblocked", node) {
        Blocked::keys(*this, &tag, error, false);
    }
    explicit Unblocked(Status::Error const& error) : Message("unblocked") {
        Blocked::keys(*this, nullptr, error, false);
    }
    Unblocked(Status::Tag const& tag, Status::Error const& error) : Message("unblocked") {
        Blocked::keys(*this, &tag, error, false);
    }
};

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
