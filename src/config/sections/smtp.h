#pragma once
// The settings of the SMTP side: listening addresses and ports, TLS material, logins,
// checks of incoming mail, the spam daemon, limits, default sending addresses and the
// SMTP sink. Read in server mode only.
#include <cstdint>
#include <memory>
#include <string>
#include "network/localips/localips.h"
#include "config/sections/identifier.h"
#include "config/sections/sections.h"
#include "config/values/values.h"

namespace Config {

class Proxy;

class SMTP {
public:
    // the checks of incoming mail (bits of checks())
    enum Check : unsigned { Spf = 1, Dkim = 2, Dmarc = 4, Spam = 8, Arc = 16 };
    // where authentication results are added (bits of authResults())
    enum AuthResults : unsigned { Local = 1, Nonlocal = 2 };

    // relative certificate and key names are taken from the base directory; the sink's
    // host name is resolved on the given resolver settings (the system's when null)
    SMTP(std::string const& base, Proxy const& proxy, Identifier const& identifier,
         Tavolen::Dns::Context* resolver = nullptr);
    SMTP(SMTP const&) = delete;
    SMTP& operator=(SMTP const&) = delete;
    virtual ~SMTP();

    Identifier const& identifier() const { return identifier_; }
    IpAddresses const& ips() const { return ips_; }
    DefaultIps const& defaultIps() const { return *defaultIps_; }
    IpRanges const& mappable() const { return mappable_; }
    IpRanges const& unmappable() const { return unmappable_; }
    PortRange const& ports() const { return *ports_; }
    PortRange const& securePorts() const { return *securePorts_; }
    IpRanges const& range() const { return range_; }
    // the login back-end (smtp-auth, or "account://user:password" of smtp-username and
    // smtp-password); it carries a secret: show it only through Config::masked
    std::string const& auth() const { return auth_; }
    bool protection() const { return protection_; }
    SslCertificate const& certificate() const { return *certificate_; }
    SslPrivateKey const& privateKey() const { return *privateKey_; }
    std::string const& ciphers() const { return ciphers_; }
    uint64_t threads() const { return threads_; }
    // the SMTP workers when smtp-threads is not set: one per four cores the process may
    // run on (its CPU affinity; on six cores, one worker carried 2 KB messages as fast as
    // three and 100 KB faster, for less CPU each),
    // at least one and at most four (one worker's loop carries every connection it holds
    // in one round: with hundreds of connections a round takes milliseconds, and each
    // reply waits for it; the main loop, the broker's threads and the log writers need
    // cores of their own)
    static uint64_t defaultThreads(unsigned cores);
    static uint64_t defaultThreads();
    IpRanges const& proxy() const { return proxy_; }
    std::string const& spamassassinHost() const { return spamassassinHost_; }
    uint16_t spamassassinPort() const { return spamassassinPort_; }
    uint64_t maxSize() const { return maxSize_; }
    int64_t timeout() const { return timeout_; }
    // seconds for the whole DATA phase of one message
    int64_t dataTimeout() const { return dataTimeout_; }
    // recipients per transaction, sessions per client address (0: no limit), and the
    // Received fields a message may carry before it counts as looping
    uint64_t maxRecipients() const { return maxRecipients_; }
    uint64_t connectionsPerClient() const { return connectionsPerClient_; }
    uint64_t maxReceived() const { return maxReceived_; }
    Sink const& sink() const { return *sink_; }
    bool dsnAdvertise() const { return dsnAdvertise_; }
    bool extract() const { return extract_; }
    bool strictAddresses() const { return strictAddresses_; }
    uint64_t connections() const { return connections_; }
    uint64_t connectionsOut() const { return connectionsOut_; }
    uint64_t connectionsIn() const { return connectionsIn_; }
    // new outgoing connections per second from one sending address to one remote IP
    // (0: no bound)
    uint64_t connectRate() const { return connectRate_; }
    bool reports() const { return reports_; }
    unsigned checks() const { return checks_; }
    // seconds the SPF, DKIM, ARC and DMARC checks of one message may take together;
    // what is unfinished then ends as a temporary error
    uint64_t checkTimeout() const { return checkTimeout_; }
    unsigned authResults() const { return authResults_; }

private:
    Identifier const& identifier_;
    IpAddresses ips_;
    std::unique_ptr<DefaultIps> defaultIps_;
    IpRanges mappable_, unmappable_;
    std::unique_ptr<PortRange> ports_, securePorts_;
    IpRanges range_;
    std::string auth_;
    bool protection_;
    std::unique_ptr<SslCertificate> certificate_;
    std::unique_ptr<SslPrivateKey> privateKey_;
    std::string ciphers_;
    uint64_t threads_;
    IpRanges proxy_;
    std::string spamassassinHost_;
    uint16_t spamassassinPort_;
    uint64_t maxSize_;
    int64_t timeout_;
    int64_t dataTimeout_;
    uint64_t maxRecipients_, connectionsPerClient_, maxReceived_;
    std::unique_ptr<Sink> sink_;
    bool dsnAdvertise_, extract_, strictAddresses_;
    uint64_t connections_, connectionsOut_, connectionsIn_, connectRate_, checkTimeout_;
    bool reports_;
    unsigned checks_ = 0, authResults_ = 0;
};

} // namespace Config
