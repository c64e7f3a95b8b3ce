/*
 * Writes plain text into a cell, line by line. prepare settles which text that is: the processed
 * content goes straight into the generator, and only when it is empty does a fetch from the url
 * fill it later, through a callback. generate therefore has to wait until the resources have
 * delivered. The generator keeps a plain pointer to its block, so the block must outlive it.
 */
#include "responsive/blocks/textblock.h"
#include <cstring>
#include <stdexcept>
#include "dynamic/xml.h"
#include "responsive/html/dom.h"
#include "responsive/elements/resources.h"

namespace Tavolen::Responsive {

namespace {

JSON::Value member(JSON::Value const& json, char const* name) {
    return json.type() == fjson_type_object ? json.get(name) : JSON::Value();
}

void appendText(Html::Dom::Element& cell, std::string const& text) {
    // A text node takes the string literally and is escaped on output, so markup in it shows up as
    // characters.
    xmlNode* node = XML::newDocText(cell.node()->doc, reinterpret_cast<xmlChar const*>(text.c_str()));
    if (!node) throw std::bad_alloc();
    XML::addChild(cell.node(), node);
}

} // namespace

// The presence of "content" decides, not its value: an entry with a null or empty "content" does
// not fall back to "source".
TextBlock::ReadOnly::ReadOnly(Version const& version, JSON::Value const& json)
    : content(version, member(json, json.type() == fjson_type_object && json.contains("content") ? "content" : "source")),
      font(member(json, "font"), version), url(version, member(json, "url")) {}

TextBlock::TextBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json)
    : Block(context, json), text_(std::make_shared<ReadOnly const>(context->version(), json)) {}

Element::Pointer TextBlock::make(std::shared_ptr<Context const> const& context, JSON::Value const& json) {
    return std::make_shared<TextBlock const>(context, json);
}

Element::Pointer TextBlock::personalize(Quillet::Data const* data) const {
    return std::make_shared<TextBlock const>(*this, data);
}

JSON::Value TextBlock::json() const {
    JSON::Value copy = Element::json().clone(true);
    // The url is looked at first, and with one the content in the copy stays unprocessed. prepare
    // goes the other way round and asks for the content first.
    std::string url = text_->url.process(data(), true);
    if (!url.empty()) {
        copy.set("url", JSON::Value(url));
        return copy;
    }
    std::string content = text_->content.process(data(), true);
    // Text that came from "source" is also written to "content", the member the constructor
    // prefers when the copy is read again.
    if (!content.empty()) copy.set("content", JSON::Value(content));
    return copy;
}

bool TextBlock::compile(bool lenient) const {
    // Both are compiled before the results are joined; a direct && would skip the url after a
    // failure in the content.
    bool content = text_->content.compile(lenient);
    bool url = text_->url.compile(lenient);
    return content && url;
}

std::shared_ptr<Generator const> TextBlock::prepare(Resources* resources, unsigned flags) const {
    auto generator = std::make_shared<TextGenerator>(flags, this);
    bool lenient = flags & Flags::lenient;
    generator->content = text_->content.process(data(), lenient);
    if (generator->content.empty()) {
        std::string url = text_->url.process(data(), lenient);
        if (!url.empty()) {
            // The callback shares ownership of the generator, so it can still fill in the content
            // after prepare has returned.
            resources->raw(url.c_str(), [generator, url](std::shared_ptr<Resource const> const& resource) {
                if (!resource) throw std::runtime_error("HTML: Unable to retrieve content " + url);
                // outside text: kept as text (never parsed), up to its first zero byte
                char const* data = resource->data();
                // strnlen stops at the resource's size, so the bytes need no terminating zero.
                generator->content.assign(data, data ? strnlen(data, resource->size()) : 0);
            });
        }
    }
    return generator;
}

void TextBlock::TextGenerator::generate(Html::Dom::Element& cell) const {
    block_->text().font.css(cell);
    std::size_t start = 0;
    bool first = true;
    while (true) {
        std::size_t end = content.find('\n', start);
        std::string line = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!first) cell.append("br");
        appendText(cell, line);
        first = false;
        // A line feed at the very end closes the last line and opens no new one: "a\nb\n" gives a,
        // br, b, while "a\n\n" gives a, br and an empty line. Empty content still passes once and
        // adds an empty text node.
        if (end == std::string::npos || end + 1 == content.size()) break;
        start = end + 1;
    }
}

} // namespace Tavolen::Responsive
