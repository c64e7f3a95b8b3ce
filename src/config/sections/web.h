#pragma once
// The settings of the management web interface: listeners, public address, document
// directory, login back-end, TLS material, connection limit, access log and the
// switches of its handlers. Read in server mode only.
#include <cstdint>
#include <memory>
#include <string>
#include "network/localips/localips.h"
#include "config/sections/log.h"
#include "config/values/values.h"
#include "http/client/ipaddresses.h"

namespace Config {

class Proxy;

class Web {
public:
    // The addresses to listen on; an empty text listens on every IPv4 address.
    class ListenIps : public IpAddresses {
    public:
        explicit ListenIps(std::string const& text) : IpAddresses(text.empty() ? "0.0.0.0" : text) {}
    };

    // relative certificate and key names are taken from the base directory; versioned
    // tells whether the program runs under another than its plain name; probe is the
    // numeric address towards which the outgoing address is found
    Web(std::string const& base, Proxy const& proxy, bool versioned, std::string const& probe = "9.9.9.9");
    Web(Web const&) = delete;
    Web& operator=(Web const&) = delete;
    virtual ~Web();

    ListenIps const& ips() const { return *ips_; }
    PortRange const& ports() const { return *ports_; }
    PortRange const& securePorts() const { return *securePorts_; }
    // the public address; empty when neither plain nor secure ports are set
    std::string const& url() const { return url_; }
    std::string const& directory() const { return directory_; }
    // the login back-end as set, which names the sessions' realm; empty: nobody can log
    // in. "hardcoded://postvane:<password>" carries a secret: show it only through
    // Config::masked
    std::string const& auth() const { return auth_; }
    // the address the login back end is made from: www-auth, or for www-password the
    // one account "postvane" whose password is taken whole (a secret too)
    std::string const& backend() const { return backend_.empty() ? auth_ : backend_; }
    // a limit of 0 or below means no limit
    int64_t connections() const { return connections_; }
    // the connections at once from one client address (www-connections-per-client); 0
    // means no limit
    int64_t connectionsPerClient() const { return connectionsPerClient_; }
    // the downloads of the send log ("/logfile") served at once
    int64_t logDownloads() const { return logDownloads_; }
    SslCertificate const& certificate() const { return *certificate_; }
    SslPrivateKey const& privateKey() const { return *privateKey_; }
    std::string const& ciphers() const { return ciphers_; }
    Log const& accessLog() const { return *accessLog_; }
    std::string const& cacheControl() const { return cacheControl_; }
    std::string const& renderUserAgent() const { return renderUserAgent_; }
    bool renderEnabled() const { return renderEnabled_; }
    bool managementOnly() const { return managementOnly_; }
    // target ranges that web-push notifications may reach in spite of the blocked
    // non-public ranges (webpush-whitelist)
    Tavolen::Browse::IpAddresses const& webpushWhitelist() const { return webpushWhitelist_; }

    // the public address made from www-host (or the name of the listening or outgoing
    // address) and the ports, when none is configured
    void constructUrl(Proxy const& proxy);

private:
    std::unique_ptr<ListenIps> ips_;
    std::unique_ptr<PortRange> ports_, securePorts_;
    std::string url_;
    std::string directory_;
    std::string auth_;
    std::string backend_;
    int64_t connections_;
    int64_t connectionsPerClient_ = 20;
    int64_t logDownloads_ = 16;
    std::unique_ptr<SslCertificate> certificate_;
    std::unique_ptr<SslPrivateKey> privateKey_;
    std::string ciphers_;
    std::unique_ptr<Log> accessLog_;
    std::string cacheControl_, renderUserAgent_;
    bool renderEnabled_, managementOnly_;
    Tavolen::Browse::IpAddresses webpushWhitelist_;
    std::string probe_;
};

} // namespace Config
