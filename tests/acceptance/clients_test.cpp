// The SMTP server's places in the whole server, from real sockets: the test routes
// fd01::/48 to the loopback and its clients bind to any address of it (IPV6_FREEBIND), so
// that one host has as many addresses of one /64 as it likes. A client is an IPv4 address
// or an IPv6 /64 in the per-client bound, and incoming sessions never take the share of
// smtp-connections that outgoing delivery keeps.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <string>
#include <vector>
#include "fixture.h"
#include "stage.h"

using Acceptance::eventually;
using Acceptance::Stage;

namespace IncomingPlacesTest {

// IPV6_FREEBIND of linux/in6.h: bind to an address the host does not have
constexpr int freeBind = 78;

// a connection from the source address to the server's port (on ::1 for an IPv6 source)
int dial(std::string const& source) {
    bool const v6 = source.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    bool ok = true;
    if (v6) {
        ok = ::setsockopt(fd, IPPROTO_IPV6, freeBind, &on, sizeof on) == 0;
        sockaddr_in6 from{}, to{};
        from.sin6_family = to.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, source.c_str(), &from.sin6_addr);
        ::inet_pton(AF_INET6, "::1", &to.sin6_addr);
        to.sin6_port = htons(2525);
        ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
             ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    } else {
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        to.sin_port = htons(2525);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
             ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    if (ok) return fd;
    ::close(fd);
    return -1;
}

// the first reply line the server sends within the seconds (empty: none)
std::string heard(int fd, double seconds) {
    std::string text;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (text.find("\r\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, int(left.count())) <= 0) break;
        char chunk[512];
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        text.append(chunk, std::size_t(got));
    }
    return text.substr(0, text.find("\r\n"));
}

// whether the server ends the connection within the seconds
bool ended(int fd, double seconds) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, int(left.count())) <= 0) return false;
        char chunk[512];
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0) return true;
    }
}

// smtp-connections 12 (9 of them incoming, by default), 4 sessions per client. 14 sessions
// from 14 addresses of one /64: 4 greeted, 10 refused with 421 (all 12 places used to go
// to them). A peer from another address is greeted at once. Then sessions from IPv4
// clients fill the incoming side: 9 greeted in all, the others wait, and a message
// published meanwhile is delivered at once through a place that incoming sessions never
// take (it used to wait for them to end).
TEST(IncomingPlaces, ASixtyFourIsOneClientAndIncomingSessionsLeaveOutgoingItsShare) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    int status = -1;
    std::string output = Testing::capture("ip -6 route add local fd01::/48 dev lo 2>&1", &status);
    ASSERT_EQ(status, 0) << output;
    ASSERT_TRUE(stage.startServer("smtp-ip: ::\nsmtp-range: 127.0.0.0/8,fd01::/16\nsmtp-connections: 12\n"
                                  "smtp-connections-per-client: 4\n"))
        << stage.serverErrors() << stage.log();

    std::vector<int> held;
    int greeted = 0, crowded = 0;
    for (int n = 1; n <= 14; ++n) {
        int fd = dial("fd01::" + std::to_string(n));
        ASSERT_GE(fd, 0) << n;
        std::string const line = heard(fd, 10);
        if (line.rfind("220 ", 0) == 0) {
            ++greeted;
            held.push_back(fd);
            continue;
        }
        if (line == "421 4.7.0 Too many connections from your address") ++crowded;
        else ADD_FAILURE() << n << ": " << line;
        // the refused session is gone before the next one comes
        EXPECT_TRUE(ended(fd, 10)) << n;
        ::close(fd);
    }
    EXPECT_EQ(greeted, 4);
    EXPECT_EQ(crowded, 10);
    int peer = dial("127.0.0.5");
    ASSERT_GE(peer, 0);
    EXPECT_EQ(heard(peer, 5).rfind("220 ", 0), 0u);
    held.push_back(peer);

    // IPv4 clients, one session each, up to the incoming side's 9; the rest wait
    std::vector<int> waiting;
    for (int n = 1; n <= 7; ++n) {
        int fd = dial("127.0.1." + std::to_string(n));
        ASSERT_GE(fd, 0) << n;
        std::string const line = heard(fd, n <= 4 ? 10 : 1);
        if (line.empty()) waiting.push_back(fd);
        else {
            held.push_back(fd);
            EXPECT_EQ(line.rfind("220 ", 0), 0u) << n << ": " << line;
        }
    }
    EXPECT_EQ(held.size(), 9u);
    EXPECT_EQ(waiting.size(), 3u);
    EXPECT_NE(stage.log().find("Maximum number of SMTP connections reached (9 incoming, 0 outgoing)"),
              std::string::npos)
        << stage.log();

    auto const start = std::chrono::steady_clock::now();
    ASSERT_TRUE(stage.publish({Acceptance::document("share", "user@a1.test", 1024)}));
    EXPECT_TRUE(eventually(15, [&] { return stage.taken()["share"] >= 1; })) << stage.queues() << stage.log();
    double const took = Acceptance::since(start);
    // a second or so; loose for a loaded machine
    EXPECT_LT(took, 5) << took;

    for (int fd : held) ::close(fd);
    // room again: the sessions that waited are greeted
    for (int fd : waiting) {
        EXPECT_EQ(heard(fd, 20).rfind("220 ", 0), 0u);
        ::close(fd);
    }
    EXPECT_NE(stage.log().find("Resume accepting SMTP connections"), std::string::npos) << stage.log();
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

} // namespace IncomingPlacesTest
