// Per-recipient rendering of one HTML block of about 20 KB and 200 KB: personalised
// content (parsed again for every recipient) next to content that prints no data (the
// parsed tree shared by every recipient's copy), each with the HTML5 tree (version 28)
// and with libxml2 (version 23). A feed of 1 000 items: the RSS reader alone, and a whole
// page per recipient with the feed fetched from a stand-in that answers at once.
#include <benchmark/benchmark.h>
#include <map>
#include <memory>
#include <string>
#include "base/json/value.h"
#include "responsive/document/document.h"
#include "responsive/elements/generator.h"
#include "responsive/elements/resources.h"
#include "responsive/content/rss.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

// Owns the text it serves. data() points into data_, so the pointer is good only as long as this
// object lives.
class Text : public Resource {
public:
    explicit Text(std::string data) : data_(std::move(data)) {}
    char const* name() const override { return "feed.rss"; }
    char const* data() const override { return data_.data(); }
    char const* type() const override { return "application/rss+xml"; }
    std::size_t size() const override { return data_.size(); }

private:
    std::string data_;
};

// answers every address with the same text, inside the call
class Stand : public Resources {
public:
    // The text is stored once behind a shared pointer to const; each request is handed that same
    // object instead of a new copy of a feed that may be large.
    explicit Stand(std::string text) : text_(std::make_shared<Text>(std::move(text))) {}
    void get(char const*, ResourceCallback const& callback) override { callback(text_); }

private:
    std::shared_ptr<Resource const> text_;
};

// paragraphs with links and a conditional comment every tenth one, escaped for JSON
std::string content(std::size_t size, bool personal) {
    // The result is pasted between the quotes of a JSON string, so each HTML quote needs a
    // backslash of its own in the text. Those backslashes count towards the size.
    std::string text = "<table width=\\\"100%\\\"><tr><td>";
    // The size is tested before a paragraph is added, so the text ends slightly above the
    // requested size: the last paragraph, the optional greeting and the closing tags come on top.
    for (int i = 0; text.size() < size; ++i) {
        text += "<p style=\\\"margin:0 0 10px\\\">Paragraph " + std::to_string(i) +
                " with <a href=\\\"http://shop.example/item/" + std::to_string(i) +
                "?a=1&amp;b=2\\\">a link</a> and <b>another</b> <img src=\\\"http://pics.example/" +
                std::to_string(i % 7) + ".png\\\" width=\\\"20\\\"></p>";
        // Paragraph 0 counts as a tenth one, so even the shortest non-empty run contains a
        // conditional comment.
        if (i % 10 == 0) text += "<!--[if mso]><a href=\\\"http://shop.example/mso\\\">Outlook</a><![endif]-->";
    }
    // This is the only placeholder in the block. Leaving it out is the whole difference between
    // the personalised and the shared case.
    if (personal) text += "<p>Dear {$name}</p>";
    return text + "</td></tr></table>";
}

void render(benchmark::State& state, int version) {
    // The first argument is the size in units of 1024 bytes, the second is 1 for personalised
    // content and 0 for content without data.
    bool personal = state.range(1) != 0;
    std::string const html = content(std::size_t(state.range(0)) * 1024, personal);
    // The document is built outside the loop, so the first parse of the JSON is not measured; what
    // a copy needs beyond that is.
    Document document(JSON::Parsed(R"({"version":)" + std::to_string(version) +
                                   R"(,"subject":"s","content":{"blocks":[{"type":"html","content":")" + html +
                                   R"("}]}})")
                          .value());
    Stand resources("");
    std::size_t written = 0;
    int recipient = 0;
    for (auto _ : state) {
        JSON::Value data(fjson_type_object);
        // Recipients are numbered from 1 and get a new name each time, also when the block prints
        // no name, so both cases do the same work on the data.
        data.set("name", JSON::Value("Recipient " + std::to_string(++recipient)));
        auto copy = document.personalize(data);
        copy->html(&resources, [&](std::string&& page, Document::Errors const&) { written += page.size(); },
                   Flags::noInlining);
    }
    // The rate is based on the escaped source text, not on the page that comes out. It therefore
    // stays comparable between the two parsers even when their pages differ in length.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(html.size()));
    // The average page length per recipient. The condition avoids a division by zero when no
    // iteration has run.
    state.counters["page_bytes"] = double(written) / double(state.iterations() ? state.iterations() : 1);
}

void BM_HtmlBlockHtml5(benchmark::State& state) { render(state, 28); }
void BM_HtmlBlockLibxml2(benchmark::State& state) { render(state, 23); }

std::string feed(int items) {
    // Unlike content(), this text is not placed inside JSON, so quotes are escaped for C++ alone.
    std::string text = R"(<?xml version="1.0"?><rss version="2.0" xmlns:media="http://search.yahoo.com/mrss/"><channel><title>News</title>)";
    for (int i = 0; i < items; ++i) {
        std::string n = std::to_string(i);
        // Ampersands in the title and link are written as entities to keep the XML well formed,
        // while the body sits in CDATA so that its tags reach the reader as text and not as XML
        // elements.
        text += "<item><title>Story " + n + " &amp; more</title><link>https://news.example/" + n +
                "?a=1&amp;b=2</link><description><![CDATA[<p>Body of story " + n + " with <b>bold</b> text.</p>]]>"
                "</description><media:content url=\"http://pics.example/" + n + ".jpg\" type=\"image/jpeg\"/></item>";
    }
    return text + "</channel></rss>";
}

void BM_RssReader1000(benchmark::State& state) {
    std::string const text = feed(1000);
    for (auto _ : state) {
        // The reader is built anew in each pass from the same buffer, which outlives it. Using the
        // item count keeps the compiler from dropping the work.
        RSS::Document document(text.data(), text.size());
        benchmark::DoNotOptimize(document.items.size());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

void BM_FeedPage1000(benchmark::State& state) {
    // The feed text is made once. Stand ignores the address, so the url in the document below only
    // has to be present.
    Stand resources(feed(1000));
    Document document(JSON::Parsed(R"({"version":28,"subject":"s","content":{"blocks":[)"
                                   R"({"type":"feed","url":"http://feeds.example/news.rss","blocks":["heading","html"]}]}})")
                          .value());
    std::size_t written = 0;
    for (auto _ : state) {
        JSON::Value data(fjson_type_object);
        // The document holds no placeholders, so this name is never printed; the copy per
        // recipient is still made and the page still rendered.
        data.set("name", JSON::Value("Recipient"));
        auto copy = document.personalize(data);
        copy->html(&resources, [&](std::string&& page, Document::Errors const&) { written += page.size(); },
                   Flags::noInlining);
    }
    state.counters["page_bytes"] = double(written) / double(state.iterations() ? state.iterations() : 1);
}

// ArgsProduct combines both lists into four runs per function: 20 and 200 KB, each with
// personalised content (1) and without (0).
BENCHMARK(BM_HtmlBlockHtml5)->ArgsProduct({{20, 200}, {1, 0}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HtmlBlockLibxml2)->ArgsProduct({{20, 200}, {1, 0}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RssReader1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedPage1000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
