#include "config/sections/sections.h"
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include "base/toolbox/datasize.h"
#include "config/values/proxy.h"
#include "dns/core/ip.h"
#include "dns/resolver/blocking.h"
#include "mime/limits.h"
#include "sql/core/dsn.h"

namespace Config {

int32_t number(std::string const& text) {
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    return int32_t(uint32_t(uint64_t(value)));
}

namespace {

// a decimal fraction kept within bounds; a text that is no number at all (or "nan")
// gives the lower bound
double within(std::string const& text, double low, double high) {
    double value = std::strtod(text.c_str(), nullptr);
    if (std::isnan(value) || value < low) return low;
    return value > high ? high : value;
}

} // namespace

// --- Dsn

Dsn::Dsn(Proxy const& proxy) {
    Words notify(proxy.get("dsn-notify", "NEVER"), "NEVER|SUCCESS|FAILURE|DELAY", true);
    notify_ = notify.text();
    if (notify.contains("NEVER") && notify_ != "NEVER")
        throw std::runtime_error("\"" + notify_ + "\" is no value for it: NEVER stands alone");
    ret_ = Words(proxy.get("dsn-ret", "HDRS"), "FULL|HDRS").first();
}

// --- Email

Email::Email(Proxy const& proxy, Identifier const& identifier, Dsn const* dsn)
    : identifier_(identifier),
      maxDeliveryTime_(number(proxy.get("max-delivertime", "86400"))),
      maxAttempts_(number(proxy.get("max-attempts", "0"))),
      retryIntervals_(proxy.get("retry-interval", "600,600,1800,1800,3600,3600,7200")),
      strictEnvelope_(Words(proxy.get("validate-envelope", "strict"), "strict|loose").first() == "strict"),
      strictRecipient_(Words(proxy.get("validate-recipient", "strict"), "strict|loose").first() == "strict"),
      defaultIps_(proxy.first({"smtp-default-ips", "smtp-defaultips", "smtp-defaultip"}, "")),
      dsn_(dsn) {
    smarthost_.username = proxy.get("smarthost-username");
    smarthost_.password = proxy.get("smarthost-password");
    // 0, its default, names no port of its own: the SMTP port, or the one smarthost names
    std::string const& ownPort = proxy.get("smarthost-port");
    bool zero = ownPort.find_first_not_of(" \t0") == std::string::npos && ownPort.find('0') != std::string::npos;
    smarthost_.port = zero ? 0 : portNumber(ownPort, 0);
    std::string const given = proxy.get("smarthost");
    std::string host = given;
    proxy.name("smarthost");
    // "relay.test:2525", "[2001:db8::1]:2525" and "[192.0.2.5]:587" name the port too; a
    // bare IPv6 address ("2001:db8::1") has more than one colon and names none
    std::string port;
    bool named = false;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        std::string inside = close == std::string::npos ? std::string() : host.substr(1, close - 1);
        std::string after = close == std::string::npos ? std::string() : host.substr(close + 1);
        if (!DNS::Ip::strict(inside.c_str()) || (!after.empty() && after.front() != ':'))
            throw std::runtime_error("\"" + given + "\" is no host name or address: brackets hold an IP address, "
                                     "followed by nothing or by \":PORT\"");
        host = inside;
        named = !after.empty();
        if (named) port = after.substr(1);
    } else if (auto colon = host.find(':'); colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
        port = host.substr(colon + 1);
        host.erase(colon);
        named = true;
    }
    if (named) {
        uint16_t number = portNumber(port);
        if (smarthost_.port != 0 && smarthost_.port != number)
            throw std::runtime_error("\"" + given + "\" names port " + std::to_string(number) + ", and smarthost-port " +
                                     std::to_string(smarthost_.port) + ": name one");
        smarthost_.port = number;
    }
    // a name that cannot be read stops the start: mail would go to the MX hosts instead.
    // An address is one in its standard text form (the name rules are for names).
    try {
        if (auto address = DNS::Ip::strict(host.c_str()))
            smarthost_.hostname = Tavolen::Dns::Hostname(DNS::Printable(*address).data(), false);
        else if (!host.empty())
            smarthost_.hostname = Tavolen::Dns::Hostname(host.c_str(), true);
    } catch (std::exception const& error) {
        throw std::runtime_error("\"" + host + "\" is no host name or address: " + error.what());
    }
    tracing_ = Boolean(proxy.get("message-tracing", "false"));
    // what one parsed message may cost: process-wide, read by every MIME parse
    Tavolen::Mime::Limits limits;
    limits.parts = std::size_t(std::max<int64_t>(1, number(proxy.get("mime-max-parts", "10000"))));
    limits.fields = std::size_t(std::max<int64_t>(1, number(proxy.get("mime-max-fields", "10000"))));
    limits.messageFields =
        std::size_t(std::max<int64_t>(1, number(proxy.get("mime-max-message-fields", "100000"))));
    limits.sections = std::size_t(std::max<int64_t>(1, number(proxy.get("mime-max-sections", "1000"))));
    Tavolen::Mime::setLimits(limits);
    plaintextSmarthostAuth_ = Boolean(proxy.get("smarthost-plaintext-auth", "false"));
    unverifiedSmarthostTls_ = Boolean(proxy.get("smarthost-unverified-tls", "false"));
    templateMemory_ = Tavolen::Toolbox::DataSize(proxy.get("template-max-memory", "256MB"));
    if (templateMemory_ == 0) throw std::runtime_error("a template run needs some memory");
    std::string steps = proxy.get("template-max-steps", "10000000");
    templateSteps_ = std::strtoull(steps.c_str(), nullptr, 10);
    if (templateSteps_ == 0) throw std::runtime_error("not a positive number of steps: " + steps);
    templateSeconds_ = within(proxy.get("template-max-seconds", "10"), 0.001, 86400);
}

