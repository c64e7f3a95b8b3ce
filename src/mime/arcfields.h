#pragma once
// The ARC header fields as values: the instance prefix of an ARC-Authentication-Results
// value, ARC-Authentication-Results, ARC-Seal and ARC-Message-Signature, parsed and
// written back. The chain they make, its validation and the sealing constructors of the
// two signatures (defined in src/mail/dkim/arcseal.cpp, library pv_dkim) are in
// mail/dkim/arc.h.
#include <cstdint>
#include "mime/authresults.h"
#include "mime/signature.h"

namespace Tavolen::Mime {

class ArcAuthenticationResults;
class ArcMessageSignature;
class ArcSignData;
class Header;
class Key;
class Value;

// The instance prefix ("i", "=", a number, ";") that opens an ARC-Authentication-Results
// value. The number is read like std::stoi (its std::invalid_argument and
// std::out_of_range pass through); other faults throw std::runtime_error.
class ArcAuthenticationInstance {
public:
    ArcAuthenticationInstance(char const* data, std::size_t size);
    // the prefix of a field being built
    explicit ArcAuthenticationInstance(int instance) : instance_(instance) {}
    virtual ~ArcAuthenticationInstance() = default;

    // bytes of the value up to and including the ";"
    std::uint64_t consumed() const { return consumed_; }
    int instance() const { return instance_; }

protected:
    std::uint64_t consumed_ = 0;
    int instance_ = 0;
};

// An ARC-Seal value: i, a, b, cv, d, s and t.
class ArcSealSignature : public DkimSignature {
public:
    // strict: the required tags must be present (std::runtime_error "header is incomplete")
    ArcSealSignature(char const* data, std::size_t size, bool strict = true);
    // builds and signs the seal of a new set (sealing)
    ArcSealSignature(Capabilities const& capabilities, ArcSignData const& bundle,
                     ArcAuthenticationResults const& results, ArcMessageSignature const& message);
    ~ArcSealSignature() override = default;

    int instance() const { return instance_; }
    bool complete() const override;
    // "ARC-Seal"
    Key const& key() const override;

private:
    int instance_ = 0;
};

// An ARC-Message-Signature value: i, a, b, bh, d, s and a non-empty h= list.
class ArcMessageSignature : public DkimSignature {
public:
    // the empty signature: no tags, instance 0
    ArcMessageSignature() = default;
    ArcMessageSignature(char const* data, std::size_t size, bool strict = true);
    // builds and signs the message signature of a new set (sealing)
    ArcMessageSignature(Capabilities const& capabilities, ArcSignData& bundle, long expiry, bool oversign);
    ~ArcMessageSignature() override = default;

    int instance() const { return instance_; }
    bool complete() const override;
    // "ARC-Message-Signature"
    Key const& key() const override;
    // the value of the line whose tags equal these, or the shared empty value
    Value const& original(Header const& header) const override;

private:
    int instance_ = 0;
};

// An ARC-Authentication-Results value: "i=N;" directly followed by the results.
class ArcAuthenticationResults : public ArcAuthenticationInstance, public AuthenticationResults {
public:
    ArcAuthenticationResults(int instance, AuthenticationResults const& results);
    ~ArcAuthenticationResults() override = default;

    using AuthenticationResults::encode;
    std::size_t encode(Filter::Result* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::WordWrap* result, Capabilities const& capabilities, bool persistent) const override;
    std::size_t encode(Filter::LineLength* result, Capabilities const& capabilities, bool persistent) const override;
};

} // namespace Tavolen::Mime
