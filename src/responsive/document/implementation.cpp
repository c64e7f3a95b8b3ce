/*
 * Keeps the working state of a document: a read-only part parsed from the JSON and shared by its
 * copies, and beside it the data, blocks, tracking, links, attachments and embedded items. The
 * copying constructors take new data, a modifier or finished blocks and leave the source as it
 * was. A responsive document works through its block list, any other through one HTML text, parsed
 * when first modified and then kept in rawHtml_. Writing JSON starts from a copy of the source and
 * lays the present state over it.
 */
#include "responsive/document/implementation.h"
#include <cstring>
#include "responsive/blocks/columns.h"
#include "responsive/elements/modifier.h"
#include "responsive/elements/rawhtml.h"
#include "responsive/elements/tracking.h"

namespace Tavolen::Responsive {

namespace {

// Gives null for anything but an object, so lookups can be nested, as in "content" and then "css",
// without checking each level.
JSON::Value member(JSON::Value const& json, char const* name) {
    return json.type() == fjson_type_object ? json.get(name) : JSON::Value();
}

bool has(JSON::Value const& json, char const* name) {
    return json.type() == fjson_type_object && json.contains(name);
}

Responsive::Version readVersion(JSON::Value const& json) {
    if (!has(json, "version")) return Responsive::Version();
    // the numeric rule, read unsigned: a negative version is above every other
    return Responsive::Version(static_cast<std::uint64_t>(json.get("version").numeric()));
}

// A "name" that is present wins whatever its value, even null; "templateName" is looked at only
// when there is no such member.
std::string readName(JSON::Value const& json) {
    JSON::Value value = has(json, "name") ? json.get("name") : CamelCase(json).get("templateName");
    return value.str();
}

} // namespace

// --- Elements

Elements::Elements(std::shared_ptr<Context const> const& context, JSON::Value const& json) {
    // Takes the array itself, or an object's "blocks", or its "rows" when "blocks" is no array.
    // With none of these the list stays empty and nothing is thrown.
    JSON::Value entries = json;
    if (entries.type() != fjson_type_array) {
        entries = member(json, "blocks");
        if (entries.type() != fjson_type_array) entries = member(json, "rows");
    }
    if (entries.type() != fjson_type_array) return;
    std::size_t size = entries.size();
    list_.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        JSON::Value entry = entries.get(static_cast<int>(i));
        // Inside a nested context a row of columns is dropped. Both count methods rely on this
        // when they look just one level down. Other entries go on to create, which answers an
        // unknown type with a Dummy.
        if (context->nested()) {
            JSON::Value type = member(entry, "type");
            if (type.type() == fjson_type_string && type.str() == "columns") continue;
        }
        if (Element::Pointer element = Element::create(context, entry)) list_.push_back(std::move(element));
    }
}

// An element that personalises to null is left out, so the copy can be shorter than its source.
Elements::Elements(Elements const& other, Quillet::Data const* data) {
    list_.reserve(other.list_.size());
    for (auto const& element : other.list_)
        if (Element::Pointer copy = element->personalize(data)) list_.push_back(std::move(copy));
}

Elements::Elements(Elements const& other, Modifier& modifier) {
    list_.reserve(other.list_.size());
    for (auto const& element : other.list_) {
        // Here null means unchanged, not removed: the element is then shared with the source list,
        // and length and order stay the same.
        Element::Pointer changed = element->modify(modifier);
        list_.push_back(changed ? std::move(changed) : element);
    }
}

JSON::Value Elements::json() const {
    // An empty list is null rather than an empty array; DocumentImplementation::json tests for
    // that before it clones.
    if (list_.empty()) return JSON::Value();
    JSON::Value array(fjson_type_array);
    for (auto const& element : list_) array.append(element->json());
    return array;
}

// Counts a row of columns itself as well as what its columns hold. A text block and a row whose
// two columns hold 2 and 3 blocks give 1 + 1 + 2 + 3 = 7.
std::size_t Elements::count() const {
    std::size_t n = 0;
    for (auto const& element : list_) {
        ++n;
        if (auto const* columns = dynamic_cast<Columns const*>(element.get()))
            for (auto const& column : columns->columns()) n += column->children().size();
    }
    return n;
}

