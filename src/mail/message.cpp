/*
 * Edits a tree of MIME entities while presenting it as text, HTML, attachments and embedded
 * objects. For an existing entity, process() records pointers to the parts and containers it
 * recognises. The setters go through the locate methods, which return the wanted part or reshape
 * the tree to make room for it, nesting alternative inside related inside mixed. When content
 * moves to another entity, repoint() makes the pointers follow. HTML exists as the part's body, as
 * the cached htmlText_ and as a DOM, and current_ tells whether the body already reflects the DOM.
 */
#include "mail/message.h"
#include <strings.h>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include "base/toolbox/uniquekey.h"
#include "mime/filter/headerwords.h"
#include "mime/filter/sinks.h"
#include "responsive/html/dom.h"

namespace Tavolen::Mail {

namespace {

char const plainType[] = "text/plain; charset=\"utf-8\"";
char const htmlType[] = "text/html; charset=\"utf-8\"";
char const quotedPrintable[] = "quoted-printable";
char const preambleText[] = "This is a multi-part MIME message\r\n\r\n";
// the fields that travel with a body when it moves between entities
char const* const movedFields[][2] = {
    {"content-id", "Content-ID"},
    {"content-type", "Content-Type"},
    {"content-disposition", "Content-Disposition"},
    {"content-transfer-encoding", "Content-Transfer-Encoding"},
};

// a header value written exactly as given
class Verbatim : public Mime::HeaderField {
public:
    // Keeps the pointer alone, so the text must stay alive until the field has been encoded.
    explicit Verbatim(char const* text) : text_(text) {}
    using Encodable::encode;
    std::size_t encode(Filter::Result* result, Mime::Capabilities const&, bool persistent) const override {
        return result->append(text_, std::strlen(text_), persistent);
    }

private:
    char const* text_;
};

// the content of a body; bytes set as the content itself come back exactly (the
// library's decoder would end them with a line end)
void decodeBody(Mime::Body const& body, std::string& target) {
    // A body with child parts goes through the decoder even when its encoding is binary.
    if (body.encoding().kind() == Mime::ContentTransferEncoding::Binary && body.parts() == 0) {
        target.assign(body.data(), body.size());
        return;
    }
    Filter::String sink(&target);
    body.decode(&sink);
}

// copies a value as it stands (nothing when empty)
void setText(Mime::Header& header, char const* name, Mime::Value const& value) {
    if (value.size() == 0) return;
    // Verbatim measures its text with strlen, so the value is first copied into a terminated
    // string.
    std::string text = value.str();
    header.set(name, Verbatim(text.c_str()));
}

void setFields(Mime::Header& header, char const* type) {
    header.set("Content-Transfer-Encoding", quotedPrintable);
    header.set("Content-Type", Verbatim(type));
}

// Marks content handed over as raw bytes, the case decodeBody() copies without decoding.
Mime::ContentTransferEncoding const binary(Mime::ContentTransferEncoding::Binary);

bool sameText(Mime::ContentDisposition::Setting const& setting, char const* text) {
    std::size_t length = std::strlen(text);
    // The lengths are compared first because strncasecmp looks at a prefix: "Inline" matches
    // "inline", while "inline-x" with 8 characters does not.
    return setting.length() == length && strncasecmp(setting.data(), text, length) == 0;
}

Mime::ContentType contentType(Mime::Object const& part) {
    Mime::Value const& value = part.header().get("content-type");
    return Mime::ContentType(value.data(), value.size(), true);
}

Mime::ContentDisposition contentDisposition(Mime::Object const& part) {
    Mime::Value const& value = part.header().get("content-disposition");
    return Mime::ContentDisposition(value.data(), value.size());
}

Mime::ContentID contentId(Mime::Object const& part) {
    Mime::Value const& value = part.header().get("content-id");
    return Mime::ContentID(value.data(), value.size());
}

// The filename of the disposition wins, and the name of the content type is the fallback. The
// result refers into one of the arguments, so both must outlive it.
std::string const& chooseName(Mime::ContentDisposition const& disposition, Mime::ContentType const& type) {
    std::string const& filename = disposition.params().get("filename");
    return filename.empty() ? type.params().get("name") : filename;
}

// what the analysis needs to know of a part's content type
enum class Kind { Unparsable, Mixed, Alternative, Related, Plain, Html, Other };

// Tells a readable type of no interest (Other, such as image/png) from a missing or unreadable one
// (Unparsable), which the callers treat as possible text. The missing field is recognised by the
// address of the shared empty value. Lack of memory is passed on, so it is not mistaken for a bad
// type.
Kind kindOf(Mime::Object const& part) {
    // without the field there is no type to parse (and no exception to throw for it)
    if (&part.header().get("content-type") == &Mime::empty_value()) return Kind::Unparsable;
    try {
        Mime::ContentType type = contentType(part);
        auto const& t = type.type();
        if (t.equals("multipart/mixed")) return Kind::Mixed;
        if (t.equals("multipart/alternative")) return Kind::Alternative;
        if (t.equals("multipart/related")) return Kind::Related;
        if (t.equals("text/plain")) return Kind::Plain;
        if (t.equals("text/html")) return Kind::Html;
        return Kind::Other;
    } catch (std::bad_alloc const&) {
        throw;
    } catch (...) {
        return Kind::Unparsable;
    }
}

} // namespace

// ---- Base ----

std::string Base::messageId() {
    std::string id = "<" + Toolbox::UniqueKey().str() + ">";
    // Index 0 holds the "<", so the "@" replaces the 19th character of the key and leaves 18 in
    // front of it.
    if (id.size() > 19) id[19] = '@';
    return id;
}

Base::Base() : mime_(new Mime::Object()), owned_(true) {
    auto& header = mime_->header();
    header.set("Message-ID", messageId().c_str());
    header.set("Mime-Version", "1.0");
    header.set(Mime::DateTime(std::time(nullptr)));
}

// Works on an entity that belongs to the caller and is not deleted here. The subject is decoded to
// UTF-8, and a From field that does not parse leaves the sender unset instead of failing the
// construction.
Base::Base(Mime::Object* object) : mime_(object), owned_(false) {
    auto& header = mime_->header();
    {
        Mime::Value const& value = header.get("subject");
        Filter::String sink(&subject_);
        Filter::MimeHeaderDecode decode("utf-8", &sink);
        decode.process(value.data(), value.size(), false);
    }
    if (header.contains("from")) {
        Mime::Value const& from = header.get("from");
        try {
            sender_.emplace(from.data(), from.size(), true);
        } catch (std::bad_alloc const&) {
            throw;
        } catch (...) {
            sender_.reset();
        }
    }
    if (!header.contains("message-id")) header.set("Message-ID", messageId().c_str());
}

Base::~Base() {
    // The sender was built over bytes of the entity's header, so it goes before the entity does.
    sender_.reset();
    if (owned_) delete mime_;
}

// Merges the address lists of every field with this name. A field that does not parse is left out
// and the others still count.
Mime::Targets Base::targets(char const* name) const {
    Mime::Targets result;
    for (Mime::Value const& value : mime_->header().all(name)) {
        try {
            Mime::Targets list(value.data(), value.size(), true);
            result.append(list);
        } catch (std::bad_alloc const&) {
            throw;
        } catch (...) {
        }
    }
    return result;
}

// ---- views ----

Attachment::Attachment(Mime::Object const* part)
    : part_(part), type_(contentType(*part)), disposition_(contentDisposition(*part)) {
    // Inline parts are accepted too when they have a name. Such a part can also pass as Embedded,
    // so the container it sits in decides: mixed tests for attachments, related for embedded
    // objects.
    if (!sameText(disposition_.setting(), "attachment") && !sameText(disposition_.setting(), "inline"))
        throw std::runtime_error("This is not an attachment");
    if (name().empty()) throw std::runtime_error("Attachment without a filename");
}

std::string const& Attachment::name() const { return chooseName(disposition_, type_); }

Embedded::Embedded(Mime::Object const* part)
    : part_(part), id_(contentId(*part)), type_(contentType(*part)), disposition_(contentDisposition(*part)) {
    // Unlike an attachment, an embedded object may lack a name and must be inline.
    if (!sameText(disposition_.setting(), "inline")) throw std::runtime_error("This is not an embedded object");
}

std::string const& Embedded::name() const { return chooseName(disposition_, type_); }

// Tells whether the part's being an attachment agrees with wanted. With false it picks the parts
// that are none: a plain text part without a disposition makes the constructor throw, and the
// result is true.
bool checkAttachment(Mime::Object const& part, bool wanted) {
    try {
        Attachment view(&part);
        return wanted;
    } catch (...) {
        return !wanted;
    }
}

bool checkEmbedded(Mime::Object const& part, bool wanted) {
    try {
        Embedded view(&part);
        return wanted;
    } catch (...) {
        return !wanted;
    }
}

// ---- containers ----

MultipartType::MultipartType(char const* subtype)
    : text_(std::string("multipart/") + subtype), type_(text_.data(), text_.size(), false) {
    // Nested multiparts need boundaries that differ, so each container draws its own random one.
    type_.params().set("boundary", Mime::RandomBoundary().value());
}

NestedPart::NestedPart(Mime::Object* parent, char const* subtype,
                       std::function<bool(Mime::Object const&)> const& predicate) {
    MultipartType type(subtype);
    header().set(type.type());
    // Moves the matching children in one pass: the new body takes a shared pointer before the
    // parent drops its own. The entities are not copied, so raw pointers to them, such as text_
    // and html_, stay valid.
    parent->body().remove([&](std::shared_ptr<Mime::Object> const& part) {
        if (!predicate(*part)) return false;
        body().append(part);
        return true;
    });
}

void NestedPart::moveHeaders(Mime::Object* source) {
    auto& from = source->header();
    for (auto const& field : movedFields) setText(header(), field[1], from.get(field[0]));
    // The values come from the source header, so the fields are removed after the copying is
    // finished.
    for (auto const& field : movedFields) from.remove(field[0]);
}

// ---- message ----

Message::Message(Magic::LibMagic const* magic) : magic_(0x410, magic ? *magic : Magic::library()) {}

Message::Message(Mime::Object* object, Magic::LibMagic const* magic)
    : Base(object), magic_(0x410, magic ? *magic : Magic::library()) {
    // Recognises the existing structure, so later edits extend it instead of wrapping it again.
    process();
}

Message::~Message() = default;

// Keeps the keys in descending priority, a new key going before older ones of equal priority. With
// 10, 5, 5 present, another 5 lands right after the 10. The signing state changes from 0 alone, so
// the 1 left by an edit stays.
void Message::addDkimKey(ExtDkimKey&& key) {
    auto position = std::find_if(dkimKeys_.begin(), dkimKeys_.end(),
                                 [&key](ExtDkimKey const& other) { return other.priority() <= key.priority(); });
    dkimKeys_.insert(position, std::move(key));
    if (signing_ == 0) signing_ = 2;
}

void Message::addArcKey(ArcKey&& key) {
    arcKeys_.push_back(std::move(key));
}

void Message::process() {
    switch (kindOf(*mime_)) {
    case Kind::Mixed: processMultipartMixed(mime_); break;
    case Kind::Alternative: processMultipartAlternative(mime_); break;
    case Kind::Related: processMultipartRelated(mime_); break;
    case Kind::Plain: text_ = mime_; break;
    case Kind::Html: html_ = mime_; break;
    // A message without a usable Content-Type is taken as plain text.
    case Kind::Unparsable: text_ = mime_; break;
    case Kind::Other: break;
    }
}

void Message::processMultipartMixed(Mime::Object* part) {
    mixed_ = part;
    for (auto const& sub : part->body().list()) {
        // The attachment test comes before the type, so a named text/plain attachment is not
        // mistaken for the message text.
        if (checkAttachment(*sub, true)) attachments_.push_back(sub.get());
        else processContent(sub.get());
    }
}

void Message::processContent(Mime::Object* part) {
    // A later text/plain or text/html part replaces an earlier one, while a part of unreadable
    // type becomes the text just when none is known yet. A mixed part nested in here is not
    // descended into.
    switch (kindOf(*part)) {
    case Kind::Alternative: processMultipartAlternative(part); break;
    case Kind::Related: processMultipartRelated(part); break;
    case Kind::Plain: text_ = part; break;
    case Kind::Html: html_ = part; break;
    case Kind::Unparsable:
        if (!text_) text_ = part;
        break;
    default: break;
    }
}

void Message::processMultipartAlternative(Mime::Object* part) {
    // Set before the children are walked, so if one of them leads to another alternative part, the
    // pointer ends on the inner one.
    alternative_ = part;
    for (auto const& sub : part->body().list()) {
        switch (kindOf(*sub)) {
        case Kind::Related: processMultipartRelated(sub.get()); break;
        case Kind::Plain: text_ = sub.get(); break;
        case Kind::Html: html_ = sub.get(); break;
        case Kind::Unparsable:
            if (!text_) text_ = sub.get();
            break;
        default: break;
        }
    }
}

void Message::processMultipartRelated(Mime::Object* part) {
    related_ = part;
    for (auto const& sub : part->body().list()) {
        // The embedded test comes first, so an HTML or text part marked inline inside a related
        // container is listed as embedded and not used as a body.
        if (checkEmbedded(*sub, true)) {
            embedded_.push_back(sub.get());
            continue;
        }
        switch (kindOf(*sub)) {
        case Kind::Alternative: processMultipartAlternative(sub.get()); break;
        case Kind::Plain: text_ = sub.get(); break;
        case Kind::Html: html_ = sub.get(); break;
        case Kind::Unparsable:
            if (!text_) text_ = sub.get();
            break;
        default: break;
        }
    }
}

// Attachments and embedded objects need no such step, because the lists point at child entities
// that keep their identity when a body is exchanged.
void Message::repoint(Mime::Object* from, Mime::Object* to) {
    for (Mime::Object** pointer : {&html_, &text_, &mixed_, &related_, &alternative_})
        if (*pointer == from) *pointer = to;
}

// Turns the message itself into a multipart. Existing content moves into a new first child, which
// is returned; an empty message returns itself. A plain text message made "mixed" becomes
// multipart/mixed with one text/plain child, and text_ then points to that child.
Mime::Object* Message::makeMultipart(char const* subtype) {
    Mime::Object* result = mime_;
    if (!mime_->body().empty()) {
        auto part = std::make_shared<NestedPart>();
        // Must precede setting the multipart type below, which would overwrite the type of the old
        // content.
        part->moveHeaders(mime_);
        part->body().exchange(mime_->body());
        mime_->body().append(part);
        repoint(mime_, part.get());
        result = part.get();
    }
    MultipartType type(subtype);
    mime_->header().set(type.type());
    mime_->body().preamble(preambleText);
    signing_ = 1;
    return result;
}

// Folds a container with one child into that child's content. True means that it no longer serves
// as a container, so the caller can drop its pointer; with two or more children nothing changes
// and the result is false.
bool Message::removeMultipart(Mime::Object* container) {
    auto const& list = container->body().list();
    if (list.empty()) return true;
    if (list.size() > 1) return false;
    // This shared pointer keeps the child alive once the container's list lets go of it.
    std::shared_ptr<Mime::Object> part = list.front();
    container->body().remove([](std::shared_ptr<Mime::Object> const&) { return true; });
    for (auto const& field : movedFields) setText(container->header(), field[1], part->header().get(field[0]));
    container->body().exchange(part->body());
    signing_ = 1;
    // If text_ pointed to the child, it now points to the container, which holds the text itself.
    repoint(part.get(), container);
    // The message has become a single part again, so the text around the former parts goes as
    // well.
    if (container == mime_ && container->body().list().empty()) {
        container->body().preamble(static_cast<char const*>(nullptr));
        container->body().epilogue(static_cast<char const*>(nullptr));
    }
    return true;
}

Mime::Object* Message::locateMultipartMixed() {
    if (mixed_) return mixed_;
    // Wraps the whole message, which keeps mixed outermost whatever structure was there before.
    makeMultipart("mixed");
    return mixed_ = mime_;
}

Mime::Object* Message::locateMultipartRelated() {
    if (related_) return related_;
    if (mixed_) {
        // Whatever is not an attachment moves into the new related part, including an existing
        // alternative part, whose pointer stays valid.
        auto nested = std::make_shared<NestedPart>(
            mixed_, "related", [](Mime::Object const& part) { return checkAttachment(part, false); });
        mixed_->body().append(nested);
        signing_ = 1;
        return related_ = nested.get();
    }
    // Without a mixed part the whole message is wrapped, so an alternative root becomes a child
    // and alternative_ follows it.
    makeMultipart("related");
    return related_ = mime_;
}

Mime::Object* Message::locateMultipartAlternative() {
    if (alternative_) return alternative_;
    std::shared_ptr<NestedPart> nested;
    if (related_) {
        nested = std::make_shared<NestedPart>(
            related_, "alternative", [](Mime::Object const& part) { return checkEmbedded(part, false); });
        // Goes to the front because a related multipart takes its first part as the root document
        // unless told otherwise.
        related_->body().prepend(nested);
    } else if (mixed_) {
        nested = std::make_shared<NestedPart>(
            mixed_, "alternative", [](Mime::Object const& part) { return checkAttachment(part, false); });
        // The message body then comes before the attachments left in the mixed part.
        mixed_->body().prepend(nested);
    } else {
        makeMultipart("alternative");
        return alternative_ = mime_;
    }
    signing_ = 1;
    return alternative_ = nested.get();
}

Mime::Object* Message::createText(Mime::Object* parent) {
    auto part = std::make_shared<Mime::Object>();
    // Alternatives are ordered from plainest to richest, so text goes in front and createHtml()
    // appends.
    parent->body().prepend(part);
    signing_ = 1;
    text_ = part.get();
    setFields(part->header(), plainType);
    return text_;
}

Mime::Object* Message::createHtml(Mime::Object* parent) {
    auto part = std::make_shared<Mime::Object>();
    parent->body().append(part);
    signing_ = 1;
    html_ = part.get();
    setFields(part->header(), htmlType);
    return html_;
}

// Finds or makes the text part. With HTML present both need an alternative container: an HTML-only
// message becomes multipart/alternative, its HTML moves to a child and the new text is put before
// it. With containers but no HTML the innermost known one is used, and otherwise the message
// itself becomes the text.
Mime::Object* Message::locateText() {
    if (text_) return text_;
    if (html_) return createText(locateMultipartAlternative());
    if (alternative_ || related_ || mixed_)
        return createText(alternative_ ? alternative_ : related_ ? related_ : mixed_);
    text_ = mime_;
    setFields(mime_->header(), plainType);
    return text_;
}

// Mirrors locateText(): existing text leads to an alternative container, in which the HTML comes
// last.
Mime::Object* Message::locateHtml() {
    if (html_) return html_;
    if (text_) return createHtml(locateMultipartAlternative());
    if (alternative_ || related_ || mixed_)
        return createHtml(alternative_ ? alternative_ : related_ ? related_ : mixed_);
    html_ = mime_;
    setFields(mime_->header(), htmlType);
    return html_;
}

// ---- bodies ----

char const* Message::text() const {
    if (!text_) return nullptr;
    // Decoded on first use and cached. Empty text cannot be told from "not decoded yet", so it is
    // decoded again on each call.
    if (plainText_.empty()) {
        decodeBody(text_->body(), plainText_);
    }
    return plainText_.c_str();
}

// Serialises the DOM into the HTML part when the body is behind it. Returns true when it did so,
// in which case htmlText_ holds the new markup and html() need not decode the body.
bool Message::writeBack() const {
    if (!html_ || !dom_ || current_) return false;
    htmlText_ = dom_->html(false);
    html_->body().assign(htmlText_.data(), htmlText_.size(), binary);
    current_ = true;
    rewritten_ = true;
    return true;
}

char const* Message::html() const {
    if (!html_) return nullptr;
    // Pending DOM changes come first, since the cached text would otherwise be returned without
    // them.
    if (!writeBack() && htmlText_.empty()) {
        decodeBody(html_->body(), htmlText_);
    }
    return htmlText_.c_str();
}

Message& Message::text(char const* data, std::size_t size, bool copy) {
    Mime::Object* part = locateText();
    if (copy) {
        plainText_.assign(data, size);
        part->body().assign(plainText_.data(), plainText_.size(), binary);
    } else {
        // The body is given the caller's buffer here, so the cache is emptied to make text()
        // decode the new content instead of returning the old.
        plainText_.clear();
        part->body().assign(data, size, binary);
    }
    signing_ = 1;
    return *this;
}

Message& Message::text(std::string&& text) {
    Mime::Object* part = locateText();
    // The former text ends up in the caller's string, and the body is set anew from the member
    // right after.
    std::swap(plainText_, text);
    part->body().assign(plainText_.data(), plainText_.size(), binary);
    signing_ = 1;
    return *this;
}

Message& Message::html(char const* data, std::size_t size, bool copy) {
    Mime::Object* part = locateHtml();
    if (copy) {
        htmlText_.assign(data, size);
        data = htmlText_.data();
    } else {
        htmlText_.clear();
    }
    part->body().assign(data, size, binary);
    signing_ = 1;
    current_ = true;
    // The old DOM describes the replaced markup and would be written over the new one, so it goes
    // before reembed() builds another.
    dom_.reset();
    return reembed(data, size);
}

Message& Message::html(std::string&& html) {
    Mime::Object* part = locateHtml();
    std::swap(htmlText_, html);
    part->body().assign(htmlText_.data(), htmlText_.size(), binary);
    signing_ = 1;
    current_ = true;
    dom_.reset();
    return reembed(htmlText_.data(), htmlText_.size());
}

// Makes new HTML refer to the objects embedded earlier: where "logo.png" is embedded,
// src="logo.png" becomes that part's content URL. Without embedded objects no DOM is built here.
Message& Message::reembed(char const* data, std::size_t size) {
    if (embedded_.empty()) return *this;
    dom_ = std::make_unique<Html::Dom::Document>(data, size, "utf-8", true);
    EmbeddedMap urls;
    for (Mime::Object* part : embedded_) {
        Embedded view(part);
        urls.set(view.name(), view.url());
    }
    dom_->traverse([&](Html::Dom::Node& node) {
        auto src = node.attribute("src");
        if (src) {
            if (auto const* url = urls.find(*src)) node.attribute("src", url->c_str());
            // A src attribute of any value marks the body as outdated, so the next writeBack()
            // serialises the DOM.
            current_ = false;
        }
        return true;
    });
    return *this;
}

bool Message::createDom(char const* charset) {
    // An existing DOM is kept, and the charset passed in then has no effect.
    if (dom_) return true;
    if (!html_) return false;
    try {
        std::string text;
        decodeBody(html_->body(), text);
        dom_ = std::make_unique<Html::Dom::Document>(text.data(), text.size(), charset ? charset : "", true);
    } catch (std::bad_alloc const&) {
        throw;
    } catch (...) {
        dom_.reset();
        return false;
    }
    return true;
}

bool Message::createDom() {
    if (dom_) return true;
    if (!html_) return false;
    std::string charset;
    try {
        charset = contentType(*html_).params().get("charset");
    } catch (std::bad_alloc const&) {
        throw;
    } catch (...) {
        // This fallback is for a content type that cannot be parsed, not for one that merely lacks
        // the parameter.
        charset = "iso-8859-1";
    }
    return createDom(charset.c_str());
}

// ---- attachments and embedded parts ----

std::string Message::typeOf(char const* data, std::size_t size, char const* type) {
    // A type given by the caller wins over detection, and a null or empty detection result ends in
    // the generic binary type.
    if (type) return type;
    char const* detected = magic_.buffer(data, size);
    if (detected && *detected) return detected;
    return "application/octet-stream";
}

Message& Message::attach(char const* name, char const* data, std::size_t size, char const* type) {
    if (!name) name = "";
    std::string text = typeOf(data, size, type);
    // parsed before anything changes, so a bad type adds nothing
    Mime::ContentType contentType(text.data(), text.size(), false);
    // The name is written to both the type and the disposition, the two places chooseName() looks
    // in.
    contentType.params().set("name", name);
    Mime::ContentDisposition disposition("attachment", 10);
    disposition.params().set("filename", name);

    Mime::Object* container = locateMultipartMixed();
    auto part = std::make_shared<Mime::Object>();
    part->header().set(contentType);
    part->header().set(disposition);
    part->header().set(Mime::ContentTransferEncoding(Mime::ContentTransferEncoding::Base64));
    // The bytes are given raw, while the header above announces base64 for the transfer form.
    part->body().assign(data, size, binary);
    container->body().append(part);
    attachments_.push_back(part.get());
    signing_ = 1;
    return *this;
}

// Adds an inline part and points the HTML at it. The result tells whether a src attribute was
// changed; false does not mean that the part was left out, as it is added before the HTML is
// looked at.
bool Message::embed(Mime::ContentID const& id, char const* name, char const* data, std::size_t size, char const* type) {
    std::string text = typeOf(data, size, type);
    Mime::ContentType contentType(text.data(), text.size(), false);
    Mime::ContentDisposition disposition("inline", 6);
    if (name) disposition.params().set("filename", name);

    Mime::Object* container = locateMultipartRelated();
    auto part = std::make_shared<Mime::Object>();
    part->header().set(id);
    part->header().set(contentType);
    part->header().set(disposition);
    part->header().set(Mime::ContentTransferEncoding(Mime::ContentTransferEncoding::Base64));
    part->body().assign(data, size, binary);
    container->body().append(part);
    embedded_.push_back(part.get());
    signing_ = 1;

    if (!html_ || !createDom()) return false;
    bool changed = false;
    std::string const& url = id.url();
    dom_->traverse([&](Html::Dom::Node& node) {
        if (!name) return true;
        auto src = node.attribute("src");
        // The match is exact, case included, and without a name nothing in the HTML can match.
        if (src && *src == name) {
            node.attribute("src", url.c_str());
            changed = true;
        }
        return true;
    });
    current_ = false;
    return changed;
}

template <typename View>
void Message::removeParts(Mime::Object*& container, std::vector<Mime::Object*>& list,
                          std::function<bool(View const&)> const& predicate) {
    // The container is passed by reference so that it can be cleared at the end; null means there
    // is nothing to remove from.
    if (!container) return;
    container->body().remove([&](std::shared_ptr<Mime::Object> const& part) {
        try {
            // Children that are not of the wanted view make its constructor throw and stay in
            // place, as does one whose predicate throws.
            View view(part.get());
            if (!predicate(view)) return false;
        } catch (...) {
            return false;
        }
        // The list holds plain pointers, so the entry goes together with the part it points to.
        list.erase(std::remove(list.begin(), list.end(), part.get()), list.end());
        return true;
    });
    // With none of the listed parts left the container may be superfluous. After the last
    // attachment of a mixed message with one text part goes, the message becomes that text part
    // and mixed_ is null.
    if (list.empty() && removeMultipart(container)) container = nullptr;
}

void Message::detach(std::function<bool(Attachment const&)> const& predicate) {
    removeParts(mixed_, attachments_, predicate);
}

void Message::detach(char const* name) {
    std::string wanted = name ? name : "";
    // Names are compared exactly, and each attachment with this name goes. Null is treated like an
    // empty name.
    detach([&](Attachment const& view) { return view.name() == wanted; });
}

void Message::detach() {
    detach([](Attachment const&) { return true; });
}

void Message::eject(std::function<bool(Embedded const&)> const& predicate) {
    removeParts(related_, embedded_, predicate);
}

void Message::eject(Mime::ContentID const& id) {
    std::string const& url = id.url();
    // Identifiers are compared in their URL form. References to the object in the HTML are left as
    // they are.
    eject([&](Embedded const& view) { return view.url() == url; });
}

void Message::eject() {
    eject([](Embedded const&) { return true; });
}

} // namespace Tavolen::Mail
