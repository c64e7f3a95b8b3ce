// One attempt outcome per iteration: a transient failure appended to a message with 0 or
// 20 earlier results, the retry decision, and the document serialised as the publisher
// does, next to the JSON library serialising the same document alone. Building the
// message is left out of the timing.
#include <benchmark/benchmark.h>
#include <libfastjson/json.h>
#include <cstring>
#include <string>
#include "../../tests/email/notify.h"
#include "email/message/message.h"
#include "result/error.h"

namespace {

// serialises what goes back to the outbox, as the publisher would
struct Serialising : Email::Handler {
    void ack(unsigned long) override {}
    void reject(unsigned long) override {}
    int type() const override { return 0; }
    void onJob(Threads::Worker*) override {}
    // The serialising happens inside the callback, so its cost falls into the timed append() that
    // leads here.
    void toOutbox(std::shared_ptr<Email::Message> const& message, bool, long) override {
        text = message->document().str();
    }
    void toDeliveryStatusNotifications(Tavolen::JSON::Value const&, Tavolen::JSON::Value const&) override {}
    // This way out and the next serialise too, so an outcome that ends the message is charged for
    // its document like a retry.
    void toFailures(std::shared_ptr<Email::Message> const& message) override { text = message->document().str(); }
    void toSuccess(std::shared_ptr<Email::Message> const& message) override { text = message->document().str(); }
    // The last document serialised; AppendRetrySerialise reads its size right after append()
    // returns.
    std::string text;
};

std::string document(int results) {
    // In a raw string the \r\n of the MIME text stay as backslash escapes, which the JSON parser
    // turns into line ends.
    std::string text = R"({"envelope": "bounce@example.com", "recipient": "user@example.org",
        "mime": "From: a@example.com\r\nTo: user@example.org\r\nSubject: offer\r\n\r\nHello, here is our offer.\r\n",
        "queues": {"results": "results", "dsn": "notices"}, "dsn": {"notify": "FAILURE"},
        "tags": ["campaign-7"], "ips": ["192.0.2.1", "192.0.2.2"], "data": {"name": "Ann"},
        "seen": "2023-11-14 20:00:00", "message-id": "AAAAAAAAAAA=", "maxdelivertime": "2023-11-15 20:00:00",
        "results": [)";
    for (int i = 0; i < results; ++i) {
        if (i) text += ", ";
        // Results come in pairs per attempt: with 20 of them the last two say 10, and a 21st would
        // say 11.
        text += R"({"state": "rcptto", "result": "error", "time": "2023-11-14 21:00:00", "code": 451,
            "status": "4.7.1", "description": "Greylisted, try again later", "from": "192.0.2.1",
            "to": "198.51.100.1", "mta": "mx.example.org", "attempt": )" +
                std::to_string(i / 2 + 1) + "}";
    }
    return text + "]}";
}

void AppendRetrySerialise(benchmark::State& state) {
    EmailTest::Settings settings;
    Serialising handler;
    NotifyTest::Slot slot;
    auto mta = std::make_shared<NotifyTest::Sender>("192.0.2.1", "mta.example.com");
    std::string text = document(int(state.range(0)));
    char const reply[] = "4.4.2 connection timed out";
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // append() changes the message, so each iteration needs a new one; with a shared message
        // the results would pile up and later iterations would measure a longer document.
        auto message = std::make_shared<Email::Message>(&handler, settings.rabbit(), settings.email(), 1700000000.0,
                                                        Tavolen::JSON::Parsed(text).value(), 1, 0);
        // Built while the clock stands still, so that only the append and what it sets off are
        // timed.
        Result::Failure failure(Result::State::data, Result::Type::timeout, &slot, "mx.example.org", 451, reply,
                                std::strlen(reply));
        state.ResumeTiming();
        message->append(mta, failure);
        // Adds up what was really serialised, since the input text is not the document that goes
        // out.
        bytes += handler.text.size();
        // Stopped again so that destroying the message is not timed. The clock has to run once
        // more before the iteration ends, because the loop itself stops it after the last one.
        state.PauseTiming();
        message.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(std::int64_t(bytes));
}

// the JSON library alone: the same document with one more result, serialised
void LibrarySerialise(benchmark::State& state) {
    // One more than the argument, to match the other benchmark after its append: 0 and 20 become 1
    // and 21 results.
    std::string text = document(int(state.range(0)) + 1);
    fjson_object* object = fjson_tokener_parse(text.c_str());
    if (!object) state.SkipWithError("parse");
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The string belongs to the object and is reused by the next call, so it is not freed
        // here; it goes with the object after the loop.
        char const* out = fjson_object_to_json_string_ext(object, FJSON_TO_STRING_SPACED);
        bytes += std::strlen(out);
        benchmark::DoNotOptimize(out);
    }
    fjson_object_put(object);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(std::int64_t(bytes));
}

} // namespace

BENCHMARK(AppendRetrySerialise)->Arg(0)->Arg(20);
BENCHMARK(LibrarySerialise)->Arg(0)->Arg(20);
BENCHMARK_MAIN();
