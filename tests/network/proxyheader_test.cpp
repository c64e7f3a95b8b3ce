/*
 * Sends hand-built PROXY headers through real loopback connections and checks what ProxyHeader
 * parses, what it refuses and what it leaves unread. The helpers compose the bytes, RawPair writes
 * them on the client end, and the parser gets the server descriptor, a list of trusted networks
 * and a time limit. Parsing happens in the constructor, so a bad header shows up as an exception,
 * and several tests compare its exact text. Two tests go beyond hand-made bytes: one reads the
 * addresses of real sockets, the other lets a haproxy process write the header.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <thread>
#include "daemon.h"
#include "fixture.h"
#include "loopback.h"
#include "network/peers/netaddress.h"
#include "network/peers/proxyheader.h"
#include "network/tcp/tcpwatcher.h"

using namespace Loopback;
using Tavolen::Event::ThreadLoop;
using Tavolen::Network::PeerAddress;
using Tavolen::Network::ProxyHeader;
using Tavolen::Network::SocketAddress;
using Tavolen::Network::TempSocketFlags;
using Tavolen::Network::TrustedProxies;

namespace {

// A connection on loopback without a loop: client and accepted server descriptors.
struct RawPair {
    // The zeroed port makes the kernel choose one; getsockname() writes it back into the address
    // that connect() then uses. The connect completes against the listen queue, so one thread can
    // connect first and accept afterwards without blocking itself.
    RawPair() {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 1);
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        server = accept(listener, nullptr, nullptr);
        close(listener);
    }
    // After hangup() the client is -1. Closing the old number a second time could hit a descriptor
    // opened since.
    ~RawPair() {
        if (client >= 0) close(client);
        close(server);
    }
    // A failed ASSERT leaves only this helper, not the calling test.
    void send(std::string const& bytes) const { ASSERT_EQ(write(client, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Bytes already sent stay readable on the server side; after them the reader sees end of
    // stream instead of silence.
    void hangup() {
        close(client);
        client = -1;
    }
    // what is waiting on the server side after the header
    std::string rest() const {
        char buffer[256];
        // MSG_DONTWAIT turns an empty queue into an error instead of a wait. That and end of
        // stream both give an empty string.
        ssize_t n = recv(server, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
    }
    int client = -1;
    int server = -1;
};

// The length is given because the fifth byte is zero: without it the string would end after four
// bytes.
std::string const signature("\r\n\r\n\0\r\nQUIT\n", 12);

// a version 2 header: command, family byte, then the rest as given
std::string header(int command, int family, std::string const& body) {
    std::string out = signature;
    // The high four bits carry the version and the low four the command, so command 1 gives 0x21.
    out += char(0x20 | command);
    out += char(family);
    // The length counts only what follows the 16 fixed bytes, high byte first: a body of 36 gives
    // 0x00 0x24.
    out += char(body.size() >> 8);
    out += char(body.size() & 0xff);
    return out + body;
}

// Two addresses of four bytes, then two ports in network order: 0x9c40 is 40000 and 0x0019 is 25.
// The explicit length keeps the zero bytes inside.
std::string ipv4Block() {
    // 198.51.100.1:40000 to 192.0.2.10:25
    return std::string("\xc6\x33\x64\x01\xc0\x00\x02\x0a\x9c\x40\x00\x19", 12);
}

TrustedProxies const loopback{"127.0.0.0/8"};

// Returns the text of the exception a parse ends with, or "no exception" if it succeeds. Without
// hangup the connection stays open, so input that stops short can end only by the timeout, given
// in seconds.
std::string failure(std::string const& bytes, bool hangup, double timeout = 1.0) {
    RawPair pair;
    pair.send(bytes);
    if (hangup) pair.hangup();
    try {
        ProxyHeader header(pair.server, loopback, timeout);
    } catch (std::runtime_error const& error) {
        return error.what();
    }
    return "no exception";
}

} // namespace

TEST(ProxyHeader, Ipv4WithAddresses) {
    RawPair pair;
    // Header and first client line go out in one write, so a parser that reads too far would
    // swallow part of the line.
    pair.send(header(1, 0x11, ipv4Block()) + "EHLO client\r\n");
    ProxyHeader proxy(pair.server, loopback, 1.0);
    EXPECT_EQ(proxy.command(), 1);
    EXPECT_EQ(proxy.family(), 1);
    EXPECT_EQ(proxy.source(), DNS::Ip("198.51.100.1"));
    EXPECT_EQ(proxy.sourcePort(), 40000);
    EXPECT_EQ(proxy.destination(), DNS::Ip("192.0.2.10"));
    EXPECT_EQ(proxy.destinationPort(), 25);
    EXPECT_FALSE(proxy.secure());
    PeerAddress peer(proxy);
    SocketAddress local(proxy);
    EXPECT_EQ(peer.ip(), DNS::Ip("198.51.100.1"));
    EXPECT_EQ(peer.port(), 40000);
    EXPECT_EQ(local.ip(), DNS::Ip("192.0.2.10"));
    EXPECT_EQ(local.port(), 25);
    // nothing after the header was read
    EXPECT_EQ(pair.rest(), "EHLO client\r\n");
}

TEST(ProxyHeader, Ipv6AndLocal) {
    // 36 bytes are two addresses of 16 and two ports of 2: source at 0, destination at 16, source
    // port at 32, destination port at 34.
    std::string block(36, '\0');
    block[0] = '\x20', block[1] = '\x01', block[2] = '\x0d', block[3] = '\xb8', block[15] = '\x05';
    // Bytes 10 and 11 of the destination are 0xff and the last four are 192, 0, 0, 7, which makes
    // ::ffff:192.0.0.7.
    block[16 + 10] = '\xff', block[16 + 11] = '\xff', block[16 + 12] = '\xc0', block[16 + 15] = '\x07';
    // 0x01 0x02 is 1 * 256 + 2 = 258. Unequal bytes would expose a swapped order.
    block[32] = '\x01', block[33] = '\x02', block[34] = '\x00', block[35] = '\x19';
    RawPair pair;
    pair.send(header(1, 0x21, block));
    ProxyHeader proxy(pair.server, loopback, 1.0);
    EXPECT_EQ(proxy.source(), DNS::Ip("2001:db8::5"));
    EXPECT_EQ(proxy.sourcePort(), 258);
    // an IPv4-mapped destination is held as IPv4
    EXPECT_EQ(proxy.destination(), DNS::Ip("192.0.0.7"));

    RawPair local;
    local.send(header(0, 0x00, ""));
    ProxyHeader balancer(local.server, loopback, 1.0);
    EXPECT_EQ(balancer.command(), 0);
    EXPECT_EQ(PeerAddress(balancer).ip(), DNS::Ip("0.0.0.0"));
    EXPECT_EQ(SocketAddress(balancer).port(), 0);
    EXPECT_FALSE(balancer.secure());
}

// An entry is a type byte, a two-byte length and the value; type 0x20 is the SSL entry, and the
// lowest bit of its first value byte decides. Entries with a bad length do not make the
// constructor throw here: they just leave secure() false. In the last case the first entry claims
// 65535 bytes, so the valid-looking one behind it must not count.
TEST(ProxyHeader, SslEntry) {
    struct Case {
        std::string tlvs;
        bool secure;
    } const cases[] = {
        {std::string("\x20\x00\x01\x01", 4), true},
        {std::string("\x20\x00\x01\x00", 4), false},
        // another entry first
        {std::string("\x04\x00\x02xy\x20\x00\x05\x01\0\0\0\0", 13), true},
        // an SSL entry without a value byte, and one that runs past the area
        {std::string("\x20\x00\x00", 3), false},
        {std::string("\x20\x00\x09\x01", 4), false},
        {std::string("\x04\xff\xff\x20\x00\x01\x01", 7), false},
    };
    for (auto const& c : cases) {
        RawPair pair;
        pair.send(header(1, 0x11, ipv4Block() + c.tlvs));
        ProxyHeader proxy(pair.server, loopback, 1.0);
        // The size is what the header's length leaves after the 12 address bytes, malformed
        // entries included: 25 - 12 = 13 for the third case.
        EXPECT_EQ(proxy.tlvsize(), c.tlvs.size());
        EXPECT_EQ(proxy.secure(), c.secure) << c.tlvs.size();
    }
    // a LOCAL header is never secure
    RawPair local;
    local.send(header(0, 0x11, ipv4Block() + std::string("\x20\x00\x01\x01", 4)));
    EXPECT_FALSE(ProxyHeader(local.server, loopback, 1.0).secure());
}

// The three cuts end in different parts and give different messages: 10 bytes stop inside the
// fixed 16, 20 bytes hold 4 of the 12 address bytes, and 30 bytes hold 2 of the 4 entry bytes.
TEST(ProxyHeader, Failures) {
    struct Case {
        std::string bytes;
        // Set for the cut inputs, so that the read meets end of stream at once and need not use up
        // the time limit.
        bool hangup;
        char const* message;
    } const cases[] = {
        {"0123456789", true, "HAProxy header is not available"},
        {"PROXY TCP4 192.0.2.1 192.0.2.2 1234 25\r\n", false, "HAProxy header was not available"},
        {"PROXY TCP6 2001:db8::1 2001:db8::2 1234 25\r\n", false, "HAProxy header was not available"},
        {"PROXY UNKNOWN\r\nEHLO x\r\n", false, "HAProxy header is not correct"},
        // version 1 in the binary form
        {signature + "\x11\x11" + std::string("\x00\x0c", 2) + ipv4Block(), false, "HAProxy header is not correct"},
        // IPv6 in a length of 12
        {header(1, 0x21, ipv4Block()), false, "HAProxy header is not correct"},
        {header(1, 0x11, ipv4Block()).substr(0, 20), true, "HAProxy header was not available"},
        {header(1, 0x11, ipv4Block() + std::string("\x20\x00\x01\x01", 4)).substr(0, 30), true,
         "Haproxy value vector was malformed or incomplete"},
    };
    for (auto const& c : cases) EXPECT_EQ(failure(c.bytes, c.hangup), c.message) << c.bytes;
}

// every part is read until it is complete
TEST(ProxyHeader, SplitHeaderIsReadWhole) {
    RawPair pair;
    std::string bytes = header(1, 0x11, ipv4Block() + std::string("\x20\x00\x01\x01", 4));
    int one = 1;
    // Without this the kernel could hold back small writes and join them, and the parser would see
    // fewer pieces.
    setsockopt(pair.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread writer([&] {
        std::size_t at = 0;
        // The ends fall inside the signature, between the two length bytes, one byte into the
        // addresses, right after them, and at the full 32 bytes.
        for (std::size_t end : {std::size_t(5), std::size_t(15), std::size_t(17), std::size_t(28), bytes.size()}) {
            write(pair.client, bytes.data() + at, end - at);
            at = end;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    ProxyHeader proxy(pair.server, loopback, 2.0);
    writer.join();
    EXPECT_EQ(proxy.source(), DNS::Ip("198.51.100.1"));
    EXPECT_TRUE(proxy.secure());
}

TEST(ProxyHeader, SilentClientTimesOut) {
    // Tries both a peer that sends nothing and one that stops after 4 of the 12 address bytes.
    for (std::string partial : {std::string(), header(1, 0x11, ipv4Block()).substr(0, 20)}) {
        auto start = std::chrono::steady_clock::now();
        std::string message = failure(partial, false, 0.2);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_NE(message, "no exception");
        // The lower bound shows that the parser really waited for its 0.2 seconds, with some slack
        // for the clock; the upper one that it did not hang.
        EXPECT_GE(seconds, 0.15);
        EXPECT_LT(seconds, 2.0);
    }
}

// the real peer decides whether a header may name the client
TEST(ProxyHeader, UntrustedPeerIsRefused) {
    RawPair pair;
    std::string bytes = header(1, 0x11, ipv4Block());
    pair.send(bytes);
    for (auto const& trusted : {TrustedProxies{}, TrustedProxies{"10.0.0.0/8", "::1", "127.0.0.2"}}) {
        try {
            ProxyHeader proxy(pair.server, trusted, 1.0);
            ADD_FAILURE() << "header accepted";
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), "PROXY header not accepted from an untrusted peer");
        }
    }
    // nothing was read
    EXPECT_EQ(pair.rest(), bytes);
    // A prefix longer than 32 bits for IPv4 and a host name in place of an address are both
    // refused on construction.
    EXPECT_THROW(TrustedProxies{"10.0.0.0/33"}, std::runtime_error);
    EXPECT_THROW(TrustedProxies{"example.com"}, std::runtime_error);
    EXPECT_TRUE((TrustedProxies{"2001:db8::/32"}).contains(DNS::Ip("2001:db8:1::1")));
    EXPECT_FALSE((TrustedProxies{"192.168.0.0/23"}).contains(DNS::Ip("192.168.2.1")));
    EXPECT_TRUE((TrustedProxies{"192.168.0.0/23"}).contains(DNS::Ip("192.168.1.255")));
}

// the descriptor's flags are the same afterwards, on success and on failure
TEST(ProxyHeader, FlagsAreRestored) {
    for (bool nonblocking : {false, true}) {
        for (bool good : {true, false}) {
            RawPair pair;
            int flags = fcntl(pair.server, F_GETFL);
            fcntl(pair.server, F_SETFL, nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
            // Read back after the change, so that the later comparison is with what the kernel
            // actually holds.
            int before = fcntl(pair.server, F_GETFL);
            pair.send(good ? header(1, 0x11, ipv4Block()) : std::string("garbage garbage garbage"));
            try {
                ProxyHeader proxy(pair.server, loopback, 0.5);
                // Reached only if the constructor did not throw. With the check in the handler,
                // this ties each outcome to the input sent.
                EXPECT_TRUE(good);
            } catch (std::runtime_error const&) {
                EXPECT_FALSE(good);
            }
            EXPECT_EQ(fcntl(pair.server, F_GETFL), before) << nonblocking << good;
        }
    }
    RawPair pair;
    int before = fcntl(pair.server, F_GETFL);
    {
        // Flipping the mode must show on the descriptor while the object lives; the end of the
        // block then puts the old flags back.
        TempSocketFlags flags(pair.server);
        EXPECT_TRUE(flags.nonblocking(!flags.nonblocking()));
        EXPECT_NE(fcntl(pair.server, F_GETFL), before);
    }
    EXPECT_EQ(fcntl(pair.server, F_GETFL), before);
    EXPECT_THROW(TempSocketFlags(-1), std::runtime_error);
}

TEST(Addresses, EndsOfAConnection) {
    ThreadLoop loop;
    Runner runner(&loop);
    Recorder events;
    // an IPv6 listener, an IPv4 client: the remote end is version 4
    TcpSocket listener(&loop, &events);
    if (!listener.listen(DNS::Ip("::"), 0, false)) GTEST_SKIP() << "no IPv6";
    TcpSocket client(&loop, &events);
    ASSERT_TRUE(client.connect(localhost(), portOf(listener.fd()), 2.0));
    ASSERT_TRUE(runner.until([&] { return events.count("connected") == 1; }));
    TcpSocket accepted(&loop, listener, &events);
    PeerAddress peer(accepted);
    EXPECT_EQ(peer.ip().version(), 4);
    EXPECT_EQ(peer.ip(), localhost());
    // Each end's remote port must be the other end's local port.
    EXPECT_EQ(peer.port(), SocketAddress(client).port());
    EXPECT_EQ(SocketAddress(accepted).port(), portOf(listener.fd()));
    EXPECT_EQ(PeerAddress(client).port(), portOf(listener.fd()));

    // a socket without a peer
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The descriptor was never connected, so the lookup fails with ENOTCONN and the exception
    // carries the system's text for it.
    try {
        PeerAddress::initialize(fd);
        ADD_FAILURE();
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(std::string(error.what()), std::strerror(ENOTCONN));
    }
    close(fd);
}

// haproxy in front of a listener of ours, plain and with TLS towards haproxy
TEST(ProxyHeader, FromHaproxy) {
    Testing::TempDir dir;
    int status = 0;
    // haproxy takes certificate and key from one file, hence the joined haproxy.pem. The test
    // needs the openssl and haproxy programs on the machine.
    std::string output = Testing::capture(
        "cd '" + dir.path() + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem"
        " -days 1 -subj /CN=localhost 2>&1 && cat cert.pem key.pem > haproxy.pem",
        &status);
    ASSERT_EQ(status, 0) << output;

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 4);
    std::uint16_t backend = portOf(listener);
    // Nothing holds a port once it has been handed out, so the second call may return the same
    // number; it is repeated until the two frontends differ.
    std::uint16_t plain = Daemon::freePort(), tls = Daemon::freePort();
    while (tls == plain) tls = Daemon::freePort();
    std::string config = dir.file("haproxy.cfg");
    FILE* out = std::fopen(config.c_str(), "w");
    // Both frontends lead to the same listener. Only the TLS one uses send-proxy-v2-ssl, which
    // adds the SSL entry that secure() looks for.
    std::fprintf(out,
                 "global\n  maxconn 64\n"
                 "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 5s\n  timeout server 5s\n"
                 "frontend plain\n  bind 127.0.0.1:%u\n  default_backend plain\n"
                 "frontend tls\n  bind 127.0.0.1:%u ssl crt %s\n  default_backend tls\n"
                 "backend plain\n  server s1 127.0.0.1:%u send-proxy-v2\n"
                 "backend tls\n  server s1 127.0.0.1:%u send-proxy-v2-ssl\n",
                 plain, tls, dir.file("haproxy.pem").c_str(), backend, backend);
    std::fclose(out);
    Daemon::Process haproxy({"haproxy", "-db", "-f", config});
    ASSERT_TRUE(haproxy.waitPort(plain) && haproxy.waitPort(tls)) << "haproxy did not start";
    // the probe of the plain port was passed on to us: drop it
    for (pollfd probe{listener, POLLIN, 0}; poll(&probe, 1, 300) == 1;) close(accept(listener, nullptr, nullptr));

    for (bool secure : {false, true}) {
        ThreadLoop loop;
        Runner runner(&loop);
        Recorder events;
        TcpSocket client(&loop, &events);
        if (secure) events.whenConnected = [](TcpSocket* socket) { socket->startTls(10.0); };
        ASSERT_TRUE(client.connect(localhost(), secure ? tls : plain, 2.0));
        ASSERT_TRUE(runner.until([&] { return events.count("connected") == 1; }));
        // This is the port the header must name; the connection accepted below comes from haproxy
        // and has another one.
        std::uint16_t clientPort = SocketAddress(client).port();
        if (secure) {
            // haproxy connects to us once its TLS handshake is done
            std::atomic<bool> done{false};
            // The handshake advances only while the client's loop runs, but this thread is about
            // to block in poll(), so a second thread runs the loop until the connection is there.
            std::thread driver([&] { runner.until([&] { return done.load(); }, 10.0); });
            pollfd waiting{listener, POLLIN, 0};
            ASSERT_EQ(poll(&waiting, 1, 10000), 1);
            done = true;
            driver.join();
        }
        // In the TLS round the connection is already queued, since the earlier poll() did not
        // accept it, and this returns at once.
        pollfd waiting{listener, POLLIN, 0};
        ASSERT_EQ(poll(&waiting, 1, 10000), 1);
        int fd = accept(listener, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        ProxyHeader proxy(fd, loopback, 2.0);
        EXPECT_EQ(proxy.command(), 1);
        EXPECT_EQ(PeerAddress(proxy).ip(), localhost());
        EXPECT_EQ(PeerAddress(proxy).port(), clientPort);
        // The destination is the frontend port the client dialled, not the backend port on which
        // the connection arrived here.
        EXPECT_EQ(SocketAddress(proxy).port(), secure ? tls : plain);
        EXPECT_EQ(proxy.secure(), secure);
        close(fd);
    }
    close(listener);
}
