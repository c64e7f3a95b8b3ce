// Block rows per second through the element layer next to the same tables built with
// bare libxml2 calls; the first-use parse of the six built-in stylesheets.
#include <benchmark/benchmark.h>
#include <libxml/HTMLtree.h>
#include <libxml/tree.h>
#include <memory>
#include <string>
#include "responsive/dom.h"
#include "responsive/element.h"
#include "responsive/stylesheets.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

// Fixed answers for a block at the top level, 580 wide. BareLibxml2Rows has the resulting widths
// written into its attributes, so a change here needs one there.
class BenchContext : public Context {
public:
    bool nested() const override { return false; }
    int width() const override { return 580; }
    Responsive::Version const& version() const override { return version_; }

private:
    Responsive::Version version_;
};

class Row : public IndependentBlock {
public:
    using IndependentBlock::IndependentBlock;
    char const* type() const override { return "text"; }
    // Nothing depends on the data, so the block returns itself. shared_from_this() needs an object
    // already owned by a shared_ptr, hence make_shared in ElementRows.
    Pointer personalize(Quillet::Data const*) const override { return shared_from_this(); }
    // The content is a single paragraph, so the time goes mostly into the tables around it.
    void generate(Html::Dom::Element& cell) const override { cell.append("p", "content"); }
};

constexpr int rowsPerDocument = 50;

void ElementRows(benchmark::State& state) {
    auto context = std::make_shared<BenchContext const>();
    auto block = std::make_shared<Row const>(
        context, JSON::Parsed(R"({"margin":{"left":10,"right":10},"padding":5,"background":{"color":"#eee"}})").value());
    // Prepared once outside the loop; the same generator then writes all 50 rows of every
    // document.
    auto generator = block->prepare(nullptr, 0);
    for (auto _ : state) {
        Html::Dom::Document document;
        Html::Dom::Element main = document.createElement("td");
        for (int i = 0; i < rowsPerDocument; ++i) generator->outerrow(main);
        benchmark::DoNotOptimize(main.node());
    }
    // One iteration is a document of 50 rows, so the rate is in rows per second, as in
    // BareLibxml2Rows.
    state.SetItemsProcessed(state.iterations() * rowsPerDocument);
}
BENCHMARK(ElementRows);

// Appends a new element as the last child and returns it, so nested calls build a path from the
// outside in: child(child(row, "tr"), "td") returns the cell.
xmlNode* child(xmlNode* parent, char const* name) {
    return xmlNewChild(parent, nullptr, reinterpret_cast<xmlChar const*>(name), nullptr);
}
void set(xmlNode* node, char const* name, char const* value) {
    xmlSetProp(node, reinterpret_cast<xmlChar const*>(name), reinterpret_cast<xmlChar const*>(value));
}

// the same nest with the same attributes and styles, written directly
void BareLibxml2Rows(benchmark::State& state) {
    // The left and right margins of 10 from the block's JSON appear as padding on the outer cell.
    // They also give the inner width: 580 - 10 - 10 = 560.
    char const* padding = "padding-bottom:0px;padding-left:10px;padding-right:10px;padding-top:0px;";
    for (auto _ : state) {
        htmlDocPtr doc = htmlNewDoc(nullptr, nullptr);
        // Created for the document but never linked into it, so xmlFreeDoc() will not free it and
        // it needs its own release.
        xmlNode* main = xmlNewDocNode(doc, nullptr, reinterpret_cast<xmlChar const*>("td"), nullptr);
        for (int i = 0; i < rowsPerDocument; ++i) {
            xmlNode* row = child(main, "table");
            set(row, "class", "row");
            xmlNode* margin = child(child(row, "tr"), "td");
            set(margin, "width", "100%");
            set(margin, "style", padding);
            xmlNode* wrapper = child(child(child(margin, "table"), "tr"), "td");
            set(wrapper, "class", "wrapper last");
            xmlNode* columns = child(wrapper, "table");
            set(columns, "class", "twelve columns");
            set(columns, "width", "560");
            set(columns, "style", "width:560px;");
            xmlNode* line = child(columns, "tr");
            xmlNode* content = child(line, "td");
            set(content, "width", "560");
            set(content, "style",
                "background-color:#eee;padding-bottom:5px;padding-left:5px;padding-right:5px;padding-top:5px;");
            // Written out, this comment becomes <!--[if !mso]><!-- --> and its partner
            // <!--<![endif]-->. Together they hide the expander cell from mso renderers while
            // others see it, so the cell must be added between the two.
            xmlAddChild(line, xmlNewDocComment(doc, reinterpret_cast<xmlChar const*>("[if !mso]><!-- ")));
            set(child(line, "td"), "class", "expander");
            xmlAddChild(line, xmlNewDocComment(doc, reinterpret_cast<xmlChar const*>("<![endif]")));
            // Goes into the content cell created earlier, not after the expander. Unlike
            // xmlNewChild(), xmlNewTextChild() escapes special characters in its text.
            xmlNewTextChild(content, nullptr, reinterpret_cast<xmlChar const*>("p"), reinterpret_cast<xmlChar const*>("content"));
        }
        benchmark::DoNotOptimize(main);
        // Before the document, because freeing a node looks at the document it belongs to, for
        // instance for strings held in its dictionary.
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
            // A new object each time, so parsed() cannot return the result of an earlier
            // iteration. One iteration covers all six records.
            Stylesheet::Version version(record);
            benchmark::DoNotOptimize(version.parsed().rules().size());
        }
    }
}
BENCHMARK(StylesheetsFirstUse)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
