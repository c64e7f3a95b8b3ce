/*
 * Passes each question about a document to a shared, constant implementation object. Nothing here
 * changes that object: personalising and modifying build a new implementation from it and wrap
 * that in a new document, so the source stays usable for the next recipient. The templates run on
 * the data the implementation holds, which is null until a document has been personalised.
 */
#include "responsive/document/document.h"
#include <stdexcept>
#include "dynamic/xml.h"
#include "responsive/document/implementation.h"

namespace Tavolen::Responsive {

Document::Document(JSON::Value const& json) : implementation_(std::make_shared<DocumentImplementation const>(json)) {
    if (!XML::available()) {
        implementation_.reset();
        throw std::runtime_error("Missing libxml2");
    }
}

// The new implementation takes its own copy of the data, so the caller's set may change or go
// afterwards.
std::shared_ptr<Document> Document::personalize(Quillet::Data const& data) const {
    return std::shared_ptr<Document>(new Document(std::make_shared<DocumentImplementation const>(*implementation_, data)));
}

std::shared_ptr<Document> Document::personalize(Quillet::Data&& data) const {
    return std::shared_ptr<Document>(
        new Document(std::make_shared<DocumentImplementation const>(*implementation_, std::move(data))));
}

// The variables live only for this call, which is enough because the overload called here copies
// them.
std::shared_ptr<Document> Document::personalize(JSON::Value const& data) const {
    Variables variables(data);
    return personalize(static_cast<Quillet::Data const&>(variables));
}

std::shared_ptr<Document> Document::modify(Modifier& modifier) const {
    return std::shared_ptr<Document>(new Document(std::make_shared<DocumentImplementation const>(*implementation_, modifier)));
}

JSON::Value Document::json() const { return implementation_->json(); }
JSON::Value const& Document::xHeaders() const { return implementation_->readOnly()->headers(); }
std::string const& Document::name() const { return implementation_->readOnly()->name(); }
Version const& Document::version() const { return implementation_->readOnly()->version(); }
std::size_t Document::count() const { return implementation_->count(); }
std::size_t Document::count(char const* type) const { return implementation_->count(type); }

std::string Document::subject() const { return implementation_->readOnly()->subject().process(implementation_->data().get(), false); }
std::string Document::text() const { return implementation_->readOnly()->text().process(implementation_->data().get(), false); }
std::string Document::from() const { return implementation_->readOnly()->from().mailbox(implementation_->data().get(), false); }
// Lenient, unlike the three above: this address is processed with true where they pass false.
std::string Document::fromAddress() const {
    return implementation_->readOnly()->from().address().process(implementation_->data().get(), true);
}

} // namespace Tavolen::Responsive