// --- Spool

Spool::Spool(Proxy const& proxy) {
    delay_ = std::strtod(proxy.get("spool-delay", "1.0").c_str(), nullptr);
    remove_ = Boolean(proxy.get("spool-remove", "1"));
    extract_ = Boolean(proxy.get("spool-extract", "1"));
    openFiles_ = number(proxy.get("spool-open-files", "10"));
    if (openFiles_ == 0) openFiles_ = 1;
    threads_ = number(proxy.get("spool-threads", "1"));
    if (threads_ == 0) threads_ = 1;
    directory_ = proxy.get("spool-directory");
    failDirectory_ = proxy.get("spool-fail-directory");
    if (directory_.empty()) return;

    if (!failDirectory_.empty() && failDirectory_.back() != '/') failDirectory_ += '/';
    proxy.name("spool-directory");
    struct stat info;
    if (::stat(directory_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw std::runtime_error(directory_ + " is not a valid directory");

    std::string user = proxy.get("user");
    if (user.empty()) return;
    struct passwd entry, *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        throw std::runtime_error("Failed to check permissions, user " + user + " does not exist");
    if (found->pw_uid == 0) return;
    mode_t mode = info.st_mode;
    mode_t read, write, execute;
    if (found->pw_uid == info.st_uid) read = S_IRUSR, write = S_IWUSR, execute = S_IXUSR;
    else if (found->pw_gid == info.st_gid) read = S_IRGRP, write = S_IWGRP, execute = S_IXGRP;
    else read = S_IROTH, write = S_IWOTH, execute = S_IXOTH;
    if (remove_) {
        if (!(mode & read) || !(mode & write) || !(mode & execute))
            throw std::runtime_error("Expected read, write and execute permissions.");
    } else if (!(mode & read) || !(mode & execute)) {
        throw std::runtime_error("Expected read and execute permissions.");
    }
}

// --- Sink

Sink::Sink(Proxy const& proxy, Tavolen::Dns::Context* resolver) {
    port_ = portNumber(proxy.get("smtp-sink-port", "25"), 25);
    username_ = proxy.get("smtp-sink-username");
    password_ = proxy.get("smtp-sink-password");
    std::string address = proxy.get("smtp-sink-address");
    if (!address.empty()) {
        hostname_ = std::make_unique<Tavolen::Dns::Hostname>(address.c_str(), false);
        std::string reason = "no ips for given hostname";
        try {
            std::unique_ptr<Tavolen::Dns::Context> system;
            if (!resolver) resolver = (system = std::make_unique<Tavolen::Dns::Context>()).get();
            // IPv4 first, then IPv6; an address literal stands for itself
            for (int family : {4, 6}) {
                Tavolen::Dns::IpAddresses found(*resolver, hostname_->ascii(), family);
                if (!found.empty()) {
                    ip_ = std::make_unique<Tavolen::Dns::IpAddress>(found[0]);
                    return;
                }
            }
        } catch (std::runtime_error const& error) {
            reason = error.what();
        }
        throw std::runtime_error("failed to resolve " + address + ": " + reason);
    }
    if (!proxy.contains("smtp-sink-ip")) return;
    std::string ip = proxy.get("smtp-sink-ip");
    ip_ = std::make_unique<Tavolen::Dns::IpAddress>(ip.c_str());
    try {
        hostname_ = std::make_unique<Tavolen::Dns::Hostname>(*ip_);
    } catch (std::runtime_error const&) {
        // no reverse name to be found: the numeric form names the sink
        hostname_ = std::make_unique<Tavolen::Dns::Hostname>(ip.c_str(), false);
    }
}

Sink::~Sink() = default;

// --- Download

Download::Download(Proxy const& proxy, Tavolen::Dns::Context* resolver) {
    ttl_ = number(proxy.get("download-ttl", "3600"));
    // documents name what the server downloads: a bound on what one download may cost
    maxSize_ = std::max<int64_t>(0, number(proxy.get("download-maxsize", "16777216")));
    cache_ = proxy.get("download-cache");
    userAgent_ = proxy.get("download-user-agent", "Postvane VERSION");
    std::string text = proxy.get("download-blacklist");
    blacklist_ = Tavolen::Browse::IpAddresses(text.data(), text.size());
    text = proxy.get("download-whitelist");
    whitelist_ = Tavolen::Browse::IpAddresses(text.data(), text.size());
    std::string server = proxy.get("proxy-server");
    proxy_ = std::make_unique<ProxyUrl>(proxy.get("download-proxy", server).c_str(), resolver);
}

Download::~Download() = default;

// --- Storage

Storage::Storage(Proxy const& proxy) {
    address_ = proxy.get("storage-address");
    threads_ = number(proxy.get("storage-threads", "1"));
    if (threads_ == 0) threads_ = 1;
    ttl_ = std::max(0, number(proxy.get("storage-ttl", "3600")));
    timeout_ = std::max(0, number(proxy.get("storage-timeout", "20")));
    reschedule_ = std::max(0, number(proxy.get("storage-reschedule", "120")));
    std::string policy = proxy.get("storage-policy", "none");
    if (policy == "all") outbound_ = inbound_ = true;
    else if (policy == "out") outbound_ = true;
    else if (policy == "in") inbound_ = true;
    else if (policy != "none") throw std::runtime_error("valid storage policies are \"all\", \"in\", \"out\" and \"none\"");
}

// --- Resolver

Resolver::Resolver(Proxy const& proxy) {
    minTtl_ = number(proxy.get("dns-min-ttl"));
    interval_ = within(proxy.get("dns-interval", "3.0"), 0.1, 60);
    timeout_ = within(proxy.get("dns-timeout", "60"), 0.1, 300);
    attempts_ = uint64_t(within(proxy.get("dns-attempts", "5"), 1, 50));
    // compared as an unsigned number: a negative capacity is very large
    uint32_t capacity = uint32_t(number(proxy.get("dns-capacity", "100")));
    capacity_ = capacity < 1 ? 1 : capacity > 5000 ? 5000 : capacity;
    sockets_ = number(proxy.get("dns-sockets", "4"));
    if (sockets_ == 0) sockets_ = 1;
    rotate_ = Boolean(proxy.get("dns-rotate"));
    auto size = Tavolen::Toolbox::DataSize(proxy.get("dns-buffersize", "1MB"));
    bufferSize_ = std::max<int32_t>(0, int32_t(uint32_t(size.size)));
}

// --- Plugins

Plugins::Plugins(Proxy const& proxy) : directory_(proxy.get("plugin-directory")) {}

// --- Cli

namespace {

// an address that must end where the text ends
Tavolen::Mime::Address address(std::string const& text, char const* what) {
    try {
        return Tavolen::Mime::Address(text.data(), text.size(), true);
    } catch (std::exception const&) {
        throw std::runtime_error(text + " is not a valid " + what + " address");
    }
}

} // namespace

Cli::Cli(Proxy const& proxy, char const* const* argv, int argc) : argv_(argv), argc_(argc) {
    extractRecipients_ = proxy.contains("extract-recipients");
    ignoreDot_ = proxy.contains("ignore-dot");
    listIps_ = proxy.contains("list-ips");
    version_ = proxy.contains("version");
    listCluster_ = proxy.contains("list-cluster");
    repairDatabase_ = proxy.contains("repair-database");
    purgeDatabase_ = proxy.contains("purge-database");
    notifyCluster_ = proxy.contains("notify-cluster");
    std::string envelope = proxy.get("envelope");
    if (!envelope.empty()) envelope_ = std::make_unique<Tavolen::Mime::Address>(address(envelope, "envelope"));
    for (unsigned i = 0; i < proxy.argc(); ++i) {
        // a recipient's error names no option
        proxy.name("");
        recipients_.push_back(address(proxy.arg(i), "recipient"));
    }
}

Cli::~Cli() = default;

// --- Database

Database::Database(Proxy const& proxy, Identifier const& identifier) : identifier_(identifier) {
    std::string address = proxy.first({"database-address", "database"}, "");
    if (!address.empty()) dsn_ = std::make_unique<Tavolen::Sql::Dsn>(address);
    ttl_ = std::max(1, number(proxy.get("database-ttl", "600")));
    user_ = proxy.get("user");
    validate_ = Boolean(proxy.get("database-validate", "yes"));
}

Database::~Database() = default;

Tavolen::Sql::Dsn const& Database::dsn() const {
    if (!dsn_) throw std::runtime_error("Error with config file option 'database-address': database-address is not set");
    return *dsn_;
}

// --- Server

Server::Server(Proxy const& proxy, bool serverMode) {
    user_ = proxy.get("user");
    loopback_ = proxy.contains("loopback");
    ips_ = serverMode ? LocalIps(LocalIps(), loopback_) : LocalIps();
    lock_ = proxy.get("lock", "/tmp/postvane.pid");
    crashReport_ = !proxy.contains("disable-crash-report");
    crashPost_ = !proxy.contains("disable-crash-post");
    daemon_ = proxy.contains("daemon");
    cleanupInterval_ = Bounded<unsigned long>(proxy.get("cleanup-interval", "60"), 1UL, 3600UL);
    proxy.name("loopback");
}

} // namespace Config
