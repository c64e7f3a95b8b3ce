// The whole server on the road of a message: documents published to the outbox travel
// through the delivery tree to SMTP sinks on port 25 of loopback addresses, and their
// results reach the results queue. Runs inside `unshare --net --mount` through
// tests/fixtures/roadns.sh (root), which provides the sending addresses 127.0.0.2-5, the
// name server for the .test domains and the broker; outside it every test is skipped.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "base/json/value.h"
#include "fixture.h"
#include "process.h"
#include "slotsinks.h"

using ServerTest::Process;

namespace {

std::string const program = BUILD_DIR "/src/application/postvane";
std::string const queues = POSTVANE_SOURCE_DIR "/tests/rabbit/queues.py";
std::string const publisher = POSTVANE_SOURCE_DIR "/tests/road/publish.py";

// the host names of the sending addresses (the mtanames rows of every test)
std::map<std::string, std::string> const names{{"127.0.0.2", "mta2.road.test"},
                                               {"127.0.0.3", "mta3.road.test"},
                                               {"127.0.0.4", "mta4.road.test"},
                                               {"127.0.0.5", "mta5.road.test"}};

std::string brokerValue(std::string const& name) {
    std::string text = Testing::readFile(std::string(std::getenv("ROAD_BROKER")) + "/" + name);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

bool accepts(std::string const& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// waits (checking every 100 ms) until the condition holds or the seconds are up
bool waitFor(std::function<bool()> const& condition, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// One server with its settings, configuration database and queue names of its own.
class Road : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("ROAD_NAMESPACE")) GTEST_SKIP() << "runs inside tests/fixtures/roadns.sh";
        url_ = "amqp://" + brokerValue("user") + ":" + brokerValue("password") + "@127.0.0.1:" + brokerValue("port") +
               "/";
        prefix_ = "road" + std::to_string(++runs_);
    }

    void TearDown() override {
        if (server_) stop();
    }

    // the settings file; extra lines are appended
    void configure(std::string const& extra = std::string()) {
        port_ = trimmed(Testing::capture(BUILD_DIR "/tests/support/pv-freeport"));
        std::ofstream file(dir_.file("config.txt"));
        for (char const* name : {"send", "download", "received", "www"})
            file << name << "-bin-log: " << dir_.file(name) << ".bin\n"
                 << name << "-log: " << dir_.file(name) << ".log\n";
        file << "www-dir: " << dir_.path() << "\nwww-host: localhost\nserver-id: 1\n"
             << "application-log: " << dir_.file("app.log") << "\n"
             << "database-address: sqlite://" << dir_.file("postvane.db") << "\n"
             << "lock: " << dir_.file("postvane.pid") << "\n"
             << "smtp-ip: 127.0.0.1\nsmtp-port: " << port_ << "\n"
             << "disable-crash-post: true\n"
             << "rabbitmq-address: " << url_ << "\n"
             << "rabbitmq-exchange: " << prefix_ << "-exchange\n";
        for (char const* queue : {"outbox", "results", "dsn", "reports", "refused", "success", "failure", "retry",
                                  "inbox", "local", "unroutable"})
            file << "rabbitmq-" << queue << ": " << queue_(queue) << "\n";
        file << extra;
        file.close();

        // the database with a host name for every sending address
        int status = -1;
        std::string output = Testing::capture(call() + " --repair-database 2>&1", &status);
        ASSERT_EQ(status, 0) << output;
        std::ofstream sql(dir_.file("names.sql"));
        for (auto const& [address, name] : names)
            sql << "insert into mtanames (ip, name) values ('" << address << "', '" << name << "');\n";
        sql.close();
        output = Testing::capture("/usr/bin/python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
                                  "c.executescript(open(sys.argv[2]).read()); c.commit()' " +
                                      dir_.file("postvane.db") + " " + dir_.file("names.sql") + " 2>&1",
                                  &status);
        ASSERT_EQ(status, 0) << output;
    }

    // starts the server and waits until it takes SMTP connections
    void start() {
        server_ = std::make_unique<Process>(program, std::vector<std::string>{"--config-file", dir_.file("config.txt")});
        bool up = waitFor(
            [&] {
                if (::waitpid(server_->pid(), nullptr, WNOHANG) != 0) return true;
                return accepts(port_);
            },
            60);
        ASSERT_TRUE(up) << log();
        ASSERT_EQ(::waitpid(server_->pid(), nullptr, WNOHANG), 0) << server_->err() << log();
    }

    // SIGTERM: the orderly stop ends with status 0
    void stop() {
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->wait(90), 0) << server_->err() << log();
        server_.reset();
    }

    std::string queue_(std::string const& name) const { return prefix_ + "-" + name; }
    std::string call() const { return program + " --config-file " + dir_.file("config.txt"); }
    std::string log() const { return Testing::readFile(dir_.file("app.log")); }

