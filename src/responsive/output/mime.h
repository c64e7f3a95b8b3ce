#pragma once
// The complete e-mail message of a responsive document: subject, address and custom
// headers, the HTML and plain-text parts and the document's DKIM keys, ready for
// object() to sign. Built on one thread, through the resources of that thread's loop.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include "responsive/downloads/downloader.h"
#include "responsive/elements/parts.h"

namespace Quillet {
class Data;
}

namespace Tavolen::Responsive {

class Document;
class DocumentImplementation;

class MIME : public MessageParts {
public:
    using Callback = std::function<void(MIME*, Errors const&)>;

    // an empty message
    MIME() = default;
    // Starts building; the callback gets this message and the errors once, when the last
    // part is done (possibly inside the constructor). The message and the resources must
    // live until then.
    MIME(Resources* resources, Document const& document, unsigned flags, Callback const& callback);
    // Builds completely through private resources (downloads refused by the
    // restrictions); throws std::runtime_error with the first error unless 0x08.
    MIME(Document const& document, Restrictions const& restrictions, unsigned flags);

    // Message completion shared by both routes: the subject (set), the custom headers
    // (appended, personalised with the given data; names that are no header field names
    // are skipped and reported unless lenient), To, Cc and Reply-To (appended; the
    // blind copies stay out of the message), From (set; one that does not parse is
    // dropped) and the DKIM keys (highest priority first). Throws std::runtime_error
    // ("Wrong DKIM key" for a key that cannot sign, unless lenient); what was done
    // before stays.
    void complete(DocumentImplementation const& implementation, Quillet::Data const* data, unsigned flags,
                  Errors& errors);
    // the serialised page as the HTML part (no copy)
    void page(std::string html);
};

} // namespace Tavolen::Responsive