std::size_t Elements::count(char const* type) const {
    std::size_t n = 0;
    if (!type) return n;
    for (auto const& element : list_) {
        if (std::strcmp(element->type(), type) == 0) ++n;
        // a column holds no row of columns, so this goes one level down only
        if (auto const* columns = dynamic_cast<Columns const*>(element.get()))
            for (auto const& column : columns->columns()) n += column->children().count(type);
    }
    return n;
}

// --- ReadOnly

DocumentImplementation::ReadOnly::ReadOnly(JSON::Value const& json)
    : version_(readVersion(json)),
      subject_(version_, member(json, "subject")),
      properties_(member(json, "css"), member(json, "attributes")),
      documentBackground_(json),
      contentBackground_(member(json, "content")),
      font_(member(json, "font"), version_),
      headers_(member(json, "headers")),
      text_(version_, has(json, "text") ? json.get("text") : CamelCase(json).get("textVersion")),
      contentProperties_(member(member(json, "content"), "css"), member(member(json, "content"), "attributes")),
      from_(version_, CamelCase(json).get("from")),
      to_(version_, json, "to"),
      cc_(version_, json, "cc"),
      bcc_(version_, json, "bcc"),
      replyTo_(version_, CamelCase(json).get("replyTo")),
      name_(readName(json)),
      source_(json),
      dkim_(member(json, "dkim")),
      content_(version_, member(json, "content")) {}

JSON::Value DocumentImplementation::ReadOnly::json(Quillet::Data const* data) const {
    // Without data this is the source itself and no copy, so a caller that wants to change the
    // result has to clone it first.
    if (!data) return source_;
    JSON::Value copy = source_.clone(true);
    if (copy.type() != fjson_type_object) return copy;
    // An empty result is not written: the copy then keeps the member as the source has it.
    auto setText = [&](char const* name, std::string const& text) {
        if (!text.empty()) copy.set(name, JSON::Value(text));
    };
    // The same rule for addresses: null or a value of size 0 leaves the source's member in place.
    auto setValue = [&](char const* name, JSON::Value const& value) {
        if (value.type() != fjson_type_null && value.size() > 0) copy.set(name, value);
    };
    setText("subject", subject_.process(data, true));
    setText("text", text_.process(data, true));
    setValue("from", from_.json(data, true));
    setValue("replyTo", replyTo_.json(data, true));
    setValue("to", to_.json(data, true));
    setValue("cc", cc_.json(data, true));
    setValue("bcc", bcc_.json(data, true));
    if (headers_.type() == fjson_type_object) {
        JSON::Value headers = headers_.clone(true);
        // The members are collected first because the loop below sets values on the same object,
        // which must not happen while it is being walked.
        std::vector<std::pair<std::string, JSON::Value>> members;
        headers.members([&](char const* name, JSON::Value const& value) { members.emplace_back(name, value); });
        for (auto const& [name, value] : members) {
            if (value.type() == fjson_type_null) continue;
            // A value that is no string is run as its JSON text and comes back as a string, so the
            // number 5 is written as "5".
            Template header(value.type() == fjson_type_string ? value.str() : value.str(), version_.syntax());
            std::string result = header.process(data, true);
            if (!result.empty()) headers.set(name.c_str(), JSON::Value(result));
        }
        copy.set("headers", headers);
    }
    if (!responsive()) setText("content", content_.process(data, true));
    return copy;
}

// --- DocumentImplementation

DocumentImplementation::DocumentImplementation(JSON::Value const& json)
    : readOnly_(std::make_shared<ReadOnly const>(json)),
      blocks_(std::shared_ptr<Context const>(readOnly_),
              has(json, "content") ? json.get("content") : member(json, "rows")),
      tracking_(std::make_shared<Tracking const>(member(json, "tracking"))),
      linkSettings_(readOnly_->version(), member(member(json, "rewrite"), "links")),
      attachments_(readOnly_->version(), member(json, "attachments")),
      embedded_(readOnly_->version(), member(json, "embedded")) {}

