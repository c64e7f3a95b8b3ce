#include "smtp/lookups.h"
#include "dns/records.h"
#include "dns/resolver.h"
#include "mail/dkim/signature.h"
#include "mail/dkim/verify.h"

namespace Smtp {

using Tavolen::Mime::Status;

DkimLookup::DkimLookup(DkimHandler* handler, Tavolen::Mime::Object const& object,
                       std::vector<Tavolen::Mime::DkimSignature const*> signatures,
                       std::shared_ptr<Tavolen::Mime::BodyHashes> bodies)
    : handler_(handler), object_(object), signatures_(std::move(signatures)), bodies_(std::move(bodies)) {}

void DkimLookup::start(Tavolen::Dns::Resolver* resolver, char const* domain, char const* selector) {
    resolver->dkimrecords(domain, selector, this);
}

void DkimLookup::onResolved(char const*, char const*, Tavolen::Dns::DkimRecords&& records) {
    for (auto const* signature : signatures_) {
        Tavolen::Mime::DkimStatus status(signature);
        status.result(Status::permerror);
        status.bodies(bodies_.get());
        status.initialize(object_, *signature, records);
        handler_->onResolved(status);
    }
    delete this;
}

void DkimLookup::onError(char const*, char const*, Tavolen::Dns::Error error, char const* message) {
    // the text lives as long as this call: every status is reported inside it
    for (auto const* signature : signatures_) {
        Tavolen::Mime::DkimStatus status(signature);
        status.result(error == Tavolen::Dns::Temporary ? Status::temperror : Status::permerror);
        status.reason(message);
        handler_->onResolved(status);
    }
    delete this;
}

ArcLookup::ArcLookup(Tavolen::Dns::Resolver* resolver, ArcHandler* handler, Tavolen::Mime::Object const& object)
    : resolver_(resolver), handler_(handler), object_(object), signatures_(object) {}

void ArcLookup::start() {
    if (!signatures_.error().empty() || !signatures_.order() || signatures_.order()->size() == 0) return finalize();
    keys_.require(signatures_);
    if (keys_.pending.empty()) return finalize();
    // a copy: the set shrinks as the answers arrive
    auto const pairs = keys_.pending;
    outstanding_ = pairs.size();
    for (auto const& pair : pairs) resolver_->dkimrecords(pair.domain.c_str(), pair.selector.c_str(), this);
}

void ArcLookup::onResolved(char const* domain, char const* selector, Tavolen::Dns::DkimRecords&& records) {
    Tavolen::Mime::ArcPublicKeys::Key key{domain, selector};
    keys_.records.emplace(key, records);
    keys_.pending.erase(key);
    answered();
}

void ArcLookup::onError(char const* domain, char const* selector, Tavolen::Dns::Error error, char const* message) {
    keys_.error(domain, selector, message, error == Tavolen::Dns::Temporary);
    answered();
}

void ArcLookup::answered() {
    // counted, not matched by name: a name the answer spells differently must not
    // leave the chain waiting for ever
    if (--outstanding_ == 0) finalize();
}

void ArcLookup::finalize() {
    try {
        Tavolen::Mime::ArcStatus status(object_, signatures_, keys_);
        handler_->onResolved(status);
    } catch (std::exception const& e) {
        handler_->onFailed(signatures_, e.what());
    }
    delete this;
}

} // namespace Smtp
