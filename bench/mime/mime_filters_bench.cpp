// The codec filters next to plain alternatives: SMTP DATA decoding next to a memchr scan
// of the same buffer, Base64 and quoted-printable next to GMime's encoders, gzip next to
// raw zlib calls. GMime is linked into this benchmark only.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <zlib.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "mime/filter/codecs.h"
#include "mime/filter/gzip.h"
#include "mime/filter/sinks.h"

using namespace Tavolen::Filter;

namespace {

// Pushes generated data through each codec filter into a sink that drops it, and does comparable
// work with memchr, GMime or zlib. The inputs are built once from fixed seeds, so every run sees
// the same bytes, and the decoders get what the filters of this library encoded. Two templates
// drive most runs in blocks of 64 KB, one for filters and one for GMime's step functions, and both
// start with fresh codec state in each iteration. Throughput counts input bytes, except for
// decompression, where it counts the text that comes out.
class Discard : public Result {
public:
    using Result::append;
    std::size_t append(char const*, std::size_t size, bool) override { return size; }
};

std::string const& text() {
    static std::string const data = [] {
        std::mt19937 random(1);
        std::string out;
        out.reserve(1 << 20);
        // Only whole lines are added, so the text ends with a line break and slightly above 1 MiB.
        while (out.size() < (1u << 20)) {
            // 20 to 79 characters, so some lines are longer than the 76 that quoted-printable
            // allows and need soft breaks.
            std::size_t line = 20 + random() % 60;
            for (std::size_t i = 0; i < line; ++i) {
                unsigned r = random() % 100;
                // r is 0 to 99: 0 and 1 give the two bytes of a UTF-8 "é", 2 to 14 a space and the
                // rest a lower case letter. About 2% of the characters therefore need escaping in
                // quoted-printable. The second byte is added below under the same condition.
                out += r < 2 ? '\xc3' : r < 15 ? ' ' : char('a' + r % 26);
                if (r < 2) out += '\xa9';
            }
            out += "\r\n";
        }
        return out;
    }();
    return data;
}

std::string const& binary() {
    static std::string const data = [] {
        std::mt19937 random(2);
        std::string out(1 << 20, '\0');
        // The conversion keeps the low eight bits, so any byte value can occur, NUL included.
        for (auto& c : out) c = char(random());
        return out;
    }();
    return data;
}

std::string const& smtpData() {
    static std::string const data = [] {
        std::string out;
        while (out.size() < 10u * 1024 * 1024) out += text();
        // Cuts the data to exactly 10 MiB, wherever that falls in a line. The end mark therefore
        // brings its own line break in front of the dot. The generated text has no dots, so
        // nothing before the mark can be taken for it.
        out.resize(10u * 1024 * 1024);
        out += "\r\n.\r\n";
        return out;
    }();
    return data;
}

template <typename Make>
void runFilter(benchmark::State& state, std::string const& input, Make make) {
    // The sink keeps no data, so it can serve all iterations.
    Discard sink;
    for (auto _ : state) {
        // A filter carries state from block to block and is finished by flush(), so each iteration
        // makes a new one; its construction and destruction are part of the measured time.
        auto filter = make(&sink);
        // The last block may be short. The SMTP input is 160 full blocks plus 5 bytes, so its end
        // mark arrives in a block of its own.
        for (std::size_t at = 0; at < input.size(); at += 65536)
            filter->process(input.data() + at, std::min<std::size_t>(65536, input.size() - at), true);
        // Brings out what a filter still holds. For Base64, 1 MiB is 349525 groups of three bytes
        // and one byte more, which can only be padded once the end is known.
        filter->flush();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * input.size()));
}

