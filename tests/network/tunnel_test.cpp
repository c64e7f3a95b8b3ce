/*
 * Checks the handshakes that ask a SOCKS5 or HTTP proxy for a connection to a target. A handshake
 * takes over as handler of a connected socket, sends its request, reads the reply and reports to
 * an Outcome, after which the socket's earlier handler is back in place. The Scripted tests mostly
 * pass reply bytes to onData themselves, to control where they are cut, and otherwise let the
 * loopback peer write or close. The Tunnel tests run real proxies, two of them in front of an echo
 * server that must return what went through.
 */
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include "daemon.h"
#include "fixture.h"
#include "loopback.h"
#include "network/peers/httpproxyhandshake.h"
#include "network/peers/sockshandshake.h"

using namespace Loopback;
using Tavolen::Event::ThreadLoop;
using Tavolen::Network::HttpProxyHandler;
using Tavolen::Network::HttpProxyHandshake;
using Tavolen::Network::HttpProxyReply;
using Tavolen::Network::SocksHandler;
using Tavolen::Network::SocksHandshake;
using Tavolen::Network::SocksReply;

namespace {

// Records the outcome of a handshake.
struct Outcome : SocksHandler, HttpProxyHandler {
    // Counters rather than flags, so that an outcome reported twice is noticed.
    int completed = 0, failed = 0;
    std::string error, reply;
    // Called last in each callback, after everything has been copied out, so a test may delete the
    // handshake from inside it.
    std::function<void()> then;
    void onCompleted(SocksHandshake* handshake, SocksReply const& value) override {
        ++completed;
        // Copied by length, as a SOCKS reply is binary and usually contains zero bytes.
        reply.assign(reinterpret_cast<char const*>(value.data()), value.size());
        (void)handshake;
        if (then) then();
    }
    void onFailed(SocksHandshake* handshake) override {
        ++failed;
        // A handshake may fail with no text, and building a std::string from a null pointer is
        // undefined, so a marker takes its place.
        error = handshake->error() ? handshake->error() : "(none)";
        if (then) then();
    }
    void onCompleted(HttpProxyHandshake* handshake, HttpProxyReply const& value) override {
        ++completed;
        reply = value.text();
        (void)handshake;
        if (then) then();
    }
    void onFailed(HttpProxyHandshake* handshake) override {
        ++failed;
        error = handshake->error() ? handshake->error() : "(none)";
        if (then) then();
    }
};

// A client connected to a scripted peer on loopback; the handshake is fed from a
// buffer of our own, so that each test decides how the reply arrives.
class Scripted : public ::testing::Test {
protected:
    // The handshakes demand a connected socket, and tests use server.clients.front(), so both ends
    // must be there before a test starts.
    void SetUp() override {
        ASSERT_TRUE(client.connect(localhost(), server.port(), 2.0));
        ASSERT_TRUE(runner.until([&] { return client.connected() && server.clients.size() == 1; }));
    }
    // what the peer received
    std::string sent() {
        runner.until([&] { return false; }, 0.05);
        return peer.received;
    }
    // Whatever the handshake leaves in input stays there and precedes the next bytes, as it would
    // with a socket's own buffer.
    void feed(TcpHandler* handshake, std::string const& bytes) {
        input.append(bytes.data(), bytes.size());
        handshake->onData(&client, &input);
    }

    // The loop is declared first so that it is destroyed last, after the sockets that run on it.
    ThreadLoop loop;
    Runner runner{&loop};
    Recorder peer;
    Server server{&loop, &peer};
    Recorder previous;
    TcpSocket client{&loop, &previous};
    Buffer input;
    Outcome outcome;
};

// Version 5, one method offered, method 0 for no authentication. The length is given because the
// string would otherwise end at its zero byte and lose the method.
std::string const greeting("\x05\x01\x00", 3);

} // namespace

