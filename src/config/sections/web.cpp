#include "config/sections/web.h"
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>
#include "config/values/proxy.h"
#include "config/sections/sections.h"
#include "dns/names/hostname.h"
#include "dns/names/localaddress.h"
#include "openssl/tls/certificate.h"
#include "web/auth/account.h"

namespace Config {

namespace {

bool holds(PortRange const& range, int32_t port) {
    auto const& ports = range.ports();
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// the name of the listening address, or of the outgoing one
std::string hostOf(IpAddresses const& ips, std::string const& probe) {
    try {
        if (ips.size() > 0 && !(ips[0] == DNS::Ip("0.0.0.0"))) {
            Tavolen::Dns::Hostname name(ips[0]);
            if (!name.empty()) return name.ascii();
        } else {
            Tavolen::Dns::LocalAddress local(4, probe.c_str());
            Tavolen::Dns::Hostname name(local);
            if (!name.empty()) return name.ascii();
        }
    } catch (std::exception const&) {
    }
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) == 0 && buffer[0]) return buffer;
    return "localhost";
}

} // namespace

Web::Web(std::string const& base, Proxy const& proxy, bool versioned, std::string const& probe) : probe_(probe) {
    ips_ = std::make_unique<ListenIps>(listenAddresses(proxy.get("www-ip", "0.0.0.0")));
    ports_ = std::make_unique<PortRange>(proxy.get("www-port", "8485"));
    securePorts_ = std::make_unique<PortRange>(proxy.get("www-secure-port"));
    url_ = proxy.get("www-url");
    std::string directory = proxy.get(
        "www-dir", versioned ? "/usr/share/postvane/" POSTVANE_VERSION "/www/" : "/usr/share/postvane/current/www/");
    char* resolved = ::realpath(directory.c_str(), nullptr);
    if (!resolved) throw std::runtime_error(std::strerror(errno));
    directory_ = resolved;
    std::free(resolved);
    auth_ = proxy.get("www-auth");
    connections_ = number(proxy.get("www-connections", "1024"));
    if (connections_ == 0) connections_ = 1;
    connectionsPerClient_ = number(proxy.get("www-connections-per-client", "20"));
    logDownloads_ = number(proxy.get("www-log-downloads", "16"));
    certificate_ = std::make_unique<SslCertificate>(base, proxy.get("www-certificate"));
    privateKey_ = std::make_unique<SslPrivateKey>(base, proxy.get("www-privatekey"));
    ciphers_ = proxy.get("www-ciphers");
    accessLog_ = std::make_unique<Log>(proxy, "www", wwwLogFormat);
    cacheControl_ = proxy.get("www-cache-control");
    renderUserAgent_ = proxy.get("render-useragent");
    renderEnabled_ = Boolean(proxy.get("render-enabled", "true"));
    managementOnly_ = Boolean(proxy.get("www-management-only", "false"));
    std::string allowed = proxy.get("webpush-whitelist");
    webpushWhitelist_ = Tavolen::Browse::IpAddresses(allowed.data(), allowed.size());

    constructUrl(proxy);
    if (auth_.empty()) {
        std::string password = proxy.get("www-password");
        if (!password.empty()) {
            // the sessions' realm is named after this form; the back end takes the
            // password whole (a list would cut it at a comma)
            auth_ = "hardcoded://postvane:" + password;
            backend_ = Tavolen::Auth::accountAddress("postvane", password);
        }
    }
    if (!securePorts_->ports().empty() && certificate_->certificate() && privateKey_->key() &&
        !certificate_->certificate()->matches(*privateKey_->key())) {
        proxy.name("www-certificate");
        throw std::runtime_error("Web certificate does not match private key");
    }
}

Web::~Web() = default;

void Web::constructUrl(Proxy const& proxy) {
    if (!url_.empty()) return;
    bool secure = !securePorts_->ports().empty();
    if (!secure && ports_->ports().empty()) return;
    std::string host = proxy.get("www-host");
    if (host.empty()) host = hostOf(*ips_, probe_);
    url_ = (secure ? "https://" : "http://") + host;
    if (secure) {
        if (!holds(*securePorts_, 443)) url_ += ":" + std::to_string(securePorts_->ports().front());
    } else if (!holds(*ports_, 80)) {
        url_ += ":" + std::to_string(ports_->ports().front());
    }
}

} // namespace Config
