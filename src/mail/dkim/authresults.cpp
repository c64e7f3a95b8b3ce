// Authentication-Results from the statuses of the checks: SPF, DKIM (verifying the
// signatures where asked), DMARC and ARC, and the field put on top of a header as the
// signer folds it. The field itself is the MIME library's (mime/authresults.cpp).
#include "mime/authresults.h"
#include "dns/resolver/spfstatus.h"
#include "mail/dkim/arc.h"
#include "mail/dkim/dmarc.h"
#include "mail/dkim/signing.h"
#include "mail/dkim/verify.h"
#include "mime/header.h"
#include "mime/object.h"

namespace Tavolen::Mime {

AuthenticationResults& AuthenticationResults::add(Dns::SpfStatus const& status) {
    AuthenticationResult result("spf", status.result() ? status.result() : "none");
    if (!status.explanation().empty()) result.reason(status.explanation());
    if (status.sender().find('@') != std::string::npos) result.property({"smtp", "mailfrom", status.sender()});
    else result.property({"smtp", "helo", status.helo()});
    return add(std::move(result));
}

AuthenticationResults& AuthenticationResults::add(DkimStatus const& status) {
    AuthenticationResult result("dkim", status.result());
    if (status.result() != Status::pass && status.reason()) result.reason(status.reason());
    if (DkimSignature const* signature = status.signature()) {
        if (!signature->domain().empty()) result.property({"header", "d", signature->domain()});
        result.property({"header", "i", signature->auid()});
        std::string b = signaturePrefix(*signature);
        if (!b.empty()) result.property({"header", "b", b});
    }
    return add(std::move(result));
}

AuthenticationResults& AuthenticationResults::add(DmarcStatus const& status) {
    AuthenticationResult result("dmarc", status.result());
    if (status.result() != Status::pass && status.message()) result.reason(status.message());
    if (status.domain().ascii()) result.property({"header", "from", status.domain().ascii()});
    // the policy that applied, so that a reader tells p=reject from p=none failures
    if (char const* policy = dmarcPolicy(status.policy())) result.property({"policy", "dmarc", policy});
    return add(std::move(result));
}

AuthenticationResults& AuthenticationResults::add(ArcStatus const& status) {
    AuthenticationResult result("arc", status.result());
    if (status.result() == cvfail && !status.reason().empty()) result.reason(status.reason());
    return add(std::move(result));
}

AuthenticationResults& AuthenticationResults::add(Dns::Context& context, Object const& object,
                                                  DkimSignature const& signature) {
    DkimStatus status(&signature);
    status.initialize(context, object, signature);
    return add(status);
}

AuthenticationResults& AuthenticationResults::add(Dns::Context& context, Object const& object,
                                                  DkimSignatures const& signatures) {
    // the body is canonicalized and hashed once for all of them
    BodyHashes bodies(object.body());
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        DkimStatus status(&signatures[i]);
        status.bodies(&bodies);
        status.initialize(context, object, signatures[i]);
        add(status);
    }
    return *this;
}

Header& Header::prepend(AuthenticationResults const& field) {
    std::string text = foldHeaderLine("Authentication-Results", field.str(true));
    char const* kept = preserve(text.c_str());
    lines_.insert(lines_.begin(), Line(kept));
    return *this;
}

} // namespace Tavolen::Mime
