#include <cstdlib>
#include <stdexcept>
#include <string>
#include <strings.h>
#include "config/values/proxy.h"
#include "config/values/values.h"
#include "dns/resolver/blocking.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "http/client/proxy.h"

namespace Config {

namespace {

// the port text must be the decimal form of a number from 0 to 65535, exactly
uint16_t portOf(std::string const& text) {
    uint16_t port = uint16_t(std::strtoul(text.c_str(), nullptr, 10));
    if (std::to_string(port) != text) throw std::runtime_error("invalid port");
    return port;
}

DNS::Ip resolve(std::string const& host, Tavolen::Dns::Context* context) {
    // an address literal stands for itself, without resolver settings
    try {
        return DNS::Ip(host.c_str());
    } catch (std::runtime_error const&) {
    }
    Tavolen::Dns::Hostname name(host.c_str(), false);
    std::string reason = "no ips associated with hostname";
    try {
        std::unique_ptr<Tavolen::Dns::Context> system;
        if (!context) context = (system = std::make_unique<Tavolen::Dns::Context>()).get();
        if (!name.empty()) {
            Tavolen::Dns::IpAddresses addresses(*context, name.ascii(), 0);
            if (!addresses.empty()) return addresses[0];
        }
    } catch (std::runtime_error const& error) {
        reason = error.what();
    }
    throw std::runtime_error("failed to resolve " + host + ": " + reason);
}

} // namespace

ProxyUrl::ProxyUrl(char const* text, Tavolen::Dns::Context* context) {
    if (!text || !*text) return;
    std::string url = text;
    bool socks;
    size_t start;
    if (strncasecmp(text, "http://", 7) == 0) {
        socks = false;
        start = 7;
    } else if (strncasecmp(text, "socks://", 8) == 0) {
        socks = true;
        start = 8;
    } else {
        throw std::runtime_error("unknown proxy type");
    }
    auto slash = url.find('/', start);
    auto colon = url.find(':', start);
    std::string host;
    uint16_t port = socks ? 1080 : 80;
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
        host = url.substr(start, colon - start);
        port = portOf(url.substr(colon + 1, slash == std::string::npos ? std::string::npos : slash - colon - 1));
    } else {
        host = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    }
    // user information never reaches a message
    if (host.find('@') != std::string::npos) host = "****" + host.substr(host.rfind('@'));
    proxy_ = std::make_unique<Tavolen::Browse::Proxy>(resolve(host, context), port, socks);
}

ProxyUrl::~ProxyUrl() = default;

} // namespace Config