    // publishes the documents as persistent messages, with confirms
    void publish(std::vector<std::string> const& documents) {
        Tavolen::JSON::Value list;
        for (auto const& document : documents) list.append(Tavolen::JSON::Value(document));
        std::ofstream(dir_.file("documents.json")) << list.str();
        int status = -1;
        std::string output = Testing::capture("/usr/bin/python3 " + publisher + " '" + url_ + "' " + queue_("outbox") +
                                                  " " + dir_.file("documents.json") + " 2>&1",
                                              &status);
        ASSERT_EQ(status, 0) << output;
    }

    // the ready messages of a queue (-1: no such queue)
    long ready(std::string const& queue) {
        std::string state = Testing::capture("/usr/bin/python3 " + queues + " '" + url_ + "' state " + queue);
        if (state.rfind("(none)", 0) == 0) return -1;
        return std::atol(state.c_str());
    }

    // takes every message of the queue: the documents
    std::vector<Tavolen::JSON::Value> take(std::string const& queue) {
        std::vector<Tavolen::JSON::Value> documents;
        std::istringstream lines(Testing::capture("/usr/bin/python3 " + queues + " '" + url_ + "' get " + queue));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) continue;
            auto entry = Tavolen::JSON::Parsed(line).value();
            documents.push_back(Tavolen::JSON::Parsed(entry["body"].str()).value());
        }
        return documents;
    }

    // the messages held by the outbox's delay queues, by queue name
    std::map<std::string, long> delayed() {
        std::map<std::string, long> held;
        std::istringstream lines(Testing::capture("bash " + brokerValue("script") + " ctl " +
                                                  std::getenv("ROAD_BROKER") + " list_queues name messages"));
        std::string delays = queue_("outbox") + "+";
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string name;
            long count = 0;
            fields >> name >> count;
            if (name.rfind(delays, 0) == 0 && count > 0) held[name] = count;
        }
        return held;
    }

    // an outbox document
    static std::string document(std::string const& recipient, std::string const& mime) {
        auto escape = [](std::string const& text) {
            std::string out;
            for (char c : text) {
                if (c == '\r') out += "\\r";
                else if (c == '\n') out += "\\n";
                else if (c == '"' || c == '\\') out += std::string("\\") + c;
                else out += c;
            }
            return out;
        };
        return R"({"envelope": "sender@road.test", "recipient": ")" + recipient + R"(", "mime": ")" + escape(mime) +
               R"("})";
    }

    static int runs_;
    Testing::TempDir dir_;
    std::string url_, prefix_, port_;
    std::unique_ptr<Process> server_;
};

int Road::runs_ = 0;

// the result of a results-queue document, by its recipient
std::map<std::string, Tavolen::JSON::Value> byRecipient(std::vector<Tavolen::JSON::Value> const& documents) {
    std::map<std::string, Tavolen::JSON::Value> results;
    for (auto const& document : documents) results[document["recipient"].str()] = document;
    return results;
}

} // namespace

// Every published document reaches the sink once, from one of the sending addresses
// greeting with its configured name, with the envelope of the document and the content
// as published (a line that starts with a dot is stuffed on the wire and unstuffed by
// the sink); every result is "accepted" and nothing stays in the outbox or its delay
// queues.
TEST_F(Road, EveryMessageReachesTheSinkFromASendingAddress) {
    StatusTest::Sink sink("127.0.0.10", {"--log-data"});
    ASSERT_TRUE(sink.ready());
    configure();
    start();

    int const count = 20;
    std::map<std::string, std::string> mimes;
    std::vector<std::string> documents;
    for (int i = 0; i < count; ++i) {
        std::string recipient = "rcpt" + std::to_string(i) + "@sink.test";
        std::string mime = "From: sender@road.test\r\nTo: " + recipient + "\r\nSubject: road " + std::to_string(i) +
                           "\r\nMessage-ID: <road" + std::to_string(i) + "@road.test>\r\n\r\n" +
                           ".a line that starts with a dot\r\n..and two\r\nbody " + std::to_string(i) + "\r\n";
        mimes[recipient] = mime;
        documents.push_back(document(recipient, mime));
    }
    publish(documents);

    ASSERT_TRUE(waitFor([&] { return ready(queue_("results")) >= count; }, 90)) << log();
    auto results = byRecipient(take(queue_("results")));
    ASSERT_EQ(results.size(), std::size_t(count));
    for (auto const& [recipient, document] : results) {
        auto result = document["results"].get(0);
        EXPECT_EQ(document["results"].size(), 1u) << document.str();
        EXPECT_EQ(result["result"].str(), "accepted") << document.str();
        EXPECT_EQ(result["code"].numeric(), 250) << document.str();
        EXPECT_EQ(names.count(result["from"].str()), 1u) << document.str();
        EXPECT_EQ(result["to"].str(), "127.0.0.10") << document.str();
    }

    auto data = sink.entries("data");
    ASSERT_EQ(data.size(), std::size_t(count));
    std::set<std::string> seen;
    for (auto const& entry : data) {
        std::string peer = entry["peer"].str();
        ASSERT_EQ(names.count(peer), 1u) << entry.str();
        EXPECT_EQ(entry["helo"].str(), names.at(peer)) << entry.str();
        EXPECT_EQ(entry["from"].str(), "sender@road.test");
        ASSERT_EQ(entry["to"].size(), 1u);
        std::string recipient = entry["to"].get(0).str();
        EXPECT_TRUE(seen.insert(recipient).second) << recipient << " twice";
        ASSERT_EQ(mimes.count(recipient), 1u) << recipient;
        EXPECT_EQ(entry["content"].str(), mimes[recipient]);
    }

    EXPECT_EQ(ready(queue_("outbox")), 0);
    EXPECT_TRUE(delayed().empty());
    stop();
    EXPECT_EQ(log().find("[Critical]"), std::string::npos) << log();
}

