#pragma once
#include "dns/records.h"

namespace Tavolen::Dns {

// A TXT record that is a DMARC policy: it must carry a p tag of "none",
// "quarantine" or "reject"; anything else is rejected with Mismatch.
class DmarcRecord : public TxtRecord {
public:
    enum Policy { none = 1, quarantine = 2, reject = 3 };

    DmarcRecord(ns_msg* message, int index);
    DmarcRecord(DmarcRecord const&) = default;
    DmarcRecord(DmarcRecord&&) = default;
    ~DmarcRecord() override = default;

    int policy() const { return policy_; }

private:
    int policy_ = 0;
};

} // namespace Tavolen::Dns
