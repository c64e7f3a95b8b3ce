// HTML parse + write-back next to bare gumbo and bare libxml2, and CSS inlining of a
// 200-element page next to juice (run through node when NODE_PATH finds it).
#include <benchmark/benchmark.h>
#include <gumbo.h>
#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include "responsive/html/dom.h"
#include "responsive/html/myhtml.h"
#include "responsive/html/stylesheet.h"

namespace Dom = Tavolen::Html::Dom;
namespace MyHTML = Tavolen::MyHTML;
using Sheet = Tavolen::CSS::Stylesheet<Dom::Document, Dom::Node>;

namespace {

// a mail-like body of at least `size` bytes
std::string page(size_t size) {
    // The block has unclosed list items, wrongly nested b and i, unquoted attributes, entities and
    // conditional comments, so the parsers' error recovery is timed too. Whole blocks are
    // appended, so the page can exceed the requested size by less than one block.
    static char const block[] =
        "<table width=600 cellpadding=0 cellspacing=0 align=center><tr><td class=content style='padding:10px'>"
        "<!--[if mso]><table><tr><td width=300><![endif]-->"
        "<h2 class=title>Weekly news &amp; more</h2><p class=lead>Hello&nbsp;reader, read <a href='https://example.test/a?x=1&amp;y=2'>"
        "the story</a> today.</p><p>Caf&eacute; &euro;5 &mdash; <b>bold <i>both</b> italic</i></p>"
        "<ul><li>one<li>two<li>three</ul><img src=https://example.test/i.png alt=logo width=200>"
        "<!--[if mso]></td></tr></table><![endif]--></td></tr></table>\n";
    std::string text;
    while (text.size() < size) text += block;
    return text;
}

void MyHtmlParseWriteBack(benchmark::State& state) {
    std::string text = page(static_cast<size_t>(state.range(0)));
    // Created once and shared by the fragments of all iterations, which leaves its set-up out of
    // the time.
    MyHTML::Handle handle;
    for (auto _ : state) {
        MyHTML::Fragment fragment(handle, text);
        MyHTML::Node link;
        // Remembers the first link and returns false from then on. The test for an empty link
        // keeps a later one from replacing it.
        fragment.traverse([&](MyHTML::Node& node) {
            if (!link.valid() && node.tagName() == "a") link = node;
            return !link.valid();
        });
        // Writes to the tree, so source() has to produce changed markup. It relies on a link
        // having been found; every block of the page contains one.
        MyHTML::Attribute(link.tree(), link.node(), "href") = "https://changed.test/";
        benchmark::DoNotOptimize(fragment.source());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void GumboParse(benchmark::State& state) {
    std::string text = page(static_cast<size_t>(state.range(0)));
    GumboOptions options = kGumboDefaultOptions;
    // Parses the text as the contents of a div, as a fragment and not as a full document.
    options.fragment_context = GUMBO_TAG_DIV;
    for (auto _ : state) {
        GumboOutput* output = gumbo_parse_with_options(&options, text.data(), text.size());
        benchmark::DoNotOptimize(output->root);
        // Takes the same options as the parse, because they name the functions that allocated the
        // memory. There is no write-back here; this is the cost of parsing alone.
        gumbo_destroy_output(&options, output);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void DomParseSerialise(benchmark::State& state) {
    std::string text = page(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // A new document per iteration, so the time covers parsing as well as serialising.
        Dom::Document document(text.data(), text.size(), "utf-8", true);
        benchmark::DoNotOptimize(document.html(false));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void LibxmlParseSerialise(benchmark::State& state) {
    std::string text = page(static_cast<size_t>(state.range(0)));
    // Keeps libxml2 off the network, silences its messages about the broken markup and stops it
    // from adding a default doctype.
    int options = HTML_PARSE_NONET | HTML_PARSE_NOWARNING | HTML_PARSE_NOERROR | HTML_PARSE_NODEFDTD;
    for (auto _ : state) {
        htmlDocPtr doc = htmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "utf-8", options);
        xmlChar* out = nullptr;
        int size = 0;
        // Allocates the output itself, so it has to be released with xmlFree, apart from the
        // document.
        htmlDocDumpMemoryFormat(doc, &out, &size, 0);
        benchmark::DoNotOptimize(out);
        xmlFree(out);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Stays an array, not a pointer, because Inlinize200 takes its length with sizeof. The last rule
// matches nothing on the page, so a selector without a hit is covered as well.
char const css[] =
    "body{margin:0;padding:0} table{border-collapse:collapse} td.content{padding:10px;font-family:Arial}"
    "h2.title{font-size:20px;color:#333} p{font-size:14px;line-height:20px} p.lead{font-size:18px}"
    "a{color:#06c;text-decoration:none} td a{font-weight:bold} ul li{margin:0} li:first-child{padding-top:0}"
    "img[alt]{border:0;display:block} b{color:#000} i{font-style:italic} .missing{color:red}";

// a page of 200 elements with its style element
std::string inlinePage() {
    std::string body;
    int elements = 0;
    while (elements < 200) {
        body += "<table><tr><td class=content><h2 class=title>T</h2><p class=lead>Hello <a href=x>link</a></p>"
                "<ul><li>a</li><li>b</li></ul><img alt=logo src=i.png><p><b>b</b><i>i</i></p></td></tr></table>";
        // The counter goes up by 14 per block, so the loop ends after 15 blocks, at 210.
        elements += 14;
    }
    return std::string("<html><head><style>") + css + "</style></head><body>" + body + "</body></html>";
}

void Inlinize200(benchmark::State& state) {
    std::string text = inlinePage();
    Sheet sheet;
    // Leaves out the terminating zero that sizeof includes.
    sheet.append(css, sizeof css - 1);
    for (auto _ : state) {
        // Inlining changes the document, so each iteration needs a freshly parsed one, and the
        // parsing is part of the time. The result is not serialised, whereas juice's time includes
        // that.
        Dom::Document document(text.data(), text.size(), "utf-8", true);
        sheet.inlinize(document);
        benchmark::DoNotOptimize(document.doc());
    }
}

// juice, timed by node itself on the same page (parse, inline and serialise)
void JuiceInline200(benchmark::State& state) {
    std::string path = "/tmp/postvane_bench_inline.html";
    // The temporary stream is closed at the end of the statement, so node finds the complete page.
    std::ofstream(path) << inlinePage();
    std::string script = std::string(POSTVANE_SOURCE_DIR) + "/bench/responsive/responsive_juice.js";
    std::string command = "node " + script + " " + path + " 50 2>/dev/null";
    for (auto _ : state) {
        // The shell starts even if node is missing, so a failure shows as missing output, not as a
        // null pipe. Error messages are discarded by the command itself.
        FILE* pipe = popen(command.c_str(), "r");
        char line[64] = {0};
        bool ok = pipe && std::fgets(line, sizeof line, pipe);
        // Closed before the result is looked at, so the early return below leaves no pipe or
        // process behind.
        if (pipe) pclose(pipe);
        if (!ok || !*line) {
            state.SkipWithError("juice not found (set NODE_PATH to the folder that holds it)");
            return;
        }
        // The script prints nanoseconds and the library wants seconds: 2500000 becomes 0.0025.
        // Starting node is not counted.
        state.SetIterationTime(std::atof(line) / 1e9);
    }
}

} // namespace

// The shifts give page sizes of 20480 and 204800 bytes, the same for all four parsers.
BENCHMARK(MyHtmlParseWriteBack)->Arg(20 << 10)->Arg(200 << 10);
BENCHMARK(GumboParse)->Arg(20 << 10)->Arg(200 << 10);
BENCHMARK(DomParseSerialise)->Arg(20 << 10)->Arg(200 << 10);
BENCHMARK(LibxmlParseSerialise)->Arg(20 << 10)->Arg(200 << 10);
BENCHMARK(Inlinize200);
// Manual time makes the library use the figure from node. Three iterations mean three node
// processes.
BENCHMARK(JuiceInline200)->UseManualTime()->Iterations(3);

BENCHMARK_MAIN();
