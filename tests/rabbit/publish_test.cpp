// The publishers against the private broker of the rabbitmq fixture: target queues and
// message properties read back by an independent client, the body store, losses by
// broker nacks and a killed channel, the flush of a temporary queue, and the status
// event of an idle publisher.
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <sstream>
#include <thread>
#include "base/event/loop.h"
#include "base/json/value.h"
#include "base/toolbox/options.h"
#include "config/values/proxy.h"
#include "config/sections/sections.h"
#include "email/message/message.h"
#include "events/message.h"
#include "rabbit/common/outboxes.h"
#include "rabbit/clients/heldqueue.h"
#include "rabbit/clients/publisher.h"
#include "rabbit/clients/tempqueue.h"
#include "rabbit/clients/statistics.h"
#include "emailsettings.h"
#include "storage/connection.h"
#include "support.h"

namespace {

using namespace RabbitTest;
using Tavolen::JSON::Value;
using Lines = std::vector<std::string>;
using Options = std::map<std::string, std::string>;

std::string unique(std::string const& base) {
    static std::atomic<int> counter{0};
    return base + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

std::string tool(std::string const& arguments, int* status = nullptr) {
    return Testing::capture("/usr/bin/python3 '" + std::string(SOURCE_DIR) + "/queues.py' '" + plainAddress() + "' " +
                                arguments + " 2>&1",
                            status);
}

// every message of a queue, each as {"head", "body", "properties"}
std::vector<Value> take(std::string const& queue) {
    int status = -1;
    std::istringstream in(tool("get '" + queue + "'", &status));
    EXPECT_EQ(status, 0);
    std::vector<Value> out;
    for (std::string line; std::getline(in, line);) out.push_back(Tavolen::JSON::Parsed(line.c_str()).value());
    return out;
}

void declare(std::string const& queue, std::string const& arguments = "{}") {
    int status = -1;
    auto out = tool("declare '" + queue + "' '" + arguments + "'", &status);
    ASSERT_EQ(status, 0) << out;
}

struct RecordingParent : Rabbit::Parent {
    void reserve(int) override {}
    void emit(Threads::Worker*) override {}
    void emit(Rabbit::Handler*, std::shared_ptr<Email::Message>&&) override {}
    void report(char const* message) override {
        std::lock_guard<std::mutex> guard(lock);
        reports.push_back(message);
    }
    void finish() override {}
    void returned(std::string const& queue, std::string const& reason) override {
        std::lock_guard<std::mutex> guard(lock);
        returns.push_back(queue + " " + reason);
    }
    void withhold(std::string const& queue, int count) override {
        withheld += count;
        std::lock_guard<std::mutex> guard(lock);
        heldQueues[queue] += count;
    }
    std::map<std::string, int> held() {
        std::lock_guard<std::mutex> guard(lock);
        return heldQueues;
    }
    Lines lines() {
        std::lock_guard<std::mutex> guard(lock);
        return reports;
    }
    Lines returnedLines() {
        std::lock_guard<std::mutex> guard(lock);
        return returns;
    }
    std::mutex lock;
    Lines reports;
    Lines returns;
    std::atomic<int> withheld{0};
    std::map<std::string, int> heldQueues;
};

// the source of messages: acknowledges or rejects from any thread
struct Source : Email::Handler {
    void ack(unsigned long tag) override { note("ack " + std::to_string(tag)); }
    void reject(unsigned long tag) override { note("reject " + std::to_string(tag)); }
    int type() const override { return 0; }
    void onJob(Threads::Worker*) override {}
    void toOutbox(std::shared_ptr<Email::Message> const&, bool, long) override {}
    void toDeliveryStatusNotifications(Value const&, Value const&) override {}
    void toFailures(std::shared_ptr<Email::Message> const&) override {}
    void toSuccess(std::shared_ptr<Email::Message> const&) override {}
    void note(std::string const& text) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(text);
        changed.notify_all();
    }
    Lines lines() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    // the calls once there are at least count of them (at most 10 s): a message is
    // acknowledged when the publisher thread lets go of it, just after its completion
    Lines wait(std::size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return calls.size() >= count; });
        return calls;
    }
    std::mutex lock;
    std::condition_variable changed;
    Lines calls;
};

// completions awaited by the test thread
struct Completions {
    Rabbit::Completion next() {
        std::lock_guard<std::mutex> guard(lock);
        return [this](bool confirmed) {
            std::lock_guard<std::mutex> guard(lock);
            results.push_back(confirmed);
            changed.notify_all();
        };
    }
    std::vector<bool> wait(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(30), [&] { return results.size() >= count; });
        return results;
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<bool> results;
};

// the answers of numbered publishes: each heard once, on the publisher thread
struct Answers {
    Rabbit::Completion at(int n) {
        return [this, n](bool confirmed) {
            std::lock_guard<std::mutex> guard(lock);
            got[n].push_back(confirmed);
            changed.notify_all();
        };
    }
    // whether every one of the numbers is answered within the seconds
    bool wait(std::vector<int> const& numbers, double seconds = 30) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::duration<double>(seconds), [&] {
            return std::all_of(numbers.begin(), numbers.end(), [&](int n) { return got.count(n) != 0; });
        });
    }
    std::map<int, std::vector<bool>> answers() {
        std::lock_guard<std::mutex> guard(lock);
        return got;
    }
    std::mutex lock;
    std::condition_variable changed;
    std::map<int, std::vector<bool>> got;
};

// the numbers "n" of the documents in the queue, in its order
std::vector<int> numbers(std::string const& queue) {
    std::vector<int> out;
    for (auto const& message : take(queue))
        out.push_back(int(Tavolen::JSON::Parsed(message.get("body").c_str()).value().get("n").numeric()));
    return out;
}

Value numbered(int n) { return Tavolen::JSON::Parsed(("{\"n\": " + std::to_string(n) + "}").c_str()).value(); }

