// The four logs' lines (default templates) and records, the template view of JSON
// values, and the JSON of an attempt, live and read back.
#include <gtest/gtest.h>
#include <cstring>
#include "base/json/value.h"
#include "log/delivery/attempts.h"
#include "log/delivery/json.h"
#include "log/delivery/records.h"
#include "logs_support.h"
#include "emailsettings.h"
#include "template/source.h"
#include "template/template.h"

using namespace LogsTest;
using Tavolen::JSON::Parsed;
using Tavolen::JSON::Value;
using Strings = std::vector<std::string>;

namespace {

// Everything here is new for the call: the compiled template, the data set and the wrapper that
// stands as $j. So nothing read for one value can reach the next, and
// AKeptWrapperReadsEachValueAnew can use the result as its reference.
std::string render(char const* text, Value const& value) {
    Quillet::Template compiled(Quillet::Buffer(text, std::strlen(text)));
    Quillet::Data data;
    data.assignManaged("j", new Log::JsonWrapper(value));
    return compiled.process(data, compiled.encoding());
}

// Two rules meet in these cases. For printing, a null member, a missing one, an index past the end
// and an index into a number all give "-". For conditions, null, objects and lists are false, even
// a list with elements, while a string is true whatever it holds, so both "" and "0" take the T
// branch.
TEST(LogJson, TemplatesReadJsonMembers) {
    Value json = Parsed(R"({"message-id": "<m@x>", "a_b": 1, "empty": "", "zero": "0", "n": 7, "f": 2.5,
                           "o": {"remote-ip": "192.0.2.1"}, "list": [1, "two"], "none": null, "t": true})")
                     .value();
    // Each template is run against the same document. With a_b the lookup goes to "a-b", which the
    // document does not have, so the member really named "a_b" stays out of reach and the result
    // is "-".
    struct Case {
        char const* text;
        char const* expected;
    } const cases[] = {
        {"{$j.message_id}", "<m@x>"},
        {"{$j.a_b}", "-"},  // "_" always reads as "-"
        {"{$j.o.remote_ip}", "192.0.2.1"},
        {"{$j.none}|{$j.missing}|{$j.o.x.y}", "-|-|-"},
        {"{if $j.empty}T{/if}{if $j.zero}T{/if}{if $j.o}T{else}F{/if}{if $j.list}T{else}F{/if}", "TTFF"},
        {"{if $j.none}T{else}F{/if}{if $j.n}T{/if}{if $j.t}T{/if}", "FTT"},
        {"{$j.n + 1}|{$j.t}|{$j.f}", "8|true|2.5"},
        {"{$j.list[1]}|{$j.list[5]}|{$j.n[0]}", "two|-|-"},
    };
    for (auto const& c : cases) EXPECT_EQ(render(c.text, json), c.expected) << c.text;
}

// A wrapper kept from run to run and set to one value after another reads each as a
// new one would; the members past those it keeps are made for the run.
TEST(LogJson, AKeptWrapperReadsEachValueAnew) {
    // The same paths change their nature from value to value: list[1] is there and then past the
    // end, tags is a list and then a string, n is absent and then null, and the last value has no
    // members at all. Anything kept from the value before would show in the output.
    Value const values[] = {
        Parsed(R"({"o": {"remote-ip": "192.0.2.1"}, "list": [1, "two"], "tags": ["a"]})").value(),
        Parsed(R"({"o": {"remote-ip": "<b>"}, "list": ["x"], "tags": "t", "n": null})").value(),
        Value(),
    };
    // 300 references in turn to a list element and a nested member, so that one run needs far more
    // member wrappers than a short template does.
    std::string many;
    for (int i = 0; i < 300; ++i) many += i % 2 ? "{$j.o.remote_ip}" : "{$j.list[0]}";
    std::string const texts[] = {"{$j.o.remote_ip}|{$j.list[1]}|{$j.tags}|{$j.o.x.y}|{$j.n}|{$j}", many};
    // The wrapper is a local that data refers to by address, so it is declared first and outlives
    // the data set. In render the data set is handed a wrapper made with new instead.
    Log::JsonWrapper kept{Value()};
    Quillet::Data data;
    data.assignValue("j", &kept);
    // One workspace serves both templates, both rounds and all three values, so state left in it
    // by an earlier run would be caught as well.
    Quillet::Workspace workspace;
    for (std::string const& text : texts) {
        Quillet::Template compiled(Quillet::Buffer(text.data(), text.size()));
        // The second round matters for the first value: it is then read after the empty one, not
        // by a wrapper that has seen nothing but its initial value.
        for (int round = 0; round < 2; ++round) {
            for (Value const& value : values) {
                kept.reset(value);
                std::string out;
                compiled.process(data, compiled.encoding(), workspace, out);
                // The message shows just the first 60 characters because the second template is
                // thousands of characters long.
                EXPECT_EQ(out, render(text.c_str(), value)) << text.substr(0, 60);
            }
        }
    }
}

