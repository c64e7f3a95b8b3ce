#pragma once
// A responsive e-mail document: read once from JSON into an immutable model, personalised
// per recipient into cheap copies that share everything unchanged, written back as JSON.
// A document and the copies made from it are used by one thread at a time.
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include "base/json/value.h"
#include "responsive/elements/version.h"

namespace Quillet {
class Data;
}

namespace Tavolen::Browse {
class IpAddresses;
}
namespace Tavolen::Mail {
class Message;
}

namespace Tavolen::Responsive {

class DocumentImplementation;
class Resources;
class Modifier;

class Document {
public:
    // throws std::runtime_error "Missing libxml2" when the XML library is not there
    explicit Document(JSON::Value const& json);
    explicit Document(std::shared_ptr<DocumentImplementation const> implementation)
        : implementation_(std::move(implementation)) {}
    virtual ~Document() = default;

    // personalised copies; the data set is copied (or moved) into the copy. Throws
    // "Personalization: ..." for a template that does not compile.
    std::shared_ptr<Document> personalize(Quillet::Data const& data) const;
    std::shared_ptr<Document> personalize(Quillet::Data&& data) const;
    std::shared_ptr<Document> personalize(JSON::Value const& data) const;
    // a copy changed by a modifier
    std::shared_ptr<Document> modify(Modifier& modifier) const;

    JSON::Value json() const;
    // the "headers" value, unprocessed
    JSON::Value const& xHeaders() const;
    std::string const& name() const;
    Version const& version() const;
    std::size_t count() const;
    std::size_t count(char const* type) const;

    // run on the document's data, not lenient
    std::string subject() const;
    std::string text() const;
    // the sender as a header value
    std::string from() const;
    // the sender's address, lenient
    std::string fromAddress() const;

    // Rendering (flags: see Flags in generator.h). The asynchronous forms answer the
    // callback once, on the loop of the resources (possibly before they return), with the
    // output and every error collected. The synchronous forms download through private
    // resources that refuse the restricted ranges and throw std::runtime_error with the
    // first error unless 0x08. A message is always the mail rendering (0x40 cleared).
    using Errors = std::list<std::string>;
    using TextCallback = std::function<void(std::string&&, Errors const&)>;
    using MimeCallback = std::function<void(std::shared_ptr<Mail::Message> const&, Errors const&)>;
    // A new document with every block replaced by what its expand gives (content fetched
    // from elsewhere made static); the source is never changed.
    Document expand(Browse::IpAddresses const& restrictions) const;
    void expand(Resources* resources, std::function<void(Document&&)> const& callback) const;
    std::string html(Browse::IpAddresses const& restrictions, unsigned flags) const;
    std::shared_ptr<Mail::Message> mime(Browse::IpAddresses const& restrictions, unsigned flags) const;
    std::string mimeString(Browse::IpAddresses const& restrictions, unsigned flags) const;
    void html(Resources* resources, TextCallback const& callback, unsigned flags) const;
    void mime(Resources* resources, MimeCallback const& callback, unsigned flags) const;
    void mimeString(Resources* resources, TextCallback const& callback, unsigned flags) const;

    std::shared_ptr<DocumentImplementation const> const& implementation() const { return implementation_; }

private:
    std::shared_ptr<DocumentImplementation const> implementation_;
};

} // namespace Tavolen::Responsive