TEST_F(Scripted, SocksRequestsAndSuccess) {
    // On the heap because the completion callback deletes it below.
    auto* handshake = new SocksHandshake(&client, DNS::Ip("192.0.2.5"), 25, &outcome);
    EXPECT_EQ(client.handler(), handshake);
    EXPECT_EQ(sent(), greeting);
    feed(handshake, std::string("\x05\x00", 2));
    EXPECT_EQ(handshake->method(), 0);
    EXPECT_EQ(sent(), greeting + std::string("\x05\x01\x00\x01\xc0\x00\x02\x05\x00\x19", 10));
    // the reply one byte at a time, then the target's first bytes
    std::string reply("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x00", 10);
    // Nine of the ten bytes arrive singly, and none of these calls may complete the handshake.
    for (std::size_t i = 0; i < 9; ++i) feed(handshake, reply.substr(i, 1));
    EXPECT_EQ(outcome.completed, 0);
    // Deletes the handshake from within its own callback, so onData must not touch its members
    // once it has reported.
    outcome.then = [&] { delete handshake; };
    // The last byte of the reply shares a buffer with the target's greeting. The handshake may
    // take just that one byte, and the nine that follow must reach the previous handler without
    // another read.
    feed(handshake, reply.substr(9) + "220 hello");
    EXPECT_EQ(outcome.completed, 1);
    EXPECT_EQ(outcome.reply, reply);
    EXPECT_EQ(input.size(), 0u);
    EXPECT_EQ(previous.received, "220 hello");
    EXPECT_EQ(client.handler(), &previous);
}

TEST_F(Scripted, SocksIpv6AndDomainReply) {
    SocksHandshake handshake(&client, DNS::Ip("2001:db8::5"), 587, &outcome);
    feed(&handshake, std::string("\x05\x00", 2));
    // Cuts off the 3-byte greeting. The 22 bytes left are 4 of header, 16 of IPv6 address and 2 of
    // port.
    std::string request = sent().substr(3);
    ASSERT_EQ(request.size(), 22u);
    EXPECT_EQ(request.substr(0, 5), std::string("\x05\x01\x00\x04\x20", 5));
    // The port is in network byte order: 2 * 256 + 75 = 587.
    EXPECT_EQ(request.substr(20), std::string("\x02\x4b", 2));
    // address type 3 with a 200-byte name: 207 bytes in all
    std::string reply = std::string("\x05\x00\x00\x03", 4) + char(200) + std::string(200, 'n') + std::string("\x00\x19", 2);
    // One byte short of the total, so the length has to come from the name's length byte. That
    // byte is 200, which would be -56 if it were read as a signed char.
    feed(&handshake, reply.substr(0, 206));
    EXPECT_EQ(outcome.completed, 0);
    feed(&handshake, reply.substr(206));
    EXPECT_EQ(outcome.completed, 1);
    EXPECT_EQ(outcome.reply.size(), 207u);
}

