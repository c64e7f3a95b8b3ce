// Deliveries through external relays: the outgoing SMTP client takes the connection
// hooks of a relay's information and reaches an SMTP sink (tests/support/smtppeer.py)
// through microsocks (SOCKS5) and tinyproxy (HTTP CONNECT) on free loopback ports.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>
#include "clients.h"
#include "fixture.h"
#include "mtasettings.h"
#include "status/mtas/externalmtainfo.h"

using namespace ClientTest;

namespace {

// the sink as a child process: ready once it printed "ready", stopped by closing its
// standard input
class Sink {
public:
    // A failed pipe leaves ready_ false and pid_ at -1, so the caller has to check ready() before
    // using the port. A failed fork ends the same way: with out[1] closed below, no writer is left
    // and the read finds end of file.
    explicit Sink(std::string const& record) : port_(Daemon::freePort()) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        std::string script = std::string(POSTVANE_SOURCE_DIR) + "/tests/support/smtppeer.py";
        std::string port = std::to_string(port_);
        pid_ = ::fork();
        // The child drops its copies of the parent's pipe ends. If it kept in[1], its standard
        // input would never reach end of file and the wait in the destructor would hang.
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execl("/usr/bin/python3", "python3", script.c_str(), port.c_str(), record.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        pollfd p{output_, POLLIN, 0};
        char buffer[64] = {};
        // One read of at most 63 bytes leaves the zeroed last byte as terminator. Silence for 30
        // seconds, end of file or any other first word leaves the sink not ready.
        ready_ = ::poll(&p, 1, 30000) == 1 && ::read(output_, buffer, sizeof buffer - 1) > 0 &&
                 std::string(buffer).rfind("ready", 0) == 0;
    }
    ~Sink() {
        // Closing the input has to come before waitpid, since it is what ends the child.
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        // With the initial -1, waitpid would wait for any child of the test process, a proxy
        // included.
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }
    unsigned short port() const { return port_; }

private:
    unsigned short port_;
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    bool ready_ = false;
};

// Protocol 1 starts microsocks, any other value tinyproxy. The result is null when the port does
// not open.
std::unique_ptr<Daemon::Process> proxy(int protocol, uint16_t port, Testing::TempDir& dir) {
    std::unique_ptr<Daemon::Process> process;
    if (protocol == 1) {
        process = std::make_unique<Daemon::Process>(
            std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
    } else {
        // every port may be asked for
        std::string config = dir.file("tinyproxy.conf");
        FILE* out = std::fopen(config.c_str(), "w");
        std::fprintf(out, "Port %u\nListen 127.0.0.1\nBind 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\nMaxClients 20\n"
                          "LogLevel Error\n", port);
        if (geteuid() == 0) std::fprintf(out, "User nobody\nGroup nogroup\n");
        // Closing flushes the buffered text, so the configuration is complete before tinyproxy
        // starts and reads it.
        std::fclose(out);
        process = std::make_unique<Daemon::Process>(std::vector<std::string>{"tinyproxy", "-d", "-c", config});
    }
    if (!process->waitPort(port)) return nullptr;
    return process;
}

// an owner whose sending address is the relay
class RelayOwner : public SmtpTest::Owner {
public:
    RelayOwner(std::shared_ptr<Status::MtaInfo> info) : Owner(0), info_(std::move(info)) {}
    // The reference stays valid as long as the owner, which shares ownership of the information.
    Status::MtaInfo const& mta() const override { return *info_; }

private:
    std::shared_ptr<Status::MtaInfo> info_;
};

using RelayDeliveries = Clients;

} // namespace

TEST_F(RelayDeliveries, ThroughSocksAndHttpProxies) {
    MtaTest::Tables tables;
    for (int protocol : {1, 2}) {
        SCOPED_TRACE(protocol == 1 ? "microsocks" : "tinyproxy");
        // Declared before the process, so the directory with the configuration and the record is
        // removed only after the proxy object is gone.
        Testing::TempDir dir;
        std::string record = dir.file("record");
        Sink sink(record);
        ASSERT_TRUE(sink.ready());
        uint16_t port = Daemon::freePort();
        auto process = proxy(protocol, port, dir);
        ASSERT_TRUE(process) << "the proxy did not start";
        auto relays = tables.relays({"'192.0.2.1', '', '127.0.0.1', " + std::to_string(port) + ", '" +
                                     (protocol == 1 ? "socks" : "http") + "'"});
        // Stops the test before the index 0 below could reach into an empty list.
        ASSERT_EQ(relays->mtas().size(), 1u);
        auto info = std::make_shared<Status::ExternalMtaInfo>(Tavolen::Dns::IpAddress("192.0.2.1"), "relay.example",
                                                               true, *relays->mtas()[0]);
        RelayOwner owner(info);
        // the sink's port is asked of the proxy, which is where the socket goes
        owner.host = std::make_unique<Email::Smarthost>(
            Tavolen::JSON::Parsed(R"({"hostname":"sink.example","port":)" + std::to_string(sink.port()) + "}").value(),
            email.email().smarthost());
        owner.queue.push_back(make("b@example.org"));
        EXPECT_EQ(run(owner), (Lines{"connected pipelining", "delivered 250", "reusable", "closed"}));
        Tavolen::JSON::Parsed entry(Testing::readFile(record));
        // The recipient in the sink's own record shows that the message came through the proxy,
        // beyond what the client reported.
        EXPECT_NE(entry.value().str().find("b@example.org"), std::string::npos) << entry.value().str();
    }
}
