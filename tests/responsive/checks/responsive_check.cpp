// Prints what the independent checks compare (see check.py):
//   responsive_check tree FILE        element nesting of the HTML5 tree ("depth name" lines)
//   responsive_check mark FILE OUT    sets data-pv="1" on the first element written in the
//                                     source and writes the text back to OUT
//   responsive_check match FILE       "rule<TAB>selector<TAB>specificity<TAB>k,k,..." per selector
//   responsive_check inline FILE      "k<TAB>style" per element with a data-k attribute
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>
#include "responsive/html/dom.h"
#include "responsive/html/myhtml.h"
#include "responsive/html/stylesheet.h"

namespace Dom = Tavolen::Html::Dom;
namespace MyHTML = Tavolen::MyHTML;
using Sheet = Tavolen::CSS::Stylesheet<Dom::Document, Dom::Node>;

namespace {

// The file is read in binary so that its bytes arrive unchanged; mark writes its result back in
// binary too.
std::string read(char const* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Works out an element's depth by climbing its parents until the tree's top node, which is itself
// neither printed nor counted. An element directly under the top gets depth 0, its child 1 and a
// grandchild 2. Text and comments in the node list are skipped.
int tree(std::string const& text) {
    MyHTML::Fragment fragment(MyHTML::Handle(), text);
    MyHTML::Tree& tree = fragment.tree();
    for (auto* node : tree.nodes()) {
        MyHTML::Node handle(&tree, node);
        if (!handle.isElement() || node == tree.top()) continue;
        size_t depth = 0;
        for (MyHTML::Node up = handle.parent(); up.valid() && up.node() != tree.top(); up = up.parent()) ++depth;
        std::cout << depth << ' ' << handle.tagName() << '\n';
    }
    return 0;
}

int mark(std::string const& text, char const* out) {
    MyHTML::Fragment fragment(MyHTML::Handle(), text);
    bool done = false;
    fragment.traverse([&](MyHTML::Node& node) {
        // Elements the parser added itself, such as an implied html or body, are passed over. For
        // the input "<p>x</p>" the mark therefore lands on the p. The test of done keeps the mark
        // on one element.
        if (!done && node.isElement() && !MyHTML::virtualNode(node.node())) {
            MyHTML::Attribute(node.tree(), node.node(), "data-pv") = "1";
            std::cout << node.tagName() << '\n';
            done = true;
        }
        return !done;
    });
    std::ofstream(out, std::ios::binary) << fragment;
    return 0;
}

// Filled in place by load; match and inlined then use the sheet on the document it came with.
struct Loaded {
    Dom::Document document;
    Sheet sheet;
};

void load(std::string const& text, Loaded& loaded) {
    loaded.document = Dom::Document(text.data(), text.size(), "utf-8", true);
    loaded.document.traverse([&](Dom::Node& node) {
        // The style elements are appended to one sheet as the traversal meets them, so rule
        // numbers run on from one style element to the next.
        if (node.isElement() && std::string(node.name()) == "style") loaded.sheet.append(node.content());
        return true;
    });
}

std::vector<Dom::Node> keyed(Dom::Document const& document) {
    std::vector<Dom::Node> result;
    document.traverse([&](Dom::Node& node) {
        if (node.isElement() && node.attribute("data-k")) result.push_back(node);
        return true;
    });
    return result;
}

int match(std::string const& text) {
    Loaded loaded;
    load(text, loaded);
    std::vector<Dom::Node> elements = keyed(loaded.document);
    size_t index = 0;
    for (auto const& rule : loaded.sheet.rules()) {
        // The index belongs to the rule and not to the selector: "h1, h2 {...}" as the first rule
        // prints two lines that both start with 0. A selector without matches still gets its line,
        // with an empty last column.
        for (auto const& selector : rule->selectors().selectors()) {
            std::cout << index << '\t' << selector->toString() << '\t' << selector->specificity() << '\t';
            std::string list;
            for (auto const& element : elements)
                if (selector->match(element)) list += (list.empty() ? "" : ",") + *element.attribute("data-k");
            std::cout << list << '\n';
        }
        ++index;
    }
    return 0;
}

int inlined(std::string const& text) {
    Loaded loaded;
    load(text, loaded);
    // Inlining has to come before the loop, which reads the style attributes it leaves. An element
    // without one prints its key, a tab and nothing more.
    loaded.sheet.inlinize(loaded.document);
    for (auto const& element : keyed(loaded.document))
        std::cout << *element.attribute("data-k") << '\t' << element.attribute("style").value_or("") << '\n';
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: responsive_check tree|mark|match|inline FILE [OUT]\n";
        return 2;
    }
    std::string mode = argv[1];
    std::string text = read(argv[2]);
    try {
        if (mode == "tree") return tree(text);
        // Without OUT the mode "mark" falls through to the unknown-mode message and exit code 2.
        // An exception from any mode ends in code 1.
        if (mode == "mark" && argc > 3) return mark(text, argv[3]);
        if (mode == "match") return match(text);
        if (mode == "inline") return inlined(text);
    } catch (std::exception const& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    std::cerr << "unknown mode\n";
    return 2;
}