TEST_F(Scripted, SocksFailures) {
    // method is the answer to the greeting and reply the answer to the request; reply is empty
    // where the proxy already fails at the first step. Those cases are the incomplete ones and
    // have code -1, while in the others code is the second byte of the reply, as 5 is in the
    // refused connection.
    struct Case {
        std::string method, reply;
        char const* error;
        int method_;
        bool incomplete;
        int code;
    } const cases[] = {
        {std::string("\x05\xff", 2), "", "authentication unacceptable", 255, true, -1},
        {std::string("\x04\x00", 2), "", "unknown SOCKS protocol version", 0, true, -1},
        {std::string("\x05\x00", 2), std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10), "Connection refused", 0, false, 5},
        {std::string("\x05\x00", 2), std::string("\x05\x01\x00\x01\0\0\0\0\0\0", 10), "general SOCKS server failure", 0, false, 1},
        {std::string("\x05\x00", 2), std::string("\x05\x09\x00\x01\0\0\0\0\0\0", 10), "unassigned", 0, false, 9},
        // a reply of another version fails without a text of its own
        {std::string("\x05\x00", 2), std::string("\x04\x00\x00\x01\0\0\0\0\0\0", 10), "(none)", 0, false, 0},
    };
    for (auto const& c : cases) {
        Outcome result;
        Buffer buffer;
        // Each case uses the same client socket, which works only because each failure gives it
        // back to the previous handler.
        SocksHandshake handshake(&client, DNS::Ip("192.0.2.5"), 25, &result);
        buffer.append(c.method.data(), c.method.size());
        static_cast<TcpHandler&>(handshake).onData(&client, &buffer);
        // whatever the proxy sends after its refusal is dropped, not passed on as the target's
        std::string const after = c.reply.empty() ? "" : "junk";
        buffer.append(c.reply.data(), c.reply.size());
        buffer.append(after.data(), after.size());
        // The second step is fed only if the first was accepted, as a handshake that has failed no
        // longer owns the socket.
        if (!c.reply.empty()) static_cast<TcpHandler&>(handshake).onData(&client, &buffer);
        EXPECT_EQ(result.failed, 1) << c.error;
        EXPECT_EQ(previous.received, "");
        if (!c.reply.empty()) {
            EXPECT_EQ(buffer.size(), 0u);
        }
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(handshake.method(), c.method_);
        EXPECT_EQ(handshake.incomplete(), c.incomplete);
        EXPECT_EQ(handshake.code(), c.code);
        EXPECT_EQ(client.handler(), &previous);
    }
}

TEST_F(Scripted, SocksProxyClosing) {
    SocksHandshake handshake(&client, DNS::Ip("192.0.2.5"), 25, &outcome);
    // Before any outcome, error() names what is still being waited for; the closing replaces that
    // text.
    EXPECT_STREQ(handshake.error(), "no authentication response received");
    server.clients.front()->disconnect();
    ASSERT_TRUE(runner.until([&] { return outcome.failed == 1; }));
    EXPECT_EQ(outcome.error, "proxy server unexpectedly closed connection");
    // The owner hears of the lost connection too, and only once, although the handshake was the
    // handler when it happened.
    EXPECT_EQ(previous.count("lost"), 1);
}

TEST_F(Scripted, HandshakesNeedAConnectedSocket) {
    TcpSocket idle(&loop, &previous);
    for (int kind : {0, 1}) {
        try {
            // The constructor must throw before it installs itself as handler, since no destructor
            // runs for an object that was not fully constructed and the socket would keep a
            // dangling pointer. The check of the handler below covers this for both kinds.
            if (kind) HttpProxyHandshake handshake(&idle, DNS::Ip("192.0.2.5"), 25, &outcome);
            else SocksHandshake handshake(&idle, DNS::Ip("192.0.2.5"), 25, &outcome);
            ADD_FAILURE();
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), "socket should be connected");
        }
        EXPECT_EQ(idle.handler(), &previous);
    }
}

TEST_F(Scripted, HttpRequestsAndSuccess) {
    // An IPv6 address needs brackets in the request, or its colons could not be told from the one
    // before the port.
    EXPECT_EQ(HttpProxyHandshake::request(DNS::Ip("2001:db8::5"), 587), "CONNECT [2001:db8::5]:587 HTTP/1.1\r\n\r\n");
    auto* handshake = new HttpProxyHandshake(&client, DNS::Ip("192.0.2.5"), 25, &outcome);
    EXPECT_EQ(sent(), "CONNECT 192.0.2.5:25 HTTP/1.1\r\n\r\n");
    std::string reply = "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n";
    // Feeds all but the final newline in pieces of three: the reply has 58 bytes, so 57 go in as
    // 19 pieces. The minimum keeps the last piece from including the final byte if the text is
    // changed to another length.
    for (std::size_t i = 0; i + 1 < reply.size(); i += 3) feed(handshake, reply.substr(i, std::min<std::size_t>(3, reply.size() - 1 - i)));
    EXPECT_EQ(outcome.completed, 0);
    EXPECT_FALSE(handshake->complete());
    EXPECT_STREQ(handshake->error(), "incomplete reply received from server");
    outcome.then = [&] { delete handshake; };
    // The newline completes the blank line that ends the header; everything after it already
    // belongs to the target.
    feed(handshake, "\n220 mail ready\r\n");
    EXPECT_EQ(outcome.completed, 1);
    EXPECT_EQ(outcome.reply, reply);
    EXPECT_EQ(previous.received, "220 mail ready\r\n");
    EXPECT_EQ(client.handler(), &previous);
}

