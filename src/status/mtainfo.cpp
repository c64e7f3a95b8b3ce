#include "status/mtainfo.h"
#include <string>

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

// An IPv6 literal carries its "IPv6:" tag: servers and address parsers refuse the
// bare form.
std::string literal(Tavolen::Dns::IpAddress const& address) {
    return (address.version() == 6 ? "[IPv6:" : "[") + text(address) + "]";
}

} // namespace

MtaInfo::MtaInfo(Tavolen::Dns::IpAddress const& address, Tavolen::Dns::Error error)
    : MtaInfo(array(text(address)), Tavolen::Dns::Hostname(literal(address).c_str(), false), error, false) {}

MtaInfo::MtaInfo(Tavolen::JSON::Value names, Tavolen::Dns::Hostname hostname, Tavolen::Dns::Error error, bool flag)
    : names_(std::move(names)), hostname_(std::move(hostname)),
      postmaster_(Tavolen::Mime::LocalPart("postmaster", 10), hostname_), error_(error), flag_(flag) {}

} // namespace Status
