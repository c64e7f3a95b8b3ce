// The HTTP client against scripted loopback peers: response framings and failures,
// request writing, host queues, address lists, proxy failures and the end of a context.
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/core/context.h"
#include "dns/core/loop.h"
#include "dns/core/message.h"
#include "fixture.h"
#include "http/client/connection.h"
#include "http/client/context.h"
#include "http/client/header.h"
#include "http/client/proxy.h"
#include "http/client/url.h"
#include "../network/daemon.h"
#include "peer.h"
#include "world.h"

namespace {

namespace Browse = Tavolen::Browse;
using Testing::Peer;
using Testing::Recorder;
using Testing::World;

std::string url(std::string const& host, uint16_t port, std::string const& path = "/") {
    return "http://" + host + ":" + std::to_string(port) + path;
}

// A peer that answers every request of a connection with the next text of the script,
// then closes (or keeps the connection until the client goes).
Peer::Session script(std::vector<std::string> answers, bool closeAfter) {
    // The answers are captured by value because the session runs after this function has returned.
    // An empty script reads no request and goes straight to the last step, which is how a silent
    // peer is made.
    return [answers, closeAfter](Peer& peer, int fd) {
        for (auto const& answer : answers) {
            // The next answer waits for the next request header, so a client that hangs on one
            // response never gets to see the following one.
            if (!peer.readHeader(fd)) return;
            Peer::send(fd, answer);
        }
        if (!closeAfter) peer.drain(fd);
    };
}

// One row of the table below: what the peer sends, and what the handler must have heard by the
// end.
struct Framing {
    char const* name;
    std::string answer;
    bool closeAfter;
    // The calls in order, each followed by a semicolon. "available" comes first because the
    // connection is handed to the handler before any answer is read; the last word tells how the
    // exchange ended.
    char const* events;
    // The bytes delivered before the end, which may be part of a body: a lost exchange can still
    // have brought "abc".
    char const* body;
    // Interim answers are listed too, so a 100 followed by a 200 gives {100, 200}. The list is
    // empty where no response header was accepted.
    std::vector<unsigned> statuses;
};

TEST(BrowseClient, ResponseFramingsAndFailures) {
    std::string hugeHeader = "HTTP/1.1 200 OK\r\n";
    while (hugeHeader.size() < 70 * 1024) hugeHeader += "X-Filler: 0123456789abcdef\r\n";
    // The rows separate three bad ends. "lost" stands for a connection that closed too early or
    // framing that broke off, "failed" comes with a message, and "expired" means the deadline
    // passed. The overflow row gives a chunk size of seventeen hex digits, more than 64 bits can
    // hold, and must end before its "x" is delivered as body.
    std::vector<Framing> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "available;completed;", "hello", {200}},
        {"zero length, kept alive", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "available;completed;",
         "", {200}},
        {"interim 100", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
         "available;completed;", "ok", {100, 200}},
        {"interim 103", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false, "available;completed;", "ok", {103, 200}},
        {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, "available;completed;",
         "", {204}},
        {"304 with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false,
         "available;completed;", "", {304}},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
         "available;completed;", "hello", {200}},
        {"chunk extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6\r\n world\r\n0\r\n"
         "X-Trailer: 1\r\n\r\n",
         false, "available;completed;", "hello world", {200}},
        {"chunk without CR LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n\r\n", false,
         "available;lost;", "hello", {200}},
        {"chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11111111111111111\r\nx", false,
         "available;lost;", "", {200}},
        {"body ended by close", "HTTP/1.1 200 OK\r\n\r\nabc", true, "available;completed;", "abc", {200}},
        {"version 1.0 until close", "HTTP/1.0 200 OK\r\n\r\nabc", true, "available;completed;", "abc", {200}},
        {"close with a length", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc", true,
         "available;completed;", "abc", {200}},
        {"closed inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, "available;lost;", "abc",
         {200}},
        // a closing answer shorter than its length is truncated, not complete
        {"close inside a body with a length",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\nabc", true, "available;lost;", "abc", {200}},
        {"close with a length and surplus bytes", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabcdef",
         true, "available;completed;", "abc", {200}},
        {"length that is no number", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3x\r\n\r\nabc", true,
         "available;failed;", "", {}},
        // chunk size lines without a hex digit end nothing: the body is broken
        {"chunk size line of letters",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n5\r\nworld\r\n0\r\n\r\n", false,
         "available;failed;", "hello", {200}},
        {"empty chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n\r\n5\r\nworld\r\n",
         false, "available;failed;", "hello", {200}},
        {"chunk size with junk after it", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\nhello\r\n0\r\n\r\n",
         false, "available;failed;", "", {200}},
        {"not HTTP", "SSH-2.0-peer\r\n\r\n", false, "available;lost;", "", {}},
        {"silence", "", false, "available;expired;", "", {}},
        {"header too large", hugeHeader, false, "available;failed;", "", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> answers;
        // An empty answer is left out of the script instead of being sent as an empty text, so the
        // peer does not even wait for the request.
        if (!c.answer.empty()) answers.push_back(c.answer);
        // The peer is declared before the world and is therefore destroyed after it: the client
        // side goes first, which is what ends a session that keeps its connection open.
        Peer peer(script(answers, c.closeAfter));
        World world;
        // The deadline must stay well below the five seconds of the run, or the silent row would
        // end the run before the client reports "expired".
        world.context->timeout = 1.5;
        Recorder recorder(world);
        world.context->connect(Browse::Url(url("localhost", peer.port(), "/x")), &recorder);
        ASSERT_TRUE(world.run(5));
        EXPECT_EQ(recorder.events, c.events);
        EXPECT_EQ(recorder.body, c.body);
        EXPECT_EQ(recorder.statuses, c.statuses);
        // The extra checks are chosen by the name of the row. Renaming a row without changing
        // these comparisons drops its check without any test failing.
        if (std::string(c.name) == "header too large") {
            EXPECT_EQ(recorder.failure, "response header too large");
        }
        // rfind with position 0 tests for a prefix. It matches "chunk size line of letters"; the
        // other two names begin differently and are compared in full.
        if (std::string(c.name).rfind("chunk size line", 0) == 0 || std::string(c.name) == "chunk size with junk after it" ||
            std::string(c.name) == "empty chunk size line") {
            EXPECT_EQ(recorder.failure, "malformed chunk size line");
        }
    }
}

