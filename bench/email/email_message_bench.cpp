// Outbox messages built from their queue bodies (parse, read, complete) per second, for
// typical documents with 1 KB and 100 KB of MIME and with 0 and 20 results, next to the
// JSON library parsing the same text alone.
#include <benchmark/benchmark.h>
#include <libfastjson/json.h>
#include <string>
#include "../../tests/email/emailsettings.h"

namespace {

// Drops whatever a message hands over, so that no queue or worker is needed and the time measured
// is that of the message itself.
struct Quiet : Email::Handler {
    void ack(unsigned long) override {}
    void reject(unsigned long) override {}
    int type() const override { return 0; }
    void onJob(Threads::Worker*) override {}
    void toOutbox(std::shared_ptr<Email::Message> const&, bool, long) override {}
    void toDeliveryStatusNotifications(Tavolen::JSON::Value const&, Tavolen::JSON::Value const&) override {}
    void toFailures(std::shared_ptr<Email::Message> const&) override {}
    void toSuccess(std::shared_ptr<Email::Message> const&) override {}
};

std::string document(std::size_t mimeSize, int results) {
    // The doubled backslashes leave the escapes \r\n in the text, because a JSON string may not
    // hold raw control characters. Each line end is thus four characters here and two bytes once
    // parsed.
    std::string mime = "From: Sender <sender@example.com>\\r\\nTo: user@example.org\\r\\nSubject: offer\\r\\n\\r\\n";
    while (mime.size() < mimeSize) mime += "Some text of the message body, line after line.\\r\\n";
    std::string text = R"({"envelope": "bounce@example.com", "recipient": "user@example.org", "mime": ")" + mime +
                       R"(", "queues": {"results": "results", "dsn": "notices"}, "dsn": {"notify": "FAILURE"},
        "tags": ["campaign-7", "newsletter"], "ips": ["192.0.2.1", "192.0.2.2"], "data": {"name": "Ann"},
        "nextattempt": {"time": "2023-11-14 22:00:00", "from": "192.0.2.1", "to": "198.51.100.1"},
        "seen": "2023-11-14 20:00:00", "message-id": "AAAAAAAAAAA=", "maxdelivertime": "2023-11-15 20:00:00",
        "results": [)";
    for (int i = 0; i < results; ++i) {
        if (i) text += ", ";
        // Two results share an attempt number: entries 0 and 1 say 1, entries 18 and 19 say 10.
        text += R"({"state": "rcptto", "result": "error", "time": "2023-11-14 21:00:00", "code": 451,
            "status": "4.7.1", "description": "Greylisted, try again later", "from": "192.0.2.1",
            "to": "198.51.100.1", "mta": "mx.example.org", "attempt": )" +
                std::to_string(i / 2 + 1) + "}";
    }
    return text + "]}";
}

void BuildMessage(benchmark::State& state) {
    EmailTest::Settings settings;
    Quiet handler;
    std::string text = document(std::size_t(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        // The text is parsed again for each message, so this time includes the work that ParseOnly
        // measures alone. The message also dies at the end of the iteration, inside the timing.
        auto message = std::make_shared<Email::Message>(&handler, settings.rabbit(), settings.email(), 1700000000.0,
                                                        Tavolen::JSON::Parsed(text).value(), 1, 0);
        benchmark::DoNotOptimize(message->results().attempt());
    }
    state.SetItemsProcessed(state.iterations());
    // Counts the whole document and not only its MIME part, as ParseOnly does, so the two rates
    // can be compared for equal arguments.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

void ParseOnly(benchmark::State& state) {
    std::string text = document(std::size_t(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        // The caller owns the parsed tree; without the put below, each iteration would leak one.
        fjson_object* object = fjson_tokener_parse(text.c_str());
        if (!object) state.SkipWithError("parse");
        benchmark::DoNotOptimize(object);
        fjson_object_put(object);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

} // namespace

// The first number reaches document() as the MIME size through range(0), the second as the count
// of results through range(1). Both benchmarks need the same pairs to stay comparable.
BENCHMARK(BuildMessage)->ArgNames({"mime", "results"})->Args({1000, 0})->Args({1000, 20})->Args({100000, 0})->Args({100000, 20});
BENCHMARK(ParseOnly)->ArgNames({"mime", "results"})->Args({1000, 0})->Args({1000, 20})->Args({100000, 0})->Args({100000, 20});
BENCHMARK_MAIN();
