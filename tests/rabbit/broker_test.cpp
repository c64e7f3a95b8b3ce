// The broker clients against the private broker of the rabbitmq fixture: the
// start-up check over address lists, the declarations read back with rabbitmqctl,
// the connection base of the long-lived clients, and the certificate check, also
// against a small TLS endpoint that shows certificates of the tlscerts fixture.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include "amqp/deferred/deferredqueue.h"
#include "amqp/fields/envelope.h"
#include "amqp/core/flags.h"
#include "amqp/fields/numericfield.h"
#include "amqp/fields/table.h"
#include "amqp/tcp/openssl.h"
#include "amqp/tcp/tcpchannel.h"
#include "config/sections/rabbit.h"
#include "openssl/library/functions.h"
#include "openssl/library/library.h"
#include "openssl/tls/sslcontext.h"
#include "rabbit/common/base.h"
#include "rabbit/common/check.h"
#include "rabbit/common/initialize.h"
#include "support.h"

namespace {

using namespace RabbitTest;
using Options = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

// the trust store of the process: the broker's CA, and the test CA once certificates
// of other brokers are made
Testing::TempDir& trust() {
    static Testing::TempDir dir;
    return dir;
}

// a certificate file of the tlscerts script, run once per process
std::string certs(char const* file) {
    static Testing::TempDir dir;
    static bool made = [] {
        auto script = broker("script");
        script = script.substr(0, script.rfind('/')) + "/tlscerts.sh";
        int status = -1;
        auto out = Testing::capture("bash '" + script + "' start '" + dir.file("certs") + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        std::ofstream(trust().file("ca.pem"), std::ios::app) << Testing::readFile(dir.file("certs/ca.crt"));
        return true;
    }();
    (void)made;
    return dir.file("certs/") + file;
}

// the number of entries of a /proc directory
size_t entries(char const* path) {
    size_t n = 0;
    if (DIR* dir = opendir(path)) {
        while (readdir(dir)) ++n;
        closedir(dir);
    }
    return n;
}

class RabbitBroker : public ::testing::Test {
protected:
    void SetUp() override {
        if (broker("port").empty()) GTEST_SKIP() << "no broker fixture";
        // the fixture script's tools for rabbitmqctl
        setenv("POSTVANE_BUILD_DIR", BUILD_DIR, 0);
        AMQP::openssl(Tavolen::OpenSSL::handle());
        static bool once = [] {
            std::ofstream(trust().file("ca.pem")) << Testing::readFile(broker("ca"));
            setenv("SSL_CERT_FILE", trust().file("ca.pem").c_str(), 1);
            return true;
        }();
        (void)once;
    }
};

// --- start-up check

TEST_F(RabbitBroker, CheckSkipsRefusedLoginAndMasksIt) {
    LogRecorder log;
    Rabbit::Addresses addresses(plainAddress("wrong-secret") + ", " + plainAddress());
    Rabbit::Check check(addresses, true);
    EXPECT_EQ(check.index(), 1u);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    std::string prefix = "W:Connection error for amqp://" + broker("user") + ":****@127.0.0.1:" + broker("port") + "/: ";
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
    EXPECT_GT(lines[0].size(), prefix.size());
    EXPECT_EQ(lines[0].find("wrong-secret"), std::string::npos);

    // a set-up that queues nothing succeeds once the channel has closed
    EXPECT_TRUE(check.run([](AMQP::TcpChannel&) {}));
    EXPECT_THROW(check.run(std::function<void(AMQP::TcpChannel&)>()), std::bad_function_call);
    EXPECT_TRUE(check.run([](AMQP::TcpChannel&) {}));
}

TEST_F(RabbitBroker, CheckWithoutAnyBrokerLeavesNothingBehind) {
    size_t descriptors = entries("/proc/self/fd"), threads = entries("/proc/self/task");
    LogRecorder log;
    // a refused login, a port where nothing listens, a certificate for another host
    Rabbit::Addresses addresses(plainAddress("wrong-secret") + ",amqp://127.0.0.1:1/," + secureAddress("127.0.0.1"));
    try {
        Rabbit::Check check(addresses, true);
        ADD_FAILURE() << "a broker answered";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "No AMQP server is accessible");
    }
    auto lines = log.matching("Connection error for ");
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(log.lines());
    EXPECT_NE(lines[1].find("amqp://127.0.0.1:1/: "), std::string::npos);
    EXPECT_NE(lines[2].find(":****@127.0.0.1:" + broker("tls_port") + "/: TLS connection has been rejected"),
              std::string::npos);
    EXPECT_EQ(entries("/proc/self/fd"), descriptors);
    EXPECT_EQ(entries("/proc/self/task"), threads);
}

// --- declarations

// one line of a rabbitmqctl listing per object, keyed by its first column
std::map<std::string, std::string> listing(std::string const& what) {
    std::map<std::string, std::string> rows;
    std::istringstream in(fixture("ctl", what));
    std::string line;
    while (std::getline(in, line)) {
        auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        rows[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return rows;
}

std::string delayArguments(std::string const& exchange, std::string const& outbox, int seconds, bool lazy) {
    // the listing shows an empty text as []
    std::string shown = exchange.empty() ? "[]" : "\"" + exchange + "\"";
    std::string out = "[{\"x-dead-letter-exchange\"," + shown + "},{\"x-dead-letter-routing-key\",\"" + outbox +
                      "\"},{\"x-message-ttl\"," + std::to_string(seconds * 1000) + "}";
    if (lazy) out += ",{\"x-queue-mode\",\"lazy\"}";
    return out + "]";
}

TEST_F(RabbitBroker, Declarations) {
    LogRecorder log;
    Rabbit::Addresses addresses(plainAddress());
    Rabbit::Check check(addresses, true);
    auto declare = [&](Options const& options) {
        Config::Rabbit rabbit(options);
        return check.run(Rabbit::Initialize(rabbit));
    };

    // only an outbox: declared as outbox, inbox, local and dsn, then its delay queues
    EXPECT_TRUE(declare({{"rabbitmq-outbox", "only"}}));
    // an exchange with an unroutable exchange and queue, priorities and lazy queues
    EXPECT_TRUE(declare({{"rabbitmq-outbox", "out2"},
                         {"rabbitmq-exchange", "ex2"},
                         {"rabbitmq-unroutable", "lost2"},
                         {"rabbitmq-results", "results2"},
                         {"rabbitmq-maxpriority", "10"},
                         {"rabbitmq-lazy", "true"}}));
    EXPECT_TRUE(declare({{"rabbitmq-outbox", "transient"}, {"rabbitmq-durable", "false"}}));
    EXPECT_TRUE(declare({{"rabbitmq-outbox", "undeclared"}, {"rabbitmq-declare", "false"}}));
    EXPECT_EQ(log.lines(), Lines{});

    // an inbox that exists with other arguments: its refusal fails the channel, and
    // every later declaration reports the same reason
    EXPECT_TRUE(check.run([](AMQP::TcpChannel& channel) {
        AMQP::Table arguments;
        arguments.set("x-max-priority", AMQP::ULongLong(3));
        channel.declareQueue("inbox5", AMQP::durable, arguments);
    }));
    EXPECT_FALSE(declare({{"rabbitmq-outbox", "out5"}, {"rabbitmq-inbox", "inbox5"}}));
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    std::string first = "C:Unable to declare queue inbox5: ";
    ASSERT_EQ(lines[0].substr(0, first.size()), first) << ::testing::PrintToString(lines);
    std::string reason = lines[0].substr(first.size());
    EXPECT_NE(reason.find("PRECONDITION_FAILED"), std::string::npos) << reason;
    // one line for each later declaration that has a failure callback, in order (the
    // text that the library gives them is its own, so only the names are compared)
    Lines expected{"inbox5", "inbox5", "out5"};
    for (int seconds = 1; seconds <= 1024; seconds *= 2) {
        char name[32];
        std::snprintf(name, sizeof name, "out5+%04d", seconds);
        expected.push_back(name);
    }
    Lines declared;
    for (auto const& line : lines) {
        std::string prefix = "C:Unable to declare queue ";
        if (line.rfind(prefix, 0) != 0) continue;
        auto colon = line.find(": ", prefix.size());
        ASSERT_NE(colon, std::string::npos) << line;
        EXPECT_GT(line.size(), colon + 2) << line;
        declared.push_back(line.substr(prefix.size(), colon - prefix.size()));
    }
    EXPECT_EQ(declared, expected);
    EXPECT_EQ(log.matching("C:channel error during check: ").size(), 1u) << ::testing::PrintToString(lines);
    // the connection stays usable
    EXPECT_TRUE(check.run([](AMQP::TcpChannel&) {}));

    auto queues = listing("list_queues --no-table-headers name durable arguments");
    auto exchanges = listing("list_exchanges --no-table-headers name type durable arguments");
    auto bindings = fixture("ctl", "list_bindings --no-table-headers source_name destination_name routing_key");

    // only an outbox
    EXPECT_EQ(queues["only"], "true\t[]");
    for (int seconds = 1; seconds <= 1024; seconds *= 2) {
        char name[32];
        std::snprintf(name, sizeof name, "only+%04d", seconds);
        EXPECT_EQ(queues[name], "true\t" + delayArguments("", "only", seconds, false)) << name;
    }
    EXPECT_EQ(queues.count("only+2048"), 0u);
    // exchange and unroutable
    EXPECT_EQ(exchanges["lost2"], "direct\ttrue\t[]");
    EXPECT_EQ(exchanges["ex2"], "direct\ttrue\t[{\"alternate-exchange\",\"lost2\"}]");
    EXPECT_EQ(queues["lost2"], "true\t[{\"x-queue-mode\",\"lazy\"}]");
    EXPECT_EQ(queues["out2"], "true\t[{\"x-max-priority\",10},{\"x-queue-mode\",\"lazy\"}]");
    EXPECT_EQ(queues["results2"], "true\t[{\"x-max-priority\",10},{\"x-queue-mode\",\"lazy\"}]");
    EXPECT_EQ(queues["out2+0004"], "true\t" + delayArguments("ex2", "out2", 4, true));
    for (auto const& binding : {"lost2\tlost2\tlost2", "ex2\tout2\tout2", "ex2\tresults2\tresults2",
                                "ex2\tout2+0001\tout2+0001", "ex2\tout2+1024\tout2+1024"}) {
        EXPECT_NE(bindings.find(std::string("\n") + binding + "\n"), std::string::npos) << binding << "\n" << bindings;
    }
    // not durable
    EXPECT_EQ(queues["transient"], "false\t[]");
    EXPECT_EQ(queues["transient+0512"], "false\t" + delayArguments("", "transient", 512, false));
    // declare false
    for (auto const& [name, row] : queues) EXPECT_EQ(name.rfind("undeclared", 0), std::string::npos) << name;
    // the declarations before the refusal stay
    EXPECT_EQ(queues["out5"], "true\t[]");
    EXPECT_EQ(queues["inbox5"], "true\t[{\"x-max-priority\",3}]");
    EXPECT_EQ(queues.count("out5+0001"), 0u);
}

// --- connection base

class RecordingParent : public Rabbit::Parent {
public:
    void reserve(int) override {}
    void emit(Threads::Worker*) override {}
    void emit(Rabbit::Handler*, std::shared_ptr<Email::Message>&&) override {}
    void report(char const* message) override {
        std::lock_guard<std::mutex> guard(lock);
        reports.emplace_back(message);
    }
    void finish() override {}
    Lines taken() {
        std::lock_guard<std::mutex> guard(lock);
        return reports;
    }

    std::mutex lock;
    Lines reports;
};

// a client on a thread of its own; once ready it publishes a burst and notes how many
// publishes the bound on unconfirmed ones held back
class Client : public Rabbit::Base {
public:
    Client(Rabbit::Parent* parent, Config::Rabbit const& rabbit) : Base(parent, rabbit, nullptr) {
        thread_ = std::thread([this] {
            run();
            returned = true;
        });
    }
    ~Client() override {
        if (thread_.joinable()) thread_.join();
    }

    // the local port of the connection (as the broker sees the peer)
    int port() const { return localPort.load(); }

    std::atomic<bool> ready{false}, returned{false};
    std::atomic<int> localPort{0};
    std::atomic<long> held{-1};

private:
    void onReady(AMQP::TcpConnection* connection) override {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(connection->fileno(), reinterpret_cast<sockaddr*>(&address), &length);
        localPort = ntohs(address.sin_port);
        for (int i = 0; i < 200; ++i) reliable_.publish("", "no-such-queue", AMQP::Envelope("x", 1));
        held = long(reliable_.waiting());
        ready = true;
    }

    std::thread thread_;
};

bool waitFor(std::function<bool()> const& condition, double seconds = 15.0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(RabbitBroker, BaseReportsTheClosedConnectionOnce) {
    // the check found the second address; the first is never tried
    Config::Rabbit rabbit(Options{{"rabbitmq-address", plainAddress("wrong-secret") + "," + plainAddress()},
                                  {"rabbitmq-throttle", "0"}});
    rabbit.index(1);
    RecordingParent parent;
    Client client(&parent, rabbit);
    ASSERT_TRUE(waitFor([&] { return client.ready.load() || !parent.taken().empty(); }))
        << "neither ready nor failed";
    ASSERT_TRUE(client.ready) << ::testing::PrintToString(parent.taken());
    // no bound: nothing waits
    EXPECT_EQ(client.held, 0);

    int status = 0;
    auto out = fixture("close", std::to_string(client.port()) + " 'closed by the test'", &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_TRUE(waitFor([&] { return client.returned.load(); })) << "run() did not return";
    auto reports = parent.taken();
    ASSERT_EQ(reports.size(), 1u) << ::testing::PrintToString(reports);
    EXPECT_NE(reports[0].find("closed by the test"), std::string::npos) << reports[0];
}

TEST_F(RabbitBroker, BaseBoundsUnconfirmedPublishes) {
    Config::Rabbit rabbit(Options{{"rabbitmq-address", plainAddress()}, {"rabbitmq-throttle", "5"}});
    RecordingParent parent;
    {
        Client client(&parent, rabbit);
        ASSERT_TRUE(waitFor([&] { return client.ready.load() || !parent.taken().empty(); }));
        ASSERT_TRUE(client.ready) << ::testing::PrintToString(parent.taken());
        EXPECT_EQ(client.held, 195);
        fixture("close", std::to_string(client.port()));
        ASSERT_TRUE(waitFor([&] { return client.returned.load(); }));
    }
    EXPECT_EQ(parent.taken().size(), 1u);
}

TEST_F(RabbitBroker, BaseFailingBeforeReadyReportsOnce) {
    Config::Rabbit rabbit(Options{{"rabbitmq-address", plainAddress("wrong-secret")}});
    RecordingParent parent;
    Client client(&parent, rabbit);
    ASSERT_TRUE(waitFor([&] { return client.returned.load(); })) << "run() did not return";
    EXPECT_FALSE(client.ready);
    EXPECT_EQ(parent.taken().size(), 1u) << ::testing::PrintToString(parent.taken());
}

// --- certificate check against the broker

// the warning block of a certificate that cannot be verified, with the dates masked
Lines block(Lines const& lines) {
    Lines out;
    static std::regex const date("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d");
    for (auto const& line : lines) out.push_back(std::regex_replace(line, date, "DATE"));
    return out;
}

TEST_F(RabbitBroker, TrustedCertificateForTheHostLogsNothing) {
    LogRecorder log;
    Rabbit::Addresses addresses(secureAddress(broker("tls_host")));
    Rabbit::Check check(addresses, true);
    EXPECT_EQ(check.index(), 0u);
    EXPECT_EQ(log.lines(), Lines{});
}

TEST_F(RabbitBroker, CertificateForAnotherHost) {
    std::string url = "amqps://" + broker("user") + ":****@127.0.0.1:" + broker("tls_port") + "/";
    Lines const warning{"W:The SSL certificate of " + url + " cannot be verified",
                        "W:",
                        "W: Certificate subject: ",
                        "W:  common: localhost\n",
                        "W: Certificate issuer: ",
                        "W:  common: Postvane test CA\n",
                        "W: Not before: DATE",
                        "W: Not after: DATE",
                        "W: Version: 3",
                        "W: Key usage: 1",
                        "W:Alt name: localhost",
                        "W:"};
    Rabbit::Addresses addresses(secureAddress("127.0.0.1"));
    {
        LogRecorder log;
        EXPECT_THROW(Rabbit::Check(addresses, true), std::runtime_error);
        Lines expected = warning;
        expected.push_back("W:Connection error for " + url + ": TLS connection has been rejected");
        EXPECT_EQ(block(log.lines()), expected);
    }
    {
        LogRecorder log;
        Rabbit::Check check(addresses, false);
        Lines expected = warning;
        expected.push_back("I:However, Postvane has been configured to accept this unverified connection anyway");
        EXPECT_EQ(block(log.lines()), expected);
    }
}

// --- certificate check against a TLS endpoint with a certificate of our choice

// Accepts one connection on a loopback port, completes the TLS handshake with the
// certificate and closes when the client goes away or sends something (at most 10
// seconds).
class TlsEndpoint {
public:
    TlsEndpoint(std::string const& chain, std::string const& key) : context_(chain.c_str(), key.c_str()) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener_, 4);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsEndpoint() {
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    void serve() {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 10000) != 1) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        namespace OpenSSL = Tavolen::OpenSSL;
        auto* ssl = OpenSSL::SSL_new(context_.handle());
        OpenSSL::SSL_set_fd(ssl, fd);
        OpenSSL::SSL_set_accept_state(ssl);
        OpenSSL::SSL_do_handshake(ssl);
        // until the client closes or, having accepted the certificate, starts to talk
        char buffer[512];
        (void)::recv(fd, buffer, sizeof buffer, 0);
        OpenSSL::SSL_free(ssl);
        ::close(fd);
    }

    Tavolen::OpenSSL::SslContext context_;
    int listener_;
    int port_;
    std::thread thread_;
};

TEST_F(RabbitBroker, CertificatesOfOtherBrokers) {
    struct Case {
        char const* certificate;
        bool refused;
        Lines subject, issuer, altnames;
    } const cases[] = {
        // not in the trust store, although it names the host
        {"selfsigned.crt", true, {"W:  common: localhost\n"}, {"W:  common: localhost\n"}, {"W:Alt name: localhost"}},
        {"expired.crt",
         true,
         {"W:  common: localhost\n"},
         {"W:  common: Postvane Test CA\n"},
         {"W:Alt name: localhost", "W:Alt name: mail.example.test"}},
        // trusted and naming the host: accepted; the endpoint then speaks no AMQP
        {"server-chain.crt", false, {}, {}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.certificate);
        TlsEndpoint endpoint(certs(c.certificate), certs("server.key"));
        std::string address = "amqps://user:secret@localhost:" + std::to_string(endpoint.port()) + "/";
        std::string url = "amqps://user:****@localhost:" + std::to_string(endpoint.port()) + "/";
        LogRecorder log;
        Rabbit::Addresses addresses(address);
        EXPECT_THROW(Rabbit::Check(addresses, true), std::runtime_error);
        auto lines = block(log.lines());
        ASSERT_FALSE(lines.empty());
        if (!c.refused) {
            ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
            EXPECT_EQ(lines[0].find("W:Connection error for " + url + ": "), 0u) << lines[0];
            EXPECT_EQ(lines[0].find("rejected"), std::string::npos) << lines[0];
            continue;
        }
        Lines expected{"W:The SSL certificate of " + url + " cannot be verified", "W:", "W: Certificate subject: "};
        expected.insert(expected.end(), c.subject.begin(), c.subject.end());
        expected.push_back("W: Certificate issuer: ");
        expected.insert(expected.end(), c.issuer.begin(), c.issuer.end());
        for (auto const& line : {"W: Not before: DATE", "W: Not after: DATE", "W: Version: 3", "W: Key usage: 1"})
            expected.push_back(line);
        expected.insert(expected.end(), c.altnames.begin(), c.altnames.end());
        expected.push_back("W:");
        expected.push_back("W:Connection error for " + url + ": TLS connection has been rejected");
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(log.matching("secret").size(), 0u);
    }
}

} // namespace
