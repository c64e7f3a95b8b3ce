#pragma once
// The evaluation of the SPF record of one domain: its TXT query, the walk over
// its terms, include and redirect into further records, and one result.
#include <functional>
#include <optional>
#include <string>
#include "dns/core/operation.h"
#include "dns/spf/spfcontext.h"
#include "dns/spf/spfsyntax.h"

namespace Tavolen::Dns::Spf2 {

// Owns itself: created with new, it calls its callback exactly once (never
// from inside the constructor) and then deletes itself.
class Lookup : public DNS::Handler, public Procedure {
public:
    using Callback = std::function<void(char const*, char const*)>;

    // nested is true for the target of a redirect: a missing record is then
    // permerror rather than none
    Lookup(Context* context, char const* domain, bool nested, Callback callback);
    Lookup(Lookup const&) = delete;
    Lookup& operator=(Lookup const&) = delete;

    void onResolved(DNS::Operation const* operation, DNS::Response const& response) override;
    void onFailure(DNS::Operation const* operation, int rcode) override;

    void report(char const* result) override;
    void proceed() override;
    void lookup(char const* domain, bool nested, Callback const& callback) override;

    virtual ~Lookup();

private:
    Context* context_;
    std::string domain_;
    bool nested_;
    std::optional<Record::Terms> terms_;
    std::size_t position_ = 0;
    Callback callback_;
};

} // namespace Tavolen::Dns::Spf2
