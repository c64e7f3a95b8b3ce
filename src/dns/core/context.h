#pragma once
#include <arpa/nameser.h>
#include <functional>
#include "dns/core/core.h"
#include "dns/core/operation.h"

namespace DNS {

class Response;

// Where queries start. See Handler for the contract of the callbacks: none is
// made from inside query(), exactly one final callback per started operation.
class Context : public Core {
public:
    using Core::Core;

    // An operation, owned by the context, or null when the question cannot be
    // encoded (then no callback is ever made).
    Operation* query(char const* name, ns_type type, Bits const& bits, DNS::Handler* handler);
    // the name of an address (PTR)
    Operation* query(Ip const& ip, Bits const& bits, DNS::Handler* handler);
    Operation* query(char const* name, ns_type type, Bits const& bits, Callbacks::Success const& success,
                     Callbacks::Failure const& failure);
    Operation* query(Ip const& ip, Bits const& bits, Callbacks::Success const& success,
                     Callbacks::Failure const& failure);

    // send and receive buffer size of every UDP socket, from its next open
    void buffersize(int size) { setBuffersize(size); }
    // the most lookups in flight, 1 to IdGenerator::capacity()
    void capacity(unsigned long value) { setCapacity(value); }
    using Core::capacity;
};

} // namespace DNS
