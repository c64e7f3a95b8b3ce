#include "responsive/document/page.h"
#include "dynamic/xml.h"
#include "responsive/document/implementation.h"
#include "responsive/elements/styling.h"
#include "responsive/document/stylesheets.h"
#include "responsive/elements/tracking.h"

namespace Tavolen::Responsive {

namespace {

xmlChar const* X(char const* text) { return reinterpret_cast<xmlChar const*>(text); }

void comment(Html::Dom::Element& parent, char const* text) {
    xmlNode* node = XML::newDocComment(parent.node()->doc, X(text));
    if (!node) throw std::bad_alloc();
    XML::addChild(parent.node(), node);
}

void meta(Html::Dom::Element& head, char const* name, char const* value, char const* content) {
    Html::Dom::Element tag = head.append("meta");
    tag.attribute(name, value);
    tag.attribute("content", content);
}

} // namespace

char const* const Page::publicId =
    "-//W3C//DTD XHTML 1.0 Strict//EN http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd";
char const* const Page::xhtmlNamespace = "http://www.w3.org/1999/xhtml";

Html::Dom::Document emptyPage() { return Html::Dom::Document::withPublicId(Page::publicId); }

HtmlTag::HtmlTag(Html::Dom::Document& page) : Html::Dom::Element(page.createElement("html")) {
    attribute("xmlns", Page::xhtmlNamespace);
    XML::addChild(page.node(), node());
}

HeadTag::HeadTag(HtmlTag& html, std::string const& title, Version const& version, unsigned flags)
    : Html::Dom::Element(html.append("head")) {
    meta(*this, "http-equiv", "content-type", "text/html; charset=utf-8");
    meta(*this, "name", "viewport", "width=device-width");
    comment(*this, "[if !mso]><!-- ");
    meta(*this, "http-equiv", "X-UA-Compatible", "IE=edge");
    comment(*this, "<![endif]");
    auto const& record = Stylesheet::instance().forVersion(version.value());
    bool media = !record.mediaQueries().minified().empty() && !(flags & (Flags::noInlining | Flags::completeStylesheet));
    (media ? record.mediaQueries() : record.complete()).embed(*this, flags & Flags::formatted);
    append("title", title.c_str());
}

BodyTag::BodyTag(HtmlTag& html) : Html::Dom::Element(html.append("body")) {}

MainTableTag MainTableTag::initialize(BodyTag& body, AdvancedProperties const& content, Background const& document,
                                      Background const& contentBackground) {
    Html::Dom::Element table = body.append("table");
    table.addClass("body");
    document.css(table);
    Html::Dom::Element outer = table.append("tr").append("td");
    outer.attribute("valign", "top");
    Html::Dom::Element container = outer.append("table");
    container.addClass("container");
    container.attribute("align", "center");
    content.css(container);
    content.attributes(container);
    contentBackground.css(container);
    return MainTableTag(container.append("tr").append("td"));
}

void assemble(Html::Dom::Document& page, DocumentImplementation const& implementation, Generators const& generators,
              unsigned flags) {
    auto const& shared = *implementation.readOnly();
    // the one step that may fail on the document's own text comes before the page changes
    std::string title = shared.subject().process(implementation.data().get(), flags & Flags::lenient);
    try {
        HtmlTag html(page);
        HeadTag head(html, title, shared.version(), flags);
        // these two handles keep the properties written here: releasing them (below)
        // writes them back over what the inliner put into their style
        BodyTag body(html);
        shared.documentBackground().css(body);
        shared.font().css(body);
        shared.properties().attributes(body);
        shared.properties().css(body);
        MainTableTag main = MainTableTag::initialize(body, shared.contentProperties(), shared.documentBackground(),
                                                     shared.contentBackground());
        shared.contentProperties().attributes(main);
        shared.contentProperties().css(main);
        shared.contentBackground().css(main);
        main.css("padding", "0px");
        for (auto const& generator : generators.list) {
            if (generator && generator->enabled(flags)) generator->outerrow(main);
        }
        Tracking const& tracking = *implementation.tracking();
        if ((flags & Flags::trackingImage) || tracking.force() || implementation.images() == 0) tracking.store(body);
        if (!(flags & Flags::noInlining)) {
            Stylesheet::instance().forVersion(shared.version().value()).parsed().inlinize(page);
        }
    } catch (...) {
        page = emptyPage();
        throw;
    }
}

} // namespace Tavolen::Responsive
