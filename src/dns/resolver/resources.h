#pragma once
// Typed collections of the records of one answer.
#include <vector>
#include "dns/resolver/dmarcrecord.h"
#include "dns/resolver/error.h"
#include "dns/core/message.h"
#include "dns/core/operation.h"
#include "dns/resolver/records.h"

namespace Tavolen::Dns {

class Context;
// runs one query to its end on a blocking context (blocking.h)
bool blockingQuery(Context& context, char const* name, int type, DNS::Handler* handler);

// The records of class R in the answer section of one answer, in answer order.
// Records that are of another type or fail their own checks are left out. It
// is also a handler of the DNS library, so that a query can run straight into it.
template <typename R, int TYPE>
class Resources : public DNS::Handler {
public:
    using value_type = R;
    using const_iterator = typename std::vector<R>::const_iterator;
    using iterator = typename std::vector<R>::iterator;
    static constexpr int type = TYPE;

    Resources() = default;
    // collects the records of the answer; throws Exception (NoRecords) when none is usable
    explicit Resources(DNS::Response const& response) {
        collect(response);
        check();
    }
    // the records of a blocking query; throws as above, or TimeoutException or
    // RcodeException
    Resources(Context& context, char const* name) {
        blockingQuery(context, name, TYPE, this);
        check();
    }
    Resources(Resources const&) = default;
    Resources(Resources&&) = default;
    Resources& operator=(Resources const&) = default;
    Resources& operator=(Resources&&) = default;
    virtual ~Resources() = default;

    void onResolved(DNS::Operation const*, DNS::Response const& response) override { collect(response); }
    void onFailure(DNS::Operation const*, int rcode) override { rcode_ = rcode; }
    void onTimeout(DNS::Operation const*) override { timeout_ = true; }

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    R const& operator[](std::size_t index) const { return records_[index]; }
    R& operator[](std::size_t index) { return records_[index]; }
    const_iterator begin() const { return records_.begin(); }
    const_iterator end() const { return records_.end(); }
    iterator begin() { return records_.begin(); }
    iterator end() { return records_.end(); }
    std::vector<R> const& records() const { return records_; }
    std::vector<R>& records() { return records_; }

protected:
    void collect(DNS::Response const& response) {
        std::size_t count = response.records(ns_s_an);
        for (std::size_t index = 0; index < count; ++index) {
            try {
                records_.emplace_back(response.handle(), int(index));
            } catch (...) {
                // another type, a failed check or no memory: only this record is lost
            }
        }
    }
    // the outcome of a query run into the collection, as an exception
    void check() const {
        if (timeout_) throw TimeoutException();
        if (rcode_ > 0) throw RcodeException(rcode_);
        if (records_.empty()) throw Exception(NoRecords);
    }

    std::vector<R> records_;
    bool timeout_ = false;
    int rcode_ = 0;
};

#define POSTVANE_DNS_RECORDS(NAME, RECORD, TYPE)                                                  \
    class NAME : public Resources<RECORD, TYPE> {                                                 \
    public:                                                                                       \
        using Resources::Resources;                                                               \
    };

POSTVANE_DNS_RECORDS(NsRecords, NsRecord, ns_t_ns)
POSTVANE_DNS_RECORDS(TxtRecords, TxtRecord, ns_t_txt)
POSTVANE_DNS_RECORDS(ARecords, ARecord, ns_t_a)
POSTVANE_DNS_RECORDS(AaaaRecords, AaaaRecord, ns_t_aaaa)
POSTVANE_DNS_RECORDS(CnameRecords, CnameRecord, ns_t_cname)
POSTVANE_DNS_RECORDS(PtrRecords, PtrRecord, ns_t_ptr)
POSTVANE_DNS_RECORDS(SpfRecords, SpfRecord, ns_t_txt)
POSTVANE_DNS_RECORDS(CaaRecords, CaaRecord, ns_t_caa)
POSTVANE_DNS_RECORDS(DkimRecords, DkimRecord, ns_t_txt)
POSTVANE_DNS_RECORDS(DmarcRecords, DmarcRecord, ns_t_txt)
POSTVANE_DNS_RECORDS(TlsaRecords, TlsaRecord, ns_t_tlsa)

#undef POSTVANE_DNS_RECORDS

// MX records, sorted by ascending preference.
class MxRecords : public Resources<MxRecord, ns_t_mx> {
public:
    MxRecords() = default;
    explicit MxRecords(DNS::Response const& response) : Resources(response) { sort(); }
    MxRecords(Context& context, char const* name) : Resources(context, name) { sort(); }

    // by preference, ascending; equal preferences in no defined order
    void sort();
};

} // namespace Tavolen::Dns
