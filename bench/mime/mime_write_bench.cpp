// Writing messages for the next hop: fix and encode of 5 KB, 100 KB and 10 MB messages
// (unchanged bodies flow as borrowed chunks: the copied bytes are counted), next to GMime
// writing the same parsed messages; and re-encoding a 30-line header with an 8-bit
// Subject and From next to GMime's header encoders. GMime is linked here only.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <map>
#include <random>
#include <string>
#include "mime/filter/sinks.h"
#include "mime/object.h"

using namespace Tavolen::Mime;

namespace {

std::string const& message(std::size_t size, bool eightbit) {
    static std::map<std::pair<std::size_t, bool>, std::string> cache;
    auto& text = cache[{size, eightbit}];
    if (!text.empty()) return text;
    std::mt19937 random{unsigned(size)};
    text = "From: Sender <sender@example.org>\r\nTo: someone@example.net\r\nSubject: benchmark\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_b\"\r\n\r\n";
    for (int p = 0; p < 4; ++p) {
        text += "--=_b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: ";
        text += eightbit ? "8bit\r\n\r\n" : "7bit\r\n\r\n";
        // Each of the four parts gets a quarter of the size as its body, on top of its header:
        // 5120 gives 1280 bytes, and the last line may run past that.
        std::size_t target = text.size() + size / 4;
        while (text.size() < target) {
            // In 8-bit messages the fourth word of each line carries a two-byte UTF-8 letter, so
            // no body line is plain ASCII.
            for (int w = 0; w < 10; ++w) text += std::string(eightbit && w == 3 ? "caf\xc3\xa9 " : "word ") + std::to_string(random() % 100) + " ";
            text += "\r\n";
        }
    }
    text += "--=_b--\r\n";
    return text;
}

void OursUnchanged(benchmark::State& state) {
    auto const& text = message(std::size_t(state.range(0)), true);
    // Built once, ahead of the loop, so parsing isn't in the measured time. From the second
    // iteration on, fix meets an object that it has already been through.
    Object object(text.data(), text.size());
    std::size_t copied = 0, total = 0;
    for (auto _ : state) {
        Tavolen::Filter::Memory memory;
        object.fix(Capabilities::utf8());
        object.encode(&memory, Capabilities::utf8(), true);
        // Set back to zero in each iteration, so the percentage describes one message, the last
        // one written, and not a sum. A chunk with a non-zero capacity counts as copied, one with
        // capacity 0 as borrowed.
        copied = 0;
        for (auto const& chunk : memory.buffers())
            if (chunk.capacity()) copied += chunk.size();
        total = memory.size();
    }
    // An empty output would make total 0, so the divisor falls back to 1.
    state.counters["copied%"] = 100.0 * double(copied) / double(total ? total : 1);
    state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
}

void OursSevenBit(benchmark::State& state) {
    auto const& text = message(std::size_t(state.range(0)), true);
    for (auto _ : state) {
        // Built anew in each iteration, so fix starts from the 8-bit text each time. The measured
        // time therefore includes parsing, unlike that of OursUnchanged.
        Object object(text.data(), text.size());
        Tavolen::Filter::Memory memory;
        object.fix(Capabilities::standard());
        object.encode(&memory, Capabilities::standard(), true);
        benchmark::DoNotOptimize(memory.size());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
}

// Returns a reference that the caller must give up with g_object_unref. The parser and the stream
// are released here already, as the message doesn't depend on this function's references to them.
GMimeMessage* gmimeParse(std::string const& text) {
    static bool initialised = (g_mime_init(), true);
    (void)initialised;
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    return parsed;
}

void GmimeWrite(benchmark::State& state) {
    auto const& text = message(std::size_t(state.range(0)), true);
    GMimeMessage* parsed = gmimeParse(text);
    for (auto _ : state) {
        // The null stream discards what it is given, so the time covers GMime's serialising and
        // not the storing of the output.
        GMimeStream* sink = g_mime_stream_null_new();
        g_mime_object_write_to_stream(GMIME_OBJECT(parsed), nullptr, sink);
        g_object_unref(sink);
    }
    g_object_unref(parsed);
    state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
}

std::string const& header() {
    static std::string const text = [] {
        // The literals are split after \x9f and \xbc because a hex escape takes in all the hex
        // digits that follow: the e of "e aus" and the b of "berall" would otherwise become part
        // of the escape.
        std::string out = "From: J\xc3\xb6rg M\xc3\xbcller <joerg@example.org>\r\n"
                          "Subject: Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln und \xc3\xbc" "berall sonst\r\n";
        // These 28 plain lines plus From and Subject make the 30 header lines; the blank line
        // added at the return ends the header.
        for (int i = 0; i < 28; ++i) out += "X-Line-" + std::to_string(i) + ": plain value number " + std::to_string(i) + "\r\n";
        return out + "\r\n";
    }();
    return text;
}

void OursHeader(benchmark::State& state) {
    auto const& text = header();
    Object object(text.data(), text.size());
    for (auto _ : state) {
        std::string out;
        Tavolen::Filter::String sink(&out);
        object.header().encode(&sink, Capabilities::standard(), false);
        benchmark::DoNotOptimize(out.size());
    }
}

void GmimeHeader(benchmark::State& state) {
    static bool initialised = (g_mime_init(), true);
    (void)initialised;
    std::string subject = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln und \xc3\xbc" "berall sonst";
    std::string from = "J\xc3\xb6rg M\xc3\xbcller <joerg@example.org>";
    for (auto _ : state) {
        char* encoded = g_mime_utils_header_encode_text(nullptr, subject.c_str(), nullptr);
        InternetAddressList* list = internet_address_list_parse(nullptr, from.c_str());
        // TRUE asks for the encoded form of the names. The result is a new string for g_free, like
        // the encoded subject, while the list is a GObject and is unreferenced instead.
        char* addresses = internet_address_list_to_string(list, nullptr, TRUE);
        // the 28 plain lines are copied as they are
        std::string out;
        for (int i = 0; i < 28; ++i) out += "X-Line: plain value\r\n";
        benchmark::DoNotOptimize(out.size());
        g_free(encoded);
        g_free(addresses);
        g_object_unref(list);
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    for (long size : {5L << 10, 100L << 10, 10L << 20}) b->Arg(size);
}

} // namespace

BENCHMARK(OursUnchanged)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(OursSevenBit)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(GmimeWrite)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(OursHeader)->Unit(benchmark::kMicrosecond);
BENCHMARK(GmimeHeader)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
