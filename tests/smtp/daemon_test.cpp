// The built program as an SMTP server: it answers on its configured port once it runs,
// publishes what it accepts to its inbox on the rabbitmq fixture's broker, and a local
// recipient of its configuration database to its local queue.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include "base/json/value.h"
#include "fixture.h"
#include "process.h"

namespace {

using ServerTest::Process;
using Tavolen::JSON::Value;

// The directory names are macros that expand to string literals, joined with the text beside them
// at compile time.
std::string const program = BUILD_DIR "/src/application/postvane";
std::string const queues = RABBIT_TESTS "/queues.py";
std::string const dialog = SOURCE_DIR "/../support/smtpdialog.py";

// Captured command output ends in a newline, which would break the configuration line or shell
// command it is put into: "2525\n" becomes "2525".
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Probes whether something listens on the loopback port. The connection is closed again whatever
// the result, so a successful probe is a short session for the server. The port must be a decimal
// number, as std::stoi throws on anything else.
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

// a loopback client connection to the port; -1 when it fails
int dial(std::string const& port) {
    // Unlike accepts(), this leaves a successful connection open and hands the descriptor to the
    // caller, who must close it. The test relies on that to occupy sessions.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

// what arrives within the time (a greeting is one packet)
std::string heard(int fd, int milliseconds) {
    pollfd waiting{fd, POLLIN, 0};
    // A timeout, an error and a peer that closed without a word all end as an empty string, so the
    // caller learns that no greeting came but not why. A descriptor of -1 from a failed dial()
    // ends here as well, because poll skips negative descriptors and runs into the timeout.
    if (::poll(&waiting, 1, milliseconds) <= 0) return {};
    char buffer[512];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, std::size_t(got)) : std::string();
}

std::string broker() {
    // An empty result stands for "no broker fixture", which the test turns into a skip.
    if (Testing::fixtureDir("rabbitmq").empty()) return std::string();
    return "amqp://" + Testing::fixtureValue("rabbitmq", "user") + ":" + Testing::fixtureValue("rabbitmq", "password") +
           "@" + Testing::fixtureValue("rabbitmq", "host") + ":" + Testing::fixtureValue("rabbitmq", "port") + "/";
}

// the message bodies of a queue, taken off it
std::vector<Value> take(std::string const& url, std::string const& queue) {
    // The script prints one JSON object per line, which is why the output is read line by line
    // below.
    std::istringstream in(Testing::capture("/usr/bin/python3 " + queues + " '" + url + "' get " + queue));
    std::vector<Value> out;
    for (std::string line; std::getline(in, line);) {
        Value message = Tavolen::JSON::Parsed(line.c_str()).value();
        // JSON inside JSON: the body is a string in the outer object and holds a document of its
        // own, so it is parsed a second time.
        out.push_back(Tavolen::JSON::Parsed(message.get("body").c_str()).value());
    }
    return out;
}

// Runs one server through its whole life: write the configuration, create the schema, add a local
// recipient, start, deliver a message, fill the session limit and stop by signal. The stages build
// on each other and share the port, the database and the queue prefix, so their order cannot
// change.
TEST(Daemon, AnswersOnItsPortPublishesAndKeepsToItsConnectionLimit) {
    std::string const url = broker();
    if (url.empty()) GTEST_SKIP() << "no broker fixture";
    Testing::TempDir dir;
    std::string const port = trimmed(Testing::capture(BUILD_DIR "/tests/support/pv-freeport"));
    // The process id keeps runs that use the same broker at the same time from reading each
    // other's queues.
    std::string const prefix = "pvsmtp" + std::to_string(::getpid());
    std::string const database = dir.file("postvane.db");
    {
        std::ofstream file(dir.file("config.txt"));
        for (char const* name : {"send", "download", "received", "www"})
            file << name << "-bin-log: " << dir.file(name) << ".bin\n" << name << "-log: " << dir.file(name) << ".log\n";
        // smtp-connections-in is set on purpose: by default the incoming side gets less than the
        // total, and for a total of 2 that would be 1, so the second session below would get no
        // greeting.
        file << "www-dir: " << dir.path() << "\nwww-host: testhost\nserver-id: 7\n"
             << "application-log: " << dir.file("app.log") << "\ndatabase-address: sqlite://" << database
             << "\nlock: " << dir.file("postvane.pid") << "\nsmtp-ip: 127.0.0.1\nsmtp-port: " << port
             << "\nsmtp-range: 127.0.0.0/8\nsmtp-connections: 2\nsmtp-connections-in: 2\nsmtp-connections-per-client: 0"
             << "\ndisable-crash-post: true\nrabbitmq-address: " << url
             << "\nrabbitmq-exchange: " << prefix << "-exchange\ncluster-exchange: " << prefix << "-cluster\n"
             << "www-ip: 127.0.0.1\nwww-port: " << trimmed(Testing::capture(BUILD_DIR "/tests/support/pv-freeport"))
             << "\n";
        for (char const* queue : {"outbox", "results", "dsn", "reports", "refused", "success", "failure", "retry",
                                  "inbox", "local", "unroutable"})
            file << "rabbitmq-" << queue << ": " << prefix << "-" << queue << "\n";
    }
    std::vector<std::string> const args{"--config-file", dir.file("config.txt")};
    // the schema first, then a local recipient in it
    {
        // The repair run must finish before the insert, which needs the locals table, and before
        // the server starts on the same database.
        Process repair(program, {"--config-file", dir.file("config.txt"), "--repair-database"});
        ASSERT_EQ(repair.wait(), 0) << repair.err();
        int status = -1;
        // Three levels of quoting: the backslashes leave an escaped double quote for the shell,
        // which hands Python a plain one around the SQL, where single quotes mark the strings. The
        // commit is needed because sqlite3 opens a transaction for an insert and drops it at exit
        // otherwise.
        Testing::capture("/usr/bin/python3 -c \"import sqlite3; c = sqlite3.connect('" + database +
                             "'); c.execute(\\\"insert into locals (type, incoming, routingkey, queue) values "
                             "('exact', 'postmaster@example.org', '', 0)\\\"); c.commit()\"",
                         &status);
        ASSERT_EQ(status, 0);
    }
    Process process(program, args);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!accepts(port) && std::chrono::steady_clock::now() < deadline) {
        // With WNOHANG the result is 0 while the child still runs. A server that dies at startup
        // therefore fails the test at once, with its error output, instead of using up the 60
        // seconds.
        ASSERT_EQ(::waitpid(process.pid(), nullptr, WNOHANG), 0) << process.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The loop also ends at the deadline, so its end alone does not prove that the port answers.
    ASSERT_TRUE(accepts(port)) << Testing::readFile(dir.file("app.log"));

    // the greeting names the local address; a message to a non-local and a local
    // recipient is confirmed with one line each, in their order
    std::string out = Testing::capture(
        "/usr/bin/python3 '" + dialog + "' raw " + port +
        " '[{\"replies\":1},{\"send\":\"EHLO c\\r\\nMAIL FROM:<a@example.com>\\r\\nRCPT TO:<b@example.net>\\r\\n"
        "RCPT TO:<postmaster@example.org>\\r\\nDATA\\r\\n\"},{\"replies\":6},"
        "{\"send\":\"Subject: d\\r\\n\\r\\nx\\r\\n.\\r\\nQUIT\\r\\n\"},{\"replies\":8,\"timeout\":60}]'");
    // The reply counts in the script are running totals: 1 is the greeting, 6 adds EHLO, MAIL, two
    // RCPT and DATA, and 8 adds the answers to the message and to QUIT. The first output line is
    // the whole conversation as one JSON string.
    std::string const text = Tavolen::JSON::Parsed(out.substr(0, out.find('\n')).c_str()).value().str();
    // rfind with position 0 can match nowhere but at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("220 [127.0.0.1] Postvane ESMTP\r\n250-[127.0.0.1] Pleased to meet you\r\n250-PIPELINING\r\n", 0), 0u) << text;
    auto inbox = take(url, prefix + "-inbox");
    auto local = take(url, prefix + "-local");
    // Fatal, because the checks below index the first element of both lists.
    ASSERT_EQ(inbox.size(), 1u) << text;
    ASSERT_EQ(local.size(), 1u) << text;
    // The identifiers are read from the published messages, so this ties the text the client saw
    // to what really reached the two queues.
    EXPECT_NE(text.find("250-2.0.0 Ok, your message has been queued using the following identifiers:\r\n"
                        "250-2.0.0 " + inbox[0].get("message-id").str() + " for b@example.net\r\n"
                        "250 2.0.0 " + local[0].get("message-id").str() + " for postmaster@example.org\r\n"
                        "221 2.0.0 Bye\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(inbox[0].get("connection").get("local-port").numeric(), std::stoi(port));

    // two sessions are the limit (the incoming side may take the whole total when
    // smtp-connections-in says so): a third waits for its greeting until one of them ends
    int first = dial(port), second = dial(port);
    EXPECT_EQ(heard(first, 20000).substr(0, 4), "220 ");
    EXPECT_EQ(heard(second, 20000).substr(0, 4), "220 ");
    int third = dial(port);
    // The third connect succeeds although the server is full, because the kernel completes
    // connections for a listening socket before the program accepts them. What shows the limit is
    // the missing greeting.
    ASSERT_GE(third, 0);
    // Expects silence, so it takes the full 1.5 seconds when it passes. The waits of 20 seconds
    // return as soon as the greeting is there.
    EXPECT_EQ(heard(third, 1500), "");
    ::close(first);
    EXPECT_EQ(heard(third, 20000).substr(0, 4), "220 ");
    ::close(second);
    ::close(third);

    process.signal(SIGTERM);
    // Waiting for the exit comes before reading the log, so that the lines written during shutdown
    // are in it.
    EXPECT_EQ(process.wait(60), 0) << process.err();
    std::string const log = Testing::readFile(dir.file("app.log"));
    EXPECT_EQ(log.find("[Critical]"), std::string::npos) << log;
    EXPECT_NE(log.find("Maximum number of SMTP connections reached (2 incoming, 0 outgoing)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Resume accepting SMTP connections"), std::string::npos) << log;
    for (char const* queue : {"inbox", "local"})
        Testing::capture("/usr/bin/python3 " + queues + " '" + url + "' delete " + prefix + "-" + queue);
}

} // namespace
