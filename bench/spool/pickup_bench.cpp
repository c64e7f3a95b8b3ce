// Files per second from a pickup directory of 2 KB messages to confirmed inbox
// documents (a file is removed only after the broker confirmed its document, so an empty
// directory means every document was confirmed), next to librabbitmq publishing the same
// documents with confirms on one channel. The broker is the one of the test fixture:
// POSTVANE_FIXTURE_RABBITMQ names its state directory (host, port, user, password, vhost).
#include <benchmark/benchmark.h>

#include <amqp.h>
#include <amqp_framing.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/event/loop.h"
#include "base/json/value.h"
#include "base/toolbox/options.h"
#include "brokersupport.h"
#include "config/values/proxy.h"
#include "config/sections/sections.h"
#include "rabbit/clients/connection.h"
#include "emailsettings.h"
#include "spool/directory.h"

namespace {

using Bench::address;
using Bench::value;

// Times two ways of getting the same documents into one inbox queue. ours() writes the files with
// the clock stopped, starts a Spool::Directory on a Rabbit::Connection and polls until the
// directory is empty; theirs() publishes JSON bodies made in advance through Bench::Confirmed.
// Both build a Plain first, since it declares the queues, and both call its purge() after an
// iteration, so that the next one starts with an emptied inbox. message() gives both sides the
// same text for the same index.
constexpr int files = 10000;
constexpr char const* inboxName = "pv.bench.pickup.inbox";
constexpr char const* outboxName = "pv.bench.pickup.outbox";

// a message of about 2 KB for one recipient
std::string message(int index) {
    // The index goes into the recipient, the subject and the Message-ID, so no two files hold the
    // same mail. Whole filler lines of 74 bytes follow until 2048 is reached, so the length lies
    // between 2048 and 2121 bytes and the text ends on a CRLF.
    std::string text = "From: Sender <sender@example.org>\r\nTo: rcpt" + std::to_string(index) +
                       "@example.com\r\nSubject: pickup " + std::to_string(index) +
                       "\r\nMessage-ID: <" + std::to_string(index) + "@example.org>\r\n\r\n";
    while (text.size() < 2048) text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod.\r\n";
    return text;
}

// A librabbitmq connection with channel 1 open for declaring and purging. ours() keeps it beside
// its Rabbit::Connection just for that; theirs() also publishes over it, on channel 2. When the
// login fails, ok stays false and no queue is declared.
struct Plain {
    Plain() {
        connection = amqp_new_connection();
        ok = Bench::login(connection);
        if (!ok) return;
        amqp_channel_open(connection, 1);
        // The zeros stand for passive, durable, exclusive and auto-delete: a queue is created if
        // it is not there, does not survive a broker restart and stays when this connection
        // closes.
        for (char const* name : {inboxName, outboxName})
            amqp_queue_declare(connection, 1, amqp_cstring_bytes(name), 0, 0, 0, 0, amqp_empty_table);
        purge();
    }
    ~Plain() {
        amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(connection);
    }
    // Drops the ready messages of the inbox and leaves the outbox alone. It is a round trip to the
    // broker, so the benchmark loops stop the clock around it.
    void purge() {
        amqp_queue_purge(connection, 1, amqp_cstring_bytes(inboxName));
        amqp_get_rpc_reply(connection);
    }
    amqp_connection_state_t connection;
    bool ok = false;
};

// The connection wants a handler, but ours() reads its progress from the directory, so the
// callbacks do nothing.
struct Owner : Rabbit::ExtendedHandler {
    void onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const&) override {}
    void onError(Rabbit::Connection*, char const*) override {}
    void onClosed(Rabbit::Connection*) override {}
};

// Builds a Config::Spool by way of a command line, so that the values pass through the option
// parser: {"spool-delay", "0"} becomes the argument --spool-delay=0.
class SpoolSettings {
public:
    explicit SpoolSettings(std::map<std::string, std::string> const& given) {
        static char const* names[] = {"spool-directory", "spool-fail-directory", "spool-delay", "spool-remove",
                                      "spool-extract",   "spool-open-files",     "spool-threads", "user", nullptr};
        options_ = std::make_unique<Tavolen::Toolbox::Options>(names);
        std::vector<std::string> args{"bench"};
        for (auto const& [name, text] : given) args.push_back("--" + name + "=" + text);
        // argv points into the strings of args, so args has to be complete before the first
        // c_str() is taken: a later push_back could move the strings. The closing null is not part
        // of the count given to parse().
        std::vector<char const*> argv;
        for (auto const& arg : args) argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        options_->parse(int(args.size()), argv.data());
        Config::Proxy proxy(options_.get());
        spool_ = std::make_unique<Config::Spool>(proxy);
    }
    Config::Spool const& operator*() const { return *spool_; }

private:
    // Declared before spool_ and so destroyed after it, since the section was read from these
    // options.
    std::unique_ptr<Tavolen::Toolbox::Options> options_;
    std::unique_ptr<Config::Spool> spool_;
};