void SmtpDecodeStrict(benchmark::State& state) {
    runFilter(state, smtpData(), [](Result* sink) {
        return std::make_unique<SmtpDecode>(sink, [](std::size_t) {}, SmtpDecode::Mode::Strict);
    });
}
// Leaves out the mode argument and so measures the constructor's default mode.
void SmtpDecodeLenient(benchmark::State& state) {
    runFilter(state, smtpData(), [](Result* sink) { return std::make_unique<SmtpDecode>(sink, [](std::size_t) {}); });
}
void MemchrScan(benchmark::State& state) {
    auto const& input = smtpData();
    for (auto _ : state) {
        std::size_t lines = 0;
        char const* p = input.data();
        char const* end = p + input.size();
        // p moves behind each line feed found. After the last one the remaining length is 0,
        // memchr() returns null and the loop ends.
        while ((p = static_cast<char const*>(std::memchr(p, '\n', std::size_t(end - p))))) {
            ++p;
            ++lines;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * input.size()));
}

std::string encodedBase64() {
    std::string out;
    Tavolen::Filter::String sink(&out);
    {
        // There is no flush() here: whatever the encoder still holds can only come out when it is
        // destroyed, so the inner scope has to end before out is returned.
        Base64Encode encode(&sink);
        encode.process(binary().data(), binary().size(), false);
    }
    return out;
}

std::string encodedQp() {
    std::string out;
    Tavolen::Filter::String sink(&out);
    QuotedPrintableEncode encode(&sink);
    encode.process(text().data(), text().size(), false);
    // Unlike in encodedBase64(), the encoder is still alive when out is returned, so it has to be
    // flushed first.
    encode.flush();
    return out;
}

void Base64EncodeOurs(benchmark::State& state) {
    runFilter(state, binary(), [](Result* sink) { return std::make_unique<Base64Encode>(sink); });
}
void Base64DecodeOurs(benchmark::State& state) {
    // Encoded once, before the loop, and kept for the further calls of this benchmark.
    static std::string const input = encodedBase64();
    runFilter(state, input, [](Result* sink) { return std::make_unique<Base64Decode>(false, sink); });
}
void QpEncodeOurs(benchmark::State& state) {
    runFilter(state, text(), [](Result* sink) { return std::make_unique<QuotedPrintableEncode>(sink); });
}
void QpDecodeOurs(benchmark::State& state) {
    static std::string const input = encodedQp();
    runFilter(state, input, [](Result* sink) { return std::make_unique<QuotedPrintableDecode>(sink); });
}

// GMime's step functions over the same blocks of 64 KB
template <typename Step, typename Close>
void runGmime(benchmark::State& state, std::string const& input, std::size_t factor, Step step, Close close) {
    // factor is the room for growth per input byte. Base64 turns 3 bytes into 4 plus line breaks
    // and fits in 2; quoted-printable turns one byte into up to 3 plus soft breaks and fits in 4;
    // decoding doesn't grow and takes 1. The extra 1024 bytes leave room for what is carried over
    // from the block before.
    std::vector<unsigned char> out(65536 * factor + 1024);
    for (auto _ : state) {
        // Both variables carry unfinished groups from one step to the next, so they are reset for
        // each pass over the input.
        int st = 0;
        guint32 save = 0;
        auto const* in = reinterpret_cast<unsigned char const*>(input.data());
        std::size_t written = 0;
        for (std::size_t at = 0; at < input.size(); at += 65536) {
            std::size_t n = std::min<std::size_t>(65536, input.size() - at);
            // Each step writes to the start of the buffer again, since only the number of bytes is
            // kept.
            written += step(in + at, n, out.data(), &st, &save);
        }
        // The encoders write their held back tail here. The decoders have nothing to finish and
        // pass a function that returns 0.
        written += close(out.data(), &st, &save);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * input.size()));
}
void Base64EncodeGmime(benchmark::State& state) {
    runGmime(state, binary(), 2, g_mime_encoding_base64_encode_step,
             [](unsigned char* out, int* st, guint32* save) { return g_mime_encoding_base64_encode_close(nullptr, 0, out, st, save); });
}
void Base64DecodeGmime(benchmark::State& state) {
    static std::string const input = encodedBase64();
    runGmime(state, input, 1, g_mime_encoding_base64_decode_step, [](unsigned char*, int*, guint32*) { return std::size_t(0); });
}
void QpEncodeGmime(benchmark::State& state) {
    runGmime(state, text(), 4, g_mime_encoding_quoted_encode_step,
             [](unsigned char* out, int* st, guint32* save) { return g_mime_encoding_quoted_encode_close(nullptr, 0, out, st, save); });
}
void QpDecodeGmime(benchmark::State& state) {
    static std::string const input = encodedQp();
    runGmime(state, input, 1, g_mime_encoding_quoted_decode_step, [](unsigned char*, int*, guint32*) { return std::size_t(0); });
}

