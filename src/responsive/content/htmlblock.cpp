#include "responsive/content/htmlblock.h"
#include <cstring>
#include <functional>
#include <stdexcept>
#include "dynamic/xml.h"
#include "responsive/html/dom.h"
#include "responsive/elements/domimage.h"
#include "responsive/html/hypertext.h"
#include "responsive/elements/parts.h"
#include "responsive/elements/modifier.h"
#include "responsive/elements/rawhtml.h"
#include "template/template.h"

namespace Tavolen::Responsive {

namespace {

JSON::Value member(JSON::Value const& json, char const* name) {
    return json.type() == fjson_type_object ? json.get(name) : JSON::Value();
}

bool has(JSON::Value const& json, char const* name) { return json.type() == fjson_type_object && json.contains(name); }

bool named(HyperText::NodeWrapper const& node, char const* name) {
    char const* own = node.valid() ? node.name() : nullptr;
    return own && std::strcmp(own, name) == 0;
}

// Walks the tree without marking it as changed: a libxml2 tree that is only read keeps
// writing back the text it was parsed from (top-level text and comments included).
void read(HyperText::DocumentWrapper& tree, HyperText::DocumentWrapper::Callback const& callback) {
    auto* dom = dynamic_cast<HyperText::DomDocumentWrapper*>(&tree);
    if (!dom) return tree.traverse(callback);
    Html::Dom::Document& document = dom->document();
    if (!document.valid()) return;
    for (xmlNode* child = document.node()->children; child; child = child->next) {
        Html::Dom::Node node(child);
        bool descend;
        {
            HyperText::DomNodeWrapper wrapper(node);
            descend = callback(wrapper);
        }
        if (descend) {
            node.traverse([&](Html::Dom::Node& inner) {
                HyperText::DomNodeWrapper wrapper(inner);
                return callback(wrapper);
            });
        }
    }
}

// The document's modifier first, then the block's own rules, on the same link.
class RuledLinks : public LinkModifier {
public:
    RuledLinks(LinkModifier& modifier, LinkSettings const& rules) : modifier_(modifier), rules_(rules) {}
    void replaceLink(Link& link) override {
        modifier_.replaceLink(link);
        if (!rules_.empty()) rules_.replaceLink(link);
    }

private:
    LinkModifier& modifier_;
    LinkSettings const& rules_;
};

// A modified libxml2 tree writes only its top-level elements back; the block's HTML
// keeps its top-level text and comments (conditional comments above all), so the
// changed tree is given the text of all its top-level nodes.
std::shared_ptr<HyperText::DocumentWrapper> complete(std::shared_ptr<HyperText::DocumentWrapper> tree) {
    auto* dom = dynamic_cast<HyperText::DomDocumentWrapper*>(tree.get());
    if (!dom || !dom->document().valid()) return tree;
    Html::Dom::Document& document = dom->document();
    std::string text;
    xmlBufferPtr buffer = XML::bufferCreate();
    if (!buffer) throw std::bad_alloc();
    for (xmlNode* child = document.node()->children; child; child = child->next) {
        XML::nodeDump(buffer, document.doc(), child, 0, 0);
        if (buffer->content) text.append(reinterpret_cast<char const*>(buffer->content), buffer->use);
        XML::bufferEmpty(buffer);
    }
    XML::bufferFree(buffer);
    return std::make_shared<HyperText::DomDocumentWrapper>(std::move(document), std::move(text));
}

} // namespace

// --- the block

HtmlBlock::ReadOnly::ReadOnly(Version const& version, JSON::Value const& json)
    : links(version, member(member(json, "rewrite"), "links")), font(member(json, "font"), version),
      url(version, member(json, "url")), content(has(json, "content") || has(json, "source")) {}

HtmlBlock::HtmlBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json)
    : Block(context, json), html_(std::make_shared<ReadOnly const>(context->version(), json)),
      cache_(std::make_shared<Cache>()),
      content_(context->version(), member(json, has(json, "content") ? "content" : "source")) {}

HtmlBlock::HtmlBlock(HtmlBlock const& source, Quillet::Data const* data)
    : Block(source, data), html_(source.html_), content_(source.content_) {
    // content that prints no data parses to the same tree for every recipient
    Quillet::Template const* compiled = content_.shared();
    bool fixed = content_.text().find('{') == std::string::npos || (compiled && !compiled->personalized());
    cache_ = fixed ? source.cache_ : std::make_shared<Cache>();
}

HtmlBlock::HtmlBlock(HtmlBlock const& source, std::shared_ptr<HyperText::DocumentWrapper> tree)
    : Block(source, source.data()), html_(source.html_), cache_(std::make_shared<Cache>()), content_(source.content_) {
    cache_->tree = std::move(tree);
}

Element::Pointer HtmlBlock::make(std::shared_ptr<Context const> const& context, JSON::Value const& json) {
    return std::make_shared<HtmlBlock const>(context, json);
}

Element::Pointer HtmlBlock::personalize(Quillet::Data const* data) const {
    return std::make_shared<HtmlBlock const>(*this, data);
}

