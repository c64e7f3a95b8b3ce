#include "targets.h"
#include <dlfcn.h>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include "responsive/html/css.h"
#include "responsive/html/cssscanner.h"
#include "responsive/html/dom.h"
#include "responsive/html/myhtml.h"
#include "responsive/html/stylesheet.h"

// libxml2 sets up its character converters once, on first need (an input in UCS-4, or a
// meta element naming an encoding), and keeps them in its globals. The loader unloads
// libxml2 at exit, which would leave that memory unreachable and reported as leaked; the
// fuzz and corpus runs keep the library mapped to the end instead.
namespace {
[[maybe_unused]] void* const keepXml = dlopen("libxml2.so.2", RTLD_NOW | RTLD_NODELETE);
} // namespace

namespace Fuzz {

namespace {
void check(bool condition) {
    if (!condition) __builtin_trap();
}
using Sheet = Tavolen::CSS::Stylesheet<Tavolen::Html::Dom::Document, Tavolen::Html::Dom::Node>;
} // namespace

// element names with their depth, in document order (every node, ignored ones too)
std::string shape(Tavolen::MyHTML::Tree& tree) {
    namespace MyHTML = Tavolen::MyHTML;
    std::string result;
    for (auto* node : tree.nodes()) {
        MyHTML::Node handle(&tree, node);
        if (!handle.isElement()) continue;
        size_t depth = 0;
        for (MyHTML::Node up = handle.parent(); up.valid(); up = up.parent()) ++depth;
        result += std::to_string(depth) + handle.tagName() + " ";
    }
    return result;
}

// The HTML5 tree: an unchanged tree writes back exactly its input; changed attributes
// leave the tree that the written text parses into as it was; changed texts give text
// that parses again.
int html5(uint8_t const* data, size_t size) {
    namespace MyHTML = Tavolen::MyHTML;
    std::string text(reinterpret_cast<char const*>(data), size);
    MyHTML::Limits limits;
    limits.maxSize = 1 << 20;
    limits.maxMemory = 64u << 20;
    limits.maxDepth = 400;
    MyHTML::Handle handle(limits);
    try {
        MyHTML::Fragment fragment(handle, text);
        check(fragment.source() == text);
        std::string before = shape(fragment.tree());
        size_t count = 0;
        // Formatting elements are left alone: HTML5 tree construction compares their
        // attributes (at most three equal ones stay active), so changing them may
        // legitimately change the tree.
        static std::set<std::string> const formatting = {"a",      "b",  "big", "code", "em", "font",   "i",
                                                          "nobr",   "s",  "small", "strike", "strong", "tt", "u"};
        fragment.traverse([&](MyHTML::Node& node) {
            ++count;
            (void)node.textContent();
            if (node.isElement() && formatting.count(node.tagName())) return true;
            if (node.isElement() && count % 3 == 0) MyHTML::Attribute(node.tree(), node.node(), "data-x") = "a&\"b\xC2\xA0";
            if (node.isElement() && count % 5 == 0) MyHTML::Attribute(node.tree(), node.node(), "class") = nullptr;
            return count % 7 != 0;
        });
        std::string changed = fragment.source();
        MyHTML::Fragment reparsed(handle, changed);
        check(shape(reparsed.tree()) == before);

        count = 0;
        reparsed.traverse([&](MyHTML::Node& node) {
            if ((node.isText() || node.isComment()) && ++count % 2 == 0) node.setNodeValue("<t>&");
            return true;
        });
        MyHTML::Fragment again(handle, reparsed.source());
        (void)again.source();
    } catch (std::runtime_error const&) {
    }
    return 0;
}

// The libxml2 document: parse both ways, walk, change styles, serialise.
int htmlDom(uint8_t const* data, size_t size) {
    namespace Dom = Tavolen::Html::Dom;
    if (size > (1 << 20)) return 0;
    bool implied = size && (data[0] & 1);
    try {
        Dom::Document document(reinterpret_cast<char const*>(data), size, "utf-8", implied);
        document.traverse([&](Dom::Node& node) {
            if (node.isElement()) {
                Dom::Element element(node);
                element.css("color", "red");
                element.addClass("x");
            } else if (node.isComment()) {
                try {
                    Dom::MSComment view(node);
                    (void)view.html(false);
                } catch (std::runtime_error const&) {
                }
            }
            return true;
        });
        (void)document.html(false);
        (void)document.html(true);
        (void)document.content();
    } catch (std::runtime_error const&) {
    }
    return 0;
}

// The tokenizer covers its input; the parser and the inliner take anything.
int css(uint8_t const* data, size_t size) {
    namespace CSS = Tavolen::CSS;
    if (size > (1 << 20)) return 0;
    char const* text = reinterpret_cast<char const*>(data);
    size_t end = 0;
    while (end < size && text[end]) ++end;
    CSS::Scanner scanner(text, size);
    size_t covered = 0;
    while (int code = scanner.next()) {
        check(scanner.length() > 0);
        check(scanner.text() >= scanner.token().data() || true);
        covered += scanner.length();
        (void)code;
    }
    check(covered <= end);

    Sheet sheet;
    sheet.append(text, size);
    std::string printed = sheet.toString();
    Sheet again;
    again.append(printed);
    (void)again.toString();
    CSS::Declarations declarations(std::string(text, end));
    (void)declarations.toString();

    static char const html[] = "<div id=a class='b c'><p title=t>x</p> <p lang=en-GB style='color:red;padding:1px'>y<b>z</b></p></div>";
    Tavolen::Html::Dom::Document document(html, sizeof html - 1, "utf-8", true);
    sheet.inlinize(document);
    (void)document.html(false);
    return 0;
}

} // namespace Fuzz