std::string compressedText() {
    std::string out;
    Tavolen::Filter::String sink(&out);
    {
        Gzip gzip(false, &sink);
        gzip.process(text().data(), text().size(), false);
    }
    return out;
}

void GzipOurs(benchmark::State& state) {
    runFilter(state, text(), [](Result* sink) { return std::make_unique<Gzip>(false, sink); });
}
void GunzipOurs(benchmark::State& state) {
    static std::string const input = compressedText();
    runFilter(state, input, [](Result* sink) { return std::make_unique<Gunzip>(false, sink); });
    // Replaces the figure set by runFilter(), which counted the compressed input, with the size of
    // the text. Compression and decompression can then be compared directly.
    state.SetBytesProcessed(std::int64_t(state.iterations() * text().size()));
}
void GzipZlib(benchmark::State& state) {
    auto const& input = text();
    unsigned char block[4096];
    for (auto _ : state) {
        z_stream stream{};
        // 31 is 15 + 16: the largest window, 32 KB, and a gzip header and trailer instead of the
        // zlib ones.
        deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
        // next_in isn't declared const by default, hence the cast; deflate() only reads from it.
        stream.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(input.data()));
        stream.avail_in = unsigned(input.size());
        int rc;
        do {
            stream.next_out = block;
            stream.avail_out = sizeof block;
            // All input is there from the start, so Z_FINISH is used at once. The call returns
            // Z_OK as long as the 4 KB block was too small for the rest, and Z_STREAM_END when all
            // is written. An error ends the loop as well.
            rc = deflate(&stream, Z_FINISH);
        } while (rc == Z_OK);
        deflateEnd(&stream);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * input.size()));
}
void GunzipZlib(benchmark::State& state) {
    static std::string const input = compressedText();
    unsigned char block[4096];
    for (auto _ : state) {
        z_stream stream{};
        // The same 31 as for compression; with it inflate() accepts only the gzip format.
        inflateInit2(&stream, 31);
        stream.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(input.data()));
        stream.avail_in = unsigned(input.size());
        int rc;
        do {
            stream.next_out = block;
            stream.avail_out = sizeof block;
            // Each round fills at most 4 KB, so 1 MiB of text takes at least 256 rounds until
            // Z_STREAM_END ends the loop.
            rc = inflate(&stream, Z_NO_FLUSH);
        } while (rc == Z_OK);
        inflateEnd(&stream);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * text().size()));
}

} // namespace

BENCHMARK(SmtpDecodeStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(SmtpDecodeLenient)->Unit(benchmark::kMillisecond);
BENCHMARK(MemchrScan)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64EncodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64EncodeGmime)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64DecodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64DecodeGmime)->Unit(benchmark::kMillisecond);
BENCHMARK(QpEncodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(QpEncodeGmime)->Unit(benchmark::kMillisecond);
BENCHMARK(QpDecodeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(QpDecodeGmime)->Unit(benchmark::kMillisecond);
BENCHMARK(GzipOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(GzipZlib)->Unit(benchmark::kMillisecond);
BENCHMARK(GunzipOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(GunzipZlib)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