// whether the condition holds within the seconds (looked at every 20 ms)
template <typename Condition>
bool until(Condition condition, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

Config::Storage storageSettings(std::string const& dir, std::string const& policy) {
    static char const* names[] = {"storage-address", "storage-threads", "storage-ttl", "storage-timeout",
                                  "storage-reschedule", "storage-policy", nullptr};
    Tavolen::Toolbox::Options options(names);
    std::vector<std::string> args{"test", "--storage-address=dir://" + dir, "--storage-policy=" + policy};
    std::vector<char const*> argv;
    for (auto const& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    EXPECT_TRUE(options.parse(int(args.size()), argv.data()));
    Config::Proxy proxy(&options);
    return Config::Storage(proxy);
}

struct StorageParent : Storage::Parent {
    void onError(Storage::Connection*, char const*) override {}
};

// one publisher with its settings, watchers, outbox table and optional body store
class Bench {
public:
    explicit Bench(std::map<std::string, std::string> options, std::string const& policy = "")
        : outbox(unique("outbox")), settings(with(options, outbox)), outboxes(outbox) {
        if (!policy.empty()) {
            storageLoop = std::make_unique<Tavolen::Event::ThreadLoop>();
            storage = std::make_unique<Storage::Connection>(storageLoop.get(), storageSettings(dir.path(), policy),
                                                            &storageParent);
        }
        publisher = std::make_unique<Rabbit::Publisher>(&parent, outboxes, nullptr, watchers, storage.get(), nullptr,
                                                        nullptr, settings.rabbit(), settings.email());
    }
    ~Bench() {
        publisher.reset();
        tool("delete " + created);
    }

    static std::map<std::string, std::string> with(std::map<std::string, std::string> options,
                                                   std::string const& outbox) {
        options["rabbitmq-address"] = plainAddress();
        options["rabbitmq-outbox"] = outbox;
        return options;
    }

    void queues(std::vector<std::string> const& names) {
        for (auto const& name : names) {
            declare(name);
            created += " '" + name + "'";
        }
    }

    std::shared_ptr<Email::Message> message(std::string const& json, unsigned long tag = 7,
                                            unsigned char priority = 3) {
        return std::make_shared<Email::Message>(&source, settings.rabbit(), settings.email(), 1700000000.0,
                                                Tavolen::JSON::Parsed(json.c_str()).value(), tag, priority);
    }

    Testing::TempDir dir;
    std::string outbox;
    EmailTest::Settings settings;
    Rabbit::Outboxes outboxes;
    Tavolen::Event::ThreadLoop watcherLoop;
    Rabbit::Watchers watchers{&watcherLoop};
    RecordingParent parent;
    Source source;
    StorageParent storageParent;
    std::unique_ptr<Tavolen::Event::ThreadLoop> storageLoop;
    std::unique_ptr<Storage::Connection> storage;
    std::unique_ptr<Rabbit::Publisher> publisher;
    Completions done;
    std::string created;
};

class Publishing : public ::testing::Test {
protected:
    void SetUp() override {
        if (broker("port").empty()) GTEST_SKIP() << "no broker fixture";
        setenv("POSTVANE_BUILD_DIR", BUILD_DIR, 0);
    }
};

std::string str(Value const& value, char const* pointer) {
    Value found = value.get(Tavolen::JSON::Pointer(pointer));
    return found.type() == fjson_type_null ? "(absent)" : found.str();
}

TEST_F(Publishing, OutboxDelaysRetryTargetAndProperties) {
    Bench bench(Options{{"rabbitmq-encoding", "gzip"}, {"rabbitmq-retry", unique("retry")}});
    std::string retry = bench.settings.rabbit().retry();
    std::vector<std::string> names;
    for (size_t i = 0; i < Rabbit::Outboxes::count; ++i) names.push_back(bench.outboxes.name(i));
    names.push_back(retry);
    bench.queues(names);

    // delay → the queue it lands in
    std::vector<std::pair<unsigned long, std::string>> table{
        {0, ""}, {1, "+0001"}, {3, "+0002"}, {1000, "+0512"}, {1500, "+1024"}, {100000, "+1024"}};
    // each message's own next-attempt time (made one after another, they may straddle a second)
    std::set<std::string> timestamps;
    for (auto const& [delay, suffix] : table) {
        auto message = bench.message(R"({"recipient": "a@Example.org", "priority": 300, "tags": ["x", 1],
            "nextattempt": {"time": "2030-01-01T00:00:00Z"}, "delay": )" + std::to_string(delay) + "}");
        message->read(0);
        timestamps.insert(std::to_string(uint64_t(message->nextAttemptTime())));
        bench.publisher->toOutbox(message, delay == 1, delay, bench.done.next());
    }
    auto results = bench.done.wait(table.size());
    EXPECT_EQ(results, std::vector<bool>(table.size(), true));

    // the delays found in each queue
    std::map<std::string, std::string> found;
    for (size_t i = 0; i < Rabbit::Outboxes::count; ++i) {
        std::string name = bench.outboxes.name(i);
        for (auto const& message : take(name)) {
            auto document = Tavolen::JSON::Parsed(message.get("body").c_str()).value();
            found[name.substr(bench.outbox.size())] += document.get("delay").str() + " ";
            EXPECT_EQ(message.get("head").str(), "1f8b");
            EXPECT_EQ(str(message, "/properties/content_encoding"), "gzip");
            EXPECT_EQ(str(message, "/properties/content_type"), "application/json");
            EXPECT_EQ(str(message, "/properties/delivery_mode"), "2");
            EXPECT_EQ(str(message, "/properties/priority"), "44");
            EXPECT_EQ(timestamps.count(str(message, "/properties/timestamp")), 1u) << str(message, "/properties/timestamp");
            EXPECT_EQ(str(message, "/properties/headers/domain"), "Example.org");
            EXPECT_EQ(str(message, "/properties/headers/tags/0"), "x");
            EXPECT_EQ(str(message, "/properties/headers/tags/1"), "1");
            // the wait its delay queue was chosen for, which the consumer counts on from
            EXPECT_EQ(str(message, "/properties/headers/x-wait"), document.get("delay").str());
            // read again by a server: its deadline, and the wall clock its dates are on
            EXPECT_NE(str(message, "/properties/headers/x-deadline"), "(absent)");
            EXPECT_NE(str(message, "/properties/headers/x-clock"), "(absent)");
        }
    }
    EXPECT_EQ(found, (std::map<std::string, std::string>{{"", "0 "},
                                                         {"+0001", "1 "},
                                                         {"+0002", "3 "},
                                                         {"+0512", "1000 "},
                                                         {"+1024", "1500 100000 "}}));
    // the retry copy of the one retried message
    auto copies = take(retry);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(Tavolen::JSON::Parsed(copies[0].get("body").c_str()).value().get("delay").str(), "1");
}

TEST_F(Publishing, ReceivedDocumentsCarryNoMessageProperties) {
    Bench bench(Options{{"rabbitmq-persistent", "false"}, {"rabbitmq-reports", ""}});
    bench.queues({bench.outbox});
    bench.publisher->toInbox(Tavolen::JSON::Parsed(R"({"mime": "Subject: x\r\n\r\nbody"})").value(),
                             bench.done.next());
    // no reports queue: nothing published, and never a confirm (heard at once, though
    // on a loaded machine the inbox's confirm may come first)
    Completions reports;
    bench.publisher->toReports(Tavolen::JSON::Parsed(R"({"mime": "y"})").value(), reports.next());
    EXPECT_EQ(reports.wait(1), (std::vector<bool>{false}));
    EXPECT_EQ(bench.done.wait(1), (std::vector<bool>{true}));
    auto got = take(bench.outbox);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].get("head").str(), "7b20");
    EXPECT_EQ(got[0].get("properties").str(),
              R"({ "content_encoding": "identity", "content_type": "application\/json" })");
    EXPECT_EQ(Tavolen::JSON::Parsed(got[0].get("body").c_str()).value().get("mime").str(),
              "Subject: x\r\n\r\nbody");
}

// The publisher prints bodies into a buffer of its thread: bodies after a large one (which
// grew it past what it keeps) and small ones between large ones go whole and exact.
TEST_F(Publishing, BodiesAfterALargeOneGoExact) {
    Bench bench(Options{{"rabbitmq-persistent", "false"}});
    bench.queues({bench.outbox});
    std::vector<std::string> contents = {std::string(300000, 'a'), "b", std::string(70000, 'c'), "", "e"};
    // the documents stay with the test until their publishes are done
    std::vector<Tavolen::JSON::Value> documents;
    for (auto const& content : contents) {
        Tavolen::JSON::Value document(fjson_type_object);
        document.set("mime", Tavolen::JSON::Value(content));
        documents.push_back(document);
        bench.publisher->toInbox(document, bench.done.next());
    }
    EXPECT_EQ(bench.done.wait(contents.size()), std::vector<bool>(contents.size(), true));
    auto got = take(bench.outbox);
    ASSERT_EQ(got.size(), contents.size());
    for (size_t i = 0; i < contents.size(); ++i) {
        std::string const body = got[i].get("body").str();
        EXPECT_EQ(body, Rabbit::PublishOperation::body(documents[i], false)) << i;
        EXPECT_EQ(Tavolen::JSON::Parsed(body.c_str()).value().get("mime").str(), contents[i]) << i;
    }
}

