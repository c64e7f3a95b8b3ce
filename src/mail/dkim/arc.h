#pragma once
// ARC chains: the sets of ARC-Authentication-Results, ARC-Message-Signature and ARC-Seal
// lines of a message grouped by instance, the collected chain with the reason it cannot
// be used, the public keys of its signatures, its validation, and the building of a new
// set when a message is sealed. The three fields as values are the MIME library's
// (mime/arcfields.h); their sealing constructors are defined here (arcseal.cpp).
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "dns/resolver/resources.h"
#include "mail/dkim/verify.h"
#include "mime/arcfields.h"

namespace Tavolen::Dns {
class Context;
}

namespace Tavolen::Mime {

class ArcSignData;
class Header;
class Object;

// The chain validation words; a status holds one of these pointers.
extern char const* const cvnone;
extern char const* const cvpass;
extern char const* const cvfail;

// The header positions of the ARC lines by instance: entry k-1 of each list is the line
// of instance k. Throws std::runtime_error unless instances 1 to n are complete sets.
class ArcSealOrder {
public:
    explicit ArcSealOrder(Header const& header);
    virtual ~ArcSealOrder() = default;

    Header const& header() const { return header_; }
    std::vector<int> const& results() const { return results_; }
    std::vector<int> const& messages() const { return messages_; }
    std::vector<int> const& seals() const { return seals_; }
    // the number of sets
    std::size_t size() const { return results_.size(); }

private:
    Header const& header_;
    std::vector<int> results_;
    std::vector<int> messages_;
    std::vector<int> seals_;
};

// The chain of one message. Never throws for a malformed chain: error() says why it
// cannot be used (empty for a sound chain, also for one without ARC lines). The object's
// header must outlive it.
class ArcSignatures {
public:
    // a longer chain is refused before any of its signatures is read
    static constexpr std::size_t maximum = 50;

    explicit ArcSignatures(Object const& object);
    ArcSignatures(ArcSignatures const&) = delete;
    ArcSignatures& operator=(ArcSignatures const&) = delete;
    virtual ~ArcSignatures() = default;

    // the newest ARC-Message-Signature (empty until parsed)
    ArcMessageSignature const& message() const { return message_; }
    operator ArcMessageSignature const&() const { return message_; }
    // entry k-1: the seal of instance k
    std::vector<ArcSealSignature> const& seals() const { return seals_; }
    // null when the ordering failed
    ArcSealOrder const* order() const { return order_.get(); }
    std::string const& error() const { return error_; }

private:
    bool parseSignature();
    bool parseChain();

    ArcMessageSignature message_;
    std::vector<ArcSealSignature> seals_;
    std::unique_ptr<ArcSealOrder> order_;
    std::string error_;
};

// The key records of every (domain, selector) pair of a chain, or why their lookup
// failed. Pairs compare byte by byte.
class ArcPublicKeys {
public:
    struct Key {
        std::string domain;
        std::string selector;
        bool operator<(Key const& that) const {
            return domain != that.domain ? domain < that.domain : selector < that.selector;
        }
    };
    struct Error {
        std::string message;
        bool temporary = false;
    };

    ArcPublicKeys() = default;
    // fetches the records of every pair through the blocking context, one pair after
    // another; a failed lookup becomes the pair's error, never an exception
    ArcPublicKeys(Dns::Context& context, ArcSignatures const& signatures);
    virtual ~ArcPublicKeys() = default;

    // files an error for the pair (an existing one stays) and takes it off pending
    void error(char const* domain, char const* selector, char const* message, bool temporary);
    // puts the pairs of the chain's signatures into pending
    void require(ArcSignatures const& signatures);

    std::map<Key, Dns::DkimRecords> records;
    std::map<Key, Error> errors;
    std::set<Key> pending;
};

// Whether a chain is intact: cvnone, cvpass or cvfail with a reason. Throws
// std::runtime_error "not enough public keys to determine validity" when the keys
// do not account for a signature it has to check; callers catch it.
class ArcStatus {
public:
    ArcStatus(Object const& object, ArcSignatures const& signatures, ArcPublicKeys const& keys);
    virtual ~ArcStatus() = default;

    ArcSignatures const& signatures() const { return signatures_; }
    char const* result() const { return result_; }
    std::string const& reason() const { return reason_; }
    bool temporary() const { return temporary_; }

private:
    ArcSignatures const& signatures_;
    char const* result_ = cvfail;
    std::string reason_;
    bool temporary_ = false;
};

// The newest ARC-Message-Signature, verified like a DKIM signature.
class ArcMessageStatus : public SignatureStatus {
public:
    explicit ArcMessageStatus(ArcMessageSignature const& signature) : signature_(signature) {}
    ~ArcMessageStatus() override = default;
    ArcMessageSignature const& signature() const { return signature_; }

private:
    ArcMessageSignature const& signature_;
};

// One ARC-Seal over the ARC lines of its instance and the ones below.
class ArcSealStatus : public SignatureStatus {
public:
    ArcSealStatus(ArcSealSignature const& seal, ArcSealOrder const& order) : seal_(seal), order_(order) {}
    ~ArcSealStatus() override = default;

    using SignatureStatus::initialize;
    // verifies the seal it was built for; the arguments other than the key are not used
    char const* initialize(Object const& object, DkimSignature const& signature, OpenSSL::PublicKey const& key,
                           bool strict) override;

    // the data a seal of that instance signs: the lines of the sets below, the results
    // and message signature of its own set and its own line with b= emptied, relaxed
    static std::string data(ArcSealOrder const& order, ArcSealSignature const& seal);

private:
    ArcSealSignature const& seal_;
    ArcSealOrder const& order_;
};

// The inputs of one new set.
class ArcSignData {
public:
    // validates the chain (ArcStatus throws as described there)
    ArcSignData(Object& object, ArcSignatures const& signatures, ArcPublicKeys const& keys, DkimKey const& key);
    virtual ~ArcSignData() = default;

    Object& object;
    ArcSignatures const& signatures;
    ArcPublicKeys const& keys;
    ArcStatus status;
    int instance;
    char const* validation;
    DkimKey const& key;
};

// The blocking DNS context that sealing with an authentication service id makes for
// its call; tests replace it (null restores the system's). Returns the factory before.
using ArcContextFactory = std::unique_ptr<Dns::Context> (*)();
ArcContextFactory arcContextFactory(ArcContextFactory factory);

} // namespace Tavolen::Mime
