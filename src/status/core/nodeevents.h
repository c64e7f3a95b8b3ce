#pragma once
// The events of a node's pauses and blocks ("paused", "resumed", "blocked",
// "unblocked"), one class per kind, header only. They are built by the tree's building
// blocks themselves (paused.h, blockevents.h), so they live here, below the library of
// the other kinds (src/events/tree.h, which includes this header).
#include "base/json/value.h"
#include "dns/names/hostname.h"
#include "events/message.h"
#include "local/pauses.h"
#include "status/core/errors.h"
#include "status/core/tag.h"

namespace Events {

// a host name as an event value: its Unicode text, JSON null when it has none
inline Tavolen::JSON::Value name(Tavolen::Dns::Hostname const& hostname) {
    if (hostname.empty() || !hostname.unicode() || *hostname.unicode() == '\0') return Tavolen::JSON::Value();
    return Tavolen::JSON::Value(hostname.unicode());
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

} // namespace Events
