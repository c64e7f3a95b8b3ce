// A page per recipient (personalise and render with inlining) of a document whose 100
// text blocks stand in one row of twelve columns, next to the same 100 blocks directly
// in the document.
#include <benchmark/benchmark.h>
#include <string>
#include "base/json/value.h"
#include "responsive/document/document.h"
#include "responsive/elements/resources.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

// nothing to fetch: every answer comes at once
class Local : public Resources {
public:
    // The callback runs inside get() with a null resource, so a rendering that asks for something
    // needs no event loop to finish.
    void get(char const*, ResourceCallback const& callback) override { callback(nullptr); }
};

// The {$first} placeholder keeps each block dependent on the recipient, so personalising has work
// to do in all 100 of them.
std::string block(int i) {
    return R"({"type":"text","padding":5,"content":"Item )" + std::to_string(i) + R"( for {$first}"})";
}

Document document(bool columns) {
    std::string list;
    if (columns) {
        std::string cells[12];
        // Block i goes to cell i % 12, so blocks 0, 12, 24 and so on share the first cell. With
        // 100 blocks the first four cells hold nine each and the other eight hold eight. The comma
        // is added only when the cell already has a block, which keeps the JSON array valid.
        for (int i = 0; i < 100; ++i) cells[i % 12] += (cells[i % 12].empty() ? "" : ",") + block(i);
        for (auto const& cell : cells) list += (list.empty() ? "" : ",") + (R"({"blocks":[)" + cell + "]}");
        list = R"({"type":"columns","columns":[)" + list + "]}";
    } else {
        for (int i = 0; i < 100; ++i) list += (list.empty() ? "" : ",") + block(i);
    }
    std::string source = R"({"version":28,"subject":"Hello {$first}","content":{"blocks":[)" + list + "]}}";
    return Document(JSON::Parsed(source.c_str()).value());
}

void render(benchmark::State& state, bool columns) {
    // The document is read once, before the timed loop; personalising and rendering are repeated
    // for each recipient.
    Document doc = document(columns);
    Local resources;
    std::size_t bytes = 0;
    int i = 0;
    for (auto _ : state) {
        // The number changes with each pass, so no two recipients have the same data. Writing and
        // parsing this small JSON text is part of the measured time.
        std::string data = R"({"first":"Reader )" + std::to_string(i++) + "\"}";
        auto personal = doc.personalize(JSON::Parsed(data.c_str()).value());
        personal->html(&resources, [&bytes](std::string&& html, Document::Errors const&) { bytes += html.size(); }, 0);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
}

void BM_TwelveColumns100Blocks(benchmark::State& state) { render(state, true); }
BENCHMARK(BM_TwelveColumns100Blocks)->Unit(benchmark::kMicrosecond);

void BM_Rows100Blocks(benchmark::State& state) { render(state, false); }
BENCHMARK(BM_Rows100Blocks)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