TEST_F(Publishing, ResultsDropBodyAndSecretsAndUseTheStore) {
    std::string results = unique("results"), failure = unique("failure"), success = unique("success");
    Bench bench(Options{{"rabbitmq-results", results}, {"rabbitmq-failure", failure}, {"rabbitmq-success", success}},
                "all");
    bench.queues({results, failure, success});
    std::filesystem::create_directories(bench.dir.path());

    // without keepmime: no "body", "mime", "key" and no smarthost password
    auto plain = bench.message(R"({"recipient": "a@example.org", "mime": "M", "key": "k1",
        "smarthost": {"hostname": "relay.example.net", "password": "secret"}})");
    plain->read(0);
    plain->processed();
    bench.publisher->toFailures(plain, bench.done.next());
    // with keepmime and a store: the body moves into the store, "key" is published
    auto kept = bench.message(R"({"recipient": "b@example.org", "mime": "Subject: kept\r\n\r\nx", "keepmime": "yes"})");
    kept->processed();
    bench.publisher->toSuccess(kept, bench.done.next());
    EXPECT_EQ(bench.done.wait(2), (std::vector<bool>{true, true}));
    plain.reset();
    kept.reset();

    auto first = take(failure), second = take(success), both = take(results);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(both.size(), 2u);
    auto failed = Tavolen::JSON::Parsed(first[0].get("body").c_str()).value();
    for (char const* name : {"mime", "body", "key"}) EXPECT_FALSE(failed.contains(name)) << name;
    EXPECT_FALSE(failed.get("smarthost").contains("password"));
    EXPECT_EQ(str(first[0], "/properties/headers/domain"), "relay.example.net");
    // a result is read by the sending application, not by a server: none of the headers
    // a server reads its documents again by (each publish made them)
    for (auto const* copy : {&first[0], &second[0], &both[0], &both[1]})
        for (char const* header : {"/properties/headers/x-clock", "/properties/headers/x-deadline"})
            EXPECT_EQ(str(*copy, header), "(absent)") << header;

    auto succeeded = Tavolen::JSON::Parsed(second[0].get("body").c_str()).value();
    EXPECT_FALSE(succeeded.contains("mime"));
    ASSERT_EQ(succeeded.get("key").type(), fjson_type_string);
    // the stored body is in the directory store under that key
    bool stored = false;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(bench.dir.path()))
        if (entry.is_regular_file() && entry.path().filename() == succeeded.get("key").str())
            stored = Testing::readFile(entry.path()).ends_with("\nSubject: kept\r\n\r\nx");
    EXPECT_TRUE(stored);
    // both messages were handed on: acknowledged at their source
    EXPECT_EQ(bench.source.lines(), (Lines{"ack 7", "ack 7"}));
}

// An outcome that the broker refuses (nack: a full queue that rejects publishes) is not
// lost: requeued, its message would be attempted again. The publisher holds the message,
// unsettled, tells its parent, and publishes the refused target again (only that one)
// until the broker takes it; then the source is acknowledged.
TEST_F(Publishing, NackedOutcomeIsHeldAndPublishedAgain) {
    std::string results = unique("results"), failure = unique("failure");
    Bench bench(Options{{"rabbitmq-results", results}, {"rabbitmq-failure", failure}});
    bench.queues({results, failure});
    int status = -1;
    auto out = fixture("ctl", "set_policy " + results + "-full '^" + results +
                                  "$' '{\"max-length\":1,\"overflow\":\"reject-publish\"}' --apply-to queues",
                       &status);
    ASSERT_EQ(status, 0) << out;
    LogRecorder log;
    // the first fills the results queue; the second is nacked there (its first target)
    // and acked in the failure queue
    for (unsigned long tag : {1ul, 2ul}) {
        auto message = bench.message(R"({"recipient": "a@example.org", "message-id": "id-)" + std::to_string(tag) +
                                         "\"}",
                                     tag);
        message->processed();
        bench.publisher->toFailures(message, bench.done.next());
    }
    EXPECT_EQ(bench.done.wait(1), (std::vector<bool>{true}));
    // tried again (after 1 s, then 2 s) and refused again: still held, told once
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(bench.done.wait(0).size(), 1u);
    EXPECT_EQ(bench.source.lines(), (Lines{"ack 1"}));
    EXPECT_EQ(bench.parent.withheld.load(), 1);
    EXPECT_EQ(log.matching("broker refused 1 publishes of outcomes; 1 messages held").size(), 1u);
    EXPECT_TRUE(log.matching("lost, message-id").empty());

    fixture("ctl", "clear_policy " + results + "-full");
    EXPECT_EQ(bench.done.wait(2), (std::vector<bool>{true, true}));
    EXPECT_EQ(bench.source.wait(2), (Lines{"ack 1", "ack 2"}));
    EXPECT_EQ(bench.parent.withheld.load(), 0);
    EXPECT_EQ(log.matching("held outcomes published").size(), 1u);
    EXPECT_EQ(take(results).size(), 2u);
    // the failure queue took its copy the first time: not published again
    EXPECT_EQ(take(failure).size(), 2u);
}

// Outcomes refused together: the warning tells how many are held now, not the first one.
TEST_F(Publishing, HeldOutcomesWarningCountsWhatIsHeldNow) {
    std::string results = unique("results");
    Bench bench(Options{{"rabbitmq-results", results}});
    bench.queues({results});
    int status = -1;
    auto out = fixture("ctl", "set_policy " + results + "-full '^" + results +
                                  "$' '{\"max-length\":0,\"overflow\":\"reject-publish\"}' --apply-to queues",
                       &status);
    ASSERT_EQ(status, 0) << out;
    LogRecorder log;
    int const count = 20;
    for (int tag = 1; tag <= count; ++tag) {
        auto message = bench.message(R"({"recipient": "a@example.org", "message-id": "id-)" + std::to_string(tag) +
                                         "\"}",
                                     tag);
        message->processed();
        bench.publisher->toSuccess(message, bench.done.next());
    }
    for (int i = 0; i < 1000 && bench.parent.withheld.load() != count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(bench.parent.withheld.load(), count);
    std::string const said = "; " + std::to_string(count) + " messages held until theirs are published";
    for (int i = 0; i < 500 && log.matching("messages held").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto lines = log.matching("messages held");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(said), std::string::npos) << lines[0];
    fixture("ctl", "clear_policy " + results + "-full");
    EXPECT_EQ(bench.done.wait(count), std::vector<bool>(count, true));
    EXPECT_EQ(bench.parent.withheld.load(), 0);
}

// the policy that has a queue refuse every publish (full, rejecting what comes), or none
// (the pattern, when given, names the queues: the policy is named after the first)
void refusing(std::string const& queue, bool refuse = true, std::string const& pattern = "") {
    int status = -1;
    auto out = refuse ? fixture("ctl", "set_policy " + queue + "-full '^" + (pattern.empty() ? queue : pattern) +
                                           "$' '{\"max-length\":0,\"overflow\":\"reject-publish\"}' --apply-to queues",
                                &status)
                      : fixture("ctl", "clear_policy " + queue + "-full", &status);
    ASSERT_EQ(status, 0) << out;
}

// What the broker refuses and goes again (an outcome; a received copy that insists, its
// message being queued otherwise; a notification of a message's outcome) is held by the
// queue that refused it and tried there once a second, however long the refusal lasts:
// it goes within a second or two of the queue having room (a back-off would wait five
// more). Only the outcome holds its message back (the parent hears of it for its
// queue); the others hold nothing.
TEST_F(Publishing, RefusedPublishesGoWithinASecondOfRoom) {
    std::string results = unique("results"), inbox = unique("inbox"), dsn = unique("dsn");
    Bench bench(Options{{"rabbitmq-results", results}, {"rabbitmq-inbox", inbox}});
    bench.queues({results, inbox, dsn});
    // (one policy for the three: a loaded machine takes seconds for each command)
    std::string const all = "(" + results + "|" + inbox + "|" + dsn + ")";
    refusing(results, true, all);
    LogRecorder log;
    Answers answers;
    auto message = bench.message(R"({"recipient": "a@example.org", "message-id": "id-held"})", 4);
    message->processed();
    bench.publisher->toSuccess(message, answers.at(1));
    message.reset();
    auto insisting = std::make_shared<Rabbit::Withdrawable>();
    insisting->insist();
    bench.publisher->toInbox(numbered(2), answers.at(2), insisting);
    bench.publisher->toDeliveryStatusNotifications(Value(dsn), numbered(3), answers.at(3));
    ASSERT_TRUE(until([&] { return !log.matching("publishes of received documents; 2 held").empty(); }, 10))
        << ::testing::PrintToString(log.matching(""));
    EXPECT_EQ(bench.parent.held(), (std::map<std::string, int>{{results, 1}}));
    // a refusal of some seconds (a back-off would have grown past them by now)
    std::this_thread::sleep_for(std::chrono::seconds(8));
    EXPECT_TRUE(answers.answers().empty());
    refusing(results, false);
    // (from when the command is done: the broker gave room at some instant before)
    auto const room = std::chrono::steady_clock::now();
    ASSERT_TRUE(answers.wait({1, 2, 3}, 20));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - room).count(), 4.0);
    EXPECT_EQ(answers.answers(), (std::map<int, std::vector<bool>>{{1, {true}}, {2, {true}}, {3, {true}}}));
    EXPECT_EQ(bench.parent.withheld.load(), 0);
    EXPECT_EQ(bench.source.wait(1), (Lines{"ack 4"}));
    EXPECT_EQ(numbers(inbox), std::vector<int>{2});
    EXPECT_EQ(numbers(dsn), std::vector<int>{3});
}

