#include "status/core/mtainfo.h"
#include <cstring>
#include <optional>
#include <string>
#include <strings.h>
#include "base/logging/global.h"
#include "base/logging/log.h"

namespace Status {

namespace {

std::string text(Tavolen::Dns::IpAddress const& address) {
    DNS::Printable printable(address);
    return std::string(printable.data(), printable.size());
}

Tavolen::JSON::Value array(std::string const& name) {
    Tavolen::JSON::Value names(fjson_type_array);
    names.append(Tavolen::JSON::Value(name));
    return names;
}

} // namespace

// An IPv6 literal carries its "IPv6:" tag: servers and address parsers refuse the
// bare form.
std::string literal(Tavolen::Dns::IpAddress const& address);

namespace {

// A name that may stand in a greeting: labels of letters, digits and hyphens (1 to 63
// bytes, no hyphen at either end) joined by dots, at most 253 bytes. The name comes from
// a PTR answer or a settings row: anything else must not reach the SMTP command line.
bool greetable(char const* name) {
    if (name == nullptr) return false;
    std::size_t length = std::strlen(name);
    if (length == 0 || length > 253) return false;
    std::size_t label = 0;
    char previous = '.';
    for (std::size_t i = 0; i < length; ++i) {
        char c = name[i];
        if (c == '.') {
            if (label == 0 || previous == '-') return false;
            label = 0;
        } else {
            bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            bool digit = c >= '0' && c <= '9';
            if (!letter && !digit && c != '-') return false;
            if (c == '-' && label == 0) return false;
            if (++label > 63) return false;
        }
        previous = c;
    }
    return label != 0 && previous != '-';
}

Tavolen::Dns::Hostname refused(Tavolen::Dns::IpAddress const& address, char const* name) {
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
        << "Host name " << (name ? name : "(none)") << " of MTA with IP " << text(address)
        << " is not valid, using its address";
    return Tavolen::Dns::Hostname(literal(address).c_str(), false);
}

// the name itself when it may greet, else the bracketed address
Tavolen::Dns::Hostname checked(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Hostname const& name) {
    if (name.empty()) return refused(address, nullptr);
    std::string ascii(name.ascii());
    if (!ascii.empty() && ascii.back() == '.') {
        ascii.pop_back();
        if (!greetable(ascii.c_str())) return refused(address, name.ascii());
        return Tavolen::Dns::Hostname(ascii.c_str(), false);
    }
    if (!greetable(ascii.c_str())) return refused(address, name.ascii());
    return name;
}

// a numeric address of either family, with or without brackets and the IPv6 tag
std::optional<Tavolen::Dns::IpAddress> numeric(std::string text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (text.size() > 5 && strncasecmp(text.c_str(), "IPv6:", 5) == 0) text = text.substr(5);
    try {
        return Tavolen::Dns::IpAddress(text.c_str());
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

Tavolen::Dns::Hostname configuredName(Tavolen::Dns::IpAddress const& address, char const* text) {
    if (text == nullptr || *text == 0) return refused(address, text);
    if (auto literal = numeric(text)) return Tavolen::Dns::Hostname(Status::literal(*literal).c_str(), false);
    std::string name(text);
    if (name.back() == '.') name.pop_back();
    // an international name greets in its ASCII form
    try {
        Tavolen::Dns::Hostname hostname(name.c_str(), false);
        if (hostname.empty() || !greetable(hostname.ascii())) return refused(address, text);
        return hostname;
    } catch (std::exception const&) {
        return refused(address, text);
    }
}

} // namespace

std::string literal(Tavolen::Dns::IpAddress const& address) {
    return (address.version() == 6 ? "[IPv6:" : "[") + text(address) + "]";
}

MtaInfo::MtaInfo(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Hostname const& hostname, bool configured)
    : MtaInfo(array(text(address)), checked(address, hostname), Tavolen::Dns::Error(0), configured) {}

MtaInfo::MtaInfo(Tavolen::Dns::IpAddress const& address, char const* name, bool configured)
    : MtaInfo(array(text(address)), configuredName(address, name), Tavolen::Dns::Error(0), configured) {}

MtaInfo::MtaInfo(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Error error)
    : MtaInfo(array(text(address)), Tavolen::Dns::Hostname(literal(address).c_str(), false), error, false) {}

MtaInfo::MtaInfo(Tavolen::JSON::Value names, Tavolen::Dns::Hostname hostname, Tavolen::Dns::Error error, bool flag)
    : names_(std::move(names)), hostname_(std::move(hostname)),
      postmaster_(Tavolen::Mime::LocalPart("postmaster", 10), hostname_), error_(error), flag_(flag) {}

} // namespace Status
