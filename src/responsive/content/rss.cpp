#include "responsive/content/rss.h"
#include <climits>
#include <cstring>
#include "dynamic/xml.h"

namespace Tavolen::RSS {

char const* const mediaNamespace = "http://search.yahoo.com/mrss/";

namespace {

// no network access, no warnings, no error output; never entity substitution or DTD
// loading
constexpr int options = 0x860;

bool named(xmlNode const* node, char const* name) {
    return node && node->type == XML_ELEMENT_NODE && node->name &&
           std::strcmp(reinterpret_cast<char const*>(node->name), name) == 0;
}

bool plain(xmlNode const* node) { return node->ns == nullptr; }

bool media(xmlNode const* node) {
    return node->ns && node->ns->href && std::strcmp(reinterpret_cast<char const*>(node->ns->href), mediaNamespace) == 0;
}

bool picture(XML::Node const& node) { return node["type"].compare(0, 6, "image/") == 0; }

// a Media RSS content element that names a picture (or no type at all)
bool pictureContent(xmlNode* node) {
    if (!named(node, "content") || !media(node)) return false;
    return !XML::hasProp(node, reinterpret_cast<xmlChar const*>("type")) || picture(XML::Node(node));
}

std::uint64_t number(std::string const& text) {
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

Image::Image(XML::Node const& node) : type(node["type"]), url(node["url"]) {
    length = number(node[media(node.get()) ? "fileSize" : "length"]);
}

Item::Item(XML::Node const& node) {
    for (xmlNode* child = node.get()->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        XML::Node view(child);
        if (plain(child)) {
            if (named(child, "title")) title = view.textContent();
            else if (named(child, "link")) link = view.textContent();
            else if (named(child, "description")) description = view.textContent();
            else if (named(child, "enclosure") && picture(view)) image = Image(view);
        } else if (media(child)) {
            if (pictureContent(child)) {
                image = Image(view);
            } else if (named(child, "group")) {
                for (xmlNode* inner = child->children; inner; inner = inner->next) {
                    if (!pictureContent(inner)) continue;
                    image = Image(XML::Node(inner));
                    break;
                }
            }
        }
    }
}

Document::Document(char const* data, std::size_t size) {
    if (!data || size == 0 || size > static_cast<std::size_t>(INT_MAX) || !XML::initialize()) return;
    XML::Document parsed(XML::readMemory(data, static_cast<int>(size), nullptr, nullptr, options));
    if (!parsed.get()) return;
    xmlNode* rss = nullptr;
    for (xmlNode* node = parsed.get()->children; node; node = node->next) {
        if (named(node, "rss") && XML::Node(node)["version"] == "2.0") {
            rss = node;
            break;
        }
    }
    if (!rss) return;
    xmlNode* channel = rss->children;
    while (channel && !named(channel, "channel")) channel = channel->next;
    if (!channel) return;
    for (xmlNode* child = channel->children; child; child = child->next) {
        XML::Node view(child);
        if (named(child, "title")) title = view.textContent();
        else if (named(child, "link")) link = view.textContent();
        else if (named(child, "description")) description = view.textContent();
        else if (named(child, "item")) items.emplace_back(view);
    }
}

} // namespace Tavolen::RSS