// the ready messages of a queue (-1: there is none)
long ready(std::string const& queue) {
    std::string out = tool("state '" + queue + "'");
    if (out.find("(none)") != std::string::npos) return -1;
    return std::atol(out.c_str());
}

// the messages of a queue, ready and unacknowledged (-1: there is none)
long messages(std::string const& queue) {
    std::istringstream in(fixture("ctl", "list_queues -q name messages"));
    for (std::string line; std::getline(in, line);) {
        auto tab = line.rfind('\t');
        if (tab != std::string::npos && line.substr(0, tab) == queue) return std::atol(line.c_str() + tab + 1);
    }
    return -1;
}

// the ids ("message-id") of the documents in the queue, with how often each is there, and
// whether any copy still carries the held queues' header
std::map<std::string, int> ids(std::string const& queue, bool* header = nullptr) {
    std::map<std::string, int> out;
    for (auto const& message : take(queue)) {
        ++out[Tavolen::JSON::Parsed(message.get("body").c_str()).value().get("message-id").str()];
        if (header && message.get("properties").get("headers").contains(Rabbit::HeldQueue::header)) *header = true;
    }
    return out;
}

// the interval of the flushes' and drains' checks for one test: set before its publishers
// start, and back once they have gone (their threads read it)
struct Checks {
    explicit Checks(double interval) { Rabbit::Publisher::flushInterval = interval; }
    ~Checks() { Rabbit::Publisher::flushInterval = 5.0; }
};

// Outcomes that a queue their messages name refuses (a tenant's full success queue) wait
// on the broker, in that queue's held queue, however many: each message is settled at
// once (nothing is held in memory, nothing given up, nothing else waits), and once the
// queue has room every result reaches it once, without the held queue's header, and the
// held queue goes. (Held in memory before, past rabbitmq-qos / 4 / rabbitmq-publishers,
// here 1, they were given up and lost.)
TEST_F(Publishing, OutcomesRefusedByAQueueMessagesNameWaitInItsHeldQueue) {
    Checks checks(0.3);
    std::string results = unique("results"), tenant = unique("tenant");
    std::string const held = Rabbit::HeldQueue::name(tenant);
    Bench bench(Options{{"rabbitmq-results", results}, {"rabbitmq-qos", "4"}});
    bench.queues({results, tenant});
    bench.created += " '" + held + "'";
    refusing(tenant);
    LogRecorder log;
    Answers answers;
    int const count = 6;
    std::vector<int> all;
    for (int tag = 1; tag <= count; ++tag) {
        auto message = bench.message(R"({"recipient": "a@example.org", "message-id": "m)" + std::to_string(tag) +
                                         R"(", "queues": {"success": ")" + tenant + R"("}})",
                                     (unsigned long)tag);
        message->processed();
        bench.publisher->toSuccess(message, answers.at(tag));
        all.push_back(tag);
    }
    ASSERT_TRUE(answers.wait(all, 20)) << ::testing::PrintToString(log.matching(""));
    for (auto const& [n, heard] : answers.answers()) EXPECT_EQ(heard, std::vector<bool>{true}) << n;
    EXPECT_EQ(bench.source.wait(count).size(), std::size_t(count));
    EXPECT_TRUE(bench.parent.held().empty() || bench.parent.withheld.load() == 0);
    EXPECT_TRUE(log.matching("given up").empty());
    EXPECT_EQ(log.matching("W:outcomes refused by " + tenant + " wait in held queue " + held).size(), 1u);
    EXPECT_EQ(ids(results).size(), std::size_t(count));
    // on the broker, not in memory (the drain's probe has one of them out at times)
    EXPECT_TRUE(until([&] { return messages(held) == count; }, 10)) << messages(held);
    refusing(tenant, false);
    std::map<std::string, int> got;
    bool header = false;
    EXPECT_TRUE(until(
        [&] {
            for (auto const& [id, copies] : ids(tenant, &header)) got[id] += copies;
            return got.size() >= std::size_t(count);
        },
        40));
    EXPECT_EQ(got.size(), std::size_t(count));
    for (auto const& [id, copies] : got) EXPECT_EQ(copies, 1) << id;
    EXPECT_FALSE(header);
    // found empty twice: deleted
    EXPECT_TRUE(until([&] { return ready(held) == -1; }, 20));
    EXPECT_TRUE(ids(tenant).empty());
}

// A held queue that refuses too (a policy over both): the outcome waits in memory with its
// message unsettled, told to the parent under its own queue (whose messages are put off
// meanwhile), and goes to that queue itself once it has room.
TEST_F(Publishing, AnOutcomeItsHeldQueueRefusesTooWaitsInMemory) {
    std::string results = unique("results"), tenant = unique("tenant");
    std::string const held = Rabbit::HeldQueue::name(tenant);
    Bench bench(Options{{"rabbitmq-results", results}});
    bench.queues({results, tenant});
    bench.created += " '" + held + "'";
    refusing(tenant, true, "(" + tenant + "|held:" + tenant + ")");
    LogRecorder log;
    Answers answers;
    auto message = bench.message(R"({"recipient": "a@example.org", "message-id": "twice-refused", "queues": )"
                                 R"({"success": ")" + tenant + R"("}})",
                                 9);
    message->processed();
    bench.publisher->toSuccess(message, answers.at(1));
    message.reset();
    ASSERT_TRUE(until([&] { return !log.matching("W:held queue " + held + " refused an outcome").empty(); }, 20))
        << ::testing::PrintToString(log.matching(""));
    EXPECT_TRUE(until([&] { return bench.parent.held() == std::map<std::string, int>{{tenant, 1}}; }, 10));
    EXPECT_TRUE(answers.answers().empty());
    EXPECT_TRUE(bench.source.lines().empty());
    refusing(tenant, false);
    ASSERT_TRUE(answers.wait({1}, 20));
    EXPECT_EQ(answers.answers(), (std::map<int, std::vector<bool>>{{1, {true}}}));
    EXPECT_EQ(bench.source.wait(1), (Lines{"ack 9"}));
    bool header = false;
    EXPECT_EQ(ids(tenant, &header), (std::map<std::string, int>{{"twice-refused", 1}}));
    EXPECT_FALSE(header);
    EXPECT_EQ(bench.parent.withheld.load(), 0);
}

// An outcome that the outbox itself refuses (a full outbox that rejects publishes; a retry
// that is due at once goes there) holds nothing back either: it waits in the outbox's held
// queue (the parent hears of no held outcome, so the consumers go on and make room), and
// goes into the outbox with its properties when it has room.
TEST_F(Publishing, AnOutcomeTheOutboxRefusesWaitsInItsHeldQueue) {
    Checks checks(0.3);
    Bench bench(Options{});
    std::string const held = Rabbit::HeldQueue::name(bench.outbox);
    bench.queues({bench.outbox});
    bench.created += " '" + held + "'";
    refusing(bench.outbox);
    LogRecorder log;
    Answers answers;
    auto message = bench.message(R"({"recipient": "a@example.org", "message-id": "back"})", 5);
    message->processed();
    bench.publisher->toOutbox(message, false, 0, answers.at(1));
    message.reset();
    ASSERT_TRUE(answers.wait({1}, 20));
    EXPECT_EQ(answers.answers(), (std::map<int, std::vector<bool>>{{1, {true}}}));
    EXPECT_EQ(bench.source.wait(1), (Lines{"ack 5"}));
    EXPECT_EQ(bench.parent.withheld.load(), 0);
    EXPECT_TRUE(until([&] { return messages(held) == 1; }, 10));
    refusing(bench.outbox, false);
    std::vector<Value> back;
    EXPECT_TRUE(until(
        [&] {
            for (auto& taken : take(bench.outbox)) back.push_back(taken);
            return !back.empty();
        },
        40));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(str(Tavolen::JSON::Parsed(back[0].get("body").c_str()).value(), "/message-id"), "back");
    EXPECT_EQ(str(back[0], "/properties/headers/domain"), "example.org");
    EXPECT_EQ(str(back[0], "/properties/headers/x-wait"), "0");
    EXPECT_EQ(str(back[0], "/properties/headers/x-held-for"), "(absent)");
}

