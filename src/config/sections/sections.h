#pragma once
// The settings sections of the mail road besides the broker: message defaults, DSN
// defaults, the pickup directory, the SMTP sink, downloads, the message-body store, the
// DNS resolver, plug-ins, the command line, the configuration database and the
// process itself. Each is read once through the proxy, naming every option before it
// reads it, and is read-only afterwards.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "network/localips/localips.h"
#include "config/sections/identifier.h"
#include "config/values/values.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "http/client/ipaddresses.h"
#include "mime/address.h"

namespace Tavolen::Sql {
class Dsn;
}
namespace Tavolen::Dns {
class Context;
}

namespace Config {

class Proxy;

// Default DSN options of outgoing messages.
class Dsn {
public:
    explicit Dsn(Proxy const& proxy);
    virtual ~Dsn() = default;
    std::string const& notify() const { return notify_; }
    std::string const& ret() const { return ret_; }

private:
    std::string notify_, ret_;
};

// The smarthost that every message goes through when one is set. The password is
// handed to the SMTP client only, never logged.
struct Smarthost {
    Tavolen::Dns::Hostname hostname;
    std::string username;
    std::string password;
    uint16_t port = 0;
};

// Defaults of outgoing messages.
class Email {
public:
    Email(Proxy const& proxy, Identifier const& identifier, Dsn const* dsn);
    Email(Email const&) = delete;
    Email& operator=(Email const&) = delete;
    virtual ~Email() = default;

    Identifier const& identifier() const { return identifier_; }
    int32_t maxDeliveryTime() const { return maxDeliveryTime_; }
    int32_t maxAttempts() const { return maxAttempts_; }
    Interval const& retryIntervals() const { return retryIntervals_; }
    bool strictEnvelope() const { return strictEnvelope_; }
    bool strictRecipient() const { return strictRecipient_; }
    DefaultIps const& defaultIps() const { return defaultIps_; }
    Smarthost const& smarthost() const { return smarthost_; }
    // "smarthost-plaintext-auth": AUTH PLAIN or LOGIN to a smarthost over a connection
    // without TLS that does not stay on this machine (off by default)
    bool plaintextSmarthostAuth() const { return plaintextSmarthostAuth_; }
    // "smarthost-unverified-tls": credentials to a smarthost over TLS whose certificate
    // is not trusted or not valid for its name (off by default)
    bool unverifiedSmarthostTls() const { return unverifiedSmarthostTls_; }
    // "template-max-memory", "template-max-steps", "template-max-seconds": what one
    // template run (personalisation, responsive documents) may cost
    uint64_t templateMemory() const { return templateMemory_; }
    uint64_t templateSteps() const { return templateSteps_; }
    double templateSeconds() const { return templateSeconds_; }
    Dsn const* dsn() const { return dsn_; }
    bool tracing() const { return tracing_; }

private:
    Identifier const& identifier_;
    int32_t maxDeliveryTime_, maxAttempts_;
    Interval retryIntervals_;
    bool strictEnvelope_, strictRecipient_;
    DefaultIps defaultIps_;
    Smarthost smarthost_;
    Dsn const* dsn_;
    bool tracing_;
    bool plaintextSmarthostAuth_ = false;
    bool unverifiedSmarthostTls_ = false;
    uint64_t templateMemory_ = 256u << 20;
    uint64_t templateSteps_ = 10000000;
    double templateSeconds_ = 10;
};

// The pickup directory.
class Spool {
public:
    explicit Spool(Proxy const& proxy);
    virtual ~Spool() = default;
    double delay() const { return delay_; }
    bool remove() const { return remove_; }
    bool extract() const { return extract_; }
    int64_t openFiles() const { return openFiles_; }
    int64_t threads() const { return threads_; }
    // empty: no pickup directory
    std::string const& directory() const { return directory_; }
    std::string const& failDirectory() const { return failDirectory_; }

private:
    double delay_;
    bool remove_, extract_;
    int64_t openFiles_, threads_;
    std::string directory_, failDirectory_;
};

// The SMTP server that every message is sent to instead of its real destination
// (for tests of a whole installation). No sink: hostname and ip are null.
class Sink {
public:
    // a host name is resolved at once on the given resolver settings (the system's
    // when null)
    Sink(Proxy const& proxy, Tavolen::Dns::Context* resolver = nullptr);
    Sink(Sink const&) = delete;
    Sink& operator=(Sink const&) = delete;
    virtual ~Sink();
    Tavolen::Dns::Hostname const* hostname() const { return hostname_.get(); }
    Tavolen::Dns::IpAddress const* ip() const { return ip_.get(); }
    uint16_t port() const { return port_; }
    std::string const& username() const { return username_; }
    std::string const& password() const { return password_; }

private:
    std::unique_ptr<Tavolen::Dns::Hostname> hostname_;
    std::unique_ptr<Tavolen::Dns::IpAddress> ip_;
    uint16_t port_;
    std::string username_, password_;
};

// Downloads of resources that messages refer to.
class Download {
public:
    Download(Proxy const& proxy, Tavolen::Dns::Context* resolver = nullptr);
    Download(Download const&) = delete;
    Download& operator=(Download const&) = delete;
    virtual ~Download();
    int64_t ttl() const { return ttl_; }
    // the largest body of one download in bytes (0: no limit)
    int64_t maxSize() const { return maxSize_; }
    std::string const& cache() const { return cache_; }
    std::string const& userAgent() const { return userAgent_; }
    Tavolen::Browse::IpAddresses const& blacklist() const { return blacklist_; }
    Tavolen::Browse::IpAddresses const& whitelist() const { return whitelist_; }
    ProxyUrl const& proxy() const { return *proxy_; }

private:
    int64_t ttl_, maxSize_;
    std::string cache_, userAgent_;
    Tavolen::Browse::IpAddresses blacklist_, whitelist_;
    std::unique_ptr<ProxyUrl> proxy_;
};

// The store of message bodies.
class Storage {
public:
    explicit Storage(Proxy const& proxy);
    virtual ~Storage() = default;
    // empty: bodies stay in the queue documents
    std::string const& address() const { return address_; }
    int64_t threads() const { return threads_; }
    bool outbound() const { return outbound_; }
    bool inbound() const { return inbound_; }
    int64_t ttl() const { return ttl_; }
    int64_t timeout() const { return timeout_; }
    int64_t reschedule() const { return reschedule_; }

private:
    std::string address_;
    int64_t threads_;
    bool outbound_ = false, inbound_ = false;
    int64_t ttl_, timeout_, reschedule_;
};

// The DNS resolver of deliveries.
class Resolver {
public:
    explicit Resolver(Proxy const& proxy);
    virtual ~Resolver() = default;
    int32_t minTtl() const { return minTtl_; }
    double interval() const { return interval_; }
    double timeout() const { return timeout_; }
    uint64_t attempts() const { return attempts_; }
    uint64_t capacity() const { return capacity_; }
    int64_t sockets() const { return sockets_; }
    bool rotate() const { return rotate_; }
    int32_t bufferSize() const { return bufferSize_; }

private:
    int32_t minTtl_;
    double interval_, timeout_;
    uint64_t attempts_, capacity_;
    int64_t sockets_;
    bool rotate_;
    int32_t bufferSize_;
};

class Plugins {
public:
    explicit Plugins(Proxy const& proxy);
    virtual ~Plugins() = default;
    std::string const& directory() const { return directory_; }

private:
    std::string directory_;
};

// The commands and addresses of the command line.
class Cli {
public:
    Cli(Proxy const& proxy, char const* const* argv, int argc);
    Cli(Cli const&) = delete;
    Cli& operator=(Cli const&) = delete;
    virtual ~Cli();

