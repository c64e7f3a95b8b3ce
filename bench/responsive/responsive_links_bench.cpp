// Per-recipient link rewriting of raw documents of about 20 KB and 200 KB: parse, rewrite
// every link with a personalised parameter, write back. The HTML5 form (version 28) next
// to the libxml2 form (version 23) and next to a bare gumbo parse of the same text.
#include <benchmark/benchmark.h>
#include <gumbo.h>
#include <string>
#include "base/json/value.h"
#include "responsive/elements/linksettings.h"
#include "responsive/elements/rawhtml.h"
#include "responsive/elements/variables.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

// paragraphs with two links each, a conditional comment with a link every tenth one
std::string html(std::size_t size) {
    // Quotes are escaped for C++ only, since this text is given to the parsers directly and not
    // through JSON.
    std::string text = "<table width=\"100%\"><tr><td>\n";
    // The length is checked before each paragraph, so the text ends a little above the requested
    // size.
    for (int i = 0; text.size() < size; ++i) {
        text += "<p style=\"margin:0 0 10px\">Paragraph " + std::to_string(i) +
                " with <a href=\"http://shop.example/item/" + std::to_string(i) +
                "?a=1&amp;b=2\" class=\"link\">a link</a> and &mdash; <b>another</b> "
                "<a href=\"https://news.example/read?id=" + std::to_string(i) + "\">one</a>.</p>\n";
        // The link inside the conditional comment is part of a comment for an HTML parser, so it
        // is not an ordinary element in the tree like the other two.
        if (i % 10 == 0)
            text += "<!--[if mso]><table><tr><td><a href=\"http://shop.example/mso\">Outlook</a></td></tr></table>"
                    "<![endif]-->\n";
    }
    return text + "</td></tr></table>\n";
}

void rewrite(benchmark::State& state, std::uint64_t version) {
    std::string const text = html(std::size_t(state.range(0)) * 1024);
    // The settings are read with version 28 in both cases; only the RawHtml object below gets the
    // version under test. The difference between the two benchmarks therefore comes from the
    // document and not from the settings.
    LinkSettings settings(Version(28), JSON::Parsed(R"([{"params":{"utm_source":"mail","rid":"{$id}"}}])").value());
    std::size_t written = 0;
    int recipient = 0;
    for (auto _ : state) {
        JSON::Value values(fjson_type_object);
        values.set("id", JSON::Value(++recipient));
        Variables data(values);
        LinkSettings personal(settings, &data);
        // A new object per recipient means that the text is parsed again in each pass, which is
        // part of what is measured.
        RawHtml raw(version);
        raw.document(raw.wrap(text));
        auto changed = raw.modify(personal);
        // A null result from modify() means there is no changed document to print, so the output
        // is then taken from the one just parsed.
        std::string out = changed ? changed->html() : raw.html();
        written += out.size();
        benchmark::DoNotOptimize(out);
    }
    // The rate counts source bytes, as in the bare parse, so the three benchmarks share one scale.
    // The length of the output is reported separately.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
    state.counters["out_bytes"] = double(written) / double(state.iterations() ? state.iterations() : 1);
}

void BM_RewriteHtml5(benchmark::State& state) { rewrite(state, 28); }
void BM_RewriteLibxml2(benchmark::State& state) { rewrite(state, 23); }

void BM_BareGumboParse(benchmark::State& state) {
    std::string const text = html(std::size_t(state.range(0)) * 1024);
    for (auto _ : state) {
        GumboOptions options = kGumboDefaultOptions;
        // With a div as context gumbo reads the text as the content of an element and not as a
        // whole page. The options are a local copy, so the library's defaults stay untouched.
        options.fragment_context = GUMBO_TAG_DIV;
        GumboOutput* output = gumbo_parse_with_options(&options, text.data(), text.size());
        benchmark::DoNotOptimize(output);
        // The output is released with the same options it was made with, because they name the
        // deallocator. The tree also points into text, which must outlive it.
        gumbo_destroy_output(&options, output);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

// The arguments are sizes in units of 1024 bytes, equal for the three benchmarks.
BENCHMARK(BM_RewriteHtml5)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RewriteLibxml2)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareGumboParse)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
