/*
 * Starts a query as a local lookup when the hosts table can answer it, otherwise as a remote one,
 * and hands it to Core::add(), which owns it from then on. An address without a hosts entry is
 * asked as a PTR query on its reverse name. The overloads that take functions wrap them in a
 * Callbacks object and go through the handler overloads.
 */
#include "dns/core/context.h"
#include <memory>
#include <stdexcept>
#include "dns/core/hosts.h"
#include "dns/core/remotelookup.h"
#include "dns/core/reverse.h"

namespace DNS {

Operation* Context::query(char const* name, ns_type type, Bits const& bits, DNS::Handler* handler) {
    int number = int(type);
    // The family must match: a name listed with only an IPv4 address is local for A, while its
    // AAAA query goes to the name servers.
    if ((number == ns_t_a && hosts().lookup(name, 4)) || (number == ns_t_aaaa && hosts().lookup(name, 6)))
        return add(new LocalLookup(this, hosts(), name, number, handler));
    std::unique_ptr<RemoteLookup> lookup;
    try {
        lookup = std::make_unique<RemoteLookup>(this, name, number, bits, handler);
    } catch (std::runtime_error const&) {
        return nullptr;
    }
    return add(lookup.release());
}

Operation* Context::query(Ip const& ip, Bits const& bits, DNS::Handler* handler) {
    if (hosts().lookup(ip)) return add(new LocalLookup(this, hosts(), ip, handler));
    Reverse reverse(ip);
    return query(reverse, ns_t_ptr, bits, handler);
}

Operation* Context::query(char const* name, ns_type type, Bits const& bits, Callbacks::Success const& success,
                          Callbacks::Failure const& failure) {
    auto* callbacks = new Callbacks(success, failure);
    Operation* operation = nullptr;
    try {
        operation = query(name, type, bits, callbacks);
    } catch (...) {
        delete callbacks;
        throw;
    }
    // Without an operation no callback will come, so the object is freed here, just as when
    // query() throws.
    if (!operation) delete callbacks;
    return operation;
}

Operation* Context::query(Ip const& ip, Bits const& bits, Callbacks::Success const& success,
                          Callbacks::Failure const& failure) {
    auto* callbacks = new Callbacks(success, failure);
    Operation* operation = nullptr;
    try {
        operation = query(ip, bits, callbacks);
    } catch (...) {
        delete callbacks;
        throw;
    }
    if (!operation) delete callbacks;
    return operation;
}

} // namespace DNS