// A publisher that stops with an outcome held in memory (a queue of the settings refuses
// it) puts it into its held queue and settles its message: nothing is left for the broker
// to deliver again after a restart. The next run takes the held queue up and moves its
// outcome once the queue has room.
TEST_F(Publishing, HeldOutcomeGoesToItsHeldQueueWhenThePublisherStops) {
    Checks checks(0.3);
    std::string results = unique("results");
    std::string const held = Rabbit::HeldQueue::name(results);
    Bench bench(Options{{"rabbitmq-results", results}});
    bench.queues({results});
    bench.created += " '" + held + "'";
    refusing(results);
    LogRecorder log;
    auto message = bench.message(R"({"recipient": "a@example.org", "message-id": "id-held"})", 3);
    message->processed();
    bench.publisher->toSuccess(message, bench.done.next());
    message.reset();
    ASSERT_TRUE(until([&] { return bench.parent.withheld.load() == 1; }, 20));
    auto start = std::chrono::steady_clock::now();
    bench.publisher.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(bench.done.wait(1), (std::vector<bool>{true}));
    EXPECT_EQ(bench.source.lines(), (Lines{"ack 3"}));
    EXPECT_EQ(bench.parent.withheld.load(), 0);
    EXPECT_TRUE(log.matching("lost, message-id").empty());
    EXPECT_EQ(ready(held), 1);

    // the next run (its record named the held queue)
    refusing(results, false);
    Bench next(Options{{"rabbitmq-results", results}});
    ASSERT_TRUE(Rabbit::Locks::instance().acquire(held));
    next.publisher->takeUp(held);
    std::map<std::string, int> got;
    EXPECT_TRUE(until(
        [&] {
            for (auto const& [id, copies] : ids(results)) got[id] += copies;
            return !got.empty();
        },
        30));
    EXPECT_EQ(got, (std::map<std::string, int>{{"id-held", 1}}));
    EXPECT_TRUE(until([&] { return ready(held) == -1; }, 20));
}

// A queue name that the broker routes nowhere: the publish comes back instead of being
// confirmed and dropped. It fails its completion, is logged as an error and told to the
// parent; a retry sends its source back, a final result does not (it would be delivered
// again). Publishes to queues that exist around it are still confirmed.
TEST_F(Publishing, ReturnedPublishesFail) {
    std::string results = unique("results"), failure = unique("failure"), retry = unique("retry");
    std::string inbox = unique("inbox");
    Bench bench(Options{{"rabbitmq-results", results}, {"rabbitmq-failure", failure}, {"rabbitmq-retry", retry},
                        {"rabbitmq-inbox", inbox}});
    // the failure, retry and inbox queues do not exist
    bench.queues({results, bench.outboxes.name(0)});
    LogRecorder log;

    auto final = bench.message(R"({"recipient": "a@example.org", "message-id": "id-final"})", 1);
    final->processed();
    bench.publisher->toFailures(final, bench.done.next());
    EXPECT_EQ(bench.done.wait(1), (std::vector<bool>{false}));
    auto retried = bench.message(R"({"recipient": "a@example.org", "message-id": "id-retry"})", 2);
    retried->processed();
    bench.publisher->toOutbox(retried, true, 0, bench.done.next());
    EXPECT_EQ(bench.done.wait(2), (std::vector<bool>{false, false}));
    bench.publisher->toInbox(Tavolen::JSON::Parsed(R"({"n": 1})").value(), bench.done.next());
    bench.publisher->toDeliveryStatusNotifications(Value(results), Tavolen::JSON::Parsed(R"({"n": 2})").value(),
                                                   bench.done.next());
    EXPECT_EQ(bench.done.wait(4), (std::vector<bool>{false, false, false, true}));
    final.reset();
    retried.reset();

    EXPECT_EQ(bench.source.lines(), (Lines{"ack 1", "reject 2"}));
    EXPECT_EQ(bench.parent.returnedLines(),
              (Lines{failure + " 312 NO_ROUTE", retry + " 312 NO_ROUTE", inbox + " 312 NO_ROUTE"}));
    EXPECT_EQ(log.matching("C:publish to queue " + failure + " returned by the broker (312 NO_ROUTE): no queue of "
                           "that name, message-id id-final").size(),
              1u);
    EXPECT_EQ(log.matching("returned by the broker").size(), 3u);
    EXPECT_TRUE(bench.parent.lines().empty());
    EXPECT_EQ(take(results).size(), 2u);
    EXPECT_EQ(take(bench.outboxes.name(0)).size(), 1u);
}

// A deleted results queue: the server does not stall on it, and its returned results are
// dropped with one critical line at once and one with their count later (once a minute,
// and when the publisher closes), not one line each.
TEST_F(Publishing, ReturnedResultsLoggedWithTheirCount) {
    std::string results = unique("results");
    Bench bench(Options{{"rabbitmq-results", results}});
    // the results queue does not exist
    bench.queues({bench.outboxes.name(0)});
    LogRecorder log;
    int const count = 50;
    for (int i = 0; i < count; ++i)
        bench.publisher->toDeliveryStatusNotifications(Value(results), Tavolen::JSON::Parsed(R"({"n": 1})").value(),
                                                       bench.done.next());
    EXPECT_EQ(bench.done.wait(count), std::vector<bool>(count, false));
    EXPECT_EQ(bench.parent.returnedLines().size(), std::size_t(count));
    EXPECT_EQ(log.matching("returned by the broker").size(), 1u);
    EXPECT_EQ(log.matching("C:publish to queue " + results + " returned by the broker (312 NO_ROUTE)").size(), 1u);
    bench.publisher.reset();
    auto counted = log.matching("returned by the broker");
    ASSERT_EQ(counted.size(), 2u);
    EXPECT_NE(counted[1].find("C:" + std::to_string(count - 1) + " more publishes to queue " + results), std::string::npos)
        << counted[1];
    EXPECT_NE(counted[1].find("(312 NO_ROUTE): no queue of that name"), std::string::npos) << counted[1];
}

// A body above the broker's message size would make it close the channel (and every later
// publish would fail): it never goes. A received document is lost alone, a result goes
// without its content; the channel stays open for the next publish.
TEST_F(Publishing, BodiesAboveTheBrokersLimitNeverReachIt) {
    std::string results = unique("results"), failure = unique("failure");
    Bench bench(Options{{"rabbitmq-maxmessagesize", "2KB"}, {"rabbitmq-results", results},
                        {"rabbitmq-failure", failure}});
    bench.queues({bench.outbox, results, failure});
    LogRecorder log;
    std::string const large = std::string(R"({"mime": ")") + std::string(4000, 'x') + "\"}";
    // the documents stay with the test until their publishes are done: this thread lets
    // go of them last, after the completions (the library's reference counts are not
    // seen by ThreadSanitizer)
    Tavolen::JSON::Parsed largeDocument(large.c_str()), smallDocument(R"({"mime": "small"})");
    bench.publisher->toInbox(largeDocument.value(), bench.done.next());
    bench.publisher->toInbox(smallDocument.value(), bench.done.next());
    auto kept = bench.message(R"({"recipient": "a@example.org", "message-id": "id-big", "keepmime": true, "mime": ")" +
                              std::string(4000, 'y') + "\"}");
    kept->processed();
    bench.publisher->toFailures(kept, bench.done.next());
    EXPECT_EQ(bench.done.wait(3), (std::vector<bool>{false, true, true}));
    kept.reset();
    auto inbox = take(bench.outbox);
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(Tavolen::JSON::Parsed(inbox[0].get("body").c_str()).value().get("mime").str(), "small");
    auto failed = take(failure);
    ASSERT_EQ(failed.size(), 1u);
    auto result = Tavolen::JSON::Parsed(failed[0].get("body").c_str()).value();
    EXPECT_FALSE(result.contains("mime"));
    EXPECT_EQ(result.get("recipient").str(), "a@example.org");
    EXPECT_EQ(log.matching("bytes not published: the broker takes at most 2048").size(), 1u);
    EXPECT_EQ(log.matching("published without its content").size(), 1u);
    EXPECT_TRUE(bench.parent.lines().empty());
}

