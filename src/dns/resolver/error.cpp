/*
 * Turns the failures of lookups into exceptions that carry a readable text and a kind from Error.
 * The text is fixed at construction, while the kind is read through type(), which the classes for
 * getaddrinfo codes and DNS response codes work out from their stored code. Code that holds a
 * plain Exception reference therefore still gets the precise kind.
 */
#include "dns/resolver/error.h"
#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace Tavolen::Dns {

char const* errorText(Error error) {
    switch (int(error)) {
    case Temporary: return "Temporary Error";
    case NxDomain: return "Hostname does not exist";
    case NoRecords: return "No records of this type";
    case System: return "System Error";
    default: return "Unknown Error";
    }
}

Exception::Exception(Error const& error) : std::runtime_error(errorText(error)), error_(int(error)) {}

Exception::Exception(std::string const& message, Error error) : std::runtime_error(message), error_(int(error)) {}

Exception::Exception(char const* message, Error error) : std::runtime_error(message), error_(int(error)) {}

namespace {

// EAI_SYSTEM means that the real cause is in errno, so gai_strerror would give just a generic text
// for it.
std::string gaiText(int code) {
    // errno as it stands now, before anything below can change it
    if (code == EAI_SYSTEM) return std::strerror(errno);
    return gai_strerror(code);
}

// Rcode 0 (no error) has no case and gets the default text, as does any value above 10.
char const* rcodeText(int rcode) {
    switch (rcode) {
    case 1: return "rcode 1 (FORMERR): Format Error";
    case 2: return "rcode 2 (SERVFAIL): Server Failure";
    case 3: return "rcode 3 (NXDOMAIN): Non-Existent Domain";
    case 4: return "rcode 4 (NOTIMP): Not Implemented";
    case 5: return "rcode 5 (REFUSED): Query Refused";
    case 6: return "rcode 6 (YXDOMAIN): Name Exists when it should not";
    case 7: return "rcode 7 (YXRRSET): RR Set Exists when it should not";
    case 8: return "rcode 8 (NXRRSET): RR Set that should exist does not";
    case 9: return "rcode 9 (NOTAUTH): Server Not Authoritative for zone";
    case 10: return "rcode 10 (NOTZONE): Name not contained in zone";
    default: return "Unknown error: Rcode unknown";
    }
}

// the message of a result; the list is released whatever happens
std::string gaiMessage(int code, addrinfo* list) {
    // The destructor runs after the returned string is built, so freeaddrinfo cannot change errno
    // before gaiText has read it.
    struct Release {
        addrinfo* list;
        ~Release() {
            if (list) freeaddrinfo(list);
        }
    } release{list};
    return gaiText(code);
}

} // namespace

// The base stores Unknown as the kind, so error_ does not tell the kind here; type() derives it
// from code_. The list is already freed when the constructor returns, so nothing may point into it
// afterwards.
GaiException::GaiException(int code, addrinfo* list)
    : Exception(gaiMessage(code, list), Unknown), code_(code) {}

Error GaiException::type() const {
    switch (code_) {
    case EAI_SYSTEM: return System;
    case EAI_NODATA: return NoRecords;
    case EAI_AGAIN: return Temporary;
    case EAI_NONAME: return NxDomain;
    default: return Unknown;
    }
}

bool GaiException::temporary() const { return code_ == EAI_AGAIN; }

bool GaiException::nxdomain() const { return code_ == EAI_NONAME; }

RcodeException::RcodeException(int rcode) : Exception(rcodeText(rcode), Unknown), rcode_(rcode) {}

// A server that fails, refuses or does not understand the question says nothing about
// the name: the answer may come from another server or later, as for a failure.
bool RcodeException::transient(int rcode) { return rcode == 1 || rcode == 2 || rcode == 4 || rcode == 5; }

// The transient codes are taken out first, by the same test that temporary() uses, so the two
// agree. For example, 5 gives Temporary, 3 NxDomain, 9 NoRecords and 8 Unknown.
Error RcodeException::type() const {
    if (transient(rcode_)) return Temporary;
    switch (rcode_) {
    case 3: return NxDomain;
    case 9:
    case 10: return NoRecords;
    default: return Unknown;
    }
}

// type() is not overridden for timeouts: the Temporary passed here is what it returns.
TimeoutException::TimeoutException() : Exception("DNS request timeout", Temporary) {}

IdnException::IdnException(char const* message) : Exception(message, Unknown) {}

} // namespace Tavolen::Dns
