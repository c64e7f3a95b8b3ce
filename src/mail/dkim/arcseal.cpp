// Sealing: a new ARC set built over the chain of a message and put on top of its
// header, and the removal of the newest sets that carry given service ids.
#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include "dns/resolver/blocking.h"
#include "dns/names/hostname.h"
#include "mail/dkim/arc.h"
#include "mail/dkim/signing.h"
#include "mime/filter/sinks.h"
#include "mime/header.h"
#include "mime/object.h"

namespace Tavolen::Mime {

namespace {

// Builds a new ARC set and puts it on the header, or takes the newest sets off again. The resign
// overloads feed each other: the first gathers results by service id and makes a DNS context, the
// second reads the chain and fetches its keys, the third builds and inserts the set. Each of them
// turns an exception into false. The fields are built in the order results, message signature,
// seal, because the seal signs the text of the other two, and the header is touched only once all
// three exist.
std::string printed(long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%ld", value);
    return buffer;
}

std::unique_ptr<Dns::Context> systemContext() {
    return std::make_unique<Dns::Context>();
}

// Atomic because one thread may exchange the factory while another loads it to seal. It is never
// null, as arcContextFactory replaces null with systemContext.
std::atomic<ArcContextFactory> currentFactory{&systemContext};

// adds "name:" and the field's text form as one line
void addLine(CanonicalizedHeader& canonical, char const* name, Encodable const& field) {
    // Callers pass the name with its colon, so the text forms a whole header line for Line to take
    // apart.
    std::string text = name;
    text += field.str(true);
    text += "\r\n";
    Line line(text.c_str());
    canonical.add(line);
}

} // namespace

ArcContextFactory arcContextFactory(ArcContextFactory factory) {
    return currentFactory.exchange(factory ? factory : &systemContext);
}

// Members are initialized in the order the class declares them, and validation reads status, so
// status has to stay declared ahead of it. The instance is one above the chain: two sets give 3,
// none gives 1. The key is held by reference and must outlive the bundle.
ArcSignData::ArcSignData(Object& object, ArcSignatures const& signatures, ArcPublicKeys const& keys,
                         DkimKey const& key)
    : object(object),
      signatures(signatures),
      keys(keys),
      status(object, signatures, keys),
      instance(signatures.order() ? int(signatures.order()->size()) + 1 : 1),
      validation(status.result()),
      key(key) {}

// Sets every tag but b, then signs the canonical header lines followed by this field's own text
// with an empty b. bundle.key supplies the algorithm, selector and domain as well as the signing
// key.
ArcMessageSignature::ArcMessageSignature(Capabilities const& capabilities, ArcSignData& bundle, long expiry,
                                         bool oversign) {
    Object const& object = bundle.object;
    DkimKey const& key = bundle.key;
    Header const& header = object.header();

    CanonicalizedHeader canonical(capabilities, false);
    auto const& names = DkimHeader::defaults();
    // Runs from the bottom line up, because a DKIM verifier matches repeated names in h= from the
    // bottom. The decrement inside the condition lets the unsigned index visit 0 and stop, also
    // for an empty header.
    for (std::size_t i = header.size(); i-- > 0;) {
        Line const& line = header[i];
        Key const& name = line.key();
        // Without the length test a short field name would match any longer known name that begins
        // with it.
        bool listed = name.equals("dkim-signature", 14) || std::any_of(names.begin(), names.end(), [&](char const* known) {
                          return std::strlen(known) == name.size() && strncasecmp(known, name.data(), name.size()) == 0;
                      });
        if (listed) canonical.add(line);
    }
    CanonicalizedBody body(capabilities, object.body(), false);
    Algorithm algorithm(key.algorithm().c_str());

    instance_ = bundle.instance;
    set("i", std::to_string(instance_));
    set("a", key.algorithm());
    set("q", "dns/txt");
    set("c", "relaxed/relaxed");
    set("t", printed(dkimNow()));
    set("s", key.selector());
    set("d", key.domain().ascii() ? key.domain().ascii() : "");
    // The names come from canonical, which recorded them as it added the lines, so h= lists the
    // fields in the order they are signed. The inner block ends the sink before list is read.
    std::string list;
    {
        Filter::String sink(&list);
        canonical.names().encode(&sink, false);
    }
    headers(list.data(), list.size(), oversign);
    // Zero means no expiry tag. Any other value is written as it is, so it has to be an absolute
    // time like t, not a duration.
    if (expiry != 0) set("x", printed(expiry));
    set("bh", BodyHash(body, algorithm).str());

    // The own line is written directly in relaxed form: lower-case name, no blank after the colon,
    // no line end. Every other tag must be set before str() runs, since a tag set later would be
    // in the field but not in the signed text.
    std::string data = canonical.text();
    data += "\r\narc-message-signature:";
    data += str(true);
    data += "; b=";
    set("b", PartialSignature(key, data, 72).str());
}

ArcSealSignature::ArcSealSignature(Capabilities const& capabilities, ArcSignData const& bundle,
                                   ArcAuthenticationResults const& results, ArcMessageSignature const& message) {
    DkimKey const& key = bundle.key;
    instance_ = bundle.instance;
    set("i", std::to_string(instance_));
    set("a", key.algorithm());
    set("s", key.selector());
    set("d", key.domain().ascii() ? key.domain().ascii() : "");
    set("cv", bundle.validation);
    set("t", printed(dkimNow()));

    CanonicalizedHeader canonical(capabilities, false);
    ArcSealOrder const* order = bundle.signatures.order();
    // a seal that says the chain failed covers its own set only
    if (order && instance_ > 1 && bundle.validation != cvfail) {
        Header const& header = order->header();
        // Instance 3 covers results, message and seal of set 1, then the same of set 2, then the
        // new results and message. ArcSealStatus::data has to add the lines in the same order or
        // the seal will not verify.
        for (std::size_t k = 1; k < std::size_t(instance_); ++k) {
            canonical.add(header[std::size_t(order->results()[k - 1])]);
            canonical.add(header[std::size_t(order->messages()[k - 1])]);
            canonical.add(header[std::size_t(order->seals()[k - 1])]);
        }
    }
    // The new fields are not in the header yet, so they are rendered from the objects.
    addLine(canonical, "arc-authentication-results:", results);
    addLine(canonical, "arc-message-signature:", message);

    std::string data = canonical.text();
    data += "\r\narc-seal:";
    data += str(true);
    data += "; b=";
    set("b", PartialSignature(key, data, 72).str());
}

bool Object::resign(Capabilities const& capabilities, DkimKey const& key, std::string const& servid, long expiry,
                    bool oversign) {
    try {
        // The id is looked up first, so that a message without results for it costs no DNS
        // context.
        AuthenticationResultsList found(header_, servid, true);
        if (found.size() == 0) return false;
        // every field of the id, top first, as one set of results
        AuthenticationResults combined = found[0];
        // Starts at 1 because combined is already a copy of the first field.
        for (std::size_t i = 1; i < found.size(); ++i)
            for (auto const& result : found[i].results()) combined.add(result);
        std::unique_ptr<Dns::Context> context = currentFactory.load()();
        return resign(*context, capabilities, key, combined, expiry, oversign);
    } catch (...) {
        return false;
    }
}

bool Object::resign(Dns::Context& context, Capabilities const& capabilities, DkimKey const& key,
                    AuthenticationResults const& results, long expiry, bool oversign) {
    try {
        ArcSignatures signatures(*this);
        // a chain that cannot take another set needs no key lookup to be refused
        ArcSealOrder const* order = signatures.order();
        // Only a missing order or a full chain stops here. A chain that was ordered but has
        // another error can go on and get a set with cv=fail.
        if (!order || order->size() >= ArcSignatures::maximum) return false;
        ArcPublicKeys keys(context, signatures);
        return resign(capabilities, signatures, keys, key, results, expiry, oversign);
    } catch (...) {
        return false;
    }
}

bool Object::resign(Capabilities const& capabilities, ArcSignatures const& signatures, ArcPublicKeys const& keys,
                    DkimKey const& key, AuthenticationResults const& results, long expiry, bool oversign) {
    try {
        ArcSealOrder const* order = signatures.order();
        // The throw only leads to the catch below, so the caller sees false and not the text.
        if (!order) throw std::runtime_error(signatures.error());
        if (order->size() >= ArcSignatures::maximum) throw std::runtime_error("the chain holds the most sets allowed");
        // a chain its newest seal says failed gets no further set
        if (order->size() > 0) {
            // The top seal is read from the header and not from signatures.seals(), which may be
            // short or empty when parsing the chain stopped early.
            Value const& value = header_[std::size_t(order->seals().back())].value();
            DkimSignature top(value.data(), value.size(), false, true);
            if (strcasecmp(top.tag("cv").c_str(), cvfail) == 0) throw std::runtime_error("the chain has failed");
        }
        // ARC signs with rsa-sha256 whatever the key is configured for
        DkimKey sealing(key);
        sealing.algorithm("rsa-sha256");
        // The bundle refers to the local key copy, which therefore has to be declared first.
        // Validation runs in here and throws when keys are missing, with the header still
        // unchanged.
        ArcSignData bundle(*this, signatures, keys, sealing);
        ArcAuthenticationResults authentication(bundle.instance, results);
        ArcMessageSignature message(capabilities, bundle, expiry, oversign);
        ArcSealSignature seal(capabilities, bundle, authentication, message);
        // Each prepend goes on top, so the seal ends up first, then the message signature, then
        // the results. The line positions held by signatures are out of date from here on.
        header_.prepend("ARC-Authentication-Results", static_cast<AuthenticationResults const&>(authentication));
        header_.prepend("ARC-Message-Signature", message);
        header_.prepend("ARC-Seal", seal);
        return true;
    } catch (...) {
        return false;
    }
}

void Object::unresign(std::vector<std::string> const& servids) {
    try {
        ArcSealOrder order(header_);
        std::vector<int> positions;
        // Stops at the first set with an id not listed, so the instances left still run from 1
        // without a gap. With ids a, b, a for sets 1 to 3 and only a listed, just set 3 goes.
        for (std::size_t k = order.size(); k > 0; --k) {
            Value const& value = header_[std::size_t(order.results()[k - 1])].value();
            ArcAuthenticationInstance prefix(value.data(), value.size());
            AuthenticationResults results(value.data() + prefix.consumed(), value.size() - prefix.consumed(), true);
            if (std::find(servids.begin(), servids.end(), results.servid()) == servids.end()) break;
            positions.push_back(order.results()[k - 1]);
            positions.push_back(order.messages()[k - 1]);
            positions.push_back(order.seals()[k - 1]);
        }
        std::sort(positions.begin(), positions.end(), std::greater<int>());
        for (int position : positions) header_.remove(std::size_t(position));
    } catch (...) {
    }
}

} // namespace Tavolen::Mime