TEST_F(Scripted, HttpFailures) {
    // status is the first line without its line ending, and is kept for refused replies too. The
    // odd codes are chosen for what careless parsing would make of them: 65736 is 65536 + 200 and
    // -65336 is 200 - 65536, so both turn into 200 when cut to 16 bits.
    struct Case {
        std::string reply;
        char const* error;
        char const* status;
    } const cases[] = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", "request failed",
         "HTTP/1.1 407 Proxy Authentication Required"},
        {"HTTP/1.1 2\r\n\r\n", "invalid reply received from server", "HTTP/1.1 2"},
        // the status code is exactly three digits: nothing wraps around to a 2xx
        {"HTTP/1.1 65736 Wrapped\r\n\r\n", "invalid reply received from server", "HTTP/1.1 65736 Wrapped"},
        {"HTTP/1.1 -65336 Wrapped\r\n\r\n", "invalid reply received from server", "HTTP/1.1 -65336 Wrapped"},
        {"HTTP/1.1 2000 Long\r\n\r\n", "invalid reply received from server", "HTTP/1.1 2000 Long"},
        {"HTTP/1.1 +20 Signed\r\n\r\n", "invalid reply received from server", "HTTP/1.1 +20 Signed"},
        {"HTTP/1.1  200 Spaced\r\n\r\n", "invalid reply received from server", "HTTP/1.1  200 Spaced"},
        {"HTTP/1.0 200\r\nVia: x\r\n\r\n", "(none)", "HTTP/1.0 200"},
        {"SSH-2.0-OpenSSH_9.2p1\r\n\r\n", "invalid reply received from server", "SSH-2.0-OpenSSH_9.2p1"},
        // a header without end is refused once it passes 16 KB
        {"HTTP/1.1 200 OK\r\n" + std::string(20000, 'x'), "invalid reply received from server", "HTTP/1.1 200 OK"},
    };
    for (auto const& c : cases) {
        Outcome result;
        Buffer buffer;
        HttpProxyHandshake handshake(&client, DNS::Ip("192.0.2.5"), 25, &result);
        buffer.append(c.reply.data(), c.reply.size());
        static_cast<TcpHandler&>(handshake).onData(&client, &buffer);
        // The marker stands for the one case that succeeds, a status line with no reason text. Its
        // result has no error to compare.
        bool const success = std::string(c.error) == "(none)";
        EXPECT_EQ(result.failed, success ? 0 : 1) << c.status;
        EXPECT_EQ(result.completed, success ? 1 : 0) << c.status;
        if (!success) {
            EXPECT_EQ(result.error, c.error);
        }
        EXPECT_EQ(handshake.statusLine(), c.status);
        // The limit on what is stored must hold for the header of over 20000 bytes as well.
        EXPECT_LE(handshake.reply().size(), HttpProxyHandshake::maxReply);
        // every outcome, a refusal too, gives the socket back to its previous handler
        EXPECT_EQ(client.handler(), static_cast<TcpHandler*>(&previous)) << c.status;
    }
    EXPECT_EQ(client.handler(), &previous);
}