// The number and the truth of a value are separate readings: "" counts as 0 and yet is true.
// Fractions are cut toward zero, so -2.9 gives -2, and 0.4 gives 0 and is false. A string is read
// past leading blanks up to the first character that is no digit, and just the low 32 bits remain:
// 4294967297 is 2^32 + 1 and gives 1.
TEST(LogJson, Readings) {
    struct Case {
        char const* json;
        int64_t integer;
        bool truth;
    } const cases[] = {
        {"true", 1, true},         {"false", 0, false},   {"-2.9", -2, true},   {"0.4", 0, false},
        {"\" 42abc\"", 42, true},  {"\"\"", 0, true},     {"\"4294967297\"", 1, true},
        {"null", 0, false},        {"{}", 0, false},      {"[1]", 0, false},
    };
    for (auto const& c : cases) {
        Value value = Parsed(c.json).value();
        EXPECT_EQ(Log::integer(value), c.integer) << c.json;
        EXPECT_EQ(Log::truth(value), c.truth) << c.json;
    }
    // A member that is present but null reads as 0, whereas an absent member, or a value that is
    // no object, reads as -1. The -1 is what the send records below hold for a code, message count
    // or size that the result did not give.
    Value result = Parsed(R"({"code": null, "size": "12"})").value();
    EXPECT_EQ(Log::numeric(result, "code"), 0);
    EXPECT_EQ(Log::numeric(result, "size"), 12);
    EXPECT_EQ(Log::numeric(result, "messages"), -1);
    EXPECT_EQ(Log::numeric(Value(5), "size"), -1);
}

// Messages for the send log, and the send log itself in a temporary directory.
struct SendLog {
    // The message is given the address of the fixture's handler, so the fixture has to outlive
    // each message made here; the tests declare it first. All messages carry the time 1700000000,
    // which is 2023-11-14 22:13:20 UTC.
    std::shared_ptr<Email::Message> message(char const* json) {
        return std::make_shared<Email::Message>(&handler, email.rabbit(), email.email(), 1700000000.0,
                                                Parsed(json).value(), 1, 0);
    }
    // the lines and records the send log writes for the attempts
    std::pair<Strings, std::vector<Strings>> write(
        std::vector<std::pair<std::shared_ptr<Email::Message>, char const*>> const& attempts) {
        {
            // The log lives in a block of its own: it must be destroyed, and with that have
            // written everything, before the two files are read back below.
            Log::Attempts log(files, settings.log("send", Config::sendLogFormat));
            Email::AttemptLog& interface = log;
            for (auto const& [message, result] : attempts) interface.append(message, Parsed(result).value());
        }
        std::vector<Strings> stored;
        // The binary file is read with the records helper, and each record must have the send
        // log's kind, 1000, before its fields are taken as texts.
        for (auto const& record : records(dir.file("send.bin"))) {
            EXPECT_EQ(record.kind(), 1000u);
            stored.push_back(texts(record));
        }
        return {lines(dir.file("send.log")), stored};
    }

