// The page of a responsive document: assembly with inlining and serialisation for 10, 50
// and 200 text blocks, next to serialising the finished tree with bare libxml2.
#include <benchmark/benchmark.h>
#include <libxml/HTMLtree.h>
#include <string>
#include "base/json/value.h"
#include "responsive/document/document.h"
#include "responsive/document/implementation.h"
#include "responsive/document/page.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

// The text has no placeholders, so the parsed document can go to page() without a personalising
// step. An empty list string marks the first block, which gets no comma before it.
Document document(int blocks) {
    std::string list;
    for (int i = 0; i < blocks; ++i) {
        if (!list.empty()) list += ",";
        list += R"({"type":"text","padding":10,"content":"Paragraph )" + std::to_string(i) +
                R"( with some text\nand a second line","background":{"color":"#dbe9f6"}})";
    }
    std::string source = R"({"version":28,"subject":"Bench","font":{"family":"Arial","color":"#222222"},)"
                         R"("content":{"blocks":[)" + list + "]}}";
    return Document(JSON::Parsed(source.c_str()).value());
}

// Prepares a generator for each block in document order, then lets assemble() fill the empty page
// in place. A block whose prepare() returns null is left out. The generators stay alive until
// assemble() has returned.
Html::Dom::Document page(Document const& doc) {
    Generators generators;
    for (auto const& block : doc.implementation()->blocks().list()) {
        if (auto generator = block->prepare(nullptr, 0)) generators.list.push_back(generator);
    }
    Html::Dom::Document result = emptyPage();
    assemble(result, *doc.implementation(), generators, 0);
    return result;
}

void BM_AssembleInlineSerialise(benchmark::State& state) {
    Document doc = document(int(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The tree is built, written and freed within one iteration, so all three are in the time;
        // only the parsed document is shared between iterations.
        Html::Dom::Document result = page(doc);
        bytes += result.html().size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_AssembleInlineSerialise)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// our serialisation of the finished tree
void BM_SerialiseFinished(benchmark::State& state) {
    // The tree is finished before the loop starts, so only html() is timed.
    // BM_BareLibxml2Serialise prepares its tree the same way, which keeps the two figures
    // comparable.
    Html::Dom::Document result = page(document(int(state.range(0))));
    std::size_t bytes = 0;
    for (auto _ : state) bytes += result.html().size();
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_SerialiseFinished)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// the same tree written by bare libxml2
void BM_BareLibxml2Serialise(benchmark::State& state) {
    Html::Dom::Document result = page(document(int(state.range(0))));
    std::size_t bytes = 0;
    for (auto _ : state) {
        xmlChar* text = nullptr;
        int size = 0;
        // libxml2 allocates the buffer and sets both text and size. The last argument 0 turns off
        // added formatting.
        htmlDocDumpMemoryFormat(result.doc(), &text, &size, 0);
        bytes += std::size_t(size);
        // The buffer belongs to the caller and is released with xmlFree() in each iteration,
        // otherwise memory would grow with the iteration count. The release is therefore timed as
        // well.
        xmlFree(text);
    }
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_BareLibxml2Serialise)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
