#pragma once
// The mail servers of a recipient domain as a normalised, hashed list: two domains
// whose mail goes to the same servers at the same relative preferences have equal
// identities, whatever the preference numbers, the letter case or the answer order.
#include <cstdint>
#include <memory>
#include <vector>
#include "dns/names/hostname.h"
#include "dns/resolver/resources.h"
#include "identifier/hash.h"

namespace Identifier {

// One mail exchanger: its name, its preference level (0 for the most preferred
// records, one more at every higher preference value) and its TLSA records once
// they are known.
class MxServer {
public:
    MxServer(Tavolen::Dns::Hostname name, std::uint32_t priority) : name(std::move(name)), priority(priority) {}
    MxServer(MxServer const&) = default;
    MxServer(MxServer&&) = default;
    MxServer& operator=(MxServer const&) = default;
    MxServer& operator=(MxServer&&) = default;
    virtual ~MxServer() = default;

    bool operator==(MxServer const& that) const;
    bool operator<(MxServer const& that) const;

    Tavolen::Dns::Hostname name;
    std::uint32_t priority;
    // shared by the copies of the server: the records never change once stored
    std::shared_ptr<Tavolen::Dns::TlsaRecords const> tlsa;
};

// The mail exchangers of a domain, sorted by priority, then by name.
class NormalizedMxs {
public:
    NormalizedMxs() = default;
    // from one MX answer, sorted by ascending preference; a record whose name
    // cannot be converted gives no server but still counts for the levels
    explicit NormalizedMxs(Tavolen::Dns::MxRecords const& records);
    virtual ~NormalizedMxs() = default;

    // stores the TLSA records with the first server of that name; false when
    // there is none
    bool add(Tavolen::Dns::Hostname const& name, Tavolen::Dns::TlsaRecords&& records);

    bool operator==(NormalizedMxs const& that) const;
    bool operator<(NormalizedMxs const& that) const;

    bool hasRecords = false;
    std::vector<MxServer> servers;
};

// The mail-server identity of a domain: the list and its hash. Ordered by hash,
// lists compared only on equal hashes.
class MX {
public:
    MX() = default;
    explicit MX(Tavolen::Dns::MxRecords const& records) : mxs(records), hash(mxs) {}
    virtual ~MX() = default;

    bool operator==(MX const& that) const { return hash.value == that.hash.value && mxs == that.mxs; }
    bool operator<(MX const& that) const {
        if (hash.value != that.hash.value) return hash.value < that.hash.value;
        return mxs < that.mxs;
    }

    NormalizedMxs mxs;
    Hash hash;
};

// ASCII-only case-insensitive comparison of two texts (null counts as empty)
int compareCaseless(char const* a, char const* b);

} // namespace Identifier
