#pragma once
// What a result reads of the connection slot that made the attempt. The slot of the
// delivery engine implements it; the calls happen on the slot's worker thread.
#include <cstdint>
#include "base/json/value.h"
#include "capacity/flags.h"
#include "dns/resolver/ipaddress.h"

namespace Result {

class Slot {
public:
    virtual ~Slot() = default;

    // the time of the event loop that runs the slot, seconds since 1970 with fraction
    virtual double now() const = 0;
    // what the slot's SMTP client reports of its authentication (the mechanism and the
    // user name); null when it did not authenticate or the slot has no client
    virtual Tavolen::JSON::Value authentication() const = 0;
    // messages started on the connection (this one included), bytes written on it, and
    // bytes of this message's data; 0 without a client
    virtual uint64_t messages() const = 0;
    virtual uint64_t bytes() const = 0;
    virtual uint64_t dataBytes() const = 0;
    // the JSON descriptions (objects) of the negotiated cipher and of the remote
    // certificate, null when there is none; the slot loads the shared descriptions
    // atomically, since its worker thread sets them
    virtual Tavolen::JSON::Value cipher() const = 0;
    virtual Tavolen::JSON::Value certificate() const = 0;
    // the local and the remote address of the route; they live as long as the route
    virtual Tavolen::Dns::IpAddress const& from() const = 0;
    virtual Tavolen::Dns::IpAddress const& to() const = 0;
    // the behaviour switches of the capacity that applies to the slot
    virtual Capacity::Flags flags() const = 0;
};

} // namespace Result
