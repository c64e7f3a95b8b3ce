#pragma once
// RSS 2.0 feeds as the feed block reads them: the channel's title, link and description
// and its items, each with an optional picture (an image enclosure or a Media RSS
// content element). Only the strings are kept; the XML tree is freed at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tavolen::XML {
class Node;
}

namespace Tavolen::RSS {

class Image {
public:
    Image() = default;
    // from an "enclosure" (length from "length") or a Media RSS "content" (length
    // from "fileSize"); a length that is no decimal number reads as its leading
    // digits, 0 for none, and saturates
    explicit Image(XML::Node const& node);
    virtual ~Image() = default;

    std::string type;
    std::string url;
    std::uint64_t length = 0;
};

class Item {
public:
    explicit Item(XML::Node const& node);
    virtual ~Item() = default;

    // the texts as the feed serialises them ("&" as "&amp;"; CDATA the same way)
    std::string title;
    std::string link;
    std::string description;
    // the last picture found; empty type and address when there is none
    Image image;
};

class Document {
public:
    // Parses the bytes without network access, entity substitution or DTD loading;
    // anything but an "rss" element of version "2.0" with a "channel" gives no items.
    Document(char const* data, std::size_t size);
    virtual ~Document() = default;

    std::string title;
    std::string link;
    std::string description;
    std::vector<Item> items;
};

// the namespace of Media RSS elements, compared exactly
extern char const* const mediaNamespace;

} // namespace Tavolen::RSS