// A temporary refusal sends the message to a delay queue, from where it comes back and
// is tried again; a permanent one fails it after one attempt.
TEST_F(Road, RefusalsAreRetriedOrFailedAsTheirRepliesSay) {
    StatusTest::Sink soft("127.0.0.11", {"--rcpt", "450 4.2.0 mailbox busy"});
    StatusTest::Sink hard("127.0.0.12", {"--rcpt", "550 5.1.1 no such user"});
    ASSERT_TRUE(soft.ready());
    ASSERT_TRUE(hard.ready());
    configure("retry-interval: 2\n");
    start();

    publish({document("later@soft.test", "Subject: soft\r\n\r\nbody\r\n"),
             document("never@hard.test", "Subject: hard\r\n\r\nbody\r\n")});

    // the refused one: its final result
    std::vector<Tavolen::JSON::Value> results;
    ASSERT_TRUE(waitFor(
        [&] {
            for (auto const& document : take(queue_("results"))) results.push_back(document);
            return !results.empty();
        },
        90))
        << log();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["recipient"].str(), "never@hard.test");
    auto failure = results[0]["results"].get(0);
    EXPECT_EQ(failure["code"].numeric(), 550) << results[0].str();
    EXPECT_EQ(failure["status"].str(), "5.1.1") << results[0].str();
    EXPECT_EQ(failure["result"].str(), "error") << results[0].str();

    // the deferred one waits in the delay queue of the retry interval and comes back
    auto rcpts = [](StatusTest::Sink const& sink) {
        int n = 0;
        for (auto const& entry : sink.entries("command")) n += entry["line"].str().rfind("RCPT", 0) == 0;
        return n;
    };
    bool waited = false;
    EXPECT_TRUE(waitFor(
        [&] {
            waited = waited || delayed().count(queue_("outbox") + "+0002") != 0;
            return waited && rcpts(soft) >= 2;
        },
        60))
        << log();
    EXPECT_EQ(rcpts(hard), 1);
    // no final result for the deferred message
    EXPECT_TRUE(take(queue_("results")).empty());
    stop();
    EXPECT_EQ(log().find("[Critical]"), std::string::npos) << log();
}

// A recipient domain that does not exist reaches no sink, and its message is not lost:
// it has its result (a DNS error, "5.4.4") or, when the route choice leaves it waiting in
// the domain's DNS-error group, goes back to the outbox at the orderly stop, which that
// does not hold up.
TEST_F(Road, AMissingDomainReachesNoSinkAndItsMessageIsKept) {
    StatusTest::Sink sink("127.0.0.10", {"--log-data"});
    ASSERT_TRUE(sink.ready());
    configure();
    start();
    publish({document("nobody@missing.test", "Subject: missing\r\n\r\nbody\r\n"),
             document("somebody@sink.test", "Subject: there\r\n\r\nbody\r\n")});
    // the message of the existing domain is delivered meanwhile
    ASSERT_TRUE(waitFor([&] { return sink.entries("data").size() == 1; }, 90)) << log();
    // the other one is taken and held (or settled)
    ASSERT_TRUE(waitFor([&] { return ready(queue_("outbox")) == 0; }, 30)) << log();
    // until the missing domain's message has its result beside the other's (it comes at
    // once when it comes); one that waits in the DNS-error group has none, and the stop
    // then finds it there
    waitFor([&] { return ready(queue_("results")) >= 2; }, 10);
    stop();
    auto results = byRecipient(take(queue_("results")));
    long back = ready(queue_("outbox"));
    if (results.count("nobody@missing.test")) {
        auto result = results["nobody@missing.test"]["results"].get(0);
        EXPECT_EQ(result["state"].str(), "dns") << result.str();
        EXPECT_EQ(result["result"].str(), "error") << result.str();
        EXPECT_EQ(result["status"].str(), "5.4.4") << result.str();
        EXPECT_EQ(back, 0);
    } else {
        EXPECT_EQ(back, 1);
    }
    EXPECT_EQ(results.count("somebody@sink.test"), 1u);
    for (auto const& entry : sink.entries("command")) EXPECT_EQ(entry["line"].str().find("missing.test"), std::string::npos);
    EXPECT_EQ(log().find("[Critical]"), std::string::npos) << log();
}

