// HTML escaping of our escaper next to GLib's g_markup_escape_text on the same texts.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <string>
#include "template/escapers.h"

namespace {

// mostly plain text with a special character every 60 bytes or so
std::string sample(size_t size) {
    static char const specials[] = "<>&\"'";
    std::string text;
    text.reserve(size);
    for (size_t i = 0; text.size() < size; ++i) {
        text.push_back(static_cast<char>('a' + i % 26));
        if (i % 60 == 59) text.push_back(specials[(i / 60) % 5]);
        if (i % 9 == 8) text.push_back(' ');
    }
    text.resize(size);
    return text;
}

void OurHtmlEscaper(benchmark::State& state) {
    std::string const input = sample(static_cast<size_t>(state.range(0)));
    auto const* escaper = Quillet::Internal::Escaper::get("html");
    // the escaper works in place: each round copies the input into a buffer whose
    // capacity is kept, so that both sides allocate only the escaped output
    std::string text;
    for (auto _ : state) {
        text.assign(input);
        escaper->encode(text);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void GlibMarkupEscape(benchmark::State& state) {
    std::string const input = sample(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        gchar* escaped = g_markup_escape_text(input.data(), static_cast<gssize>(input.size()));
        benchmark::DoNotOptimize(escaped);
        g_free(escaped);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(OurHtmlEscaper)->Arg(2048)->Arg(65536);
BENCHMARK(GlibMarkupEscape)->Arg(2048)->Arg(65536);
BENCHMARK_MAIN();