// An outcome that grows past the broker's limit (a retry that carries the message, a
// result whose members are too large even without the content) is that message's clear
// end, never a loss that sends it back for another attempt: a failure result that fits
// goes where its failures go (a result stays the result it is, reduced), the message is
// acknowledged, and nothing returns to the outbox.
TEST_F(Publishing, OutcomesAboveTheBrokersLimitEndTheirMessage) {
    std::string results = unique("results"), failure = unique("failure"), success = unique("success");
    std::string retry = unique("retry");
    Bench bench(Options{{"rabbitmq-maxmessagesize", "2KB"}, {"rabbitmq-results", results},
                        {"rabbitmq-failure", failure}, {"rabbitmq-success", success}, {"rabbitmq-retry", retry}});
    bench.queues({bench.outbox, bench.outboxes.name(1), results, failure, success, retry});
    std::string const big(4000, 'y');
    enum Kind { Retry, Back, Failed, Succeeded };
    struct Row {
        Kind kind;
        std::string document;
        std::string queue;      // where the outcome lands, besides the results queue
        std::string status;     // of its last result
    } const rows[] = {
        // back to the outbox with the message: it fails instead
        {Retry, R"({"recipient": "a@example.org", "message-id": "id-retry", "mime": ")" + big + R"(",
            "results": [{"state": "rcptto", "result": "error", "status": "4.2.0", "attempt": 2}]})",
         failure, "5.3.4"},
        {Back, R"({"recipient": "a@example.org", "message-id": "id-back", "mime": ")" + big + "\"}", failure,
         "5.3.4"},
        // a result too large without its content: a member too large stays behind
        {Failed, R"({"recipient": "a@example.org", "message-id": "id-failed", "data": {"x": ")" + big + R"("},
            "results": [{"state": "rcptto", "result": "error", "status": "5.1.1", "attempt": 1}]})",
         failure, "5.1.1"},
        {Succeeded, R"({"recipient": "a@example.org", "message-id": "id-done", "data": ")" + big + R"(",
            "results": [{"state": "data", "result": "accepted", "status": "2.0.0", "attempt": 1}]})",
         success, "2.0.0"},
    };
    LogRecorder log;
    Lines acknowledged;
    unsigned long tag = 0;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.document.substr(0, 80));
        auto message = bench.message(row.document, ++tag);
        message->processed();
        if (row.kind == Retry) bench.publisher->toOutbox(message, true, 1, bench.done.next());
        else if (row.kind == Back) bench.publisher->toOutbox(message, false, 0, bench.done.next());
        else if (row.kind == Failed) bench.publisher->toFailures(message, bench.done.next());
        else bench.publisher->toSuccess(message, bench.done.next());
        message.reset();
        EXPECT_EQ(bench.done.wait(tag), std::vector<bool>(tag, true));
        acknowledged.push_back("ack " + std::to_string(tag));
        EXPECT_EQ(bench.source.wait(acknowledged.size()), acknowledged);
        for (auto const& queue : {row.queue, results}) {
            auto taken = take(queue);
            ASSERT_EQ(taken.size(), 1u) << queue;
            EXPECT_LE(taken[0].get("body").size(), 2048u);
            auto document = Tavolen::JSON::Parsed(taken[0].get("body").c_str()).value();
            EXPECT_EQ(document.get("recipient").str(), "a@example.org");
            EXPECT_FALSE(document.contains("mime"));
            EXPECT_FALSE(document.contains("data"));
            Value all = document.get("results");
            ASSERT_GT(all.size(), 0u);
            Value last = all.get(int(all.size() - 1));
            EXPECT_EQ(last.get("status").str(), row.status);
            if (row.status == "5.3.4") {
                EXPECT_EQ(last.get("result").str(), "error");
                EXPECT_EQ(last.get("attempt").str(), row.kind == Retry ? "2" : "1");
            }
        }
    }
    for (auto const& queue : {bench.outbox, bench.outboxes.name(1), retry, failure, success})
        EXPECT_TRUE(take(queue).empty()) << queue;
    EXPECT_TRUE(log.matching("lost, message-id").empty());
    EXPECT_EQ(log.matching("the message fails with 5.3.4").size(), 2u);
    EXPECT_TRUE(bench.parent.lines().empty());
}

// A large document with gzip: it is compressed before the hand-over, not on the
// publisher's loop, whose broker connection (2 s heartbeats here) was dropped while the
// compression held it for seconds
TEST_F(Publishing, CompressionLeavesThePublisherLoopFree) {
    Bench bench(Options{{"rabbitmq-encoding", "gzip"}});
    bench.queues({bench.outbox});
    // text that hardly compresses: the compression takes its time
    std::string text(96u << 20, 'a');
    std::uint64_t state = 88172645463325252ull;
    static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (char& c : text) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = alphabet[state & 63];
    }
    Value document(fjson_type_object);
    document.set("mime", Value(text.data(), text.size()));
    text = std::string();
    bench.publisher->toInbox(document, bench.done.next());
    bench.publisher->toInbox(Tavolen::JSON::Parsed(R"({"mime": "small"})").value(), bench.done.next());
    EXPECT_EQ(bench.done.wait(120), (std::vector<bool>{true, true}));
    document = Value();
    EXPECT_TRUE(bench.parent.lines().empty()) << bench.parent.lines().front();
}

TEST_F(Publishing, KilledChannelLosesLaterPublishesAndReportsOnce) {
    // a publish to an exchange that does not exist makes the broker close the channel
    Bench bench(Options{{"rabbitmq-exchange", unique("missing")}});
    LogRecorder log;
    for (int i = 0; i < 4; ++i) {
        bench.publisher->toInbox(Tavolen::JSON::Parsed(R"({"n": 1})").value(), bench.done.next());
        if (i == 0) bench.done.wait(1);
    }
    EXPECT_EQ(bench.done.wait(4), std::vector<bool>(4, false));
    EXPECT_EQ(bench.parent.lines().size(), 1u);
    EXPECT_EQ(log.matching("C:publisher channel failure: ").size(), 1u);
    // stopping does not wait for anything
    auto start = std::chrono::steady_clock::now();
    bench.publisher.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(bench.parent.lines().size(), 1u);
}

// runs a function on the publisher thread
struct Call : Rabbit::ExtOperation {
    Call(Rabbit::Operation::Parent* parent, std::function<void()> function)
        : ExtOperation(parent), function(std::move(function)) {}
    void execute() override {
        function();
        delete this;
    }
    void onStored(std::string const&) override {}
    void onError() override {}
    std::function<void()> function;
};

struct Counted : Rabbit::Operation::Parent {
    void onCompleted(Rabbit::Operation*) override {}
} counted;

TEST_F(Publishing, FlushMovesWhatIsLeftToTheOutboxAndDeletesTheQueue) {
    Rabbit::Publisher::flushInterval = 0.3;
    Bench bench(Options{});
    bench.queues({bench.outbox});
    std::string name = unique("parked");
    declare(name, R"({"x-message-ttl": 3600000, "x-dead-letter-exchange": "", "x-dead-letter-routing-key": ")" +
                      bench.outbox + R"(", "x-expires": 4200000, "durable": true})");
    int status = -1;
    tool("put '" + name + "' '{\"n\":1}' '{\"n\":2}' '{\"n\":3}'", &status);
    ASSERT_EQ(status, 0);
    Rabbit::Publisher* publisher = bench.publisher.get();
    bench.publisher->schedule(new Call(&counted, [publisher, name]() { publisher->flush(name); }));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline &&
           fixture("ctl", "list_queues name").find(name) != std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fixture("ctl", "list_queues name").find(name), std::string::npos);
    EXPECT_EQ(take(bench.outbox).size(), 3u);
    EXPECT_EQ(bench.publisher->flushes(), 0u);
    Rabbit::Publisher::flushInterval = 5.0;
}

