// Per-recipient documents of one received transaction (a 100 KB message with checks,
// 1, 10 and 100 recipients): the documents as the transaction hands them to the
// session (deep clone, "recipient", "extracted", "dsn"), next to bare deep copies of
// the same document with the library's own calls in the same run.
#include <benchmark/benchmark.h>
#include <memory>
#include <string>
#include <vector>
#include "base/json/function.h"
#include "base/json/value.h"
#include "email/message/address.h"
#include "smtp/transaction/command.h"
#include "smtp/transaction/recipients.h"

using Tavolen::JSON::Value;

namespace {

// Times two ways of giving every recipient its own copy of one parsed message. Documents builds a
// recipient list from RCPT commands and lets accept hand the results to Sink, while BareCopies
// clones the same tree with copy and adds a "recipient". The message and the list are made before
// the timed loops, so parsing isn't measured. Both count one item per recipient, which makes their
// rates comparable.
Value document() {
    Value document = Tavolen::JSON::parse(
        R"({"hostname":"mx1","received":"2026-12-16 10:00:00","envelope":"sender@example.org",
            "connection":{"remote-ip":"192.0.2.7","local-ip":"198.51.100.1","helo":"client.example.org",
                          "tls":true,"login":null},
            "mta":"mx.example.test","ips":["198.51.100.1"],
            "extracted":{"subject":"Hello there","to":"ann@example.test","from":"Joe <joe@example.org>"},
            "checks":[{"spf":"pass","smtp.mailfrom":"sender@example.org"},
                      {"dkim":"pass","domain":"example.org","selector":"s1","header.i":"","header.b":"qhoJ+psZWWwGBFo47vMkZ"},
                      {"arc":"none","i":0},{"spam":false,"score":1.5,"limit":5.0},
                      {"dmarc":"pass","header.from":"example.org"}]})",
        0);
    std::string mime = "From: Joe <joe@example.org>\r\nTo: ann@example.test\r\nSubject: Hello there\r\n\r\n";
    while (mime.size() < 100 * 1024) mime += "A line of body text that fills the message up to its size.\r\n";
    // Set as a value after parsing, so the line ends need no JSON escapes in the literal above.
    document.set("mime", Value(mime));
    return document;
}

class Sink : public Smtp::Publication {
public:
    // Marks the document's pointer as used, so the compiler can't drop the work behind it. Nothing
    // is kept, which leaves the sink itself almost free of cost.
    void onReceived(unsigned long, Smtp::Recipient*, Value& document, bool) override {
        benchmark::DoNotOptimize(document.object());
    }
    void onRejected(unsigned long, Value const&, bool) override {}
};

// the recipients of one transaction, every third asking for notifications
std::unique_ptr<Smtp::Recipients> recipients(int count) {
    auto list = std::make_unique<Smtp::Recipients>(true);
    for (int i = 0; i < count; ++i) {
        std::string text = "RCPT TO:<user" + std::to_string(i) + "@example.test>";
        // Index 0 qualifies too, so the run with one recipient measures one with notifications; 10
        // recipients give 4 of them and 100 give 34.
        if (i % 3 == 0) text += " NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;user" + std::to_string(i) + "@example.test";
        std::vector<char> line(text.begin(), text.end());
        // The terminator follows the text but isn't counted in the length given to the command,
        // which is text.size().
        line.push_back('\0');
        Smtp::Command command(line.data(), text.size(), true);
        list->add(command, false, Value());
    }
    return list;
}

void Documents(benchmark::State& state) {
    Value const message = document();
    // One list and one message serve every iteration, so accept must leave both fit for the next
    // round.
    auto list = recipients(int(state.range(0)));
    // 18 is the length of the address text and has to change with it.
    Email::StrictAddress sender("sender@example.org", 18);
    Value const ret("HDRS"), envid("abc");
    Sink sink;
    for (auto _ : state) list->accept(&sink, false, message, ret, envid, &sender, false);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Recursive deep copy whose result belongs to the caller. The library shows a JSON null as a null
// pointer, so nullptr is a valid copy here and not a sign of failure.
fjson_object* copy(fjson_object* node) {
    if (!node) return nullptr;
    switch (fjson_object_get_type(node)) {
    case fjson_type_null: return nullptr;
    case fjson_type_boolean: return fjson_object_new_boolean(fjson_object_get_boolean(node));
    case fjson_type_double: return fjson_object_new_double(fjson_object_get_double(node));
    case fjson_type_int: return fjson_object_new_int64(fjson_object_get_int64(node));
    // Copied by length, so a zero byte inside the text doesn't cut it short.
    case fjson_type_string:
        return fjson_object_new_string_len(fjson_object_get_string(node), fjson_object_get_string_len(node));
    case fjson_type_object: {
        fjson_object* result = fjson_object_new_object();
        fjson_object_iterator it = fjson_object_iter_begin(node), end = fjson_object_iter_end(node);
        // Adding a child passes its ownership to the result. A null member keeps its key: "login"
        // is still there in the copy, with a null value.
        for (; !fjson_object_iter_equal(&it, &end); fjson_object_iter_next(&it))
            fjson_object_object_add(result, fjson_object_iter_peek_name(&it), copy(fjson_object_iter_peek_value(&it)));
        return result;
    }
    case fjson_type_array: {
        fjson_object* result = fjson_object_new_array();
        int length = fjson_object_array_length(node);
        for (int i = 0; i < length; ++i) fjson_object_array_put_idx(result, i, copy(fjson_object_array_get_idx(node, i)));
        return result;
    }
    }
    return nullptr;
}

void BareCopies(benchmark::State& state) {
    Value const message = document();
    for (auto _ : state) {
        for (int i = 0; i < state.range(0); ++i) {
            fjson_object* clone = copy(message.object());
            fjson_object_object_add(clone, "recipient", fjson_object_new_string("user@example.test"));
            benchmark::DoNotOptimize(clone);
            // Drops the only reference to the root, which frees the whole tree with the added
            // "recipient". The release is therefore part of the measured time.
            fjson_object_put(clone);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(Documents)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BareCopies)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK_MAIN();
