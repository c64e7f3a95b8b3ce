// JSON throughput on message-like documents of about 2 KB, 32 KB and 256 KB: parsing,
// printing, and one rule-like patch with its revert per document, each next to the same
// work done with the bare library calls.
#include <benchmark/benchmark.h>
#include <cstring>
#include <string>
#include "base/json/function.h"
#include "base/json/patched.h"

using namespace Tavolen::JSON;

namespace {

// an outbox-like document of roughly the given size
std::string message(size_t target) {
    Value document(fjson_type_object);
    document.set("envelope", Value("bounces+1234@sender.example.com"));
    document.set("recipient", Value("someone@receiver.example.org"));
    document.set("pool", Value("default"));
    Value tags(fjson_type_array);
    for (char const* tag : {"newsletter", "weekly", "segment-a"}) tags.append(Value(tag));
    document.set("tags", tags);
    Value queues(fjson_type_object);
    queues.set("results", Value("results"));
    queues.set("failure", Value("failures"));
    document.set("queues", queues);
    Value data(fjson_type_object);
    Value results(fjson_type_array);
    document.set("data", data);
    document.set("results", results);
    std::string mime = "From: sender@example.com\r\nTo: someone@receiver.example.org\r\nSubject: hello\r\n\r\n";
    document.set("mime", Value(mime));
    size_t counter = 0;
    while (document.str().size() < target) {
        ++counter;
        std::string key = "field" + std::to_string(counter);
        data.set(key.c_str(), Value("value of " + key));
        if (counter % 4 == 0) {
            Value result(fjson_type_object);
            result.set("time", Value("2024-01-01 12:00:00"));
            result.set("code", Value(250));
            result.set("state", Value("delivered"));
            result.set("description", Value("2.0.0 Ok: queued as ABCDEF" + std::to_string(counter)));
            result.set("ms", Value(12.5));
            results.append(result);
        }
        if (counter % 2 == 0) mime += "Line " + std::to_string(counter) + " of the message body, long enough to count.\r\n";
        document.set("mime", Value(mime));
    }
    return document.str();
}

std::string const& sample(int64_t kilobytes) {
    static std::string const small = message(2 * 1024);
    static std::string const medium = message(32 * 1024);
    static std::string const large = message(256 * 1024);
    return kilobytes <= 2 ? small : kilobytes <= 32 ? medium : large;
}

class Counter : public Processor {
public:
    size_t process(char const*, size_t size) override {
        bytes += size;
        return size;
    }
    size_t bytes = 0;
};

size_t countBytes(void* counter, char const*, size_t size) {
    *static_cast<size_t*>(counter) += size;
    return size;
}

void ParseValue(benchmark::State& state) {
    std::string const& text = sample(state.range(0));
    for (auto _ : state) {
        Parsed parsed(text);
        benchmark::DoNotOptimize(parsed.value().object());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// the benchmark feed's form: three fields and a MIME text of 78-byte lines
std::string const& mimeOnly() {
    static std::string const text = [] {
        std::string mime = "From: sender@source.bench\r\nSubject: bench\r\nMessage-ID: <1@bench>\r\n\r\n";
        while (mime.size() < 100 * 1024) mime += std::string(76, 'X') + "\r\n";
        Value document(fjson_type_object);
        document.set("envelope", Value("sender@source.bench"));
        document.set("recipient", Value("user1@d1.bench"));
        document.set("mime", Value(mime));
        return document.str();
    }();
    return text;
}

void ParseMime(benchmark::State& state) {
    std::string const& text = mimeOnly();
    for (auto _ : state) {
        Parsed parsed(text);
        benchmark::DoNotOptimize(parsed.value().object());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void ParseRaw(benchmark::State& state) {
    std::string const& text = sample(state.range(0));
    for (auto _ : state) {
        fjson_tokener* tokener = function::tokener_new();
        fjson_object* object = function::tokener_parse_ex(tokener, text.data(), int(text.size()));
        benchmark::DoNotOptimize(object);
        function::put(object);
        function::tokener_free(tokener);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void PrintValue(benchmark::State& state) {
    Value document = Parsed(sample(state.range(0))).value();
    size_t bytes = 0;
    for (auto _ : state) {
        Counter counter;
        document.dumpto(counter);
        bytes += counter.bytes;
    }
    state.SetBytesProcessed(int64_t(bytes));
}

void PrintRaw(benchmark::State& state) {
    Value document = Parsed(sample(state.range(0))).value();
    size_t bytes = 0;
    for (auto _ : state) {
        function::dump(document.object(), countBytes, &bytes);
    }
    state.SetBytesProcessed(int64_t(bytes));
}

// what a rewrite rule typically does to a message, undone before the next attempt
void PatchRevert(benchmark::State& state) {
    Value document = Parsed(sample(state.range(0))).value();
    Patch patch(Parsed(R"([
        {"op": "test", "path": "/pool", "value": "default"},
        {"op": "replace", "path": "/envelope", "value": "bounces+rewritten@sender.example.com"},
        {"op": "add", "path": "/tags/-", "value": "rewritten"},
        {"op": "add", "path": "/data/campaign", "value": {"id": 17, "name": "spring"}},
        {"op": "remove", "path": "/queues/failure"},
        {"op": "move", "from": "/data/field1", "path": "/data/renamed"}
    ])").value());
    Pointer pool("/pool");
    for (auto _ : state) {
        Patched patched(document);
        bool done = patched.patch(patch) && patched.set(pool, Value("warm-up"));
        patched.revert();
        benchmark::DoNotOptimize(done);
    }
}

// the same changes with the bare library calls and hand-written undo
void PatchRevertRaw(benchmark::State& state) {
    Value document = Parsed(sample(state.range(0))).value();
    fjson_object* root = document.object();
    for (auto _ : state) {
        fjson_object* pool = nullptr;
        function::object_get_ex(root, "pool", &pool);
        bool same = std::strcmp(function::get_string(pool), "default") == 0;
        fjson_object* envelope = nullptr;
        function::object_get_ex(root, "envelope", &envelope);
        function::get(envelope);
        function::object_add(root, "envelope", function::new_string("bounces+rewritten@sender.example.com"));
        fjson_object* tags = nullptr;
        function::object_get_ex(root, "tags", &tags);
        function::array_put_idx(tags, int(function::array_length(tags)), function::new_string("rewritten"));
        fjson_object* data = nullptr;
        function::object_get_ex(root, "data", &data);
        fjson_object* campaign = function::new_object();
        function::object_add(campaign, "id", function::new_int(17));
        function::object_add(campaign, "name", function::new_string("spring"));
        function::object_add(data, "campaign", campaign);
        fjson_object* queues = nullptr;
        function::object_get_ex(root, "queues", &queues);
        fjson_object* failure = nullptr;
        function::object_get_ex(queues, "failure", &failure);
        function::get(failure);
        function::object_del(queues, "failure");
        fjson_object* field = nullptr;
        function::object_get_ex(data, "field1", &field);
        function::get(field);
        function::object_del(data, "field1");
        function::object_add(data, "renamed", field);
        function::get(pool);
        function::object_add(root, "pool", function::new_string("warm-up"));
        // undo, newest first
        function::object_add(root, "pool", pool);
        function::get(field);
        function::object_del(data, "renamed");
        function::object_add(data, "field1", field);
        function::object_add(queues, "failure", failure);
        function::object_del(data, "campaign");
        function::array_del_idx(tags, int(function::array_length(tags)) - 1);
        function::object_add(root, "envelope", envelope);
        benchmark::DoNotOptimize(same);
    }
}

} // namespace

BENCHMARK(ParseValue)->Arg(2)->Arg(32)->Arg(256);
BENCHMARK(ParseMime);
BENCHMARK(ParseRaw)->Arg(2)->Arg(32)->Arg(256);
BENCHMARK(PrintValue)->Arg(2)->Arg(32)->Arg(256);
BENCHMARK(PrintRaw)->Arg(2)->Arg(32)->Arg(256);
BENCHMARK(PatchRevert)->Arg(2)->Arg(32)->Arg(256);
BENCHMARK(PatchRevertRaw)->Arg(2)->Arg(32)->Arg(256);

BENCHMARK_MAIN();