bool empty(std::string const& path) {
    DIR* dir = ::opendir(path.c_str());
    bool result = true;
    while (dirent* entry = ::readdir(dir)) {
        // Skips just "." and "..": the name ends at d_name[1] in the first and at d_name[2] in the
        // second. Anything else counts as content, a hidden file such as ".m1" too, and the first
        // such entry ends the scan.
        if (entry->d_name[0] == '.' && (!entry->d_name[1] || (entry->d_name[1] == '.' && !entry->d_name[2]))) continue;
        result = false;
        break;
    }
    ::closedir(dir);
    return result;
}

void ours(benchmark::State& state) {
    if (value("port").empty()) {
        state.SkipWithError("no broker: set POSTVANE_FIXTURE_RABBITMQ");
        return;
    }
    Plain plain;
    EmailTest::Settings settings({{"rabbitmq-address", address()},
                                  {"rabbitmq-outbox", outboxName},
                                  {"rabbitmq-inbox", inboxName},
                                  {"rabbitmq-publishers", std::to_string(state.range(2))},
                                  {"rabbitmq-persistent", "false"}});
    // Locals are destroyed in reverse order, so the connection goes before the owner and the loop
    // it was given pointers to.
    Tavolen::Event::ThreadLoop loop;
    Owner owner;
    Rabbit::Connection connection(&loop, &owner, nullptr, nullptr, settings.rabbit(), settings.email());
    std::string dir = std::filesystem::temp_directory_path() / ("pv-pickup-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    SpoolSettings spool({{"spool-directory", dir},
                         {"spool-delay", "0"},
                         {"spool-open-files", std::to_string(state.range(0))},
                         {"spool-threads", std::to_string(state.range(1))}});
    for (auto _ : state) {
        state.PauseTiming();
        // Each ofstream is a temporary that closes at the end of its statement, so the files are
        // completely written before the Directory exists.
        for (int i = 0; i < files; ++i) std::ofstream(dir + "/m" + std::to_string(i)) << message(i);
        state.ResumeTiming();
        {
            // Starting and stopping the Directory both fall into the timed part, and the inner
            // block ends its life before the purge. The sleep lets the end go unnoticed for about
            // 2 ms.
            Spool::Directory directory(connection, *spool);
            while (!empty(dir)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        state.PauseTiming();
        plain.purge();
        state.ResumeTiming();
    }
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(state.iterations() * files);
}

void theirs(benchmark::State& state) {
    if (value("port").empty()) {
        state.SkipWithError("no broker: set POSTVANE_FIXTURE_RABBITMQ");
        return;
    }
    Plain plain;
    if (!plain.ok) {
        state.SkipWithError("cannot connect");
        return;
    }
    uint64_t limit = uint64_t(state.range(0));
    amqp_connection_state_t connection = plain.connection;
    // Confirm mode is set per channel: channel 2 gets it for publishing, while channel 1 stays
    // plain for the purge.
    amqp_channel_open(connection, 2);
    amqp_confirm_select(connection, 2);
    amqp_get_rpc_reply(connection);
    // the documents as the pickup directory builds them, made beforehand
    std::vector<std::string> bodies;
    for (int i = 0; i < files; ++i) {
        Tavolen::JSON::Value json(fjson_type_object);
        json.set("hostname", Tavolen::JSON::Value("bench.example.org"));
        json.set("recipient", Tavolen::JSON::Value("rcpt" + std::to_string(i) + "@example.com"));
        json.set("envelope", Tavolen::JSON::Value("sender@example.org"));
        json.set("mime", Tavolen::JSON::Value(message(i)));
        bodies.push_back(json.str());
    }
    amqp_basic_properties_t properties{};
    // Only properties whose flag is set are sent. The delivery mode is not among them, so the
    // messages are transient, in line with rabbitmq-persistent=false in ours().
    properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG;
    properties.content_type = amqp_cstring_bytes("application/json");
    properties.content_encoding = amqp_cstring_bytes("identity");
    Bench::Confirmed confirms(connection);
    for (auto _ : state) {
        for (auto& body : bodies) {
            // amqp_bytes_t borrows the bytes of body through a non-const pointer, hence auto&
            // without const. The bodies are reused in every iteration.
            confirms.publish(2, inboxName, &properties, amqp_bytes_t{body.size(), body.data()}, limit);
        }
        confirms.finish();
        state.PauseTiming();
        plain.purge();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * files);
}

// The arguments arrive as state.range(0) to state.range(2): {100, 4, 1} means 100 open files, 4
// threads and 1 publisher. Wall time is used because the calling thread mostly sleeps while ours()
// waits, so its CPU time would say little. Two iterations make 20000 items.
BENCHMARK(ours)
    ->Args({10, 1, 1})
    ->Args({100, 4, 1})
    ->Args({100, 4, 4})
    ->ArgNames({"open-files", "threads", "publishers"})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The argument is the limit passed to each publish() call.
BENCHMARK(theirs)->Arg(10)->Arg(1000)->ArgNames({"unconfirmed"})->Iterations(2)->UseRealTime()->Unit(
    benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
