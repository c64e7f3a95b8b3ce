/*
 * Reads the SMTP options from the proxy in one constructor pass, turning each text into a typed
 * member that the getters then hand out. Options that depend on one another are checked at the
 * end, once all their parts are loaded, and a conflict throws. Nothing is written after
 * construction. The two defaultThreads overloads supply the worker count for when smtp-threads is
 * not set.
 */
#include "config/sections/smtp.h"
#include <sched.h>
#include <algorithm>
#include <stdexcept>
#include <thread>
#include "base/toolbox/datasize.h"
#include "config/values/proxy.h"
#include "openssl/tls/certificate.h"
#include "web/auth/account.h"

namespace Config {

// The division drops the remainder before the clamp: 3 cores give 0, raised to 1; 6 give 1; 8 give
// 2; 64 give 16, cut to 4.
uint64_t SMTP::defaultThreads(unsigned cores) { return std::clamp(cores / 4, 1U, 4U); }

// the cores this process may run on (a server confined to some cores plans for those)
uint64_t SMTP::defaultThreads() {
    cpu_set_t set;
    // If the affinity call fails, the machine's core count is used instead. That may be 0 when
    // unknown, which the clamp still turns into one worker.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return defaultThreads(unsigned(CPU_COUNT(&set)));
    return defaultThreads(std::thread::hardware_concurrency());
}

// The identifier is kept by reference, so it must outlive this object. An exception from any step
// leaves no SMTP object behind.
SMTP::SMTP(std::string const& base, Proxy const& proxy, Identifier const& identifier,
           Tavolen::Dns::Context* resolver)
    : identifier_(identifier) {
    ips_ = listenAddresses(proxy.get("smtp-ip", "0.0.0.0"));
    // an error names the one of the three names that gave the value
    defaultIps_ = std::make_unique<DefaultIps>(proxy.first({"smtp-default-ips", "smtp-defaultips", "smtp-defaultip"}, ""));
    mappable_ = proxy.get("smtp-mappable-ips", "0.0.0.1/0");
    unmappable_ = proxy.get("smtp-unmappable-ips", "127.0.0.0/8;192.168.0.0/16");
    ports_ = std::make_unique<PortRange>(proxy.get("smtp-port", "25"));
    securePorts_ = std::make_unique<PortRange>(proxy.get("smtp-secure-port"));
    range_ = proxy.get("smtp-range");
    auth_ = proxy.get("smtp-auth");
    protection_ = Boolean(proxy.get("smtp-protection", "1"));
    certificate_ = std::make_unique<SslCertificate>(base, proxy.get("smtp-certificate"));
    privateKey_ = std::make_unique<SslPrivateKey>(base, proxy.first({"smtp-privatekey", "smtp-key"}, ""));
    ciphers_ = proxy.get("smtp-ciphers");
    threads_ = Bounded<unsigned long>(proxy.get("smtp-threads", std::to_string(defaultThreads())), 1UL);
    proxy_ = proxy.get("smtp-proxy");
    spamassassinHost_ = proxy.get("spamassassin-host");
    spamassassinPort_ = portNumber(proxy.get("spamassassin-port", "783"), 783);
    maxSize_ = Tavolen::Toolbox::DataSize(proxy.get("smtp-maxsize", "100MB"));
    timeout_ = number(proxy.get("smtp-timeout", "300"));
    // number() gives 0 for text without a number, so both "0" and "abc" end as one second here.
    if (timeout_ == 0) timeout_ = 1;
    dataTimeout_ = number(proxy.get("smtp-data-timeout", "600"));
    if (dataTimeout_ == 0) dataTimeout_ = 1;
    maxRecipients_ = Bounded<unsigned long>(proxy.get("smtp-max-recipients", "1000"), 1UL);
    connectionsPerClient_ = Bounded<unsigned long>(proxy.get("smtp-connections-per-client", "50"), 0UL);
    maxReceived_ = Bounded<unsigned long>(proxy.get("smtp-max-received", "100"), 1UL);
    sink_ = std::make_unique<Sink>(proxy, resolver);
    dsnAdvertise_ = Boolean(proxy.get("dsn-advertise", "1"));
    extract_ = Boolean(proxy.get("smtp-extract", "1"));
    strictAddresses_ = Words(proxy.get("smtp-validate-address", "strict"), "strict|loose").first() == "strict";
    connections_ = Bounded<unsigned long>(proxy.get("smtp-connections", "0"), 0UL);
    // connections_ is an argument of this and the next line, so it has to be read before them.
    connectionsOut_ = Bounded<unsigned long>(proxy.get("smtp-connections-out", "0"), 0UL, connections_);
    connectionsIn_ = Bounded<unsigned long>(proxy.get("smtp-connections-in", "0"), 0UL, connections_);
    connectRate_ = Bounded<unsigned long>(proxy.get("smtp-connect-rate", "10"), 0UL, 100000UL);
    // Only whether the option has a value is kept, not the value.
    reports_ = !proxy.get("rabbitmq-reports").empty();
    checkTimeout_ = Bounded<unsigned long>(proxy.get("smtp-check-timeout", "30"), 1UL, 3600UL);

    Words checks(proxy.get("smtp-check"), "spf|dkim|dmarc|arc|spam", true);
    // The bits add up on the zero set in the class: spf with dmarc gives 1 | 4 = 5, and no words
    // leave 0.
    if (checks.contains("spf")) checks_ |= Spf;
    if (checks.contains("dkim")) checks_ |= Dkim;
    if (checks.contains("dmarc")) checks_ |= Dmarc;
    if (checks.contains("spam")) checks_ |= Spam;
    if (checks.contains("arc")) checks_ |= Arc;
    Words results(proxy.get("smtp-auth-results"), "local|nonlocal|yes|true", true);
    if (results.contains("local")) authResults_ |= Local;
    if (results.contains("nonlocal")) authResults_ |= Nonlocal;
    // Either word equals naming both places: 1 | 2 = 3.
    if (results.contains("yes") || results.contains("true")) authResults_ |= Local | Nonlocal;

    if (!securePorts_->ports().empty() && (certificate_->path().empty() || privateKey_->path().empty())) {
        // The last option read was a different one, so the proxy is given the name at fault before
        // the throw.
        proxy.name("smtp-secure-port");
        throw std::runtime_error("smtp-secure-port is set, but certificate and private key are missing");
    }
    // The pair is compared only when both are loaded; a null on either side skips the test.
    if (certificate_->certificate() && privateKey_->key() && !certificate_->certificate()->matches(*privateKey_->key())) {
        proxy.name("smtp-certificate");
        throw std::runtime_error("SMTP certificate does not match the private key");
    }
    // An explicit smtp-auth wins, and the user name and password are then not even read. If only
    // one of the two is set, auth_ stays empty.
    if (auth_.empty()) {
        std::string username = proxy.get("smtp-username");
        std::string password = proxy.get("smtp-password");
        // one account whose password is taken whole
        if (!username.empty() && !password.empty()) auth_ = Tavolen::Auth::accountAddress(username, password);
    }
}

SMTP::~SMTP() = default;

} // namespace Config
