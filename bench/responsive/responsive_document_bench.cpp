// Block rows per second through the element layer next to the same tables built with
// bare libxml2 calls; the first-use parse of the six built-in stylesheets.
#include <benchmark/benchmark.h>
#include <libxml/HTMLtree.h>
#include <libxml/tree.h>
#include <cstring>
#include <memory>
#include <vector>
#include <string>
#include <libfastjson/json.h>
#include "responsive/document/document.h"
#include "responsive/html/dom.h"
#include "responsive/document/implementation.h"
#include "responsive/elements/variables.h"
#include "template/template.h"
#include "responsive/elements/element.h"
#include "responsive/document/stylesheets.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

// Gives blocks the surroundings of the top level: not nested and 580 wide. version() returns a
// reference to a member, so the context must outlive whoever keeps that reference.
class BenchContext : public Context {
public:
    bool nested() const override { return false; }
    int width() const override { return 580; }
    Responsive::Version const& version() const override { return version_; }

private:
    Responsive::Version version_;
};

// The smallest block that still goes through the element layer: it adds one fixed paragraph, so
// the time measured is that of the surrounding tables and styles.
class Row : public IndependentBlock {
public:
    using IndependentBlock::IndependentBlock;
    char const* type() const override { return "text"; }
    // Nothing in the block depends on data, so it can return itself. shared_from_this() requires
    // that a shared_ptr already owns the object, as the make_shared call in ElementRows ensures.
    Pointer personalize(Quillet::Data const*) const override { return shared_from_this(); }
    void generate(Html::Dom::Element& cell) const override { cell.append("p", "content"); }
};

// Used by both row benchmarks, for the loop and for the item count, so their rows per second can
// be compared directly.
constexpr int rowsPerDocument = 50;

void ElementRows(benchmark::State& state) {
    auto context = std::make_shared<BenchContext const>();
    auto block = std::make_shared<Row const>(
        context, JSON::Parsed(R"({"margin":{"left":10,"right":10},"padding":5,"background":{"color":"#eee"}})").value());
    // Preparing happens once, before the loop; only the writing of rows by outerrow() is timed.
    auto generator = block->prepare(nullptr, 0);
    for (auto _ : state) {
        // A new document for each pass keeps the tree from growing. Its destruction at the end of
        // the pass is measured too, as are the two free calls in the libxml2 variant.
        Html::Dom::Document document;
        Html::Dom::Element main = document.createElement("td");
        for (int i = 0; i < rowsPerDocument; ++i) generator->outerrow(main);
        benchmark::DoNotOptimize(main.node());
    }
    state.SetItemsProcessed(state.iterations() * rowsPerDocument);
}
BENCHMARK(ElementRows);

// Appends an empty element to the parent and returns it, which lets calls be nested:
// child(child(row, "tr"), "td") gives the cell. The cast is needed because libxml2 uses unsigned
// characters.
xmlNode* child(xmlNode* parent, char const* name) {
    return xmlNewChild(parent, nullptr, reinterpret_cast<xmlChar const*>(name), nullptr);
}
void set(xmlNode* node, char const* name, char const* value) {
    xmlSetProp(node, reinterpret_cast<xmlChar const*>(name), reinterpret_cast<xmlChar const*>(value));
}

// the same nest with the same attributes and styles, written directly
void BareLibxml2Rows(benchmark::State& state) {
    // This is the block's margin of 10 left and right, written out as the style of the outer cell;
    // top and bottom have no margin and become 0.
    char const* padding = "padding-bottom:0px;padding-left:10px;padding-right:10px;padding-top:0px;";
    for (auto _ : state) {
        htmlDocPtr doc = htmlNewDoc(nullptr, nullptr);
        // The node belongs to the document but is not linked into its tree, so freeing the
        // document does not free it.
        xmlNode* main = xmlNewDocNode(doc, nullptr, reinterpret_cast<xmlChar const*>("td"), nullptr);
        for (int i = 0; i < rowsPerDocument; ++i) {
            xmlNode* row = child(main, "table");
            set(row, "class", "row");
            xmlNode* margin = child(child(row, "tr"), "td");
            set(margin, "width", "100%");
            set(margin, "style", padding);
            xmlNode* wrapper = child(child(child(margin, "table"), "tr"), "td");
            set(wrapper, "class", "wrapper last");
            // The inner width is what the margins leave of the context's width: 580 - 10 - 10 =
            // 560.
            xmlNode* columns = child(wrapper, "table");
            set(columns, "class", "twelve columns");
            set(columns, "width", "560");
            set(columns, "style", "width:560px;");
            xmlNode* line = child(columns, "tr");
            xmlNode* content = child(line, "td");
            set(content, "width", "560");
            set(content, "style",
                "background-color:#eee;padding-bottom:5px;padding-left:5px;padding-right:5px;padding-top:5px;");
            // xmlAddChild and xmlNewChild both append, so the order of these calls is the order in
            // the output: content cell, opening comment, expander cell, closing comment. Together
            // the comments hide the expander from Outlook while other clients see it.
            xmlAddChild(line, xmlNewDocComment(doc, reinterpret_cast<xmlChar const*>("[if !mso]><!-- ")));
            set(child(line, "td"), "class", "expander");
            xmlAddChild(line, xmlNewDocComment(doc, reinterpret_cast<xmlChar const*>("<![endif]")));
            // The paragraph goes into the content cell, so adding it after the expander does not
            // change the order of the cells.
            xmlNewTextChild(content, nullptr, reinterpret_cast<xmlChar const*>("p"), reinterpret_cast<xmlChar const*>("content"));
        }
        benchmark::DoNotOptimize(main);
        // The node goes first, because xmlFreeNode looks at the document the node belongs to;
        // after xmlFreeDoc that pointer would dangle.
        xmlFreeNode(main);
        xmlFreeDoc(doc);
    }
    state.SetItemsProcessed(state.iterations() * rowsPerDocument);
}
BENCHMARK(BareLibxml2Rows);

// what the first use of the stylesheets costs: six records written, minified, parsed
void StylesheetsFirstUse(benchmark::State& state) {
    for (auto _ : state) {
        for (int record : {17, 18, 19, 26, 27, 28}) {
            // The version object is local to the loop body, so nothing is carried over in it from
            // one pass to the next. One iteration covers all six records.
            Stylesheet::Version version(record);
            benchmark::DoNotOptimize(version.parsed().rules().size());
        }
    }
}
BENCHMARK(StylesheetsFirstUse)->Unit(benchmark::kMillisecond);

// A document of 50 blocks whose texts use 20 variables.
std::string documentText() {
    // The head uses v0 to v9, once each. The blocks use v10 to v19, so the twenty names of
    // documentData() are all needed.
    std::string text = R"({"version":28,"subject":"Hello {$v0} {$v1}","text":"Dear {$v2}, {$v3} {$v4}",)"
                       R"("from":{"name":"{$v5}","address":"shop@example.com"},)"
                       R"("to":[{"name":"{$v6} {$v7}","address":"{$v8}@example.com"}],)"
                       R"("headers":{"X-Campaign":"{$v9}"},"content":{"blocks":[)";
    for (int i = 0; i < 50; ++i) {
        if (i) text += ",";
        // Block i prints variable 10 + i % 10: block 0 and block 10 both print v10, block 13
        // prints v13. Each of the ten names thus appears in five blocks.
        text += R"({"type":"text","text":"<p>Paragraph {$v)" + std::to_string(10 + i % 10) +
                R"(} of the letter</p>","padding":10})";
    }
    return text + "]}}";
}