    // The order of the members counts. settings is built from the path of dir, so dir comes first;
    // and as members are destroyed in reverse, the directory goes after the files and settings
    // that refer to it.
    Testing::TempDir dir;
    Settings settings{dir.path()};
    Log::Files files;
    EmailTest::Settings email;
    EmailTest::RecordingHandler handler;
};

TEST(SendLog, DefaultLinesAndRecords) {
    SendLog log;
    // One message and result with every field the default format prints, and one with as little as
    // possible, to show what stands in for each missing field.
    auto full = log.message(R"({"recipient": "user@example.com", "envelope": "sender@example.org",
                                "tags": ["a", "b"]})");
    auto bare = log.message(R"({"recipient": "user@example.com"})");
    auto [text, stored] = log.write({
        {full, R"({"time": "2023-11-14 22:13:20.5", "state": "data", "result": "delivered", "attempt": "3",
                   "from": "192.0.2.1", "to": "198.51.100.2", "code": 250, "status": "2.0.0",
                   "description": "OK queued", "messages": 1, "size": 1234})"},
        {bare, R"({"time": "2023-11-14 22:13:21", "state": "connect", "result": "timeout"})"},
        {bare, R"({"state": "connect", "result": "timeout"})"},
    });
    // The line shows whole seconds, so 20.5 becomes 20. A missing envelope leaves <> empty, a
    // missing attempt is 0, and the other missing fields print "-".
    EXPECT_EQ(text, (Strings{
                        R"([2023-11-14 22:13:20] data:delivered 3 <sender@example.org> <user@example.com> )"
                        R"([192.0.2.1] [198.51.100.2] [ "a", "b" ] 250 2.0.0 OK queued)",
                        "[2023-11-14 22:13:21] connect:timeout 0 <> <user@example.com> [-] [-] - - - -",
                        // a result without a time has no date
                        "[] connect:timeout 0 <> <user@example.com> [-] [-] - - - -",
                    }));
    ASSERT_EQ(stored.size(), 3u);
    // Unlike the line, the record keeps the time text with its fraction. The fourteen fields are
    // in a fixed order, and the message count and size at the end appear in the record though the
    // default line leaves them out.
    EXPECT_EQ(stored[0], (Strings{"2023-11-14 22:13:20.5", "data", "delivered", "3", "sender@example.org",
                                  "user@example.com", "192.0.2.1", "198.51.100.2", R"([ "a", "b" ])", "250", "2.0.0",
                                  "OK queued", "1", "1234"}));
    // Missing fields differ by kind: numbers are -1 except the attempt, which is 0, texts are
    // (null), the envelope is an empty string, and the tags are the JSON text null.
    EXPECT_EQ(stored[1], (Strings{"2023-11-14 22:13:21", "connect", "timeout", "0", "", "user@example.com",
                                  "(null)", "(null)", "null", "-1", "(null)", "(null)", "-1", "-1"}));
}

