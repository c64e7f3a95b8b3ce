// Writes a page of block rows as a rendering would: the built-in media queries in the
// head and the rest of the current stylesheet inlined. Used by rows_check.mjs, which
// shows the page in headless Chromium.
#include <cstdio>
#include <memory>
#include <string>
#include "responsive/html/dom.h"
#include "responsive/elements/element.h"
#include "responsive/document/stylesheets.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

// A fixed setting for the rows: not nested, 580 wide, with a default-constructed version.
class PageContext : public Context {
public:
    bool nested() const override { return false; }
    int width() const override { return 580; }
    Responsive::Version const& version() const override { return version_; }

private:
    Responsive::Version version_;
};

// a block that writes one line of text
class TextRow : public IndependentBlock {
public:
    using IndependentBlock::IndependentBlock;
    char const* type() const override { return json().get("kind").c_str(); }
    // The row has nothing to personalise, so it hands out itself. shared_from_this needs a block
    // that a shared_ptr already owns, which is why main makes its rows with make_shared.
    Pointer personalize(Quillet::Data const*) const override { return shared_from_this(); }
    // The text is styled directly on the paragraph. With a line height of 24px and no margin, a
    // text that fits on one line gives a paragraph 24px high.
    void generate(Html::Dom::Element& cell) const override {
        Html::Dom::Element p = cell.append("p", json().get("text").c_str());
        p.css("font-family", "DejaVu Sans");
        p.css("font-size", "16px");
        p.css("line-height", "24px");
        p.css("margin", "0");
    }
};

// The five rows differ in the keys they use: a background object, backgroundColor with margins,
// the two device visibilities, and css for the container.
char const* const rows[] = {
    R"({"kind":"plain","text":"A plain row across the container","background":{"color":"#dbe9f6"},"padding":10})",
    R"({"kind":"margins","text":"A row with margins 20 and 30","backgroundColor":"#f6e3db","margin":{"left":20,"right":30,"top":10,"bottom":10},"padding":8})",
    R"({"kind":"desktop","text":"Only on large screens","background":{"color":"#e3f6db"},"padding":10,"visibility":{"device":"desktop"}})",
    R"({"kind":"mobile","text":"Only on small screens","background":{"color":"#f6f3db"},"padding":10,"visibility":{"device":"mobile"}})",
    R"({"kind":"styled","text":"A row with a bordered container","padding":12,"container":{"css":{"border":"2px solid #336699"}}})",
};

} // namespace

int main() {
    std::string const skeleton =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"></head>"
        "<body style=\"background:#ffffff\"><table class=\"body\"><tr><td align=\"center\" valign=\"top\">"
        "<center><table class=\"container\"><tr><td id=\"main\"></td></tr></table></center>"
        "</td></tr></table></body></html>";
    Html::Dom::Document document(skeleton.data(), skeleton.size(), "utf-8", true);
    auto const& style = Stylesheet::instance().forVersion(Responsive::Version::current);
    auto context = std::make_shared<PageContext const>();
    {
        // These handles live in this inner block, so they are gone before the inlining below works
        // on the document.
        Html::Dom::Node head, main;
        // One walk finds both places. The skeleton contains a head and a cell with the id "main",
        // so neither handle stays empty.
        document.traverse([&](Html::Dom::Node& node) {
            if (node.isElement() && std::string(node.name()) == "head") head = node;
            if (node.isElement() && node.attribute("id").value_or("") == "main") main = node;
            return true;
        });
        Html::Dom::Element headElement(head), mainElement(main);
        // Media queries cannot be expressed in a style attribute, so they go into the head as a
        // style sheet, while the other rules are inlined at the end.
        style.mediaQueries().embed(headElement, false);
        for (char const* row : rows) {
            auto block = std::make_shared<TextRow const>(context, JSON::Parsed(row).value());
            // The rows are added to the same cell in the order of the array.
            block->prepare(nullptr, Flags::dataType)->outerrow(mainElement);
        }
    }
    // Inlining comes last because rules are matched against elements that exist: run before the
    // loop, it would miss everything the rows add.
    style.parsed().inlinize(document);
    std::fputs(document.html().c_str(), stdout);
    return 0;
}
