#pragma once
// What a connection slot needs of the nodes around it: the recipient domain of a
// message it carries, the sending-address node that opened it, its route and the
// response rules that matched a failing reply. The tree's nodes implement these; the
// slot holds plain pointers (none of them is owned, each outlives its slots).
#include <cstdint>
#include <memory>
#include <vector>
#include "base/json/value.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "email/message/deliverable.h"

namespace Capacity {
class Setting;
}
namespace Email {
class Message;
}
namespace Responses {
class Matches;
}
namespace Result {
class Failure;
}
namespace Smtp {
class Connections;
}

namespace Status {

class Certificate;
class Cipher;
class DomainGroup;
class Pipe;
class Tags;

// The recipient domain of a message, as the slots see it: what a carried
// `Email::Deliverable` counts on. Main loop only.
class PipeDomain : public Email::InFlight {
public:
    ~PipeDomain() override = default;
    // hands a message back: `waiting` false for a delivery that ended unsettled, true
    // for a message that still waited in a slot that goes away
    virtual void requeue(std::shared_ptr<Email::Message> const& message, bool waiting) = 0;
    // the mail-exchanger name under which the domain reaches the remote IP (the
    // domain's own name when the IP is none of its exchangers')
    virtual Tavolen::Dns::Hostname ipname(Tavolen::Dns::IpAddress const& ip) const = 0;
    // the group the domain belongs to, null when none
    virtual DomainGroup const* domaingroup() const = 0;

    // the slot side of a deliverable's domain (null: none, or not a tree domain)
    static PipeDomain* of(Email::Deliverable const& deliverable) {
        return dynamic_cast<PipeDomain*>(deliverable.domain());
    }
};

// The sending-address node (one sending address towards one domain group) that opened
// a slot. Main loop, except `capacity`, whose values the worker reads live.
class PipeNode {
public:
    virtual ~PipeNode() = default;
    // the node's effective capacity; its connection part rules the slot's connection
    virtual Capacity::Setting const& capacity() const = 0;
    // one slot more (+1, at its creation) or less (-1, at its destruction)
    virtual void pipes(int delta) = 0;
    // a flood reply came in: the flood response's id, the SMTP code and the reply text
    virtual void reduce(std::uint32_t id, int code, Tavolen::JSON::Value const& text) = 0;
};

// The response rules that matched one failing reply, applied by the slot on its worker
// thread. The pattern list of the recipient's domain group provides it.
class PipePatterns {
public:
    virtual ~PipePatterns() = default;
    // every action of every matched pattern, in order, on the failure and the message
    virtual void apply(Responses::Matches const& matches, Result::Failure& failure, Email::Message& message) const = 0;
    // the ids of the matched patterns, in match order
    virtual std::vector<std::uint32_t> ids(Responses::Matches const& matches) const = 0;
    // the response patterns of the group that match a reply received from the local
    // address; null when the group's list is unknown here (any thread: the group is
    // only a key, never read)
    virtual std::shared_ptr<Responses::Matches const> match(DomainGroup const* group,
                                                            Tavolen::Dns::IpAddress const& local,
                                                            char const* text) const {
        (void)group;
        (void)local;
        (void)text;
        return nullptr;
    }
};

// The route of a slot: one sending address towards one remote server IP. Main loop,
// except the addresses and `patterns`, which the worker reads.
class PipeRoute {
public:
    virtual ~PipeRoute() = default;
    virtual Tavolen::Dns::IpAddress const& localIp() const = 0;
    virtual Tavolen::Dns::IpAddress const& remoteIp() const = 0;
    // TLS set-up failed on the route lately: new slots do not try STARTTLS
    virtual bool tlsFailed() const = 0;
    // whether the route's sending address may send the message
    virtual bool usable(Email::Deliverable const& deliverable, bool flag) const = 0;
    // the process-wide count of SMTP connections; may be null
    virtual Smtp::Connections* connections() const = 0;
    // how to apply matched response rules; null: they are not applied
    virtual PipePatterns const* patterns() const { return nullptr; }

    // the slot connected: the TLS facts of the remote host and for how many seconds
    // the route may remember them
    virtual void onConnected(Pipe* pipe, Tags const& tags, Tavolen::Dns::Hostname const& hostname, bool starttls,
                             std::shared_ptr<Certificate const> const& certificate,
                             std::shared_ptr<Cipher const> const& cipher, long seconds) = 0;
    // the slot is idle: give it a message (`Pipe::send`) or close it
    virtual void onIdle(Pipe* pipe, Tags const& tags) = 0;
    // the slot went on with the message given ahead (`Pipe::ahead`) without going idle:
    // it may be given the next one
    virtual void onBusy(Pipe* pipe, Tags const& tags) {
        (void)pipe;
        (void)tags;
    }
    // the slot is gone for the route: it must leave the route's slot set now
    virtual void onLost(Pipe* pipe, Tags const& tags) = 0;
    // messages delivered since the last report
    virtual void onDelivered(Pipe* pipe, Tags const& tags, std::uint64_t count) = 0;
    // the last failure on the connection
    virtual void onError(Pipe* pipe, Tags const& tags, std::shared_ptr<Result::Failure const> const& failure) = 0;
};

} // namespace Status