// Small messages around one whose tags take some 150 KB: the line and the record of
// each are those of the message alone, and those that a data set of the attempt's own
// gives.
TEST(SendLog, LinesAndRecordsAroundALargeMessage) {
    SendLog log;
    std::string large = "[";
    for (int i = 0; i < 10000; ++i) large += (i ? ", \"tag" : "\"tag") + std::to_string(i) + "\"";
    large += "]";
    // The order is the point: a small message comes before the large one and the same small one
    // right after it, so a buffer that grew and kept old content would spoil the third line. The
    // last two are tags that are not lists.
    std::string const tags[] = {R"(["a"])", large, R"(["a"])", R"("one")", "{}"};
    std::vector<std::pair<std::shared_ptr<Email::Message>, char const*>> attempts;
    char const* result = R"({"time": "2023-11-14 22:13:20", "state": "data", "result": "delivered", "attempt": 2,
                             "description": "OK", "code": 250})";
    for (auto const& tag : tags) {
        attempts.emplace_back(log.message((R"({"recipient": "user@example.com", "tags": )" + tag + "}").c_str()),
                              result);
    }
    auto [text, stored] = log.write(attempts);
    ASSERT_EQ(text.size(), std::size(tags));
    ASSERT_EQ(stored.size(), std::size(tags));
    // The same format as the log uses, compiled apart from it, to render each attempt once more
    // below.
    Quillet::Template format(Quillet::Buffer(Config::sendLogFormat, std::strlen(Config::sendLogFormat)));
    for (std::size_t i = 0; i < std::size(tags); ++i) {
        // as the message holds them (a single tag is a list of one)
        std::string printed = attempts[i].first->document().get("tags").str();
        // Only the first three inputs are lists and must print as they were given; for the other
        // two the form held by the message's document is what counts.
        if (i < 3) {
            EXPECT_EQ(printed, Parsed(tags[i]).value().str());
        }
        EXPECT_EQ(text[i], "[2023-11-14 22:13:20] data:delivered 2 <> <user@example.com> [-] [-] " + printed +
                               " 250 - OK")
            << i;
        EXPECT_EQ(stored[i], (Strings{"2023-11-14 22:13:20", "data", "delivered", "2", "", "user@example.com", "(null)",
                                      "(null)", printed, "250", "(null)", "OK", "-1", "-1"}))
            << i;
        // The attempt rendered by itself, with a new data set each time, has to equal the line
        // that came out of the shared log.
        Log::AttemptRecord record(attempts[i].first, Parsed(result).value());
        Quillet::Data data;
        record.write(data);
        EXPECT_EQ(format.process(data, "raw"), text[i]) << i;
    }
}

// the message hands the results of this run to the send log, one line each
TEST(SendLog, MessageLogsItsResults) {
    // Neither result has an attempt number, and still the lines show 1 and 2: here the numbers
    // come from the message and follow the order in which the results were added. The same kind of
    // result appended directly, as in DefaultLinesAndRecords, shows 0.
    SendLog log;
    auto message = log.message(R"({"recipient": "user@example.com"})");
    message->results().add(Parsed(R"({"time": "2023-11-14 22:13:20", "state": "rcpt", "result": "a"})").value());
    message->results().add(Parsed(R"({"time": "2023-11-14 22:13:21", "state": "data", "result": "b"})").value());
    {
        Log::Attempts attempts(log.files, log.settings.log("send", "{$result.state}:{$result.result} {$attempt}"));
        message->log(&attempts);
    }
    EXPECT_EQ(lines(log.dir.file("send.log")), (Strings{"rcpt:a 1", "data:b 1"}));
}