namespace {

// the documents of n messages to load.test, by recipient
std::vector<std::string> loadDocuments(int n, std::set<std::string>& recipients) {
    std::vector<std::string> documents;
    for (int i = 0; i < n; ++i) {
        std::string recipient = "r" + std::to_string(i) + "@load.test";
        recipients.insert(recipient);
        std::string document = R"({"envelope": "sender@road.test", "recipient": ")" + recipient +
                               R"(", "mime": "Subject: load\r\nMessage-ID: <load)" + std::to_string(i) +
                               R"(@road.test>\r\n\r\nbody\r\n"})";
        documents.push_back(document);
    }
    return documents;
}

// the recipients of the sink's messages
std::set<std::string> delivered(StatusTest::Sink const& sink) {
    std::set<std::string> recipients;
    for (auto const& entry : sink.entries("data")) recipients.insert(entry["to"].get(0).str());
    return recipients;
}

} // namespace

// With persistent messages, a server killed in the middle of a run loses nothing: after
// a restart every message has reached the sink at least once and has its result. What
// the killed server had parked in its temporary queues is taken up by the restarted one
// (from the record next to its lock file), not left there for the queues' hour.
TEST_F(Road, AKilledServerLosesNoMessage) {
    StatusTest::Sink sink("127.0.0.13", {"--log-data"});
    ASSERT_TRUE(sink.ready());
    // a message deferred on the way (a connection lost with the server) comes back soon
    configure("rabbitmq-persistent: true\nrabbitmq-durable: true\nretry-interval: 2\n");
    start();
    std::set<std::string> recipients;
    publish(loadDocuments(100, recipients));
    ASSERT_TRUE(waitFor([&] { return sink.entries("data").size() >= 10; }, 90)) << log();
    server_->signal(SIGKILL);
    EXPECT_EQ(server_->wait(30), 1000 + SIGKILL);
    server_.reset();

    start();
    std::set<std::string> settled;
    EXPECT_TRUE(waitFor(
        [&] {
            for (auto const& document : take(queue_("results"))) {
                EXPECT_EQ(document["results"].get(document["results"].size() - 1)["code"].numeric(), 250)
                    << document.str();
                settled.insert(document["recipient"].str());
            }
            return settled.size() == recipients.size();
        },
        120))
        << settled.size() << " results; " << log();
    EXPECT_EQ(settled, recipients);
    EXPECT_EQ(delivered(sink), recipients);
    stop();
}

// A broker restart in the middle of a run ends the server with "RabbitMQ error: ";
// started again, it completes the run without losing a message: the temporary queues
// of the first server (durable, their messages persistent) are taken up by the second.
TEST_F(Road, ABrokerRestartEndsTheServerAndARestartCompletesTheRun) {
    StatusTest::Sink sink("127.0.0.13", {"--log-data"});
    ASSERT_TRUE(sink.ready());
    // a message deferred on the way (a connection lost with the server) comes back soon
    configure("rabbitmq-persistent: true\nrabbitmq-durable: true\nretry-interval: 2\n");
    start();
    std::set<std::string> recipients;
    publish(loadDocuments(100, recipients));
    ASSERT_TRUE(waitFor([&] { return sink.entries("data").size() >= 10; }, 90)) << log();
    int status = -1;
    // the restarted broker outlives the test: it gets none of this process's descriptors
    // (the sink's input among them, whose end tells the sink to stop)
    std::string output = Testing::capture("/usr/bin/python3 -c 'import os, sys; os.closerange(3, 65536); "
                                          "os.execv(\"/bin/bash\", [\"bash\"] + sys.argv[1:])' " +
                                              brokerValue("script") + " restart " + std::getenv("ROAD_BROKER") +
                                              " 2>&1",
                                          &status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(server_->wait(120), 1) << server_->err();
    server_.reset();
    EXPECT_NE(log().find("RabbitMQ error: "), std::string::npos) << log();

    start();
    std::set<std::string> settled;
    EXPECT_TRUE(waitFor(
        [&] {
            for (auto const& document : take(queue_("results"))) settled.insert(document["recipient"].str());
            return settled.size() == recipients.size();
        },
        120))
        << settled.size() << " results; " << log();
    EXPECT_EQ(settled, recipients);
    EXPECT_EQ(delivered(sink), recipients);
    stop();
}
