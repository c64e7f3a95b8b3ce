#pragma once
// The shared model of a responsive document: the part read once from JSON and shared by
// every copy (ReadOnly, which is also the context of the top-level blocks) and the
// implementation that personalised and modified copies are made of. Its block list,
// `Elements`, is declared in elements/elements.h and defined here.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "responsive/document/attachment.h"
#include "responsive/elements/context.h"
#include "responsive/document/dkim.h"
#include "responsive/elements/element.h"
#include "responsive/elements/elements.h"
#include "responsive/elements/linksettings.h"
#include "responsive/document/embeddeditem.h"
#include "responsive/elements/styling.h"
#include "responsive/elements/variables.h"

namespace Tavolen::Responsive {

class Modifier;
class RawHtml;
class Tracking;

class DocumentImplementation : public std::enable_shared_from_this<DocumentImplementation> {
public:
    // What the JSON gives, parsed once and shared by every copy.
    class ReadOnly : public Context {
    public:
        explicit ReadOnly(JSON::Value const& json);
        ReadOnly(ReadOnly const&) = delete;
        ReadOnly& operator=(ReadOnly const&) = delete;

        bool nested() const override { return false; }
        int width() const override { return 580; }
        Responsive::Version const& version() const override { return version_; }

        // the source itself without data; with data a copy with the personalised
        // members that are not empty
        JSON::Value json(Quillet::Data const* data) const;
        // "content" is an object
        bool responsive() const { return source_.type() == fjson_type_object && source_.get("content").type() == fjson_type_object; }

        Template const& subject() const { return subject_; }
        AdvancedProperties const& properties() const { return properties_; }
        Background const& documentBackground() const { return documentBackground_; }
        Background const& contentBackground() const { return contentBackground_; }
        Font const& font() const { return font_; }
        JSON::Value const& headers() const { return headers_; }
        Template const& text() const { return text_; }
        AdvancedProperties const& contentProperties() const { return contentProperties_; }
        Address const& from() const { return from_; }
        Addresses const& to() const { return to_; }
        Addresses const& cc() const { return cc_; }
        Addresses const& bcc() const { return bcc_; }
        Address const& replyTo() const { return replyTo_; }
        std::string const& name() const { return name_; }
        JSON::Value const& source() const { return source_; }
        DkimKeys const& dkim() const { return dkim_; }
        Template const& content() const { return content_; }

    private:
        Responsive::Version version_;
        Template subject_;
        AdvancedProperties properties_;
        Background documentBackground_;
        Background contentBackground_;
        Font font_;
        JSON::Value headers_;
        Template text_;
        AdvancedProperties contentProperties_;
        Address from_;
        Addresses to_;
        Addresses cc_;
        Addresses bcc_;
        Address replyTo_;
        std::string name_;
        JSON::Value source_;
        DkimKeys dkim_;
        Template content_;
    };

    // the reader
    explicit DocumentImplementation(JSON::Value const& json);
    // personalising copies: the data set copied or moved in; throws "Personalization: "
    // for a template that does not compile
    DocumentImplementation(DocumentImplementation const& other, Quillet::Data const& data);
    DocumentImplementation(DocumentImplementation const& other, Quillet::Data&& data);
    // a copy with other blocks (expansion)
    DocumentImplementation(DocumentImplementation const& other, Elements&& blocks);
    // a modifying copy
    DocumentImplementation(DocumentImplementation const& other, Modifier& modifier);
    DocumentImplementation& operator=(DocumentImplementation const&) = delete;
    virtual ~DocumentImplementation() = default;

    // the document written back
    JSON::Value json() const;
    // compiles every template but the content and the header values, not lenient
    void compile() const;
    void traverse(std::function<void(Element const&)> const& callback) const;
    std::size_t images() const;
    std::size_t count() const { return blocks_.count(); }
    std::size_t count(char const* type) const { return blocks_.count(type); }

    std::shared_ptr<ReadOnly const> const& readOnly() const { return readOnly_; }
    std::shared_ptr<Quillet::Data const> const& data() const { return data_; }
    Elements const& blocks() const { return blocks_; }
    // the parsed HTML of a raw document; empty until a personalising or modifying copy
    std::shared_ptr<RawHtml const> const& rawHtml() const { return rawHtml_; }
    // never empty (it may hold a null value)
    std::shared_ptr<Tracking const> const& tracking() const { return tracking_; }
    LinkSettings const& linkSettings() const { return linkSettings_; }
    // the HTML text of a raw document: the parsed HTML when there is one, else the
    // content template run on the data
    std::string rawText(bool lenient) const;
    // "attachments" and "embedded", personalised in a personalised copy
    Attachments const& attachments() const { return attachments_; }
    EmbeddedItems const& embedded() const { return embedded_; }

private:
    void personalizeFrom(DocumentImplementation const& other);
    // a raw document: parses the content when there is no tree yet, then lets the
    // modifier change it; any failure keeps the tree it has
    void modifyRaw(Modifier& modifier);
    // the personalising copy passes its links through its link settings
    void personalizeLinks();

    std::shared_ptr<ReadOnly const> readOnly_;
    std::shared_ptr<RawHtml const> rawHtml_;
    std::shared_ptr<Quillet::Data const> data_;
    Elements blocks_;
    std::shared_ptr<Tracking const> tracking_;
    LinkSettings linkSettings_;
    Attachments attachments_;
    EmbeddedItems embedded_;
};

} // namespace Tavolen::Responsive