TEST(SendLog, AttemptJsonLiveAndReadBack) {
    SendLog log;
    auto message = log.message(R"({"recipient": "user@bücher.example", "tags": ["x"]})");
    Value result = Parsed(R"({"time": "2023-11-14 22:13:20", "state": "rcpt", "result": "failed", "attempt": 1,
                              "description": "no such user", "size": 99, "pool": "bulk"})")
                       .value();
    // The attempt number passed here, 2, takes precedence over the 1 inside the result.
    Log::AttemptJson live(*message, 2, result);
    Value json = live;
    EXPECT_EQ(json.get("attempt").numeric(), 2);
    // In the live form the result's size goes by the name bytes, and a code the result lacks is
    // left out. The form read back, further down, keeps the name size and has 0 for a missing
    // code.
    EXPECT_EQ(json.get("bytes").numeric(), 99);
    EXPECT_FALSE(json.contains("size"));
    EXPECT_FALSE(json.contains("code"));
    EXPECT_STREQ(live.domain(), "bücher.example");
    EXPECT_STREQ(live.pool(), "bulk");
    EXPECT_STREQ(live.message(), "no such user");
    EXPECT_DOUBLE_EQ(live.time(), 1700000000.0);
    EXPECT_EQ(live.tags().str(), R"([ "x" ])");

    // read back: a record cut after the tags
    auto record = std::make_unique<Grindel::Record>(1000);
    // Nine of the fourteen fields in the order the send log writes them: time, state, result
    // (null), attempt, envelope (empty), recipient, sending address, receiving address (null) and
    // tags. Code, status, description, messages and size are past the end.
    record->add(Grindel::Scalar("2023-11-14 22:13:20", 19)).add(Grindel::Scalar("rcpt", 4)).add(Grindel::Scalar());
    record->add(Grindel::Scalar(int64_t(4))).add(Grindel::Scalar("", 0)).add(Grindel::Scalar("a@b.example", 11));
    record->add(Grindel::Scalar("192.0.2.1", 9)).add(Grindel::Scalar()).add(Grindel::Scalar("[\"y\"]", 5));
    // The record is moved in, so the object owns it from here on and the local pointer is empty.
    Log::AttemptJson back(std::move(record));
    EXPECT_STREQ(back.domain(), "b.example");
    EXPECT_EQ(back.pool(), nullptr);
    EXPECT_EQ(back.message(), nullptr);
    EXPECT_EQ(back.result(), nullptr);
    // The tags are stored as JSON text and parsed again, hence the different spacing.
    EXPECT_EQ(back.tags().str(), R"([ "y" ])");
    Value filled = back;
    // Numbers past the end of the record read as 0, while texts that are null or past the end,
    // here to and status, are not members at all. The empty envelope is a real value and stays.
    EXPECT_EQ(filled.get("code").numeric(), 0);
    EXPECT_EQ(filled.get("size").numeric(), 0);
    EXPECT_EQ(filled.get("messages").numeric(), 0);
    EXPECT_EQ(filled.get("attempt").numeric(), 4);
    EXPECT_EQ(filled.get("envelope").str(), "");
    EXPECT_FALSE(filled.contains("status"));
    EXPECT_FALSE(filled.contains("to"));
    EXPECT_FALSE(filled.contains("bytes"));

    // a recipient with text after the address has no domain
    auto odd = log.message(R"({"recipient": "user@example.com"})");
    // Without a time in the result the time is 0.0. It is not taken from the message, whose own
    // time is 1700000000.
    Value oddResult = Parsed(R"({"state": "x"})").value();
    Log::AttemptJson noTime(*odd, 1, oddResult);
    EXPECT_DOUBLE_EQ(noTime.time(), 0.0);
}

