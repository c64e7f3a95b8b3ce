#pragma once
#include <string>
#include "dns/resolver/records.h"

namespace Tavolen::Dns {

// A TXT record that is a DMARC policy: it must start with the tag "v=DMARC1" and carry
// a p tag of "none", "quarantine" or "reject"; anything else is rejected with
// Mismatch, and so is a record that names a tag twice. A p, sp or pct (0 to 100) that
// does not read makes a record with a reporting URI (rua) a p=none record, and one
// without no policy at all (RFC 7489 6.6.3). White space is removed before the tags are read; tag names and the v value
// are case-sensitive, the keyword values (p, sp, adkim, aspf, fo, rf) are not.
class DmarcRecord : public TxtRecord {
public:
    enum Policy { none = 1, quarantine = 2, reject = 3 };
    enum Type { strict = 0, relaxed = 1 };

    DmarcRecord(ns_msg* message, int index);
    DmarcRecord(DmarcRecord const&) = default;
    DmarcRecord(DmarcRecord&&) = default;
    ~DmarcRecord() override = default;

    int policy() const { return policy_; }
    // 0 when the record has no valid sp
    int subdomainPolicy() const { return subdomainPolicy_; }
    Type dkimAlignment() const { return dkim_; }
    Type spfAlignment() const { return spf_; }
    // "0" 0, "1" 1, "d" 2, "s" 3
    int failureOptions() const { return failureOptions_; }
    int percentage() const { return percentage_; }
    int reportFormat() const { return reportFormat_; }
    long reportInterval() const { return reportInterval_; }
    std::string const& aggregateReports() const { return rua_; }
    std::string const& failureReports() const { return ruf_; }

private:
    void parse();

    Type dkim_ = relaxed;
    Type spf_ = relaxed;
    int failureOptions_ = 0;
    int policy_ = 0;
    int percentage_ = 100;
    int reportFormat_ = 0;
    long reportInterval_ = 86400;
    std::string rua_;
    std::string ruf_;
    int subdomainPolicy_ = 0;
};

} // namespace Tavolen::Dns