std::shared_ptr<HyperText::DocumentWrapper> HtmlBlock::wrap(std::string const& html) const {
    try {
        if (version().value() <= 23) {
            // libxml2 gives no document for an empty text: an empty tree instead
            Html::Dom::Document document = html.empty() ? Html::Dom::Document()
                                                        : Html::Dom::Document(html.data(), html.size(), "utf-8", false);
            if (!document.valid()) throw std::runtime_error("failed to parse document");
            // a document type (the author's, or the one an empty document starts with)
            // is no content of the block
            if (xmlDtd* type = document.doc()->intSubset) {
                XML::unlinkNode(reinterpret_cast<xmlNode*>(type));
                XML::freeNode(reinterpret_cast<xmlNode*>(type));
            }
            return std::make_shared<HyperText::DomDocumentWrapper>(std::move(document), html);
        }
        return std::make_shared<HyperText::MyHtmlFragmentWrapper>(html);
    } catch (...) {
        return {};
    }
}

std::shared_ptr<HyperText::DocumentWrapper> HtmlBlock::document() const {
    if (!cache_->tree) cache_->tree = wrap(content_.process(data(), true));
    return cache_->tree;
}

JSON::Value HtmlBlock::json() const {
    JSON::Value copy = Element::json().clone(true);
    std::string url = html_->url.process(data(), true);
    if (!url.empty()) {
        copy.set("url", JSON::Value(url));
        return copy;
    }
    auto tree = document();
    std::string content = tree ? tree->html() : content_.process(data(), true);
    if (!content.empty()) copy.set("content", JSON::Value(content));
    return copy;
}

std::size_t HtmlBlock::images() const {
    auto tree = document();
    if (!tree) return 0;
    std::size_t count = 0;
    read(*tree, [&](HyperText::NodeWrapper& node) {
        if (named(node, "img")) ++count;
        return true;
    });
    return count;
}

bool HtmlBlock::compile(bool lenient) const {
    if (!content_.compile(lenient)) return false;
    return html_->url.compile(lenient);
}

Element::Pointer HtmlBlock::modifyLink(LinkModifier& modifier) const {
    auto tree = document();
    if (!tree) return {};
    RuledLinks links(modifier, html_->links);
    auto changed = RawHtml(version().value(), tree).modifyLink(links);
    if (!changed) return {};
    return std::make_shared<HtmlBlock const>(*this, complete(changed->document()));
}

Element::Pointer HtmlBlock::modifyImage(ImageModifier& modifier) const {
    auto tree = document();
    if (!tree) return {};
    auto changed = RawHtml(version().value(), tree).modifyImage(modifier);
    if (!changed) return {};
    return std::make_shared<HtmlBlock const>(*this, complete(changed->document()));
}

std::shared_ptr<Generator const> HtmlBlock::prepare(Resources* resources, unsigned flags) const {
    auto generator = std::make_shared<HtmlGenerator>(flags, this, document());
    std::string url = html_->url.process(data(), flags & Flags::lenient);
    if (html_->content) {
        generator->fetchImages(resources);
    } else if (!url.empty()) {
        HtmlBlock const* block = this;
        resources->raw(url.c_str(), [generator, block, resources, url](std::shared_ptr<Resource const> const& resource) {
            if (!resource) throw std::runtime_error("HTML: Unable to retrieve content " + url);
            char const* bytes = resource->data();
            std::string text(bytes ? bytes : "", bytes ? strnlen(bytes, resource->size()) : 0);
            generator->tree(block->wrap(text));
            generator->fetchImages(resources);
        });
    }
    return generator;
}

// --- the generator

void HtmlBlock::HtmlGenerator::unparsed() const {
    throw std::runtime_error("HTML: Unable to parse HTML content: " +
                             block_->content().process(block_->data(), flags() & Flags::lenient));
}

void HtmlBlock::HtmlGenerator::fetchImages(Resources* resources) {
    if (!(flags() & Flags::trackingImage)) return;
    if (!tree_) unparsed();
    // the addresses are rewritten on a copy: the block's tree serves other renderings
    tree_.reset(tree_->clone());
    // the callbacks may answer later: they hold the generator
    auto self = shared_from_this();
    tree_->traverse([&](HyperText::NodeWrapper& node) {
        if (!named(node, "img")) return true;
        char const* value = node.attribute("src");
        std::string src = value ? value : "";
        Mime::ContentID id(static_cast<std::uint64_t>(std::hash<std::string>{}(src)));
        DomImage impl(node);
        Image image(&impl);
        resources->image(image, [self, id, src](std::shared_ptr<Resource const> const& resource) {
            if (!resource) throw std::runtime_error("HTML: Unable to retrieve image " + src);
            self->images_.emplace_back(id, resource);
        });
        node.attribute("src", id.url().c_str());
        return false;
    });
}

void HtmlBlock::HtmlGenerator::prepare(MessageParts& mime) const {
    for (auto const& [id, resource] : images_) {
        mime.buffers.emplace_back(resource->data(), resource->size());
        std::string const& copy = mime.buffers.back();
        mime.embed(id, resource->name(), copy.data(), copy.size(), resource->type());
    }
}

void HtmlBlock::HtmlGenerator::generate(Html::Dom::Element& cell) const {
    if (!tree_) unparsed();
    block_->html().font.css(cell);
    if (block_->version().value() <= 14) {
        cell.css("padding-left", "10px");
        cell.css("padding-right", "10px");
    }
    read(*tree_, [&](HyperText::NodeWrapper& node) {
        node.copyTo(cell);
        return false;
    });
}

} // namespace Tavolen::Responsive