TEST(OtherLogs, DefaultLinesAndRecords) {
    Testing::TempDir dir;
    Settings settings(dir.path());
    Log::Files files;
    // Lengths well beyond ordinary ones: the URL and the resource must come through whole, while
    // the login is longer than the 255 characters that are kept of it.
    std::string url = "https://example.com/" + std::string(5000, 'u');
    std::string resource = "/log?" + std::string(2000, 'q');
    std::string login(300, 'l');
    {
        // Three logs of different kinds share one Files object. They are closed at the end of this
        // block, before any of their files is read.
        Log::Received received(files, settings.log("received", Config::receivedLogFormat));
        Log::Downloads downloads(files, settings.log("download", Config::downloadLogFormat));
        Log::Www www(files, settings.log("www", Config::wwwLogFormat));
        received.append(Parsed(R"({"received": "2023-11-14 22:13:20.25", "message-id": "<m@x>", "envelope": "a@b",
                                   "recipient": "c@d", "report": "no",
                                   "connection": {"remote-ip": "192.0.2.7", "local-ip": "192.0.2.8"}})")
                            .value());
        // The message id is a number and is written as 42. The connection is a string, so looking
        // for addresses in it finds nothing, the same as if it were missing.
        received.append(Parsed(R"({"received": "2023-11-14 22:13:21", "message-id": 42, "recipient": "c@d",
                                   "connection": "x"})")
                            .value());
        received.append(Parsed(R"({"received": "2023-11-14 22:13:22", "envelope": "a@b"})").value());
        downloads.append(url, 1700000000.75);
        www.enqueue(Log::WwwRecord(std::make_shared<Log::WwwRecord::Data>(
            1700000000.0, Tavolen::Dns::IpAddress("2001:db8:0:0::1"), "GET", resource.c_str(), login.c_str())));
        www.enqueue(Log::WwwRecord(std::make_shared<Log::WwwRecord::Data>(
            1700000001.0, Tavolen::Dns::IpAddress("192.0.2.9"), "POST", "/x", nullptr)));
    }
    // The message id brings its own angle brackets. When it is missing, as in the third line, its
    // place vanishes together with the space before it, whereas a missing envelope or recipient
    // prints <->.
    EXPECT_EQ(lines(dir.file("received.log")),
              (Strings{"[2023-11-14 22:13:20] <m@x> <a@b> <c@d> [192.0.2.7] [192.0.2.8]",
                       "[2023-11-14 22:13:21] 42 <-> <c@d> [-] [-]", "[2023-11-14 22:13:22]<a@b> <-> [-] [-]"}));
    auto received = records(dir.file("received.bin"));
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].kind(), 2000u);
    // The fraction of 20.25 is dropped in this record too, unlike in the send log's records.
    EXPECT_EQ(texts(received[0]),
              (Strings{"2023-11-14 22:13:20", "<m@x>", "a@b", "c@d", "192.0.2.7", "192.0.2.8"}));
    EXPECT_EQ(texts(received[1]), (Strings{"2023-11-14 22:13:21", "42", "null", "c@d", "null", "null"}));

    EXPECT_EQ(lines(dir.file("download.log")), (Strings{"[2023-11-14 22:13:20] " + url}));
    auto downloads = records(dir.file("download.bin"));
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].kind(), 3000u);
    EXPECT_EQ(std::string(downloads[0][0].data(), downloads[0][0].length()), url);
    // The line shows whole seconds, but the record holds the time as a double with its fraction.
    EXPECT_EQ(downloads[0][1].floating(), 1700000000.75);

    std::string cut(255, 'l');
    EXPECT_EQ(lines(dir.file("www.log")),
              (Strings{"2001:db8::1 [2023-11-14 22:13:20] (" + cut + ") GET " + resource,
                       "192.0.2.9 [2023-11-14 22:13:21] (none) POST /x"}));
    auto www = records(dir.file("www.bin"));
    ASSERT_EQ(www.size(), 2u);
    EXPECT_EQ(www[0].kind(), 4001u);
    // The address is in its shortest form, method and resource share one field, and the login is
    // cut in the record just as in the line.
    EXPECT_EQ(texts(www[0]), (Strings{"2001:db8::1", "2023-11-14 22:13:20", "GET " + resource, cut}));
}

// The writer renders a record after its caller went on, and the caller may change or let
// go of what it appended at once (a session clears its copies once the broker confirmed
// them): the line and the record show the document as it was appended.
TEST(OtherLogs, ARecordKeepsTheDocumentAsAppended) {
    Testing::TempDir dir;
    Settings settings(dir.path());
    Log::Files files;
    {
        Log::Received received(files, settings.log("received", "<{$json.recipient}> [{$json.connection.remote_ip}]"));
        // Holding the writer makes the order certain: the document is changed and released before
        // anything is rendered. Without it the record might be written before the changes, and the
        // test would pass for the wrong reason.
        received.hold(true);
        {
            Value document = Parsed(R"({"received": "2023-11-14 22:13:20", "recipient": "c@d",
                                        "connection": {"remote-ip": "192.0.2.7"}})")
                                 .value();
            received.append(document);
            document.set("recipient", Value("changed@d"));
            // The nested object is changed as well, since a copy of the top level alone would
            // still share it and show 198.51.100.1.
            document.get("connection").set("remote-ip", Value("198.51.100.1"));
        }
        received.hold(false);
    }
    EXPECT_EQ(lines(dir.file("received.log")), (Strings{"<c@d> [192.0.2.7]"}));
    auto stored = records(dir.file("received.bin"));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(texts(stored[0])[3], "c@d");
    EXPECT_EQ(texts(stored[0])[4], "192.0.2.7");
}

