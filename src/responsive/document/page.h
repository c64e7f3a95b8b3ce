#pragma once
// The HTML page of a responsive document: an XHTML 1.0 Strict page whose head holds the
// meta tags, the built-in stylesheet and the title, and whose body holds a table of class
// "body" with a centred "container" table; its one cell (the main cell) gets one row
// table per shown block. The tag classes are handles over the page's nodes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "responsive/html/dom.h"
#include "responsive/elements/generator.h"
#include "responsive/elements/version.h"

namespace Tavolen::Responsive {

class AdvancedProperties;
class Background;
class DocumentImplementation;

namespace Page {
// the public identifier of the page's document type, with the DTD's address in it
extern char const* const publicId;
extern char const* const xhtmlNamespace;
} // namespace Page

// A document with the page's document type and no element: what a failed rendering
// gives and what the page assembly starts from.
Html::Dom::Document emptyPage();

// the root element "html" (in the XHTML namespace) of an empty page
class HtmlTag : public Html::Dom::Element {
public:
    explicit HtmlTag(Html::Dom::Document& page);
};

// content type, viewport, the X-UA-Compatible meta between conditional comments that
// Outlook skips, the built-in stylesheet of the version and the title (always with a
// text node)
class HeadTag : public Html::Dom::Element {
public:
    HeadTag(HtmlTag& html, std::string const& title, Version const& version, unsigned flags);
};

class BodyTag : public Html::Dom::Element {
public:
    explicit BodyTag(HtmlTag& html);
};

// the main cell, which receives the block rows
class MainTableTag : public Html::Dom::Element {
public:
    static MainTableTag initialize(BodyTag& body, AdvancedProperties const& content, Background const& document,
                                   Background const& contentBackground);

private:
    explicit MainTableTag(Html::Dom::Element const& cell) : Html::Dom::Element(cell) {}
};

// The generators of a rendering's top-level blocks, in document order.
class Generators {
public:
    virtual ~Generators() = default;
    std::vector<std::shared_ptr<Generator const>> list;
};

// Builds the page of a responsive document into an empty page document: head, body,
// main table, a row per generator enabled for the flags, the built-in stylesheet inlined
// (unless 0x02). The body's and the main cell's own properties replace what the inliner
// wrote there. Throws std::runtime_error ("Personalization: ..." for the subject unless
// lenient); the page is then left empty.
void assemble(Html::Dom::Document& page, DocumentImplementation const& implementation, Generators const& generators,
              unsigned flags);

} // namespace Tavolen::Responsive