TEST_F(Publishing, FlushOfAMismatchedQueueFailsAndLeavesIt) {
    Rabbit::Publisher::flushInterval = 0.3;
    Bench bench(Options{});
    std::string name = unique("parked");
    // other arguments than the publisher declares with
    declare(name, R"({"x-message-ttl": 1000})");
    bench.created += " '" + name + "'";
    LogRecorder log;
    Rabbit::Publisher* publisher = bench.publisher.get();
    bench.publisher->schedule(new Call(&counted, [publisher, name]() { publisher->flush(name); }));
    for (int i = 0; i < 100 && log.matching("W:flush failure: ").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log.matching("W:flush failure: ").size(), 1u);
    for (int i = 0; i < 50 && bench.publisher->flushes() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(bench.publisher->flushes(), 0u);
    EXPECT_NE(fixture("ctl", "list_queues name").find(name), std::string::npos);
    Rabbit::Publisher::flushInterval = 5.0;
}

TEST_F(Publishing, StoppingWaitsForEveryConfirm) {
    Bench bench(Options{{"rabbitmq-throttle", "5"}});
    bench.queues({bench.outbox});
    for (int i = 0; i < 200; ++i)
        bench.publisher->toInbox(Tavolen::JSON::Parsed(R"({"n": 1})").value(), bench.done.next());
    bench.publisher.reset();
    EXPECT_EQ(bench.done.results, std::vector<bool>(200, true));
    EXPECT_EQ(take(bench.outbox).size(), 200u);
}

// Publishes while the broker blocks publishing (a memory alarm on a broker of the suite's
// own: the alarm would stop the publishers of the suites beside it).
using BlockedPublishing = RabbitTest::WithPrivateBroker<Publishing>;

// waits until the publisher thread has taken everything handed over before (each
// executed, written or waiting its turn)
void taken(Rabbit::Publisher& publisher) {
    auto reached = std::make_shared<std::promise<void>>();
    publisher.schedule(new Call(&counted, [reached] { reached->set_value(); }));
    reached->get_future().wait();
}

// what arrives in the queue within the seconds (documents that only wait for the broker's
// read once an alarm is lifted)
std::vector<int> arriving(std::string const& queue, double seconds) {
    std::vector<int> out;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        for (int n : numbers(queue)) out.push_back(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return out;
}

// Once the broker blocks the connection, a received document its sender may withdraw is
// not written: it waits, and a withdrawal takes it back for good (its completion hears
// false while the alarm lasts). Documents behind a waiting one wait too and keep their
// order; a withdrawal racing the end of the alarm either wins (no copy) or loses (the copy
// is confirmed). The publish that met the alarm first (one that cannot be withdrawn) was
// written and stays.
TEST_F(BlockedPublishing, WithdrawablePublishesWaitAndKeepTheirOrder) {
    std::string inbox = unique("inbox");
    Bench bench(Options{{"rabbitmq-inbox", inbox}});
    bench.queues({inbox});
    Answers answers;
    bench.publisher->toInbox(numbered(0), answers.at(0));
    ASSERT_TRUE(answers.wait({0}));
    LogRecorder log;
    Alarm alarm;
    ASSERT_EQ(alarm.status, 0) << alarm.out;
    std::map<int, Rabbit::Withdrawal> withdrawals;
    auto hand = [&](int n, bool withdrawable) {
        if (withdrawable) withdrawals[n] = std::make_shared<Rabbit::Withdrawable>();
        bench.publisher->toInbox(numbered(n), answers.at(n), withdrawable ? withdrawals[n] : nullptr);
    };
    hand(1, false);
    ASSERT_TRUE(heardBlocked(log));
    for (int n = 2; n <= 9; ++n) hand(n, n != 3 && n != 6);
    taken(*bench.publisher);
    EXPECT_TRUE(withdrawals[4]->withdraw());
    EXPECT_TRUE(withdrawals[5]->withdraw());
    // the withdrawn ones end while the alarm lasts, nothing else does
    EXPECT_TRUE(answers.wait({4, 5}, 10));
    auto during = answers.answers();
    EXPECT_EQ(during.size(), 3u);
    EXPECT_EQ(during.count(1), 0u);
    EXPECT_EQ(during[4], std::vector<bool>{false});
    EXPECT_EQ(during[5], std::vector<bool>{false});
    // told as withdrawn, together, never as lost one by one
    EXPECT_TRUE(until([&] { return !log.matching("I:2 publishes withdrawn by their senders").empty(); }, 5))
        << ::testing::PrintToString(log.matching("withdrawn"));
    EXPECT_TRUE(log.matching("lost, message-id").empty());
    // two withdrawals race the lift
    std::map<int, bool> won;
    auto racer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int n : {8, 9}) {
            won[n] = withdrawals[n]->withdraw();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    alarm.lift();
    racer.get();
    std::vector<int> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(answers.wait(all));
    auto got = answers.answers();
    std::vector<int> expected;
    for (int n : all) {
        ASSERT_EQ(got[n].size(), 1u) << n;
        bool const withdrawn = n == 4 || n == 5 || (n >= 8 && won[n]);
        EXPECT_EQ(got[n][0], !withdrawn) << n;
        if (!withdrawn) expected.push_back(n);
    }
    EXPECT_EQ(numbers(inbox), expected);
}

// Each queue has a confirm window of its own: publishes that the broker does not answer
// (an alarm here) fill the window of their queue only. The next publish to that queue
// waits unwritten (a withdrawable one stays open to withdrawal), one to another queue is
// written at once; after the alarm each arrives once, in the order of its queue.
TEST_F(BlockedPublishing, AFullWindowHoldsOnlyItsOwnQueue) {
    std::string inbox = unique("inbox"), local = unique("local");
    Bench bench(Options{{"rabbitmq-inbox", inbox}, {"rabbitmq-local", local}, {"rabbitmq-throttle", "1"}});
    bench.queues({inbox, local});
    LogRecorder log;
    Alarm alarm;
    ASSERT_EQ(alarm.status, 0) << alarm.out;
    Answers answers;
    bench.publisher->toInbox(numbered(1), answers.at(1));
    ASSERT_TRUE(heardBlocked(log));
    auto withdrawn = std::make_shared<Rabbit::Withdrawable>();
    bench.publisher->toInbox(numbered(2), answers.at(2), withdrawn);
    bench.publisher->toInbox(numbered(3), answers.at(3));
    bench.publisher->toLocal(Value(), numbered(4), answers.at(4));
    taken(*bench.publisher);
    // on the publisher thread: what is written and unanswered, and what waits
    std::uint64_t inboxOpen = 0, localOpen = 0;
    std::size_t waiting = 0;
    auto* publisher = bench.publisher.get();
    auto looked = std::make_shared<std::promise<void>>();
    publisher->schedule(new Call(&counted, [&, publisher, looked] {
        inboxOpen = publisher->channel()->unanswered(inbox);
        localOpen = publisher->channel()->unanswered(local);
        waiting = publisher->channel()->waiting();
        looked->set_value();
    }));
    looked->get_future().wait();
    EXPECT_EQ(inboxOpen, 1u);
    EXPECT_EQ(localOpen, 1u);
    EXPECT_EQ(waiting, 2u);
    EXPECT_TRUE(withdrawn->withdraw());
    EXPECT_TRUE(answers.wait({2}, 10));
    alarm.lift();
    ASSERT_TRUE(answers.wait({1, 2, 3, 4}));
    EXPECT_EQ(answers.answers(),
              (std::map<int, std::vector<bool>>{{1, {true}}, {2, {false}}, {3, {true}}, {4, {true}}}));
    EXPECT_EQ(numbers(inbox), (std::vector<int>{1, 3}));
    EXPECT_EQ(numbers(local), std::vector<int>{4});
}

// A publish with two targets waits only for the windows of its own targets, each on its
// own: a result for the results queue and a tenant's queue whose window is full (its
// publishes unanswered) is written to the results queue at once and to the tenant's
// queue when that has room. (It waited whole in the line of its first target, the
// results queue, and every later result of the publisher behind it.)
TEST_F(BlockedPublishing, EachTargetWaitsForItsOwnWindowOnly) {
    std::string results = unique("results"), tenant = unique("tenant");
    Bench bench(Options{{"rabbitmq-results", results}, {"rabbitmq-throttle", "2"}});
    bench.queues({results, tenant});
    LogRecorder log;
    Alarm alarm;
    ASSERT_EQ(alarm.status, 0) << alarm.out;
    Answers answers;
    // (the tenant's window filled by two notifications to it)
    bench.publisher->toDeliveryStatusNotifications(Value(tenant), numbered(1), answers.at(1));
    ASSERT_TRUE(heardBlocked(log));
    bench.publisher->toDeliveryStatusNotifications(Value(tenant), numbered(2), answers.at(2));
    auto message = bench.message(R"({"recipient": "a@example.org", "n": 3, "queues": {"success": ")" + tenant +
                                 R"("}})");
    message->processed();
    bench.publisher->toSuccess(message, answers.at(3));
    message.reset();
    taken(*bench.publisher);
    std::uint64_t resultsOpen = 0, tenantOpen = 0;
    std::size_t waiting = 0;
    auto* publisher = bench.publisher.get();
    auto looked = std::make_shared<std::promise<void>>();
    publisher->schedule(new Call(&counted, [&, publisher, looked] {
        resultsOpen = publisher->channel()->unanswered(results);
        tenantOpen = publisher->channel()->unanswered(tenant);
        waiting = publisher->channel()->waiting();
        looked->set_value();
    }));
    looked->get_future().wait();
    EXPECT_EQ(resultsOpen, 1u);
    EXPECT_EQ(tenantOpen, 2u);
    EXPECT_EQ(waiting, 1u);
    alarm.lift();
    ASSERT_TRUE(answers.wait({1, 2, 3}));
    EXPECT_EQ(answers.answers(), (std::map<int, std::vector<bool>>{{1, {true}}, {2, {true}}, {3, {true}}}));
    EXPECT_EQ(numbers(results), std::vector<int>{3});
    EXPECT_EQ(numbers(tenant), (std::vector<int>{1, 2, 3}));
}