// A refusing proxy follows its status line with an error page: what came with the
// refusal is dropped, and the socket is back with its owner when the failure is heard
// (the owner then ends the connection).
TEST_F(Scripted, HttpRefusalGivesTheSocketBack) {
    auto handshake = std::make_unique<HttpProxyHandshake>(&client, DNS::Ip("192.0.2.5"), 25, &outcome);
    peer.consume = true;
    std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 3000\r\n\r\n";
    std::string page = "<html><body>" + std::string(2975, 'x') + "</body></html>";
    TcpHandler* heldAtFailure = nullptr;
    // Notes the handler at the moment of the callback. Checking only afterwards would not show
    // whether the socket was given back before or after the failure was reported.
    outcome.then = [&] { heldAtFailure = client.handler(); };
    // The header and the first 100 bytes of the page go out in a single write, so they are likely
    // to be read together. The joined string is a temporary that lives until the call returns.
    server.clients.front()->write((refusal + page.substr(0, 100)).data(), refusal.size() + 100);
    ASSERT_TRUE(runner.until([&] { return outcome.failed == 1; }));
    EXPECT_EQ(heldAtFailure, static_cast<TcpHandler*>(&previous));
    EXPECT_EQ(client.handler(), static_cast<TcpHandler*>(&previous));
    EXPECT_EQ(outcome.error, "request failed");
    EXPECT_EQ(handshake->statusLine(), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(previous.received, "");
    // the proxy closing afterwards reaches the owner; the failure is not reported again
    server.clients.front()->close();
    // Either kind of ending will do, but the sum must be 1, so the owner hears of it once.
    runner.until([&] { return previous.count("lost") + previous.count("closed") > 0; }, 2.0);
    EXPECT_EQ(previous.count("lost") + previous.count("closed"), 1);
    EXPECT_EQ(outcome.failed, 1);
    // Destroying a handshake that has already given the socket back must leave the handler as it
    // is.
    handshake.reset();
    EXPECT_EQ(client.handler(), &previous);
}

TEST_F(Scripted, HttpProxyClosing) {
    HttpProxyHandshake handshake(&client, DNS::Ip("192.0.2.5"), 25, &outcome);
    peer.consume = true;
    // The status is a success, but the blank line that ends the header never comes, so the closing
    // has to count as a failure.
    server.clients.front()->write("HTTP/1.1 200 OK\r\n", 17);
    server.clients.front()->close();
    ASSERT_TRUE(runner.until([&] { return outcome.failed == 1; }));
    EXPECT_EQ(outcome.error, "proxy server unexpectedly closed connection");
    EXPECT_FALSE(handshake.complete());
    EXPECT_EQ(handshake.statusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(previous.count("lost"), 1);
}

namespace {

// Through a real proxy to an echo server on loopback: the tunnel carries the bytes
// both ways after the handshake.
class Tunnel : public ::testing::Test {
protected:
    // The echo runs on the same loop as the client, so one runner drives both ends while the proxy
    // is a process of its own.
    void SetUp() override {
        echo.whenData = [&](TcpSocket* socket, Buffer* buffer) {
            std::string data(buffer->size(), '\0');
            buffer->copyto(data.data());
            buffer->shrink(data.size());
            socket->write(data.data(), data.size());
        };
    }
    template <typename Handshake>
    void through(std::uint16_t proxy) {
        std::unique_ptr<Handshake> handshake;
        // The handshake can be made only once the socket is connected to the proxy, hence from the
        // connect callback; the constructor throws otherwise.
        client.whenConnected = [&](TcpSocket* socket) {
            handshake = std::make_unique<Handshake>(socket, localhost(), echoServer.port(), &outcome);
        };
        outcome.then = [&] {
            // Sends only after success. On a failure the loop below stops by the failed count, and
            // the message of the check shows the proxy's error.
            if (outcome.completed) socketPtr->write("ping through the tunnel", 23);
        };
        TcpSocket socket(&loop, &client);
        // Must be set before the loop runs, as the callback above writes through it. The text is
        // 23 bytes long, the same number the wait below looks for.
        socketPtr = &socket;
        ASSERT_TRUE(socket.connect(localhost(), proxy, 2.0));
        ASSERT_TRUE(runner.until([&] { return client.received.size() >= 23 || outcome.failed || client.ended(); }));
        EXPECT_EQ(outcome.completed, 1) << outcome.error;
        EXPECT_EQ(client.received, "ping through the tunnel");
        // The handshake was declared before the socket and would outlive it, so it is destroyed
        // explicitly while the socket it refers to still exists.
        handshake.reset();
        socket.disconnect();
    }

    Testing::TempDir dir;
    ThreadLoop loop;
    Runner runner{&loop};
    Recorder echo;
    Server echoServer{&loop, &echo};
    Recorder client;
    TcpSocket* socketPtr = nullptr;
    Outcome outcome;
};

} // namespace

TEST_F(Tunnel, ThroughSocks5Proxy) {
    std::uint16_t port = Daemon::freePort();
    Daemon::Process proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
    // Waits until the proxy accepts connections, since the process is started long before it
    // listens.
    ASSERT_TRUE(proxy.waitPort(port)) << "microsocks did not start";
    through<SocksHandshake>(port);
}

namespace {

// tinyproxy on a free loopback port that tunnels to the echo server's port only
std::unique_ptr<Daemon::Process> tinyproxy(Testing::TempDir& dir, std::uint16_t port, std::uint16_t allowed) {
    std::string config = dir.file("tinyproxy.conf");
    FILE* out = std::fopen(config.c_str(), "w");
    // ConnectPort limits tunnels to the echo server's port, which is what lets one test get
    // through and the other be refused.
    std::fprintf(out, "Port %u\nListen 127.0.0.1\nBind 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\nMaxClients 10\n"
                      "LogLevel Error\nConnectPort %u\n", port, allowed);
    // Only a process started as root can change its user, so these lines are written in that case
    // alone.
    if (geteuid() == 0) std::fprintf(out, "User nobody\nGroup nogroup\n");
    // Closing flushes the text to disk, and has to happen before the proxy starts and reads it.
    std::fclose(out);
    // The -d option keeps tinyproxy in the foreground, so the process started here is the proxy
    // itself and can be stopped through this object.
    return std::make_unique<Daemon::Process>(std::vector<std::string>{"tinyproxy", "-d", "-c", config});
}

} // namespace

// tinyproxy refuses a port it does not allow with a 403 and an HTML page: the owner of
// the socket hears of the failure and never reads the proxy's reply; the part of the
// page that came in the same read is dropped, what the proxy sends later reaches the
// owner (who closes the socket on the failure) and depends on how the proxy's writes
// were cut, so only the reply's status line is checked.
TEST_F(Tunnel, HttpProxyRefusalPageIsDropped) {
    std::uint16_t port = Daemon::freePort();
    auto proxy = tinyproxy(dir, port, echoServer.port());
    ASSERT_TRUE(proxy->waitPort(port)) << "tinyproxy did not start";
    std::unique_ptr<HttpProxyHandshake> handshake;
    client.whenConnected = [&](TcpSocket* socket) {
        // Port 1 is not the one port the configuration allows, so the proxy refuses the request.
        handshake = std::make_unique<HttpProxyHandshake>(socket, localhost(), 1, &outcome);
    };
    TcpSocket socket(&loop, &client);
    ASSERT_TRUE(socket.connect(localhost(), port, 2.0));
    ASSERT_TRUE(runner.until([&] { return outcome.failed || outcome.completed; }));
    // Gives later parts of the page up to two seconds to reach the owner before its input is
    // checked; reaching the limit is not an error.
    runner.until([&] { return client.ended(); }, 2.0);
    EXPECT_EQ(outcome.failed, 1);
    EXPECT_EQ(outcome.error, "request failed");
    // rfind with position 0 returns 0 only if the text begins with "HTTP/", so this fails just
    // when the owner was given the reply's status line.
    EXPECT_NE(client.received.rfind("HTTP/", 0), 0u) << client.received;
    handshake.reset();
    socket.disconnect();
}

TEST_F(Tunnel, ThroughHttpProxy) {
    std::uint16_t port = Daemon::freePort();
    auto proxy = tinyproxy(dir, port, echoServer.port());
    ASSERT_TRUE(proxy->waitPort(port)) << "tinyproxy did not start";
    // Goes to the echo server's port, the same one passed to tinyproxy above as allowed.
    through<HttpProxyHandshake>(port);
}
