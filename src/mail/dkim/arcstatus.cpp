// Validating an ARC chain: the public keys of its signatures, the message signature
// and every seal, newest first.
#include <cctype>
#include <stdexcept>
#include "dns/resolver/error.h"
#include "dns/names/hostname.h"
#include "mail/dkim/arc.h"
#include "mime/header.h"
#include "mime/object.h"
#include "openssl/crypto/base64.h"
#include "openssl/library/exception.h"
#include "openssl/crypto/keys.h"
#include "openssl/crypto/signature.h"

namespace Tavolen::Mime {

namespace {

std::string withoutSpace(std::string const& text) {
    std::string out;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
    return out;
}

} // namespace

// Each round takes one pair off pending, by an erase or through error(), and that is what ends the
// loop.
ArcPublicKeys::ArcPublicKeys(Dns::Context& context, ArcSignatures const& signatures) {
    require(signatures);
    while (!pending.empty()) {
        // A copy, because erasing the pair from pending would destroy an element referred to.
        Key key = *pending.begin();
        // Such a pair ends up in neither map; if ArcStatus comes to look it up, it counts as
        // missing.
        if (key.domain.empty() || key.selector.empty()) {
            pending.erase(pending.begin());
            continue;
        }
        try {
            Dns::Hostname domain(key.domain.c_str(), false);
            if (!domain.ascii()) throw Dns::Exception("empty domain", Dns::NoRecords);
            // Selector s1 and domain example.org give s1._domainkey.example.org.
            std::string name = key.selector + "._domainkey." + domain.ascii();
            Dns::DkimRecords found(context, name.c_str());
            records.emplace(key, std::move(found));
            pending.erase(key);
        } catch (Dns::Exception const& e) {
            bool temporary = e.temporary();
            error(key.domain.c_str(), key.selector.c_str(),
                  temporary ? "Temporary exception fetching DNS" : "Permanent error fetching DNS", temporary);
        } catch (std::exception const&) {
            error(key.domain.c_str(), key.selector.c_str(), "Error fetching DNS records", false);
        }
    }
}

// Seals that share a domain and selector collapse into one entry of the set and cost one lookup.
// Of the message signatures only the newest is asked for, as ArcStatus verifies no other.
void ArcPublicKeys::require(ArcSignatures const& signatures) {
    pending.insert(Key{signatures.message().domain(), signatures.message().selector()});
    for (auto const& seal : signatures.seals()) pending.insert(Key{seal.domain(), seal.selector()});
}

void ArcPublicKeys::error(char const* domain, char const* selector, char const* message, bool temporary) {
    Key key{domain ? domain : "", selector ? selector : ""};
    errors.emplace(key, Error{message ? message : "", temporary});
    pending.erase(key);
}

// result_ starts as cvfail, so each early return that sets only a reason means a failed chain;
// none and pass are assigned explicitly.
ArcStatus::ArcStatus(Object const& object, ArcSignatures const& signatures, ArcPublicKeys const& keys)
    : signatures_(signatures) {
    if (!signatures.error().empty()) {
        reason_ = signatures.error();
        return;
    }
    ArcSealOrder const* order = signatures.order();
    if (!order || order->size() == 0) {
        result_ = cvnone;
        return;
    }
    // Missing keys are counted and not thrown at once, so that a definite failure further down
    // still decides: with the message key missing but seal 2 broken, the result is fail and no
    // exception.
    std::size_t missing = 0;
    auto text = [](char const* reason) { return std::string(reason ? reason : ""); };

    ArcMessageSignature const& message = signatures.message();
    ArcPublicKeys::Key pair{message.domain(), message.selector()};
    // Records are looked up before errors, so a pair present in both maps is verified and its
    // error ignored.
    if (auto found = keys.records.find(pair); found != keys.records.end()) {
        ArcMessageStatus status(message);
        status.initialize(object, message, found->second);
        if (status.result() != Status::pass) {
            reason_ = "Top AMS invalid: " + text(status.reason());
            return;
        }
    } else if (auto failed = keys.errors.find(pair); failed != keys.errors.end()) {
        reason_ = failed->second.message;
        temporary_ = failed->second.temporary;
        return;
    } else {
        ++missing;
    }

    auto const& seals = signatures.seals();
    for (std::size_t k = seals.size(); k > 0; --k) {
        ArcSealSignature const& seal = seals[k - 1];
        std::string hop = "Invalid arc-seal hop[" + std::to_string(k) + "]: ";
        ArcPublicKeys::Key key{seal.domain(), seal.selector()};
        if (auto found = keys.records.find(key); found != keys.records.end()) {
            ArcSealStatus status(seal, *order);
            status.initialize(object, seal, found->second);
            if (status.result() != Status::pass) {
                reason_ = hop + text(status.reason());
                return;
            }
        } else if (auto failed = keys.errors.find(key); failed != keys.errors.end()) {
            reason_ = hop + failed->second.message;
            temporary_ = failed->second.temporary;
            return;
        } else {
            ++missing;
        }
    }
    if (missing > 0) throw std::runtime_error("not enough public keys to determine validity");
    result_ = cvpass;
}

char const* ArcSealStatus::initialize(Object const&, DkimSignature const&, OpenSSL::PublicKey const& key, bool) {
    if (!seal_.complete()) return set(permerror, "Not all parameters set in signature");
    try {
        Algorithm algorithm(seal_.algorithm().c_str());
        // The b= value may hold blanks, such as those PartialSignature puts between its pieces, so
        // they are taken out before decoding.
        std::string decoded = OpenSSL::Base64::decode(withoutSpace(seal_.signature()));
        OpenSSL::Signature check(key, decoded.data(), decoded.size(), algorithm.digest());
        std::string signed_ = data(order_, seal_);
        if (!check.verify(signed_)) return set(permerror, "Header hash does not match");
        // a pass keeps whatever an earlier record left
        return result_ = pass;
    } catch (std::exception const&) {
        // OpenSSL keeps its errors in a queue per thread; entries left there could be taken for
        // the failure of a later call.
        OpenSSL::clearErrors();
        return set(permerror, "Unknown, caught exception");
    }
}

// For instance 2 the lines are results, message and seal of set 1, results and message of set 2,
// then the seal of set 2 with b= emptied. A cv=fail seal signs only its own set, but ArcStatus
// does not get here with one, since ArcSignatures refuses it.
std::string ArcSealStatus::data(ArcSealOrder const& order, ArcSealSignature const& seal) {
    int instance = seal.instance();
    // The instance indexes the order's lists below, so one outside 1 to size() has to be stopped
    // first.
    if (instance < 1 || std::size_t(instance) > order.size()) throw std::runtime_error("seal outside the chain");
    Header const& header = order.header();
    CanonicalizedHeader canonical(Capabilities::utf8(), false);
    for (int k = 1; k <= instance; ++k) {
        canonical.add(header[std::size_t(order.results()[std::size_t(k - 1)])]);
        canonical.add(header[std::size_t(order.messages()[std::size_t(k - 1)])]);
        // The seal's own line is left out here because it goes last and without its signature
        // value.
        if (k < instance) canonical.add(header[std::size_t(order.seals()[std::size_t(k - 1)])]);
    }
    Value const& value = header[std::size_t(order.seals()[std::size_t(instance - 1)])].value();
    NakedSignature naked(value.data(), value.size());
    Key const& name = seal.key();
    std::string text(name.data(), name.size());
    text += ":";
    text += naked.str();
    text += "\r\n";
    // The rebuilt line passes through the same relaxed form as the others, which lower-cases the
    // name and drops the line end, so it matches the text the sealer appended by hand.
    Line line(text.c_str());
    canonical.add(line);
    return canonical.text();
}

} // namespace Tavolen::Mime
