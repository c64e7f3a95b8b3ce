/*
 * Turns the outcomes of the SPF, DKIM, ARC, spam and DMARC checks into JSON objects that are
 * filled in by their constructors. Each class is itself a Value and adds its keys in the order of
 * the set() calls, so moving a call changes the output. Some keys are left out when they do not
 * apply, others stay without a useful value.
 */
#include "smtp/transaction/checkresults.h"
#include "dns/names/hostname.h"
#include "dns/resolver/spfstatus.h"
#include "mail/dkim/arc.h"
#include "mime/authresults.h"
#include "mail/dkim/dmarc.h"
#include "mail/dkim/verify.h"

namespace Email {

using Tavolen::JSON::Value;

namespace {

// the Unicode form of a domain, the text itself when it is no host name
std::string unicode(std::string const& domain) {
    // Whatever the parse throws is swallowed here, so a malformed domain in a signature cannot
    // cost the whole entry.
    try {
        Tavolen::Dns::Hostname name(domain.c_str(), false);
        if (!name.empty() && name.unicode()) return name.unicode();
    } catch (...) {
        // kept as given
    }
    return domain;
}

// A null pointer becomes a default Value, so no string is built from it and the key is still set.
Value text(char const* value) { return value ? Value(value) : Value(); }

} // namespace

SpfResult::SpfResult(Tavolen::Dns::SpfStatus const& status, std::string const& sender, std::string const& helo)
    : Value(fjson_type_object) {
    set("spf", text(status.result()));
    if (!status.explanation().empty()) set("reason", Value(status.explanation()));
    if (sender.find('@') != std::string::npos) set("smtp.mailfrom", Value(sender));
    else set("smtp.helo", Value(helo));
}

DkimResult::DkimResult(Tavolen::Mime::DkimStatus const& status) : Value(fjson_type_object) {
    static std::string const none;
    // Null when the status carries no signature: each use below tests it, and the keys then hold
    // empty text.
    auto const* signature = status.signature();
    set("dkim", text(status.result()));
    set("domain", Value(signature ? unicode(signature->domain()) : none));
    set("selector", Value(signature ? signature->selector() : none));
    if (status.result() != Tavolen::Mime::Status::pass && status.reason()) set("reason", Value(status.reason()));
    set("header.d", Value(signature ? signature->domain() : none));
    set("header.i", Value(signature ? signature->tag("i") : none));
    // the first characters of the signature, as in Authentication-Results
    set("header.b", Value(signature ? Tavolen::Mime::signaturePrefix(*signature) : none));
}

ArcResult::ArcResult(char const* result, std::size_t instances, std::string const& reason)
    : Value(fjson_type_object) {
    set("arc", text(result));
    set("i", Value(static_cast<unsigned long>(instances)));
    if (result == Tavolen::Mime::cvfail && !reason.empty()) set("reason", Value(reason));
}

// The instance count is the size of the list from order(), or 0 when there is no list.
ArcResult::ArcResult(Tavolen::Mime::ArcStatus const& status)
    : ArcResult(status.result(), status.signatures().order() ? status.signatures().order()->size() : 0,
                status.reason()) {}

SpamResult::SpamResult(bool spam, double score, double limit) : Value(fjson_type_object) {
    set("spam", Value(spam));
    set("score", Value(score));
    set("limit", Value(limit));
}

SpamResult::SpamResult(char const* error) : Value(fjson_type_object) {
    set("spam", Value("failed"));
    set("error", text(error));
}

DmarcResult::DmarcResult(Tavolen::Mime::DmarcStatus const& status) : Value(fjson_type_object) {
    set("dmarc", text(status.result()));
    // An empty domain is tested for first, so unicode() is asked only of a real name.
    Tavolen::Dns::Hostname const& domain = status.domain();
    set("header.from", domain.empty() ? Value() : text(domain.unicode()));
    // the policy that applied (absent when no record applied)
    if (char const* policy = Tavolen::Mime::dmarcPolicy(status.policy())) set("policy", Value(policy));
    if (status.result() != Tavolen::Mime::Status::pass && status.reason()) set("reason", Value(status.reason()));
}

} // namespace Email
