// Parsing whole messages into the object tree, next to GMime's parser on the same
// corpus: 5 KB, 100 KB and 10 MB messages with 1, 10 and 100 parts. Reports MB/s and
// the allocations of our parser per message. GMime is linked into this benchmark only.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include "mime/object.h"

namespace {
// Counts calls of the operator new below, whichever code in the process makes them, so a benchmark
// has to work with the difference between two readings. Memory taken straight from malloc, as C
// code does, doesn't show up here.
std::atomic<std::size_t> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be taken for lack of memory here, so a request for 0
    // bytes asks for 1.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form is replaced too, so that memory from malloc goes back through free whichever
// delete the compiler picks.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// Builds a message once per size and part count and returns a reference into the map, which stays
// valid as later entries are added. The map has no lock, so calls must come from one thread.
std::string const& message(std::size_t size, int parts) {
    static std::map<std::pair<std::size_t, int>, std::string> cache;
    auto& text = cache[{size, parts}];
    if (!text.empty()) return text;
    std::mt19937 random(unsigned(size + std::size_t(parts)));
    text = "From: Sender <sender@example.org>\r\nTo: someone@example.net\r\nSubject: benchmark\r\n"
           "Date: Thu, 01 Jan 2026 00:00:00 +0000\r\nMessage-ID: <x@example.org>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"=_boundary\"\r\n\r\nThis is a multipart message.\r\n";
    std::size_t per = size / std::size_t(parts);
    for (int p = 0; p < parts; ++p) {
        text += "--=_boundary\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
        // The target is set after the part header, so the size covers bodies alone. With 5120
        // bytes in 100 parts, per is 51 and a single line of at least 62 bytes fills a part; with
        // the headers the message comes to over 15000 bytes.
        std::size_t target = text.size() + per;
        while (text.size() < target) {
            for (int w = 0; w < 10; ++w) text += "word" + std::to_string(random() % 1000) + " ";
            text += "\r\n";
        }
    }
    text += "--=_boundary--\r\n";
    return text;
}

void Ours(benchmark::State& state) {
    auto const& text = message(std::size_t(state.range(0)), int(state.range(1)));
    // Read after message() has returned, so building the corpus isn't counted.
    std::size_t before = allocations.load();
    for (auto _ : state) {
        Tavolen::Mime::Object object(text.data(), text.size());
        benchmark::DoNotOptimize(object.body().parts());
    }
    state.counters["allocs/msg"] = double(allocations.load() - before) / double(state.iterations());
    state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
}

void Gmime(benchmark::State& state) {
    // The comma expression runs g_mime_init once, at the first call, however often the benchmark
    // library enters this function.
    static bool initialised = (g_mime_init(), true);
    (void)initialised;
    auto const& text = message(std::size_t(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
        benchmark::DoNotOptimize(parsed);
        if (parsed) g_object_unref(parsed);
        g_object_unref(parser);
        g_object_unref(stream);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
}

void corpus(benchmark::internal::Benchmark* b) {
    for (long size : {5L << 10, 100L << 10, 10L << 20})
        for (long parts : {1L, 10L, 100L}) b->Args({size, parts});
}

} // namespace

BENCHMARK(Ours)->Apply(corpus)->Unit(benchmark::kMicrosecond);
BENCHMARK(Gmime)->Apply(corpus)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
