/*
 * Gives a listener its default behaviour: results are dropped, and failures are passed step by
 * step to a simpler form. A failure enters at the overload for its exception type, goes on as a
 * plain Exception and ends as a kind and a message. The steps are virtual calls, so an override at
 * one stage takes the failure over, and later stages run only if it calls them. The groups, told
 * apart by what identifies the lookup, follow the same path and never cross.
 */
#include "dns/resolver/handler.h"

namespace Tavolen::Dns {

// The body does not move from its rvalue reference, so the caller's collection stays intact when
// the callback is not overridden.
void Handler::onResolved(char const*, IpAddresses&&) {}
void Handler::onResolved(IpAddress const&, Hostname&&) {}
void Handler::onResolved(char const*, NsRecords&&) {}
void Handler::onResolved(char const*, MxRecords&&) {}
void Handler::onResolved(char const*, MxIpAddresses&&) {}
void Handler::onResolved(char const*, TxtRecords&&) {}
void Handler::onResolved(char const*, ARecords&&) {}
void Handler::onResolved(char const*, AaaaRecords&&) {}
void Handler::onResolved(char const*, CnameRecords&&) {}
void Handler::onResolved(char const*, unsigned short, char const*, TlsaRecords&&) {}
void Handler::onResolved(char const*, char const*, DkimRecords&&) {}
void Handler::onResolved(char const*, SpfRecords&&) {}
void Handler::onResolved(char const*, DmarcRecords&&) {}
void Handler::onResolved(char const*, CaaRecords&&) {}
void Handler::onResolved(SpfStatus&&) {}
void Handler::onResolved(char const*, char const*) {}

void Handler::onError(char const*, Error, char const*) {}
// type() is virtual, so an RcodeException with rcode 2 that arrives here as an Exception still
// yields Temporary and "rcode 2 (SERVFAIL): Server Failure". The message belongs to the exception:
// an override that needs it later must copy it.
void Handler::onError(char const* name, Exception const& exception) {
    onError(name, exception.type(), exception.what());
}
// The cast selects the Exception overload. Without it the call would resolve to this same function
// and recurse without end.
void Handler::onError(char const* name, GaiException const& exception) {
    onError(name, static_cast<Exception const&>(exception));
}
void Handler::onError(char const* name, RcodeException const& exception) {
    onError(name, static_cast<Exception const&>(exception));
}
void Handler::onError(char const* name, TimeoutException const& exception) {
    onError(name, static_cast<Exception const&>(exception));
}

void Handler::onError(char const*, char const*, Error, char const*) {}
// IdnException has no overload of its own, so it enters the chain at the Exception form, here as
// in the other groups.
void Handler::onError(char const* domain, char const* selector, Exception const& exception) {
    onError(domain, selector, exception.type(), exception.what());
}
void Handler::onError(char const* domain, char const* selector, GaiException const& exception) {
    onError(domain, selector, static_cast<Exception const&>(exception));
}
void Handler::onError(char const* domain, char const* selector, RcodeException const& exception) {
    onError(domain, selector, static_cast<Exception const&>(exception));
}
void Handler::onError(char const* domain, char const* selector, TimeoutException const& exception) {
    onError(domain, selector, static_cast<Exception const&>(exception));
}

void Handler::onError(IpAddress const&, Error, char const*) {}
void Handler::onError(IpAddress const& address, Exception const& exception) {
    onError(address, exception.type(), exception.what());
}
void Handler::onError(IpAddress const& address, GaiException const& exception) {
    onError(address, static_cast<Exception const&>(exception));
}
void Handler::onError(IpAddress const& address, RcodeException const& exception) {
    onError(address, static_cast<Exception const&>(exception));
}
void Handler::onError(IpAddress const& address, TimeoutException const& exception) {
    onError(address, static_cast<Exception const&>(exception));
}

void Handler::onError(char const*, unsigned short, char const*, Error, char const*) {}
// Host, port and protocol pass through unchanged, so an override of the last form can still tell
// which lookup failed.
void Handler::onError(char const* host, unsigned short port, char const* protocol, Exception const& exception) {
    onError(host, port, protocol, exception.type(), exception.what());
}
void Handler::onError(char const* host, unsigned short port, char const* protocol, GaiException const& exception) {
    onError(host, port, protocol, static_cast<Exception const&>(exception));
}
void Handler::onError(char const* host, unsigned short port, char const* protocol,
                      RcodeException const& exception) {
    onError(host, port, protocol, static_cast<Exception const&>(exception));
}
void Handler::onError(char const* host, unsigned short port, char const* protocol,
                      TimeoutException const& exception) {
    onError(host, port, protocol, static_cast<Exception const&>(exception));
}

} // namespace Tavolen::Dns