JSON::Value documentData() {
    JSON::Value data(fjson_type_object);
    // Names are stored without the dollar sign of the templates, so {$v7} finds "value 7". The
    // temporary string behind c_str() lives until the end of the statement, long enough for the
    // call.
    for (int i = 0; i < 20; ++i) data.set(("v" + std::to_string(i)).c_str(), JSON::Value("value " + std::to_string(i)));
    return data;
}

void PersonalizedCopies(benchmark::State& state) {
    // Reading the document and preparing the data stay outside the loop. What is timed is making a
    // copy and reading three personalised fields from it.
    Document document(JSON::Parsed(documentText()).value());
    Variables data(documentData());
    for (auto _ : state) {
        // The cast hands the variables over as the template engine's own data type; other
        // benchmarks pass personalize() a JSON value instead.
        auto copy = document.personalize(static_cast<Quillet::Data const&>(data));
        benchmark::DoNotOptimize(copy->subject());
        benchmark::DoNotOptimize(copy->text());
        benchmark::DoNotOptimize(copy->from());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PersonalizedCopies);

// the same templates compiled once and run by the engine itself on the same data
void BareTemplateEngine(benchmark::State& state) {
    Variables data(documentData());
    std::vector<std::unique_ptr<Quillet::Template>> templates;
    // These are the texts of the subject, the plain text, and the sender's name and address from
    // documentText(). The address has no variable, so it measures a template that only copies its
    // text.
    for (char const* text : {"Hello {$v0} {$v1}", "Dear {$v2}, {$v3} {$v4}", "{$v5}", "shop@example.com"})
        templates.push_back(std::make_unique<Quillet::Template>(Quillet::Buffer(text, std::strlen(text), 2)));
    for (auto _ : state) {
        // Compilation is already done at this point; each pass only runs the four templates. One
        // item is therefore one recipient, as in PersonalizedCopies.
        for (auto const& tpl : templates) benchmark::DoNotOptimize(tpl->process(data, tpl->encoding()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareTemplateEngine);

void DocumentRead(benchmark::State& state) {
    std::string const text = documentText();
    for (auto _ : state) {
        // Both the JSON parse and the building of the document are timed. BareJsonParse reads the
        // same text, so the two byte rates can be set side by side.
        Document document(JSON::Parsed(text).value());
        benchmark::DoNotOptimize(document.count());
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(DocumentRead);

void BareJsonParse(benchmark::State& state) {
    std::string const text = documentText();
    for (auto _ : state) {
        fjson_object* object = fjson_tokener_parse(text.c_str());
        benchmark::DoNotOptimize(object);
        // Drops the only reference and so releases the tree. Without it each pass would leak one,
        // and the cost of releasing belongs to the parse being measured.
        fjson_object_put(object);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BareJsonParse);

} // namespace

BENCHMARK_MAIN();
