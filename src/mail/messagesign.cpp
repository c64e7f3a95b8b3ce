// The final object of a message: pending HTML written back, the system's own DKIM
// signatures and ARC sets renewed, and the preparation for a hop's capabilities.
#include <strings.h>
#include <cstring>
#include <string>
#include <vector>
#include "dns/names/hostname.h"
#include "mail/dkim/arc.h"
#include "mime/signature.h"
#include "mail/dkim/signing.h"
#include "mail/message.h"
#include "mime/header.h"

namespace Tavolen::Mail {

namespace {

// d= in its ASCII form against the key's domain, ignoring case; throws when d= is no
// host name
bool sameDomain(std::string const& domain, Dns::Hostname const& key) {
    Dns::Hostname signer(domain.c_str(), false);
    return signer.ascii() && key.ascii() && strcasecmp(signer.ascii(), key.ascii()) == 0;
}

bool sameDkimKey(Mime::DkimSignature const& signature, ExtDkimKey const& key) {
    return strcasecmp(signature.selector().c_str(), key.selector().c_str()) == 0 &&
           sameDomain(signature.domain(), key.domain());
}

} // namespace

bool Message::containssignature(Mime::DkimSignatures const& signatures, ExtDkimKey const& key) const {
    // a malformed signature (a required tag missing, say h=) verifies nowhere: it is no
    // signature of the key, whatever d= and s= it names
    for (std::size_t i = 0; i < signatures.size(); ++i)
        if (!signatures[i].malformed() && sameDkimKey(signatures[i], key)) return true;
    return false;
}

bool Message::containssignature(Mime::ArcSealOrder const& order, ArcKey const& key) const {
    for (int position : order.messages()) {
        Mime::Value const& value = order.header()[std::size_t(position)].value();
        std::unique_ptr<Mime::DkimSignature> signature;
        try {
            signature = std::make_unique<Mime::DkimSignature>(value.data(), value.size(), true, true);
            std::stoi(signature->tags().at("i"));
        } catch (std::exception const&) {
            continue;
        }
        auto const& tags = signature->tags();
        bool complete = true;
        for (char const* name : {"i", "a", "b", "bh", "d", "s"})
            if (!tags.count(name)) complete = false;
        if (!complete) continue;
        if (signature->selector() == key.selector() && sameDomain(signature->domain(), key.domain())) return true;
    }
    return false;
}

bool Message::containskey(Mime::DkimSignature const& signature) const {
    for (auto const& key : dkimKeys_)
        if (sameDkimKey(signature, key)) return true;
    return false;
}

bool Message::containskey(Mime::Line const& line) const {
    if (!line.key().equals("dkim-signature", 14)) return false;
    try {
        Mime::DkimSignature signature(line.value().data(), line.value().size(), true, false);
        return containskey(signature);
    } catch (...) {
        return false;
    }
}

Mime::Object* Message::object() const {
    // a tree written back changes the HTML under any earlier signature of our own
    if (writeBack() || rewritten_) {
        if (!dkimKeys_.empty() || !arcKeys_.empty()) signing_ = 1;
        rewritten_ = false;
    }
    if (signing_ == 1) {
        mime_->header().remove([this](Mime::Line const& line) { return containskey(line); });
        std::vector<std::string> ids;
        for (auto const& key : arcKeys_) ids.push_back(key.authservId());
        mime_->unresign(ids);
        signing_ = 2;
    }
    if (signing_ != 2) return mime_;

    if (!dkimKeys_.empty()) {
        // read once: two keys of one domain and selector both sign, the later replaces
        Mime::DkimSignatures signatures(*mime_);
        for (auto const& key : dkimKeys_) {
            if (containssignature(signatures, key)) continue;
            mime_->sign(Mime::Capabilities::standard(), key, key.headers(), key.expiry(), key.oversign(),
                        key.canonicalization());
        }
    }
    if (!arcKeys_.empty()) {
        try {
            // which keys have sealed is decided on the chain as it stood: the ordering's
            // positions do not follow the lines that sealing puts on top
            Mime::ArcSealOrder order(mime_->header());
            std::vector<bool> sealed;
            for (auto const& key : arcKeys_) sealed.push_back(containssignature(order, key));
            for (std::size_t i = 0; i < arcKeys_.size(); ++i) {
                if (sealed[i]) continue;
                ArcKey const& key = arcKeys_[i];
                mime_->resign(Mime::Capabilities::standard(), key, key.authservId(), key.expiry(), key.oversign());
            }
        } catch (...) {
            // a chain that cannot be read is not sealed; nothing to report
        }
    }
    signing_ = 0;
    return mime_;
}

bool Message::fix(Mime::Capabilities const& capabilities) {
    // a foreign signature keeps every byte: a header too that would be written again
    if (mime_->encodable(capabilities) &&
        (!mime_->header().contains("dkim-signature") || mime_->intact(capabilities)))
        return true;
    signing_ = 1;
    // our own signatures would block the re-encoding; object() renews them
    mime_->header().remove([this](Mime::Line const& line) { return containskey(line); });
    return mime_->fix(capabilities);
}

} // namespace Tavolen::Mail