    char const* const* argv() const { return argv_; }
    int argc() const { return argc_; }
    // null when no envelope is given
    Tavolen::Mime::Address const* envelope() const { return envelope_.get(); }
    bool extractRecipients() const { return extractRecipients_; }
    bool ignoreDot() const { return ignoreDot_; }
    bool listIps() const { return listIps_; }
    bool version() const { return version_; }
    bool listCluster() const { return listCluster_; }
    bool repairDatabase() const { return repairDatabase_; }
    bool purgeDatabase() const { return purgeDatabase_; }
    bool notifyCluster() const { return notifyCluster_; }
    std::vector<Tavolen::Mime::Address> const& recipients() const { return recipients_; }

private:
    char const* const* argv_;
    int argc_;
    std::unique_ptr<Tavolen::Mime::Address> envelope_;
    bool extractRecipients_, ignoreDot_, listIps_, version_, listCluster_, repairDatabase_, purgeDatabase_,
        notifyCluster_;
    std::vector<Tavolen::Mime::Address> recipients_;
};

// The database with the delivery rules. Without an address the section holds no data
// source: reading it is no error (commands such as the version work on an
// unconfigured host), but asking for the data source is.
class Database {
public:
    Database(Proxy const& proxy, Identifier const& identifier);
    Database(Database const&) = delete;
    Database& operator=(Database const&) = delete;
    virtual ~Database();

    Identifier const& identifier() const { return identifier_; }
    bool configured() const { return dsn_ != nullptr; }
    // throws std::runtime_error "Error with config file option 'database-address':
    // database-address is not set" when no address is configured
    Tavolen::Sql::Dsn const& dsn() const;
    int64_t ttl() const { return ttl_; }
    std::string const& user() const { return user_; }
    bool validate() const { return validate_; }

private:
    Identifier const& identifier_;
    std::unique_ptr<Tavolen::Sql::Dsn> dsn_;
    int64_t ttl_;
    std::string user_;
    bool validate_;
};

// The process: run-as user, host addresses, pid lock file, crash reports, background,
// and the period of the delivery state's cleanup.
class Server {
public:
    // in server mode the loopback addresses are left out of ips unless "loopback"
    Server(Proxy const& proxy, bool serverMode);
    virtual ~Server() = default;
    std::string const& user() const { return user_; }
    LocalIps const& ips() const { return ips_; }
    std::string const& lock() const { return lock_; }
    bool crashReport() const { return crashReport_; }
    bool crashPost() const { return crashPost_; }
    bool daemon() const { return daemon_; }
    bool loopback() const { return loopback_; }
    // "cleanup-interval": seconds from the end of one cleanup pass of the delivery state
    // (with its memory report) to the next, 1 to 3600
    unsigned long cleanupInterval() const { return cleanupInterval_; }

private:
    std::string user_;
    LocalIps ips_;
    std::string lock_;
    bool crashReport_, crashPost_, daemon_, loopback_;
    unsigned long cleanupInterval_;
};

// a decimal number from the start of a text (0 for no number), cut to its low 32 bits
// as a signed number
int32_t number(std::string const& text);

} // namespace Config