// The blocks, links, attachments and embedded items get the address of the document's own copy of
// the data, not the caller's. So data_ has to be initialised before them and must live as long as
// they do.
DocumentImplementation::DocumentImplementation(DocumentImplementation const& other, Quillet::Data const& data)
    : std::enable_shared_from_this<DocumentImplementation>(),
      readOnly_(other.readOnly_),
      rawHtml_(other.rawHtml_),
      data_(std::make_shared<Quillet::Data const>(data)),
      blocks_(other.blocks_, data_.get()),
      tracking_(other.tracking_),
      linkSettings_(other.linkSettings_, data_.get()),
      attachments_(other.attachments_, data_.get()),
      embedded_(other.embedded_, data_.get()) {
    // Strict, so a template that does not compile throws here and no copy comes into being; the
    // links are rewritten only after that.
    compile();
    personalizeLinks();
}

DocumentImplementation::DocumentImplementation(DocumentImplementation const& other, Quillet::Data&& data)
    : std::enable_shared_from_this<DocumentImplementation>(),
      readOnly_(other.readOnly_),
      rawHtml_(other.rawHtml_),
      data_(std::make_shared<Quillet::Data const>(std::move(data))),
      blocks_(other.blocks_, data_.get()),
      tracking_(other.tracking_),
      linkSettings_(other.linkSettings_, data_.get()),
      attachments_(other.attachments_, data_.get()),
      embedded_(other.embedded_, data_.get()) {
    compile();
    personalizeLinks();
}

// Takes the blocks as they are, without compiling them or applying the link settings again.
// Sharing data_ keeps the data pointers inside the other parts valid.
DocumentImplementation::DocumentImplementation(DocumentImplementation const& other, Elements&& blocks)
    : std::enable_shared_from_this<DocumentImplementation>(),
      readOnly_(other.readOnly_),
      rawHtml_(other.rawHtml_),
      data_(other.data_),
      blocks_(std::move(blocks)),
      tracking_(other.tracking_),
      linkSettings_(other.linkSettings_),
      attachments_(other.attachments_),
      embedded_(other.embedded_) {}

DocumentImplementation::DocumentImplementation(DocumentImplementation const& other, Modifier& modifier)
    : std::enable_shared_from_this<DocumentImplementation>(),
      readOnly_(other.readOnly_),
      rawHtml_(other.rawHtml_),
      data_(other.data_),
      blocks_(other.blocks_, modifier),
      tracking_(other.tracking_),
      linkSettings_(other.linkSettings_),
      attachments_(other.attachments_),
      embedded_(other.embedded_) {
    if (!readOnly_->responsive()) {
        modifyRaw(modifier);
        return;
    }
    // Tracking is shared with the source document, so the modifier gets an image over a clone of
    // its JSON, and a new Tracking is built only when that image was changed.
    if (modifier.isImageModifier() && tracking_->hasPixel()) {
        // the pixel changes in this copy only
        TrackingImage impl(tracking_->json().clone(true));
        Image image(&impl);
        // A reference cast throws std::bad_cast on a mismatch, so isImageModifier may be true only
        // for a real ImageModifier.
        dynamic_cast<ImageModifier&>(modifier).replaceImage(image);
        if (impl.changed()) tracking_ = std::make_shared<Tracking const>(impl.json());
    }
    // The modifier may have brought in new blocks, so a personalised document is compiled again;
    // one without data is compiled when it is personalised.
    if (data_) compile();
}

// Link settings act as a modifier here. Empty ones spare a responsive document the rebuild of its
// list, while raw HTML goes through modifyRaw in either case and is parsed by it.
void DocumentImplementation::personalizeLinks() {
    if (readOnly_->responsive()) {
        if (!linkSettings_.empty()) blocks_ = Elements(blocks_, linkSettings_);
        return;
    }
    modifyRaw(linkSettings_);
}

