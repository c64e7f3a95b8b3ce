// The received path of a message (parse in place, apply the x-pv- header lines, extract
// the summary, serialise the queue document with "mime"), next to GMime parsing the same
// bytes into its message tree, for 10 KB and 1 MB messages. GMime is linked into this
// benchmark only.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <map>
#include <random>
#include <string>
#include "email/received/received.h"

namespace {

// Builds a message once per size and keeps it, so the benchmarks parse the same bytes. The
// references handed out stay valid when other sizes are added, because a std::map does not move
// its elements.
std::string const& message(std::size_t size) {
    static std::map<std::size_t, std::string> cache;
    // The first request for a size creates an empty string, and being empty is the sign that it
    // has yet to be built.
    auto& text = cache[size];
    if (!text.empty()) return text;
    // Seeded with the size, so the words are the same in every run and results can be compared
    // between runs.
    std::mt19937 random{unsigned(size)};
    text = "Received: from client.example.org ([192.0.2.7]) by mx.example.net; Thu, 01 Jan 2026 00:00:00 +0000\r\n"
           "From: Sender <sender@example.org>\r\nTo: one@example.net, Two <two@example.net>\r\n"
           "Cc: three@example.net\r\nSubject: benchmark\r\nDate: Thu, 01 Jan 2026 00:00:00 +0000\r\n"
           "Message-ID: <x@example.org>\r\nMIME-Version: 1.0\r\nx-pv-tag: bench\r\nx-pv-maxattempts: 3\r\n"
           "Content-Type: multipart/alternative; boundary=\"=_b\"\r\n\r\n";
    // Each of the two parts gets at least half the size as body, on top of the headers. For 10240
    // that is 5120 bytes each, overshot by less than one line, so the message is somewhat larger
    // than asked.
    std::size_t half = size / 2;
    for (char const* type : {"text/plain", "text/html"}) {
        text += std::string("--=_b\r\nContent-Type: ") + type + "; charset=utf-8\r\n\r\n";
        std::size_t target = text.size() + half;
        while (text.size() < target) {
            for (int w = 0; w < 10; ++w) text += "word" + std::to_string(random() % 1000) + " ";
            text += "\r\n";
        }
    }
    // The text before ends in CRLF, which puts this closing delimiter at the start of a line,
    // where MIME requires it.
    text += "--=_b--\r\n";
    return text;
}

void Received(benchmark::State& state) {
    std::string const& text = message(std::size_t(state.range(0)));
    for (auto _ : state) {
        Email::Received received(1767225600.0, text.data(), text.size());
        received.extract();
        // ReceivedParse leaves out this step, so the difference between the two times is the cost
        // of building and serialising the document.
        std::size_t length = received.json().str().size();
        benchmark::DoNotOptimize(length);
    }
    // Uses the real length of the text, not the nominal size of the argument.
    state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
}

// the parse alone, to see where the time of the whole path goes
void ReceivedParse(benchmark::State& state) {
    std::string const& text = message(std::size_t(state.range(0)));
    for (auto _ : state) {
        Email::Received received(1767225600.0, text.data(), text.size());
        received.extract();
        benchmark::DoNotOptimize(&received);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
}

void Gmime(benchmark::State& state) {
    // The library calls this function several times, per size and while it settles the iteration
    // count; the static makes the initialisation happen once.
    static bool initialised = (g_mime_init(), true);
    (void)initialised;
    std::string const& text = message(std::size_t(state.range(0)));
    for (auto _ : state) {
        GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
        benchmark::DoNotOptimize(parsed);
        // The parser returns null when it can't build a message, and g_object_unref does not
        // accept null.
        if (parsed) g_object_unref(parsed);
        g_object_unref(parser);
        g_object_unref(stream);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
}

} // namespace

BENCHMARK(Received)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReceivedParse)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(Gmime)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