TEST(OtherLogs, ReportFlagFollowsTheTruthRule) {
    Testing::TempDir dir;
    Settings settings(dir.path());
    Log::Files files;
    {
        // The values are those of Log::truth: the string "no" is true because it is a string, and
        // {} and [1] are false. The eighth document has no report at all and counts as false.
        Log::Received received(files, settings.log("received", "{if $report}yes{else}no{/if}"));
        for (char const* report : {"true", "\"no\"", "1", "false", "0", "{}", "[1]"}) {
            received.append(Parsed(std::string(R"({"received": "2023-11-14 22:13:20", "report": )") + report + "}")
                                .value());
        }
        received.append(Parsed(R"({"received": "2023-11-14 22:13:20"})").value());
    }
    EXPECT_EQ(lines(dir.file("received.log")), (Strings{"yes", "yes", "yes", "no", "no", "no", "no", "no"}));
}

} // namespace

// Whoever publishes a message chooses its envelope, recipient and (through the peer) the
// reply texts: control characters in them are escaped, so each record is one line.
TEST(SendLog, ControlCharactersCannotForgeLines) {
    SendLog log;
    // The doubled backslashes leave JSON escapes in the text, which the parser turns into real
    // control characters. The recipient closes the bracket early and goes on with what looks like
    // a second log line.
    auto forged = log.message(
        "{\"recipient\": \"user@example.com>\\r\\n[2023-11-14 22:13:20] data:accepted 1 <x\", "
        "\"envelope\": \"a@example.org\\n[fake] line\\u0000\\u001b[31m\", \"tags\": [\"t\\r\\n\"]}");
    auto [text, stored] = log.write({
        {forged, R"({"time": "2023-11-14 22:13:20", "state": "data", "result": "error", "description": "x\r\ny\tz\u007f"})"},
    });
    // A line break written as it is would give two lines here.
    ASSERT_EQ(text.size(), 1u) << ::testing::PrintToString(text);
    // Only control characters are replaced; the > inside the recipient stays, and the last > is
    // the one the format adds.
    EXPECT_NE(text[0].find("<user@example.com>\\r\\n[2023-11-14 22:13:20] data:accepted 1 <x>"), std::string::npos)
        << text[0];
    // The zero character does not end the text: it is written as \x00 and what follows it is still
    // there.
    EXPECT_NE(text[0].find("a@example.org\\n[fake] line\\x00\\x1b[31m"), std::string::npos) << text[0];
    EXPECT_NE(text[0].find("x\\r\\ny\\tz\\x7f"), std::string::npos) << text[0];
    // the record file keeps the values as they are
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0][11], "x\r\ny\tz\x7f");

    // a template of one's own is escaped the same way, also with HTML escaping declared
    for (char const* format : {"{$email.envelope}|{$result.description}", "{escape}{$result.description}"}) {
        // A new directory for each format, so that send.log holds the one line of this round.
        Testing::TempDir dir;
        Settings settings{dir.path()};
        Log::Files files;
        {
            Log::Attempts attempts(files, settings.log("send", format));
            Email::AttemptLog& interface = attempts;
            interface.append(forged, Parsed(R"({"description": "v\r\n<"})").value());
        }
        auto written = lines(dir.file("send.log"));
        ASSERT_EQ(written.size(), 1u) << format;
        // Only the part up to the line break is compared, as the < after it may be written
        // differently once HTML escaping is declared.
        EXPECT_NE(written[0].find("v\\r\\n"), std::string::npos) << written[0];
    }
}