void DocumentImplementation::modifyRaw(Modifier& modifier) {
    try {
        // The content is processed and parsed once; later modifiers work on the kept result, so
        // their changes add up.
        if (!rawHtml_) {
            auto raw = std::make_shared<RawHtml>(readOnly_->version().value());
            raw->document(raw->wrap(readOnly_->content().process(data_.get(), true)));
            if (!raw->document()) throw std::runtime_error("invalid html");
            // Set only after a successful parse. After a failure it stays null and rawText falls
            // back to the template.
            rawHtml_ = std::move(raw);
        }
        // Null means that the modifier changed nothing.
        if (auto changed = rawHtml_->modify(modifier)) rawHtml_ = std::move(changed);
    } catch (...) {
        // the copy keeps the HTML it has
    }
}

// Once the HTML has been parsed, the lenient flag has no effect, because no template is run any
// more.
std::string DocumentImplementation::rawText(bool lenient) const {
    if (rawHtml_) return rawHtml_->html();
    return readOnly_->content().process(data_.get(), lenient);
}

JSON::Value DocumentImplementation::json() const {
    // personalised: already a copy
    JSON::Value copy = data_ ? readOnly_->json(data_.get()) : readOnly_->source().clone(true);
    if (readOnly_->responsive() && copy.type() == fjson_type_object) {
        JSON::Value content = copy.get("content");
        // the blocks as copies: what a caller does with the result never reaches the
        // document
        JSON::Value blocks = blocks_.json();
        content.set("blocks", blocks.type() == fjson_type_null ? blocks : blocks.clone(true));
        copy.set("content", content);
    }
    JSON::Value const& tracking = tracking_->json();
    // Null or empty tracking is not written, so the document gains no "tracking" member it did not
    // have.
    if (tracking.type() != fjson_type_null && tracking.size() > 0 && copy.type() == fjson_type_object)
        copy.set("tracking", tracking.clone(true));
    // Replaces the content written by ReadOnly::json, which knows only the template and none of
    // the changes made to the parsed HTML.
    if (!readOnly_->responsive() && rawHtml_ && copy.type() == fjson_type_object) {
        std::string html = rawHtml_->html();
        if (!html.empty()) copy.set("content", JSON::Value(html));
    }
    return copy;
}

// Stops at the first template that throws. The raw HTML content is not among those compiled:
// modifyRaw processes it leniently and swallows its errors.
void DocumentImplementation::compile() const {
    auto const& r = *readOnly_;
    r.subject().compile(false);
    r.text().compile(false);
    r.from().compile();
    r.to().compile();
    r.cc().compile();
    r.bcc().compile();
    r.replyTo().compile();
    linkSettings_.compile();
    for (auto const& block : blocks_.list()) block->compile(false);
    attachments_.compile(false);
    embedded_.compile(false);
}

// Visits the top-level blocks only; a callback that needs the blocks inside columns has to descend
// by itself.
void DocumentImplementation::traverse(std::function<void(Element const&)> const& callback) const {
    for (auto const& block : blocks_.list()) callback(*block);
}

std::size_t DocumentImplementation::images() const {
    std::size_t total = 0;
    for (auto const& block : blocks_.list()) total += block->images();
    return total;
}

} // namespace Tavolen::Responsive

namespace Tavolen::Responsive {

// Expands all blocks at once and answers when the last is done. Blocks may finish in any order, so
// each result goes into the slot of its index: with three blocks finishing as 2, 0, 1 the counter
// runs 3, 2, 1, 0 and the order is still 0, 1, 2. Each block must answer exactly once, and the
// plain counter needs the answers to come one at a time.
void Elements::expand(Resources* resources, std::function<void(Elements&&)> const& callback) const {
    if (list_.empty()) return callback(Elements());
    auto slots = std::make_shared<std::vector<Element::Pointer>>(list_.size());
    // Starts at the full size, not counted up in the loop, so a block that answers before its
    // expand returns cannot bring it to 0 too early.
    auto left = std::make_shared<std::size_t>(list_.size());
    for (std::size_t i = 0; i < list_.size(); ++i) {
        list_[i]->expand(resources, [i, slots, left, callback](Element::Pointer&& element) {
            slots->at(i) = std::move(element);
            if (--*left == 0) callback(Elements(std::move(*slots)));
        });
    }
}

} // namespace Tavolen::Responsive
