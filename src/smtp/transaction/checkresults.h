#pragma once
// The entries of an incoming message's "checks" array: one JSON object per check
// result, with its keys in a fixed order.
#include <string>
#include "base/json/value.h"

namespace Tavolen::Dns {
class SpfStatus;
}
namespace Tavolen::Mime {
class ArcStatus;
class DkimStatus;
class DmarcStatus;
class Mailbox;
}

namespace Email {

// "spf", "reason" (when the explanation is not empty), then "smtp.mailfrom" (the
// sender, when it holds an "@") or "smtp.helo"
class SpfResult : public Tavolen::JSON::Value {
public:
    SpfResult(Tavolen::Dns::SpfStatus const& status, std::string const& sender, std::string const& helo);
    ~SpfResult() override = default;
};

// "dkim", "domain" (Unicode), "selector", "reason" (not for a pass), "header.d" (as
// signed), "header.i", "header.b" (the first eight characters of the signature)
class DkimResult : public Tavolen::JSON::Value {
public:
    explicit DkimResult(Tavolen::Mime::DkimStatus const& status);
    ~DkimResult() override = default;
};

// "arc", "i" (the number of sets), "reason" (only for a failed chain)
class ArcResult : public Tavolen::JSON::Value {
public:
    ArcResult(char const* result, std::size_t instances, std::string const& reason);
    explicit ArcResult(Tavolen::Mime::ArcStatus const& status);
    ~ArcResult() override = default;
};

// a verdict: "spam" true or false, "score", "limit"; a failure: "spam": "failed", "error"
class SpamResult : public Tavolen::JSON::Value {
public:
    SpamResult(bool spam, double score, double limit);
    explicit SpamResult(char const* error);
    ~SpamResult() override = default;
};

// "dmarc", "header.from" (Unicode), "policy" (none, quarantine or reject: the one that
// applied), "reason" (not for a pass)
class DmarcResult : public Tavolen::JSON::Value {
public:
    explicit DmarcResult(Tavolen::Mime::DmarcStatus const& status);
    ~DmarcResult() override = default;
};

} // namespace Email