// The broker tells of an alarm only after a connection's next publish: after a quiet
// time a withdrawable document is not written before a small publish that goes nowhere
// is confirmed. Under an alarm that one meets the block, so the document stays open to
// withdrawal and nothing of it reaches the queue after the alarm.
TEST_F(BlockedPublishing, AfterAQuietTimeTheFirstWithdrawableWaitsForTheBrokersAnswer) {
    std::string inbox = unique("inbox");
    Bench bench(Options{{"rabbitmq-inbox", inbox}});
    bench.queues({inbox});
    Answers answers;
    bench.publisher->toInbox(numbered(0), answers.at(0));
    ASSERT_TRUE(answers.wait({0}));
    LogRecorder log;
    Alarm alarm;
    ASSERT_EQ(alarm.status, 0) << alarm.out;
    // longer than the quiet time since the last confirm
    std::this_thread::sleep_for(std::chrono::duration<double>(Rabbit::Lane::quiet + 0.2));
    auto withdrawal = std::make_shared<Rabbit::Withdrawable>();
    bench.publisher->toInbox(numbered(1), answers.at(1), withdrawal);
    ASSERT_TRUE(heardBlocked(log));
    EXPECT_TRUE(withdrawal->withdraw());
    EXPECT_TRUE(answers.wait({1}, 10));
    alarm.lift();
    EXPECT_EQ(answers.answers(), (std::map<int, std::vector<bool>>{{0, {true}}, {1, {false}}}));
    EXPECT_EQ(arriving(inbox, 3), std::vector<int>{0});
}

// A body above the broker's real limit (lower than rabbitmq-maxmessagesize says: the broker
// does not announce it) makes the broker close the channel it came on. It goes on a
// channel of the large bodies: the small documents handed over with it, before and after,
// are all confirmed; the large one's sender hears that it was refused for its size.
TEST_F(BlockedPublishing, ABodyAboveTheBrokersRealLimitCostsNoOtherPublish) {
    int status = -1;
    auto out = fixture("ctl", "eval 'application:set_env(rabbit, max_message_size, 1572864).'", &status);
    ASSERT_EQ(status, 0) << out;
    struct Restore {
        ~Restore() {
            fixture("ctl", "eval 'application:set_env(rabbit, max_message_size, 134217728).'");
            Rabbit::forgetMaximum();
        }
    } restore;
    std::string inbox = unique("inbox");
    Bench bench(Options{{"rabbitmq-inbox", inbox}});
    bench.queues({inbox});
    LogRecorder log;
    Answers answers;
    auto large = std::make_shared<Rabbit::Withdrawable>();
    for (int n = 0; n < 41; ++n) {
        if (n == 20) {
            Value document(fjson_type_object);
            document.set("n", Value(static_cast<long long>(n)));
            document.set("mime", Value(std::string(2 << 20, 'x')));
            bench.publisher->toInbox(document, answers.at(n), large);
        } else {
            bench.publisher->toInbox(numbered(n), answers.at(n));
        }
    }
    std::vector<int> all(41);
    for (int n = 0; n < 41; ++n) all[std::size_t(n)] = n;
    ASSERT_TRUE(answers.wait(all));
    auto got = answers.answers();
    for (int n = 0; n < 41; ++n) EXPECT_EQ(got[n], std::vector<bool>{n != 20}) << n;
    EXPECT_TRUE(large->refusedForSize());
    EXPECT_EQ(log.matching("publisher channel of large bodies closed by the broker's refusal").size(), 1u);
    std::vector<int> expected;
    for (int n = 0; n < 41; ++n)
        if (n != 20) expected.push_back(n);
    EXPECT_EQ(numbers(inbox), expected);
}

// A publisher that stops while the broker blocks it ends at its bound: what still waits is
// never written, each of its senders hears false once, and the end of the alarm brings
// none of it into the queue.
TEST_F(BlockedPublishing, AStopWhileBlockedWritesNothingThatWaits) {
    std::string inbox = unique("inbox");
    Bench bench(Options{{"rabbitmq-inbox", inbox}});
    bench.queues({inbox});
    struct Bound {
        Bound() { Rabbit::Publisher::stopDeadline = 1; }
        ~Bound() { Rabbit::Publisher::stopDeadline = 8; }
    } bound;
    LogRecorder log;
    Alarm alarm;
    ASSERT_EQ(alarm.status, 0) << alarm.out;
    Answers answers;
    bench.publisher->toInbox(numbered(1), answers.at(1), std::make_shared<Rabbit::Withdrawable>());
    ASSERT_TRUE(heardBlocked(log));
    bench.publisher->toInbox(numbered(2), answers.at(2), std::make_shared<Rabbit::Withdrawable>());
    bench.publisher->toInbox(numbered(3), answers.at(3));
    taken(*bench.publisher);
    auto start = std::chrono::steady_clock::now();
    bench.publisher.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    auto got = answers.answers();
    EXPECT_EQ(got, (std::map<int, std::vector<bool>>{{1, {false}}, {2, {false}}, {3, {false}}}));
    alarm.lift();
    // the first was written: the broker may still take it (at least once)
    for (int n : arriving(inbox, 3)) EXPECT_EQ(n, 1);
}

struct Recorder : Rabbit::Watcher {
    void send(Events::Message const& event) override { events.push_back(event.json().str()); }
    Lines events;
};

// runs the loop of the watchers for a while
void spin(Tavolen::Event::Loop& loop, double seconds) {
    struct Stop : Tavolen::Event::TimerHandler {
        explicit Stop(Tavolen::Event::Loop& loop) : loop(loop) {}
        void onExpired() override { loop.stop(); }
        Tavolen::Event::Loop& loop;
    } stop(loop);
    Tavolen::Event::TimerWatcher timer(&loop, &stop, seconds);
    loop.run();
}

TEST_F(Publishing, IdlePublisherReportsItsAddress) {
    Bench bench(Options{});
    Recorder recorder;
    bench.watchers.add(&recorder);
    Lines seen;
    for (int i = 0; i < 40 && seen.empty(); ++i) {
        spin(bench.watcherLoop, 0.25);
        for (auto const& event : recorder.events)
            if (event.find("\"publisher\"") != std::string::npos) seen.push_back(event);
    }
    bench.watchers.remove(&recorder);
    ASSERT_FALSE(seen.empty());
    auto event = Tavolen::JSON::Parsed(seen.back().c_str()).value();
    EXPECT_EQ(event.get("address").str().rfind("127.0.0.1:", 0), 0u) << seen.back();
    EXPECT_EQ(event.get("publish").str(), "0");
    EXPECT_EQ(event.get("storage").str(), "0");
}

} // namespace
