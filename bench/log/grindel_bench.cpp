// Record files: the checksum variants next to zlib, the writer next to compressing the
// same blocks with liblz4 directly, and the reader next to decompressing and
// checksumming the same blocks directly. Run from a build tree; files go to /tmp.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <lz4.h>
#include <lz4hc.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#include "log/grindel/crc32.h"
#include "log/grindel/errors.h"
#include "log/grindel/input.h"
#include "log/grindel/number.h"
#include "log/grindel/output.h"

using namespace Grindel;

namespace {

using Variant = uint32_t (*)(void const*, size_t, uint32_t);

// Times record files at three levels: checksum functions over a buffer in memory, Output writing
// records, and Input reading them back. The file benchmarks stand beside ones that do the same
// work with liblz4 and zlib alone. Records come from logRecord(), which derives them from their
// number, so both sides of a comparison see equal data. The file benchmarks share one path, and
// the two that read first write their own file through prepareSplit().
template <Variant variant>
void crc(benchmark::State& state) {
    std::vector<unsigned char> data(size_t(state.range(0)), 0x5a);
    uint32_t value = 0;
    for (auto _ : state) {
        // Each result is the start value of the next call, so the calls depend on each other and
        // can't be merged or dropped.
        value = variant(data.data(), data.size(), value);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// A template argument needs exactly the type Variant. Default arguments aren't part of a
// function's type, so the wrapper fixes the call at three arguments.
uint32_t prefetch(void const* data, size_t length, uint32_t previous) {
    return crc32_16bytes_prefetch(data, length, previous);
}

// zlib takes the previous checksum first and the length as unsigned, so this puts the arguments
// into Variant's order. The lengths used here, up to 1 MiB, fit.
uint32_t zlib(void const* data, size_t length, uint32_t previous) {
    return uint32_t(::crc32(previous, static_cast<unsigned char const*>(data), unsigned(length)));
}

BENCHMARK(crc<crc32_bitwise>)->Arg(1024)->Arg(1 << 20);
BENCHMARK(crc<crc32_halfbyte>)->Arg(1024)->Arg(1 << 20);
BENCHMARK(crc<crc32_1byte>)->Arg(1024)->Arg(1 << 20);
BENCHMARK(crc<crc32_4bytes>)->Arg(1024)->Arg(1 << 20);
BENCHMARK(crc<crc32_8bytes>)->Arg(1024)->Arg(1 << 20);
BENCHMARK(crc<crc32_4x8bytes>)->Arg(1024)->Arg(1 << 20);
BENCHMARK(crc<crc32_16bytes>)->Arg(1024)->Arg(1 << 20);
BENCHMARK(crc<prefetch>)->Arg(1024)->Arg(1 << 20);
BENCHMARK(crc<crc32_fast>)->Arg(1024)->Arg(1 << 20);
BENCHMARK(crc<zlib>)->Arg(1024)->Arg(1 << 20);

// a record as a send log writes one: fourteen scalars of every kind
Record logRecord(int i) {
    char text[64];
    Record record(1000);
    record.add(Scalar(int64_t(1700000000 + i)));
    int n = std::snprintf(text, sizeof text, "192.0.2.%d", i % 250);
    record.add(Scalar(text, size_t(n)));
    n = std::snprintf(text, sizeof text, "198.51.100.%d", (i * 7) % 250);
    record.add(Scalar(text, size_t(n)));
    n = std::snprintf(text, sizeof text, "recipient%d@example%d.test", i, i % 97);
    record.add(Scalar(text, size_t(n)));
    // Lengths given as numbers count the characters without the closing null, so they have to
    // change with the text.
    record.add(Scalar("sender@example.test", 19));
    record.add(Scalar(int32_t(250)));
    record.add(Scalar("2.0.0", 5));
    // The product is unsigned, so it wraps around instead of overflowing: record 1 gets 9E3779B1.
    // Neighbouring records thus get very different digits, which compress less well than a plain
    // count.
    n = std::snprintf(text, sizeof text, "250 2.0.0 Ok: queued as %08X", unsigned(i) * 2654435761u);
    record.add(Scalar(text, size_t(n)));
    record.add(Scalar(int32_t(i % 3)));
    record.add(Scalar(0.125 * (i % 40)));
    record.add(Scalar("mx.example.test", 15));
    record.add(Scalar());
    record.add(Scalar(int64_t(i) * 1000));
    n = std::snprintf(text, sizeof text, "<%d.%d@example.test>", i, i % 13);
    record.add(Scalar(text, size_t(n)));
    return record;
}

std::string const path = "/tmp/postvane-grindel-bench.grn";

void writer(benchmark::State& state) {
    size_t const count = 1000000;
    std::vector<Record> records;
    records.reserve(count);
    uint64_t encoded = 0;
    for (size_t i = 0; i < count; ++i) {
        records.push_back(logRecord(int(i)));
        // Four bytes on top of each record, as lz4hcBlocks() reserves for dump(), so MB/s and
        // ratio have the same base in both.
        encoded += records.back().size() + 4;
    }
    uint64_t filesize = 0;
    for (auto _ : state) {
        {
            // The inner scope destroys the output before the file is measured, so anything written
            // on closing is in both the time and the size.
            Output output(path.c_str(), Settings(10485760, 1048576), true);
            for (auto const& record : records) output.add(record);
            output.flush();
        }
        FILE* file = std::fopen(path.c_str(), "r");
        std::fseek(file, 0, SEEK_END);
        filesize = uint64_t(std::ftell(file));
        std::fclose(file);
    }
    // kIsRate divides by the elapsed time, which UseRealTime() makes wall-clock time, so waiting
    // for the disk counts.
    state.counters["records/s"] = benchmark::Counter(double(count) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["MB/s"] =
        benchmark::Counter(double(encoded) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    // Bytes before compression over bytes on disk: 300 MB in a file of 75 MB gives 4.
    state.counters["ratio"] = double(encoded) / double(filesize);
}
BENCHMARK(writer)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// one flush of a full block of 1 MiB: compressed and written
void flushFullBlock(benchmark::State& state) {
    std::vector<Record> records;
    uint64_t size = 0;
    for (int i = 0;; ++i) {
        Record record = logRecord(i);
        // Stops before the record that would pass 1 MiB: with 1,048,500 bytes taken, a record of
        // 80 needs 84 and ends the loop. The block is as full as whole records allow.
        if (size + record.size() + 4 > 1048576) break;
        size += record.size() + 4;
        records.push_back(std::move(record));
    }
    for (auto _ : state) {
        // Opening the file and adding the records happen with the clock stopped, and so does the
        // destruction below, which leaves flush() as the timed part.
        state.PauseTiming();
        auto output = std::make_unique<Output>(path.c_str(), Settings(10485760, 1048576), true);
        for (auto const& record : records) output->add(record);
        state.ResumeTiming();
        benchmark::DoNotOptimize(output->flush());
        state.PauseTiming();
        output.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(flushFullBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

// the same blocks compressed by liblz4 directly (high compression, as the writer does)
void lz4hcBlocks(benchmark::State& state) {
    std::vector<char> block;
    uint64_t encoded = 0;
    std::vector<std::vector<char>> blocks;
    for (int i = 0; i < 1000000; ++i) {
        Record record = logRecord(i);
        // The same limit as in flushFullBlock(): a record isn't split, so the block is closed
        // before one that wouldn't fit.
        if (block.size() + record.size() + 4 > 1048576) {
            blocks.push_back(block);
            block.clear();
        }
        // The old end has to be noted before resize(), as dump() writes the new record from there.
        size_t at = block.size();
        block.resize(at + record.size() + 4);
        record.dump(block.data() + at, true);
        encoded += record.size() + 4;
    }
    // The last block is usually not full and never reaches the push in the loop; without this line
    // its records would be missing from compressed but counted in encoded.
    blocks.push_back(block);
    // The bound is the worst case for 1 MiB of input, and no block is larger, so the compressor
    // has room even for data that grows.
    std::vector<char> out(LZ4_compressBound(1048576));
    uint64_t compressed = 0;
    for (auto _ : state) {
        // Starts over in each iteration, so the ratio compares one pass with encoded, which also
        // counts the records once.
        compressed = 0;
        for (auto const& b : blocks)
            compressed += uint64_t(LZ4_compress_HC(b.data(), out.data(), int(b.size()), int(out.size()), 9));
    }
    // 1e6 is the number of records made in the loop above and has to change with it.
    state.counters["records/s"] = benchmark::Counter(1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["MB/s"] =
        benchmark::Counter(double(encoded) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    state.counters["ratio"] = double(encoded) / double(compressed);
}
BENCHMARK(lz4hcBlocks)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// a file of one full 10 MiB split
size_t prepareSplit() {
    Output output(path.c_str(), Settings(10485760, 1048576), true);
    size_t count = 0;
    // blocks written up to 9 MiB (the projected size would compress the buffer at every call)
    while (output.raw().committed() < 9 * 1048576) output.add(logRecord(int(count++)));
    // The output is destroyed on return, so the caller finds a closed file. The count includes
    // records that were still buffered at that point, and reader() expects to get them all back.
    return count;
}

void reader(benchmark::State& state) {
    size_t written = prepareSplit();
    size_t count = 0;
    for (auto _ : state) {
        Input input(path, 0, 1);
        count = 0;
        try {
            // The loop has no other end than an exception from Record's constructor. Only Eof is
            // caught, so a different error isn't mistaken for the end of the file.
            while (true) {
                Record record(input);
                benchmark::DoNotOptimize(record.size());
                ++count;
            }
        } catch (Eof const&) {
        }
    }
    // Compares the last pass with what was written, so a reader that stops early can't pass for a
    // fast one.
    if (count != written) state.SkipWithError("records lost");
    state.counters["records/s"] = benchmark::Counter(double(count) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(reader)->Unit(benchmark::kMillisecond)->UseRealTime();

// the same blocks decompressed by liblz4 directly, with zlib's CRC over them
void lz4Blocks(benchmark::State& state) {
    size_t written = prepareSplit();
    std::string file;
    {
        // The whole file goes into memory before the timed loop, which leaves out the disk.
        FILE* stream = std::fopen(path.c_str(), "r");
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) file.append(buffer, n);
        std::fclose(stream);
    }
    struct Block {
        size_t offset;
        uint32_t word;
    };
    std::vector<Block> blocks;
    for (size_t position = 24; position + 4 <= file.size();) {
        // The low 31 bits are the payload's length, the top bit marks a payload that isn't
        // decompressed below. 0x80000064 is such a block of 100 bytes, and the next one starts 108
        // further on: four for this word, 100, and four behind the payload. All ones ends the list
        // and has to be tested before the mask turns it into a huge length.
        uint32_t word = Number<uint32_t, LittleEndian>(file.data() + position);
        if (word == 0xFFFFFFFFu) break;
        blocks.push_back({position, word});
        position += 8 + (word & 0x7FFFFFFFu);
    }
    std::vector<char> out(1048576);
    for (auto _ : state) {
        for (auto const& block : blocks) {
            uint32_t length = block.word & 0x7FFFFFFFu;
            char const* payload = file.data() + block.offset + 4;
            // The checksum covers the length word as well as the payload, hence the start at the
            // block's offset and the four extra bytes.
            uLong crc = ::crc32(0, reinterpret_cast<Bytef const*>(file.data() + block.offset), length + 4);
            benchmark::DoNotOptimize(crc);
            // Such a block is still checksummed, but there is nothing to decompress.
            if (block.word & 0x80000000u) continue;
            int size = LZ4_decompress_safe(payload, out.data(), int(length), int(out.size()));
            benchmark::DoNotOptimize(size);
        }
    }
    // Counts records, not blocks, so the rate can be set against reader()'s.
    state.counters["records/s"] = benchmark::Counter(double(written) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(lz4Blocks)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// Written out instead of BENCHMARK_MAIN() so that the shared file can be removed once the last
// benchmark is done.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::unlink(path.c_str());
    return 0;
}
