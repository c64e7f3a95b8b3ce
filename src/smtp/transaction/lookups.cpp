/*
 * Turns DNS key records into one verdict per DKIM signature or one per ARC chain. A lookup enters
 * its list on construction, sends its queries in start, and from then on is driven by the
 * resolver's callbacks or by expire. Each path that reports ends in delete this, and the
 * destructor takes the object out of the list. Callers must therefore not touch a lookup after
 * such a call, nor hold an iterator to its list entry across it.
 */
#include "smtp/transaction/lookups.h"
#include "dns/resolver/records.h"
#include "dns/resolver/resolver.h"
#include "mime/signature.h"
#include "mail/dkim/verify.h"

namespace Smtp {

using Tavolen::Mime::Status;

KeyLookup::KeyLookup(Tavolen::Dns::Resolver* resolver, List* list) : resolver_(resolver), list_(list) {
    if (list_) list_->insert(this);
}

// The list must outlive its lookups, because each one erases itself here.
KeyLookup::~KeyLookup() {
    if (list_) list_->erase(this);
}

void KeyLookup::cancel() {
    if (resolver_) resolver_->cancel(this);
    delete this;
}

// No resolver is known before start, so the base gets null; expire and cancel test for that and
// can end a lookup that was never started.
DkimLookup::DkimLookup(DkimHandler* handler, Tavolen::Mime::Object const& object,
                       std::vector<Tavolen::Mime::DkimSignature const*> signatures,
                       std::shared_ptr<Tavolen::Mime::BodyHashes> bodies, List* list)
    : KeyLookup(nullptr, list), handler_(handler), object_(object), signatures_(std::move(signatures)),
      bodies_(std::move(bodies)) {}

void DkimLookup::start(Tavolen::Dns::Resolver* resolver, char const* domain, char const* selector) {
    // Stored before the query goes out, since an answer given inside the call would delete this
    // object.
    resolver_ = resolver;
    resolver->dkimrecords(domain, selector, this);
}

void DkimLookup::expire(char const* reason) {
    if (resolver_) resolver_->cancel(this);
    onError(nullptr, nullptr, Tavolen::Dns::Temporary, reason);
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
        // Only Temporary becomes temperror; every other error code counts as permanent.
        status.result(error == Tavolen::Dns::Temporary ? Status::temperror : Status::permerror);
        status.reason(message);
        handler_->onResolved(status);
    }
    delete this;
}

ArcLookup::ArcLookup(Tavolen::Dns::Resolver* resolver, ArcHandler* handler, Tavolen::Mime::Object const& object,
                     List* list)
    : KeyLookup(resolver, list), handler_(handler), object_(object), signatures_(object) {}

void ArcLookup::expire(char const* reason) {
    resolver_->cancel(this);
    // a copy: the set shrinks as the errors are recorded
    auto const pending = keys_.pending;
    for (auto const& pair : pending) keys_.error(pair.domain.c_str(), pair.selector.c_str(), reason, true);
    finalize();
}

void ArcLookup::start() {
    if (!signatures_.error().empty() || !signatures_.order() || signatures_.order()->size() == 0) return finalize();
    keys_.require(signatures_);
    if (keys_.pending.empty()) return finalize();
    // a copy: the set shrinks as the answers arrive
    auto const pairs = keys_.pending;
    // Set before the first query, so that an answer arriving inside dkimrecords is counted
    // correctly. With two pairs the count goes 2, 1, 0; at 0 the object is deleted, and the loop
    // then touches only its local copy.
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
    // A std::exception thrown while judging becomes onFailed, so the handler still hears of the
    // chain and the delete below is reached.
    try {
        Tavolen::Mime::ArcStatus status(object_, signatures_, keys_);
        handler_->onResolved(status);
    } catch (std::exception const& e) {
        handler_->onFailed(signatures_, e.what());
    }
    delete this;
}

} // namespace Smtp
