// The send log's WebSocket services: the attempt filter's match per attempt (words,
// tags, pool by name) next to a bare strcasestr loop over the same messages, and
// attempts per second of a download reading one split of 40,000 attempts (about 14 MiB of
// records) backwards next to the record reader alone over the same file, in one run.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>
#include "database/snapshot.h"
#include "http/server/header.h"
#include "log/clients/download.h"
#include "log/grindel/errors.h"
#include "log/clients/filter.h"
#include "log/grindel/input.h"
#include "log/grindel/output.h"
#include "log/grindel/record.h"

namespace {

using Tavolen::JSON::Value;

// Times two steps of reading the send log: deciding whether an attempt fits a filter, and walking
// through a record file. The filter benchmarks use 1,000 attempts in memory, for which Fake gives
// fixed answers except for the message and the tags set by attempts(). The file benchmarks share
// one file that file() writes at its first call and removes at exit. Both benchmarks of a pair
// report items per second over the same data, so their rates compare directly.
struct Fake : Log::Attempt {
    std::string from_ = "192.0.2.1", message_;
    Value tags_;
    char const* from() const override { return from_.c_str(); }
    char const* to() const override { return "198.51.100.2"; }
    char const* state() const override { return "rcpt"; }
    char const* result() const override { return "failed"; }
    char const* domain() const override { return "example.org"; }
    char const* message() const override { return message_.c_str(); }
    char const* pool() const override { return "bulk"; }
    Value tags() const override { return tags_; }
    double time() const override { return 1700000000.0; }
};

std::vector<Fake> const& attempts() {
    static std::vector<Fake> list = [] {
        std::vector<Fake> result(1000);
        for (std::size_t i = 0; i < result.size(); ++i) {
            // Every third message, from 0 on, says "unavailable" and the others "full", which
            // gives 666 messages with both search words.
            result[i].message_ = "550 5.2.2 <user" + std::to_string(i) +
                                 "@example.org>: mailbox " + (i % 3 ? "full" : "unavailable") + ", try again later";
            // Odd attempts carry the tag "weekly". Together with the word "full" that leaves 333
            // attempts that have everything FilterMatch asks for.
            result[i].tags_ = Tavolen::JSON::Parsed(i % 2 ? R"(["news", "weekly"])" : R"(["billing"])").value();
        }
        return result;
    }();
    return list;
}

// Lets a benchmark state its criteria as the query string of a request.
Tavolen::Httpd::Variables query(std::string const& text) {
    Tavolen::Httpd::Variables variables;
    variables.parse(text.data(), text.size());
    return variables;
}

// The tags are percent-encoded twice: one decoding gives %5B%22weekly%22%5D, a second one the JSON
// text ["weekly"].
void FilterMatch(benchmark::State& state) {
    // the attempts name the pool: the pool criterion passes by name, the words and tags run
    Log::Filter filter(query("text=mailbox+full&tags=%255B%2522weekly%2522%255D&pool=bulk"),
                       Database::emptySnapshot());
    std::size_t matched = 0;
    for (auto _ : state)
        for (auto const& attempt : attempts()) matched += filter.match(attempt);
    benchmark::DoNotOptimize(matched);
    state.SetItemsProcessed(int64_t(state.iterations() * attempts().size()));
}
BENCHMARK(FilterMatch);

// Looks at the words alone, without tags or pool, so it is a lower bound for the text part of the
// filter's work.
void BareStrcasestr(benchmark::State& state) {
    std::size_t matched = 0;
    for (auto _ : state)
        for (auto const& attempt : attempts()) {
            char const* found = strcasestr(attempt.message(), "mailbox");
            // Seven is the length of "mailbox", so the second word is searched behind the first.
            // The && keeps a null result from being used in that sum.
            matched += found && strcasestr(found + 7, "full");
        }
    benchmark::DoNotOptimize(matched);
    state.SetItemsProcessed(int64_t(state.iterations() * attempts().size()));
}
BENCHMARK(BareStrcasestr);

// one record file with a single split of 40,000 attempt records
struct File {
    File() {
        char name[] = "/tmp/postvane-logstreams-bench-XXXXXX";
        dir = ::mkdtemp(name);
        path = dir + "/send.bin";
        // The first setting is 64 MiB, well above the size of all the records, which keeps them in
        // one split; the second is 1 MiB. The output belongs to the constructor and is closed when
        // it ends, before file() hands out the path.
        Grindel::Output output(path.c_str(), Grindel::Settings(64ul << 20, 1ul << 20), true);
        // Brings each record to a few hundred bytes, so that 40,000 of them fill several blocks.
        std::string filler(200, 'x');
        for (count = 0; count < 40000; ++count) {
            Grindel::Record record(1000);
            // A string made for the call lives until the end of the whole chain of add() calls, so
            // the pointer taken here is valid while they run.
            auto text = [&](std::string const& value) { return Grindel::Scalar(value.data(), value.size()); };
            record.add(text("2023-11-14 22:13:20")).add(text("rcpt")).add(text("failed"))
                .add(Grindel::Scalar(int64_t(1))).add(text("from@example.org"))
                .add(text("user" + std::to_string(count) + "@example.org")).add(text("192.0.2.1"))
                .add(text("198.51.100.2")).add(text("[\"news\"]")).add(Grindel::Scalar(int64_t(550)))
                .add(text("5.2.2")).add(text("mailbox full " + filler)).add(Grindel::Scalar(int64_t(1)))
                .add(Grindel::Scalar(int64_t(100)));
            output.add(record);
        }
    }
    ~File() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir, path;
    long count = 0;
};

File& file() {
    static File instance;
    return instance;
}

void DownloadBackwards(benchmark::State& state) {
    long total = 0;
    for (auto _ : state) {
        Log::Download download(file().path, query("text=mailbox"), nullptr);
        // The order matters: available() is asked only after open() has succeeded.
        if (!download.open() || !download.available()) state.SkipWithError("no attempts");
        // The download already stands on an attempt after opening, so the body runs before the
        // first step back. Every message contains "mailbox", so the filter is evaluated but leaves
        // none out.
        do {
            Value const& json = download.current();
            benchmark::DoNotOptimize(json.type());
            ++total;
        } while (download.back());
    }
    // The total already runs over all iterations, so it isn't multiplied by them.
    state.SetItemsProcessed(total);
}
BENCHMARK(DownloadBackwards)->Unit(benchmark::kMillisecond);

void ReaderAlone(benchmark::State& state) {
    long total = 0;
    for (auto _ : state) {
        // A new reader for each pass starts at the beginning again; it goes forwards and applies
        // no filter.
        Grindel::Input input(file().path, 0, 1);
        // Reading ends by an exception from Record's constructor, the only way out of the loop.
        try {
            while (true) {
                Grindel::Record record(input);
                benchmark::DoNotOptimize(record.kind());
                ++total;
            }
        } catch (std::exception const&) {
            // the end of the split
        }
    }
    state.SetItemsProcessed(total);
}
BENCHMARK(ReaderAlone)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