// A kept-alive connection serves the next waiting operation of the host, and what
// follows a bodiless answer is read as the next response.
TEST(BrowseClient, KeepAliveHandsTheConnectionOn) {
    // The 204 announces five bytes that are not sent. A client that waited for them would not send
    // its second request, and the script would not go on to the chunked answer.
    Peer peer(script({"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
                      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nend"},
                     false));
    World world;
    // With one connection per host, b and c have to wait for a to finish. With a higher limit they
    // could open connections of their own, and the count of accepted connections would prove
    // nothing.
    world.context->hostLimit = 1;
    Recorder a(world), b(world), c(world);
    for (Recorder* r : {&a, &b, &c}) world.context->connect(Browse::Url(url("localhost", peer.port())), r);
    ASSERT_TRUE(world.run(5));
    EXPECT_EQ(a.events, "available;completed;");
    EXPECT_EQ(b.body, "ok");
    EXPECT_EQ(c.body, "end");
    // One accepted connection and three requests together show the reuse; the bodies alone would
    // also be right with three connections.
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_EQ(peer.requests().size(), 3u);
}

// The answer to HEAD has no body whatever its length says.
TEST(BrowseClient, HeadAnswerHasNoBody) {
    // Five bytes are announced and none follow. If the client counted on them, the second request
    // would stay unsent and the HEAD would not complete.
    Peer peer(script({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
                     false));
    World world;
    world.context->hostLimit = 1;
    Recorder head(world), get(world);
    // The method has to be set before the request is written, since the client must remember it to
    // know that the answer ends with its header.
    head.method = "HEAD";
    world.context->connect(Browse::Url(url("localhost", peer.port())), &head);
    world.context->connect(Browse::Url(url("localhost", peer.port())), &get);
    ASSERT_TRUE(world.run(5));
    EXPECT_EQ(head.events, "available;completed;");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(get.body, "ok");
    EXPECT_EQ(peer.accepted(), 1);
}

// A body that ended with the connection leaves nothing to hand on; the deadline of a
// kept-alive connection grows with every request it serves.
TEST(BrowseClient, ReuseAfterCloseAndDeadlineGrowth) {
    // The answer depends on how many connections have been accepted so far: the first gets a body
    // without a length, ended by the close, and the second gets a body with a length. This needs
    // the host limit of one below, as two early connections would both find the count at 2.
    Peer closing([](Peer& peer, int fd) {
        if (!peer.readHeader(fd)) return;
        Peer::send(fd, peer.accepted() == 1 ? "HTTP/1.1 200 OK\r\n\r\nabc" : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    // The answers leave about 0.5, 1.0 and 1.5 seconds after the connection opens. With a deadline
    // fixed at one second the third would come too late, so it arrives only if served requests
    // extend the deadline. The digit in the body tells which round answered.
    Peer slow([](Peer& peer, int fd) {
        for (int i = 0; i < 3 && peer.readHeader(fd); ++i) {
            peer.pause(500);
            Peer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(i));
        }
        peer.drain(fd);
    });
    World world;
    world.context->hostLimit = 1;
    world.context->timeout = 1;
    Recorder first(world), second(world), s1(world), s2(world), s3(world);
    world.context->connect(Browse::Url(url("localhost", closing.port())), &first);
    world.context->connect(Browse::Url(url("localhost", closing.port())), &second);
    // Another host name keeps these three apart from the two requests above, so both groups run at
    // the same time under a limit of one connection per host.
    for (Recorder* r : {&s1, &s2, &s3}) world.context->connect(Browse::Url(url("mail.example.test", slow.port())), r);
    ASSERT_TRUE(world.run(8));
    EXPECT_EQ(first.body, "abc");
    EXPECT_EQ(second.events, "available;completed;");
    EXPECT_EQ(second.body, "ok");
    EXPECT_EQ(closing.accepted(), 2);
    // three answers of half a second each on one connection with a one-second time-out
    EXPECT_EQ(s1.body + s2.body + s3.body, "012");
    EXPECT_EQ(s3.events, "available;completed;");
    EXPECT_EQ(slow.accepted(), 1);
}

TEST(BrowseClient, RequestLineAndHostHeader) {
    // The path and extra headers go into the recorder, which writes the request; the line and the
    // number of Host headers are what the peer must have received.
    struct Case {
        char const* name;
        std::string path;
        std::vector<std::string> headers;
        std::string line;
        // Counted without regard to case, so that a default Host next to the caller's "HOST" would
        // show up as 2.
        int hosts;
    };
    // 3001 characters, so that the request line cannot fit into the write buffer in one piece and
    // must still arrive whole and in order.
    std::string longPath = "/" + std::string(3000, 'p');
    // A path without a leading slash gets one and an empty path becomes "/". In the third row the
    // caller's own host header must take the place of the default one.
    std::vector<Case> cases = {
        {"relative path", "index.html", {}, "GET /index.html HTTP/1.1\r\n", 1},
        {"empty path", "", {}, "GET / HTTP/1.1\r\n", 1},
        {"own host header", "/a", {"HOST: other.test"}, "GET /a HTTP/1.1\r\n", 1},
        {"longer than the buffer", longPath, {}, "GET " + longPath + " HTTP/1.1\r\n", 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(script({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false));
        World world;
        // Headers set on the context go out with the requests made through it, which is checked
        // below for each row.
        world.context->headers().add("User-Agent", "postvane-test");
        Recorder recorder(world);
        recorder.path = c.path;
        recorder.extra = c.headers;
        world.context->connect(Browse::Url(url("localhost", peer.port())), &recorder);
        ASSERT_TRUE(world.run(5));
        // A copy of the peer's list; the reference to the first request below points into this
        // copy and stays valid for the rest of the round.
        auto requests = peer.requests();
        ASSERT_EQ(requests.size(), 1u);
        std::string const& request = requests[0];
        EXPECT_EQ(request.substr(0, c.line.size()), c.line);
        EXPECT_NE(request.find("\r\nUser-Agent: postvane-test\r\n"), std::string::npos);
        int hosts = 0;
        // Looks at what follows each CR LF, so the request line itself is not counted. At the last
        // CR LF the comparison starts on the terminating zero of the string and stops there.
        for (size_t at = 0; (at = request.find("\r\n", at)) != std::string::npos; at += 2)
            if (strncasecmp(request.c_str() + at + 2, "host:", 5) == 0) ++hosts;
        EXPECT_EQ(hosts, c.hosts) << request;
        // The default value can only be expected where the row brings no Host header of its own.
        if (c.headers.empty()) {
            EXPECT_NE(request.find("\r\nHost: localhost\r\n"), std::string::npos);
        }
    }
}

// Errors found before an exchange starts reach the handler from the loop.
TEST(BrowseClient, ErrorsBeforeTheExchange) {
    World world;
    // Two ways to fail on the scheme and two requests for one unknown name, which differ only in
    // the case of its letters.
    Recorder ftp(world), direct(world), unknown1(world), unknown2(world);
    world.context->connect(Browse::Url(std::string("ftp://localhost/file")), &ftp);
    // This overload is given the address and so has no name to look up. The two ways report the
    // scheme in texts that differ in the case of their first letter, so the checks below tell them
    // apart.
    world.context->connect(Browse::Url(std::string("gopher://localhost/")), DNS::Ip("127.0.0.1"), &direct);
    world.context->connect(Browse::Url(std::string("http://nowhere.test/")), &unknown1);
    world.context->connect(Browse::Url(std::string("http://NOWHERE.test/")), &unknown2);
    // Nothing may be reported from inside connect: a caller could still be setting up its own
    // state at that point.
    EXPECT_EQ(ftp.events, "");
    EXPECT_EQ(world.context->queue(), 2u);
    ASSERT_TRUE(world.run(5));
    EXPECT_EQ(ftp.failure, "Protocol not supported");
    EXPECT_EQ(direct.failure, "protocol not supported");
    EXPECT_EQ(unknown1.failure, "IP lookup error");
    EXPECT_EQ(unknown2.failure, "IP lookup error");
    // Failed requests must leave nothing behind in the count, or a later request for the name
    // would join a queue whose lookup is already over.
    EXPECT_EQ(world.context->queue(), 0u);
    // the failed lookup ended the queue: the next request resolves again
    Recorder again(world);
    world.context->connect(Browse::Url(std::string("http://nowhere.test/")), &again);
    EXPECT_EQ(world.context->queue(), 1u);
    ASSERT_TRUE(world.run(5));
    EXPECT_EQ(again.failure, "IP lookup error");
}

// Address literals need no lookup; a refused address moves on to the next one.
TEST(BrowseClient, AddressesAndRetries) {
    // A script starts afresh on each connection. The two requests name different hosts and use a
    // connection each, so a script of one answer serves both.
    Peer peer(script({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false));
    World world;
    Recorder literal(world), multi(world);
    world.context->connect(Browse::Url(url("127.0.0.1", peer.port())), &literal);
    world.context->connect(Browse::Url(url("multi.test", peer.port())), &multi);
    ASSERT_TRUE(world.run(5));
    EXPECT_EQ(literal.events, "available;completed;");
    EXPECT_EQ(multi.events, "available;completed;");
    EXPECT_EQ(multi.body, "ok");
}

TEST(BrowseClient, BlockedAndAllowedTargets) {
    // The peers listen on different loopback addresses, so one can be reached while the other is
    // blocked.
    Peer one(script({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false), "127.0.0.1");
    Peer two(script({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false), "127.0.0.2");
    struct Case {
        char const* blocked;
        char const* allowed;
        std::string host;
        uint16_t port;
        // Empty where the request must succeed; an empty text then also means that no failure was
        // reported.
        char const* failure;
    };
    std::string portOfOne = std::to_string(one.port());
    // The rows keep pointers into this string through c_str(), so it must outlive them and must
    // not be changed after the table is built.
    std::string entry = "127.0.0.1:" + portOfOne;
    std::vector<Case> cases = {
        {"127.0.0.0/8", "127.0.0.2", "127.0.0.2", two.port(), ""},
        {"127.0.0.0/8", "127.0.0.2", "127.0.0.1", one.port(), "IP blacklisted"},
        {"127.0.0.0/8", "127.0.0.2", "localhost", one.port(), "IP blacklisted"},
        {entry.c_str(), "", "127.0.0.1", one.port(), "IP blacklisted"},
        {entry.c_str(), "", "127.0.0.2", two.port(), ""},
        {"::1/128", "", "127.0.0.1", one.port(), ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.blocked) + " " + c.host);
        World world;
        // Both lists are set before connect, since the target is tested while the request is being
        // carried out.
        world.context->blocked = Browse::IpAddresses(c.blocked, strlen(c.blocked));
        world.context->allowed = Browse::IpAddresses(c.allowed, strlen(c.allowed));
        Recorder recorder(world);
        world.context->connect(Browse::Url(url(c.host, c.port)), &recorder);
        ASSERT_TRUE(world.run(5));
        EXPECT_EQ(recorder.failure, c.failure);
        if (!*c.failure) {
            EXPECT_EQ(recorder.events, "available;completed;");
        }
    }
}

// Proxies that refuse: texts of their own, or a generic one when they name none.
TEST(BrowseClient, ProxyRefusals) {
    struct Case {
        char const* name;
        bool socks;
        std::string reply;
        char const* failure;
    };
    std::string refused("\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    // The lengths are given because the texts contain zero bytes, at which a plain C string would
    // end. The first two bytes answer the greeting and the other ten the request to connect.
    refused = std::string("\x05\x00", 2) + std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    // Differs from the refusal in the first byte of its second part, so the client cannot take a
    // reason from it and falls back on the generic text.
    std::string wrongVersion = std::string("\x05\x00", 2) + std::string("\x04\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    std::vector<Case> cases = {
        {"socks refused", true, refused, "Connection refused"},
        {"socks reply without a code", true, wrongVersion, "proxy handshake failed"},
        {"socks no method", true, std::string("\x05\xff", 2), "authentication unacceptable"},
        {"connect forbidden", false, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "request failed"},
        {"connect garbage", false, "nonsense reply of a proxy\r\n\r\n", "invalid reply received from server"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The row is captured by reference, which holds because the peer is destroyed within the
        // same round of the loop.
        Peer proxyPeer([&c](Peer& peer, int fd) {
            if (c.socks) {
                peer.read(fd, 3);
                Peer::send(fd, c.reply.substr(0, 2));
                // A reply of two bytes refuses the greeting itself, so no request to connect
                // follows and there is nothing more to read.
                if (c.reply.size() > 2) {
                    peer.read(fd, 10);
                    Peer::send(fd, c.reply.substr(2));
                }
            } else {
                if (!peer.readHeader(fd)) return;
                Peer::send(fd, c.reply);
            }
            peer.drain(fd);
        });
        World world;
        Browse::Proxy proxy(DNS::Ip("127.0.0.1"), proxyPeer.port(), c.socks);
        // The context is given the address of a local proxy, which therefore has to exist for as
        // long as the run lasts.
        world.context->proxy = &proxy;
        world.context->timeout = 3;
        Recorder recorder(world);
        world.context->connect(Browse::Url(url("localhost", 9)), &recorder);
        ASSERT_TRUE(world.run(5));
        // No "available" here, unlike a failure during the exchange: the handler is not offered a
        // connection until the proxy has agreed to pass it on.
        EXPECT_EQ(recorder.events, "failed;");
        EXPECT_EQ(recorder.failure, c.failure);
    }
}

// The deadline is the connection's lifetime: a slow body expires even while bytes flow.
TEST(BrowseClient, DeadlineExpiresWhileDataFlows) {
    // One byte every 50 milliseconds would go on for five seconds and bring 100 of the 1000
    // announced bytes. The deadline of one second cuts in after about twenty.
    Peer peer([](Peer& peer, int fd) {
        if (!peer.readHeader(fd)) return;
        Peer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
        for (int i = 0; i < 100 && !peer.stopping(); ++i) {
            Peer::send(fd, "x");
            peer.pause(50);
        }
    });
    World world;
    world.context->timeout = 1;
    Recorder recorder(world);
    world.context->connect(Browse::Url(url("localhost", peer.port())), &recorder);
    ASSERT_TRUE(world.run(5));
    EXPECT_EQ(recorder.events, "available;expired;");
    // Shows that data did arrive before the end; without it a peer that sent no body would pass as
    // well.
    EXPECT_FALSE(recorder.body.empty());
}

// An answer record that cannot be read stays inside the lookup's callback; the
// addresses before it are used.
TEST(BrowseClient, UnreadableAnswerRecord) {
    Peer peer(script({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false));
    // one A record for 127.0.0.1, then one whose owner name points past the message
    unsigned char const wire[] = {
        0, 0, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0,                    // header
        3, 'b', 'a', 'd', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1,        // question
        0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1,      // readable
        0xc3, 0xff, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 2,      // unreadable
    };
    DNS::Response response(wire, sizeof wire);
    // Proves first that the second record really throws when read, so that the quiet callback
    // below is not due to a readable message.
    ASSERT_THROW(DNS::Answer(response, 1), std::runtime_error);
    World world;
    Recorder recorder(world);
    // a queue for a name that no lookup knows, fed the crafted answer
    auto* queue = new Browse::Queue(world.context.get(), Tavolen::Dns::Hostname("bad.test", false),
                                    *world.resolver);
    // The port belongs to the operation and not to the queue, which is made for a host name alone.
    queue->add(new Browse::Operation(queue, peer.port(), false, &recorder));
    // The answer is delivered by hand through the interface that a lookup uses, in place of a real
    // one.
    DNS::Handler* handler = queue;
    // The exception must be caught inside the callback, because a caller in the event loop has no
    // use for it. The first address has been taken by then, and the waiting operation connects to
    // it.
    EXPECT_NO_THROW(handler->onResolved(nullptr, response));
    ASSERT_TRUE(world.run(5));
    EXPECT_EQ(recorder.body, "ok");
}

// Destroying a context: requests waiting for their host or for a connection slot are
// cancelled, running exchanges complete.
TEST(BrowseClient, DestroyingTheContext) {
    // The pause is much longer than the 0.1 seconds after which the context is destroyed, so both
    // exchanges are still waiting for their answer at that moment.
    Peer peer([](Peer& peer, int fd) {
        if (!peer.readHeader(fd)) return;
        peer.pause(600);
        Peer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
        peer.drain(fd);
    });
    World world;
    // Both slots of the context are taken by run1 and run2; the other two requests then wait for
    // different reasons.
    world.context->limit = 2;
    Recorder run1(world), run2(world), waiting(world), delayed(world);
    int open = 0;
    // Takes the place of the recorder's own request and so has to write it in full, including the
    // empty line that ends the header.
    auto started = [&](Browse::Connection* connection) {
        connection->request("GET", "/", 1);
        connection->emptyline();
        if (++open < 2) return;
        // both connections of the host are open: another host finds no free slot
        world.context->connect(Browse::Url(url("127.0.0.1", peer.port())), &delayed);
        // The context is destroyed from a timer and not from this handler, which gives the new
        // request time to reach its waiting place. The two counts confirm that before the reset.
        world.after(0.1, [&] {
            EXPECT_EQ(world.context->queue(), 1u);
            EXPECT_EQ(world.context->delayed(), 1u);
            world.context.reset();
        });
    };
    run1.available = started;
    run2.available = started;
    for (Recorder* r : {&run1, &run2, &waiting})
        world.context->connect(Browse::Url(url("localhost", peer.port())), r);
    ASSERT_TRUE(world.run(5));
    // The running exchanges finish after the context is gone, so a connection in use must not
    // depend on it any more.
    EXPECT_EQ(run1.events, "available;completed;");
    EXPECT_EQ(run2.body, "done");
    EXPECT_EQ(waiting.failure, "operation cancelled");
    EXPECT_EQ(delayed.failure, "operation cancelled");
}

// A handler that destroys the context when it hears of a failure, as a store does when
// its first request fails: the other requests of the host still hear exactly once.
TEST(BrowseClient, ContextDestroyedByAFailureReport) {
    // A recorder that pulls the context away from under the code that is calling it.
    struct Destroyer : Recorder {
        using Recorder::Recorder;
        void onFailed(char const* message) override {
            // Recorded first, so that the report is complete before anything is destroyed.
            Recorder::onFailed(message);
            // The call returns into client code whose context no longer exists, so that code may
            // not touch the context after reporting a failure.
            context->reset();
        }
        // Points to the world's own pointer and not to the context, so the reset also leaves
        // world.context empty. It must be set before the first request.
        std::unique_ptr<Browse::Context>* context = nullptr;
    };
    struct Case {
        char const* name;
        std::string target;
        char const* first;
        char const* second;
    };
    uint16_t closed = Daemon::freePort();
    // The two rows fail at different stages, during the lookup and during the connect, and so
    // report from different places in the client.
    std::vector<Case> cases = {
        {"name does not resolve", "http://nowhere.test/", "IP lookup error", "IP lookup error"},
        {"port refused", url("127.0.0.1", closed), "Connect failure", "Connect failure"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        Destroyer first(world);
        Recorder second(world);
        first.context = &world.context;
        world.context->connect(Browse::Url(c.target), &first);
        world.context->connect(Browse::Url(c.target), &second);
        ASSERT_TRUE(world.run(10));
        EXPECT_FALSE(world.context);
        EXPECT_EQ(first.events, "failed;");
        EXPECT_EQ(first.failure, c.first);
        // Exactly one report: a second "failed;" would mean that the queue and the end of the
        // context both told the same handler.
        EXPECT_EQ(second.events, "failed;");
        // The second request hears the real cause as well, not the "operation cancelled" of a
        // request that was merely waiting when its context ended.
        EXPECT_EQ(second.failure, c.second);
    }
}

} // namespace
