#pragma once
// DMARC: the result of a received message for its From domain, from the domain's
// policy record (or its organisational domain's) and the DKIM and SPF results.
#include <string>
#include <vector>
#include "dns/resolver/dmarcrecord.h"
#include "dns/names/hostname.h"
#include "mail/dkim/verify.h"

namespace Tavolen::Dns {
class Context;
class DmarcRecords;
class SpfStatus;
}

namespace Tavolen::Mime {

class Header;

// The author domains of a message (its From fields) as readers may show them: the
// domain of every mailbox the field lists, and every other domain that stands after an
// "@" outside quoted strings, comments and address literals, a source route's relays
// included (a field that does not parse, or reads otherwise elsewhere, gets the policy
// of each domain it names: none of them is passed over). Bounded: past maximumAuthors distinct domains
// the message has too many to check (problem says so; domains holds the first
// maximumAuthors + 1 found, in their order).
struct Authors {
    static constexpr std::size_t maximumAuthors = 16;
    std::vector<std::string> domains;
    std::size_t fields = 0;  // From fields
    // why no policy can be looked up: "No From field", "No author domain in the From
    // field", "Too many author domains in the From field"; null when domains can be
    char const* problem = nullptr;
};
Authors authorDomains(Header const& header);

class DmarcStatus : public Status {
public:
    // result none until records are applied (the asynchronous caller looks them up)
    explicit DmarcStatus(Dns::Hostname from);
    // looks the records up on the blocking context: the From domain's, then, when it
    // has none, its organisational domain's; never throws
    DmarcStatus(Dns::Context& context, Dns::Hostname from);
    virtual ~DmarcStatus() = default;

    Dns::Hostname const& domain() const { return domain_; }
    char const* message() const { return reason_; }
    // the organisational domain, when it differs from the From domain (else empty):
    // where to look next when the From domain has no record
    Dns::Hostname const& organization() const { return organization_; }

    // The From domain's records: one is applied; none gives result none; several give
    // none with "More than one DMARC record found for domain".
    void init(Dns::DmarcRecords const& records);
    void init(Dns::DmarcRecord const& record);
    // the organisational domain's records: as above, with its sp in place of p
    void initOrganization(Dns::DmarcRecords const& records);

    bool aligned(Dns::Hostname const& host, Dns::DmarcRecord::Type type) const;
    // only ever raise the result to pass; ignored before a record was applied
    void add(DkimStatus const& status);
    void add(Dns::SpfStatus const& status);

    Dns::DmarcRecord::Type dkimAlignment() const { return dkim_; }
    Dns::DmarcRecord::Type spfAlignment() const { return spf_; }
    int policy() const { return policy_; }
    // the policy that applies whatever the record said (a message that fails closed)
    void policy(int value) { policy_ = value; }
    int subdomainPolicy() const { return subdomainPolicy_; }
    int failureOptions() const { return failureOptions_; }

private:
    void apply(Dns::DmarcRecord const& record, bool organization);
    // false when there was nothing to apply
    bool apply(Dns::DmarcRecords const& records, bool organization);
    // 1: records found (and applied or judged), 0: no record, -1: lookup error set
    int lookup(Dns::Context& context, Dns::Hostname const& name, bool organization);

    Dns::Hostname domain_;
    Dns::Hostname organization_;
    Dns::DmarcRecord::Type dkim_ = Dns::DmarcRecord::relaxed;
    Dns::DmarcRecord::Type spf_ = Dns::DmarcRecord::relaxed;
    int policy_ = 0;
    int subdomainPolicy_ = 0;
    int failureOptions_ = 0;
};

} // namespace Tavolen::Mime
