// The server on loopback with raw sockets: request bytes and the answer bytes they get,
// pipelining, limits on input, slow senders and the connection limit.
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <chrono>
#include <memory>
#include "site.h"

using namespace Site;
using namespace std::string_literals;

namespace {

std::string post(std::string const& lines, std::string const& body = "") {
    return "POST /submit HTTP/1.1\r\nhost: x\r\n" + lines + "\r\n" + body;
}

} // namespace

// one request (or a few) on one connection, the sending side ended afterwards
TEST(HttpdServer, Conversations) {
    Running running;
    std::string const chunkedFive = "transfer-encoding: chunked\r\n";
    std::string const host = "host: x\r\n";
    struct Case {
        char const* name;
        std::string request, answer;
    } cases[] = {
        {"keep-alive 1.1", "GET /a HTTP/1.1\r\n" + host + "\r\n", ok("GET /a")},
        {"1.0 closes", "GET /a HTTP/1.0\r\n\r\n", ok("GET /a", "1.0", false)},
        {"unknown status", "GET /status299 HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 299 Unknown\r\nconnection: keep-alive\r\nkeep-alive: timeout=5\r\ncontent-length: 0\r\n" +
             noCache() + "\r\n"},
        {"cookie", "GET /cookie HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK\r\nset-cookie: a+b=c%26d; Path=/\r\ncontent-length: 0\r\n\r\n"},
        {"query", "GET /vars?a=1&a=2&b&c=%41+%42 HTTP/1.1\r\n" + host + "\r\n", ok("a=1;c=A B;")},
        {"two pipelined, answered at once", "GET /1 HTTP/1.1\r\n" + host + "\r\nGET /2 HTTP/1.1\r\n" + host + "\r\n",
         ok("GET /1") + ok("GET /2")},
        {"line without colon", "GET / HTTP/1.1\r\n" + host + "broken\r\nname: value\r\n\r\n", badRequest},
        {"form", post("content-type: application/x-www-form-urlencoded; charset=utf-8\r\ncontent-length: 19\r\n",
                      "a=1&a=2&b&c=%41+%42"),
         ok("form:a=1;c=A B;")},
        {"empty body without type is a form", post("content-length: 0\r\n"), ok("form:")},
        {"body without type is raw", post("content-length: 5\r\n", "hello"), ok("raw:5:hello")},
        {"unparseable type is raw", post("content-type: ;;\r\ncontent-length: 3\r\n", "a=1"), ok("raw:3:a=1")},
        // HEAD is GET without the body: the same header, length included
        {"head", "HEAD /h HTTP/1.1\r\n" + host + "\r\n", ok("HEAD /h").substr(0, ok("HEAD /h").size() - 7)},
        {"chunked, then the next request",
         post(chunkedFive, "5\r\nhello\r\n0\r\n\r\n") + "GET /next HTTP/1.1\r\n" + host + "\r\n",
         ok("raw:5:hello") + ok("GET /next")},
        {"chunked with extension and trailer",
         post(chunkedFive, "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nx-trailer: 1\r\n\r\n"), ok("raw:5:abcde")},
        {"chunk size not hexadecimal", post(chunkedFive, "zz\r\nhello\r\n0\r\n\r\n"), badRequest},
        {"chunk size overflow", post(chunkedFive, "10000000000000005\r\nhello\r\n"), badRequest},
        {"chunk size line too long", post(chunkedFive, std::string(2000, '0') + "5\r\nhello\r\n"), badRequest},
        {"header too long", "GET / HTTP/1.1\r\nx: " + std::string(70000, 'a'), badRequest},
        {"length junk", post("content-length: 5x\r\n", "hello"), badRequest},
        // cut to 32 bits it would read 5 and take the rest as the next request
        {"length over 32 bits", post("content-length: 4294967301\r\n", "helloGET / HTTP/1.1\r\n\r\n"),
         closing("1.1", 413, "Request Entity Too Large", "request entity too large")},
        {"length overflow", post("content-length: 99999999999999999999999\r\n", "hello"), badRequest},
        {"conflicting lengths", post("content-length: 5\r\ncontent-length: 6\r\n", "hello!"), badRequest},
        {"length above the limit", post("content-length: 10485761\r\n"),
         closing("1.1", 413, "Request Entity Too Large", "request entity too large")},
        {"continue", post("expect: 100-continue\r\ncontent-length: 2\r\n", "ab"),
         "HTTP/1.1 100 Continue\r\n\r\n" + ok("raw:2:ab")},
        // the body is refused before it comes: no interim answer
        {"continue above the limit", post("expect: 100-continue\r\ncontent-length: 10485761\r\n"),
         closing("1.1", 413, "Request Entity Too Large", "request entity too large")},
        // an HTTP/1.0 client knows no interim answer
        {"no continue for 1.0",
         "POST /submit HTTP/1.0\r\nexpect: 100-continue\r\ncontent-length: 2\r\n\r\nab", ok("raw:2:ab", "1.0", false)},
        {"continue ignored on GET", "GET /a HTTP/1.1\r\n" + host + "expect: 100-continue\r\n\r\n", ok("GET /a")},
        // errors are answered in the request's version
        {"1.0 error", "GET / HTTP/1.0\r\nbroken\r\n\r\n", closing("1.0", 400, "Bad Request", "bad request")},
    };
    for (auto const& c : cases) EXPECT_EQ(converse(running.port, c.request), c.answer) << c.name;
}

namespace {

// the status of the first answer, whether the connection still serves a request after it,
// and everything the server sent
struct Outcome {
    int status = 0;
    bool stays = false;
    std::string all;
};

// the length of the first complete answer in the text, 0 while it is incomplete
std::size_t answerLength(std::string const& text, bool head = false) {
    auto end = text.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    if (head) return end + 4;
    std::size_t length = 0;
    auto at = text.find("content-length: ");
    if (at != std::string::npos && at < end) length = std::stoul(text.substr(at + 16));
    return text.size() >= end + 4 + length ? end + 4 + length : 0;
}

Outcome exchange(std::uint16_t port, std::string const& request) {
    Outcome outcome;
    int fd = dial(port);
    send(fd, request);
    bool head = request.rfind("HEAD ", 0) == 0;
    outcome.all = receive(fd, 5.0, [head](std::string const& in) { return answerLength(in, head) != 0; });
    if (outcome.all.size() > 12) outcome.status = std::atoi(outcome.all.c_str() + 9);
    // a smuggled request would be answered before the probe
    send(fd, "GET /probe HTTP/1.1\r\nhost: x\r\n\r\n");
    outcome.all += receive(fd, 3.0, [](std::string const& in) { return in.find("GET /probe") != std::string::npos; });
    outcome.stays = outcome.all.find("GET /probe") != std::string::npos;
    close(fd);
    return outcome;
}

struct Expected {
    char const* name;
    std::string request;
    int status;
    bool stays;
};

void expectOutcomes(std::uint16_t port, std::vector<Expected> const& cases) {
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = exchange(port, c.request);
        EXPECT_EQ(outcome.status, c.status) << outcome.all;
        EXPECT_EQ(outcome.stays, c.stays) << outcome.all;
        // the one answer, and the probe's when the connection stays
        std::size_t answers = 0;
        for (std::size_t at = 0; (at = outcome.all.find("HTTP/1.", at)) != std::string::npos; ++at) ++answers;
        EXPECT_EQ(answers, c.stays ? 2u : 1u) << outcome.all;
        EXPECT_EQ(outcome.all.find("/admin"), std::string::npos) << outcome.all;
    }
}

std::string const hidden = "GET /admin HTTP/1.1\r\nhost: x\r\n\r\n";

std::string get(std::string const& lines, std::string const& body = "") {
    return "GET /a HTTP/1.1\r\nhost: x\r\n" + lines + "\r\n" + body;
}

} // namespace

// bodies and framings that could hide a request in another's bytes
TEST(HttpdServer, Framing) {
    Running running;
    std::string const chunkedHidden = "1f\r\n" + hidden.substr(0, 31) + "\r\n0\r\n\r\n";
    expectOutcomes(running.port, {
        {"body of a GET is read and dropped", get("content-length: " + std::to_string(hidden.size()) + "\r\n", hidden),
         200, true},
        {"chunked body of a GET", get("transfer-encoding: chunked\r\n", chunkedHidden), 200, true},
        {"chunked body of a HEAD", "HEAD /a HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n" + chunkedHidden,
         200, true},
        {"chunked, identity", get("transfer-encoding: chunked, identity\r\n", hidden), 501, false},
        {"identity, chunked", get("transfer-encoding: identity, chunked\r\n", chunkedHidden), 501, false},
        {"gzip", get("transfer-encoding: gzip\r\n", hidden), 501, false},
        {"chunked twice", get("transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n", chunkedHidden), 501,
         false},
        {"empty coding", get("transfer-encoding: \r\n", hidden), 400, false},
        {"coding on 1.0", "POST /a HTTP/1.0\r\ntransfer-encoding: chunked\r\n\r\n" + chunkedHidden, 400, false},
        {"length and coding", get("content-length: 4\r\ntransfer-encoding: chunked\r\n", chunkedHidden), 400, false},
        {"negative length", get("content-length: -1\r\n", hidden), 400, false},
        {"blank before the colon", get("content-length : 31\r\n", hidden), 400, false},
        {"blank inside a name", get("content length: 31\r\n", hidden), 400, false},
        {"control byte in a name", get("x\x01y: 1\r\n", hidden), 400, false},
        {"empty name", get(": 1\r\n", hidden), 400, false},
        {"bare LF hides a line", get("x-a: 1\ncontent-length: 31\r\n", hidden), 400, false},
        {"bare CR in a value", get("x-a: 1\rcontent-length: 31\r\n", hidden), 400, false},
        {"folded line", get("x-a: 1\r\n content-length: 31\r\n", hidden), 400, false},
        {"NUL in a value", get("x-a: 1\0 2\r\n"s, hidden), 400, false},
        {"chunk data without its CR LF", post("transfer-encoding: chunked\r\n", "5\r\nhelloXX0\r\n\r\n" + hidden), 400,
         false},
        {"chunk data with LF alone", post("transfer-encoding: chunked\r\n", "5\r\nhello\n0\r\n\r\n" + hidden), 400,
         false},
        {"1.1 without host", "GET /a HTTP/1.1\r\n\r\n" + hidden, 400, false},
        {"two hosts", "GET /a HTTP/1.1\r\nhost: x\r\nhost: y\r\n\r\n" + hidden, 400, false},
        {"absolute form", "GET http://x/a?b HTTP/1.1\r\nhost: x\r\n\r\n", 200, true},
    });
    // the absolute form is served by its path
    EXPECT_NE(exchange(running.port, "GET http://x/abs?q=1 HTTP/1.1\r\nhost: x\r\n\r\n").all.find("GET /abs?q=1"),
              std::string::npos);
}

// request lines: exact methods and versions
TEST(HttpdServer, RequestLine) {
    Running running;
    expectOutcomes(running.port, {
        {"GET", "GET /a HTTP/1.1\r\nhost: x\r\n\r\n", 200, true},
        {"HEAD", "HEAD /a HTTP/1.1\r\nhost: x\r\n\r\n", 200, true},
        {"prefix of a method", "GETX /a HTTP/1.1\r\nhost: x\r\n\r\n", 501, false},
        {"lower case", "get /a HTTP/1.1\r\nhost: x\r\n\r\n", 501, false},
        {"unknown", "FOO /a HTTP/1.1\r\nhost: x\r\n\r\n", 501, false},
        {"CONNECT", "CONNECT /a HTTP/1.1\r\nhost: x\r\n\r\n", 501, false},
        {"version 1.2", "GET /a HTTP/1.2\r\nhost: x\r\n\r\n", 505, false},
        {"version 2.0", "GET /a HTTP/2.0\r\nhost: x\r\n\r\n", 505, false},
        {"version 0.9", "GET /a HTTP/0.9\r\nhost: x\r\n\r\n", 505, false},
        {"no version", "GET /a\r\nhost: x\r\n\r\n", 400, false},
        {"unreadable version", "GET /a HTTP/1.10\r\nhost: x\r\n\r\n", 400, false},
        {"lower-case version", "GET /a http/1.1\r\nhost: x\r\n\r\n", 400, false},
        {"two blanks", "GET  /a HTTP/1.1\r\nhost: x\r\n\r\n", 400, false},
        {"blank after the version", "GET /a HTTP/1.1 \r\nhost: x\r\n\r\n", 400, false},
        {"bare LF ends the line", "GET /a HTTP/1.1\nhost: x\r\n\r\n", 400, false},
        {"NUL in the target", "GET /a\0b HTTP/1.1\r\nhost: x\r\n\r\n"s, 400, false},
        {"target without slash", "GET a HTTP/1.1\r\nhost: x\r\n\r\n", 400, false},
        {"asterisk for GET", "GET * HTTP/1.1\r\nhost: x\r\n\r\n", 400, false},
    });
}

// the largest body is taken; a chunked body one byte longer is refused with 413
TEST(HttpdServer, BodyLimit) {
    Running running;
    std::string body(10485760, 'x');
    std::string answer = converse(running.port, post("content-length: 10485760\r\n", body));
    EXPECT_EQ(answer, ok("raw:10485760:"));

    for (char const* type : {"", "content-type: application/x-www-form-urlencoded\r\n"}) {
        int fd = dial(running.port);
        send(fd, post(std::string(type) + "transfer-encoding: chunked\r\n",
                      "a00000\r\n" + body + "\r\n1\r\nx\r\n0\r\n\r\n"));
        EXPECT_EQ(undated(receive(fd, 5.0)), closing("1.1", 413, "Request Entity Too Large", "request entity too large")) << type;
        close(fd);
    }
    EXPECT_EQ(running.echo.raw, 1);
}

// a request that arrives while the previous answer is pending is answered after it
TEST(HttpdServer, PipelinedWhileAnswerPending) {
    Running running;
    std::string answer = converse(
        running.port, "GET /later HTTP/1.1\r\nhost: x\r\n\r\nGET /2 HTTP/1.1\r\nhost: x\r\n\r\nGET /3 HTTP/1.0\r\n\r\n",
        false);
    EXPECT_EQ(answer, ok("later") + ok("GET /2") + ok("GET /3", "1.0", false));
    // more than a header's worth of requests while the answer is pending: each answered
    // in order
    std::string requests = "GET /later HTTP/1.1\r\nhost: x\r\n\r\n", answers = ok("later");
    for (int i = 0; i < 100; ++i) {
        std::string path = "/r" + std::to_string(i);
        requests += "GET " + path + " HTTP/1.1\r\nhost: x\r\nx-padding: " + std::string(1000, 'p') + "\r\n\r\n";
        answers += ok("GET " + path);
    }
    ASSERT_GT(requests.size(), Tavolen::Httpd::Connection::headerLimit);
    EXPECT_EQ(converse(running.port, requests + "GET /3 HTTP/1.0\r\n\r\n", false), answers + ok("GET /3", "1.0", false));
    // a header's worth of input that is no request: the answer, then 400
    EXPECT_EQ(converse(running.port, "GET /later HTTP/1.1\r\nhost: x\r\n\r\n" + std::string(70000, 'x'), false),
              ok("later") + badRequest);
    // more than the pipelining bound while the answer is pending: the answer, then 400
    EXPECT_EQ(converse(running.port,
                       "GET /later HTTP/1.1\r\nhost: x\r\n\r\n" +
                           std::string(Tavolen::Httpd::Connection::pipelineLimit + 1, 'x'),
                       false),
              ok("later") + badRequest);

    // the client leaves before the answer: the connection ends after it, counted once
    int fd = dial(running.port);
    send(fd, "GET /later HTTP/1.1\r\nhost: x\r\n\r\n");
    close(fd);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (running.count() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(running.count(), 0);
}

// idle clients get 408, slow senders keep their connection, silent TLS clients are dropped
TEST(HttpdServer, Timeouts) {
    Running running;
    std::string idle, slow, trickle;
    // a header has 5 s to arrive, however steadily its bytes come
    std::thread header([&] {
        int fd = dial(running.port);
        std::string request = "GET /slow HTTP/1.1\r\nhost: x\r\nx-padding: " + std::string(20, 'p') + "\r\n\r\n";
        std::string answer;
        for (std::size_t i = 0; i < request.size() && answer.empty(); ++i) {
            send(fd, request.substr(i, 1));
            answer = receive(fd, 0.25);
        }
        trickle = undated(answer + receive(fd, 1.0));
        close(fd);
    });
    bool idleClosed = false, keptClosed = false;
    std::string kept;
    // idle without a request, and idle after an answer: closed without an answer
    std::thread idler([&] {
        int fd = dial(running.port);
        idle = undated(receive(fd, 8.0));
        idleClosed = closedByPeer(fd, 1.0);
        close(fd);
    });
    std::thread keeper([&] {
        int fd = dial(running.port);
        send(fd, "GET /k HTTP/1.1\r\nhost: x\r\n\r\n");
        kept = undated(receive(fd, 8.0));
        keptClosed = closedByPeer(fd, 1.0);
        close(fd);
    });
    std::thread sender([&] {
        int fd = dial(running.port);
        send(fd, post("content-length: 8\r\n"));
        // one byte every 0.8 s: the whole body takes longer than the idle limit
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            send(fd, "y");
        }
        slow = undated(receive(fd, 2.0, [](std::string const& text) { return text.find("yyyyyyyy") != text.npos; }));
        close(fd);
    });
    idler.join();
    keeper.join();
    sender.join();
    header.join();
    EXPECT_EQ(trickle, closing("1.1", 408, "Request Time-out", "connection timeout"));
    EXPECT_EQ(idle, "");
    EXPECT_TRUE(idleClosed);
    EXPECT_EQ(kept, ok("GET /k"));
    EXPECT_TRUE(keptClosed);
    EXPECT_EQ(slow, ok("raw:8:yyyyyyyy"));
}

// a body that trickles in, however steadily, ends at the whole-request deadline with 408
TEST(HttpdServer, RequestDeadline) {
    double const saved = Tavolen::Httpd::Connection::requestLimit;
    Tavolen::Httpd::Connection::requestLimit = 2.0;
    {
        Running running;
        int fd = dial(running.port);
        send(fd, post("content-length: 100\r\n"));
        auto start = std::chrono::steady_clock::now();
        std::string answer;
        for (int i = 0; i < 20 && answer.empty(); ++i) {
            send(fd, "y");
            answer = receive(fd, 0.4);
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(undated(answer + receive(fd, 1.0)), closing("1.1", 408, "Request Time-out", "request timeout"));
        EXPECT_GE(seconds, 1.9);
        EXPECT_LT(seconds, 4.0);
        close(fd);
    }
    Tavolen::Httpd::Connection::requestLimit = saved;
}

// the server's stop ends every connection that reads a request, waits for one or closes
// at once: none of them holds the loop until its own limit
TEST(HttpdServer, ShutdownEndsOpenConnections) {
    std::vector<int> clients;
    auto running = std::make_unique<Running>();
    running->shutdown = true;
    for (std::string const& opening : {std::string(), "GET /k HTTP/1.1\r\nhost: x\r\n\r\n"s,
                                       "GET /k HTTP/1.1\r\nhost:"s, post("content-length: 100\r\n", "yy")}) {
        int fd = dial(running->port);
        if (!opening.empty()) send(fd, opening);
        clients.push_back(fd);
    }
    for (int i = 0; i < 100 && running->count() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(running->count(), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    running.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    for (int fd : clients) {
        // what was answered before the stop, then the end
        receive(fd, 0.2);
        EXPECT_TRUE(closedByPeer(fd, 1.0));
        close(fd);
    }
}

// at the maximum a new client takes the slot of the connection that has waited longest
// for its next request
TEST(HttpdServer, ANewClientTakesTheSlotOfTheLongestIdle) {
    Running running(2);
    int first = dial(running.port), second = dial(running.port);
    for (int fd : {first, second}) {
        send(fd, "GET /a HTTP/1.1\r\nhost: x\r\n\r\n");
        EXPECT_EQ(undated(receive(fd, 2.0, [](std::string const& t) { return t.find("GET /a") != t.npos; })),
                  ok("GET /a"));
    }
    int third = dial(running.port);
    ASSERT_GE(third, 0);
    send(third, "GET /third HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(undated(receive(third, 2.0, [](std::string const& t) { return t.find("GET /third") != t.npos; })),
              ok("GET /third"));
    EXPECT_TRUE(closedByPeer(first, 2.0));
    send(second, "GET /b HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(undated(receive(second, 2.0, [](std::string const& t) { return t.find("GET /b") != t.npos; })),
              ok("GET /b"));
    close(first);
    close(second);
    close(third);
}

// clients that do not read their answers hold no slot against a new client once their
// output has not moved for a second
TEST(HttpdServer, ANewClientTakesTheSlotOfOneThatDoesNotRead) {
    Running running(2);
    std::vector<int> readers;
    for (int i = 0; i < 2; ++i) {
        int fd = dial(running.port);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        send(fd, "GET /text?32 HTTP/1.1\r\nhost: x\r\n\r\n");
        readers.push_back(fd);
    }
    for (int i = 0; i < 200 && running.echo.seen().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(running.echo.seen().size(), 2u);
    auto start = std::chrono::steady_clock::now();
    int third = dial(running.port);
    ASSERT_GE(third, 0);
    send(third, "GET /third HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(undated(receive(third, 10.0, [](std::string const& t) { return t.find("GET /third") != t.npos; })),
              ok("GET /third"));
    // within a few seconds, not after the 30 s the send limit gives a peer that does not read
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    for (int fd : readers) close(fd);
    close(third);
}

// while every slot is working the listeners wait; once one is done with its answer the
// next client gets in
TEST(HttpdServer, ConnectionLimit) {
    Running running(2);
    int first = dial(running.port), second = dial(running.port);
    for (int fd : {first, second}) send(fd, "GET /hold HTTP/1.1\r\nhost: x\r\n\r\n");
    for (int i = 0; i < 200 && running.echo.seen().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(running.echo.seen().size(), 2u);
    int third = dial(running.port);
    ASSERT_GE(third, 0);
    send(third, "GET /third HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(receive(third, 0.5), "");
    EXPECT_EQ(running.echo.seen().size(), 2u);
    for (int fd : {first, second})
        EXPECT_EQ(undated(receive(fd, 5.0, [](std::string const& t) { return t.find("later") != t.npos; })), ok("later"));
    EXPECT_EQ(undated(receive(third, 3.0, [](std::string const& t) { return t.find("GET /third") != t.npos; })),
              ok("GET /third"));
    close(first);
    close(second);
    close(third);
}

namespace {

// a connection to the port from the source address
int dialFrom(std::uint16_t port, char const* source) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool answered(int fd, std::string const& target) {
    send(fd, "GET " + target + " HTTP/1.1\r\nhost: x\r\n\r\n");
    return undated(receive(fd, 5.0, [&](std::string const& t) { return t.find("GET " + target) != t.npos; })) ==
           ok("GET " + target);
}

} // namespace

// one address that holds its share of connections is refused more; others are served,
// and a connection it closes lets the next one in
TEST(HttpdServer, ConnectionsPerClient) {
    Running running(10, nullptr, [](Tavolen::Httpd::Server& server) {
        server.perClient(3);
        server.listen(DNS::Ip("127.0.0.1"), 0, false);
    });
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(dialFrom(running.port, "127.0.0.2"));
        ASSERT_TRUE(answered(held.back(), "/held" + std::to_string(i))) << i;
    }
    // the next ones from that address are dropped unanswered, again and again
    for (int i = 0; i < 5; ++i) {
        int refused = dialFrom(running.port, "127.0.0.2");
        ASSERT_GE(refused, 0);
        send(refused, "GET /refused HTTP/1.1\r\nhost: x\r\n\r\n");
        EXPECT_EQ(receive(refused, 5.0), "") << i;
        close(refused);
    }
    int other = dialFrom(running.port, "127.0.0.3");
    EXPECT_TRUE(answered(other, "/other"));
    close(other);
    close(held.back());
    held.pop_back();
    bool admitted = false;
    for (int i = 0; i < 100 && !admitted; ++i) {
        int again = dialFrom(running.port, "127.0.0.2");
        admitted = answered(again, "/again");
        close(again);
    }
    EXPECT_TRUE(admitted);
    for (int fd : held) close(fd);
}

namespace {

// an answered request on a connection of its own from the address, kept alive
int idleFrom(std::uint16_t port, char const* source, std::string const& lines = "") {
    int fd = dialFrom(port, source);
    send(fd, "GET /held HTTP/1.1\r\nhost: x\r\n" + lines + "\r\n");
    return receive(fd, 5.0, [](std::string const& t) { return t.find("GET /held") != t.npos; }).empty() ? -1 : fd;
}

// a connection from the address that has begun a request header (or its body) and goes
// no further
int readingFrom(std::uint16_t port, char const* source, bool body) {
    int fd = dialFrom(port, source);
    send(fd, body ? "POST /slow HTTP/1.1\r\nhost: x\r\ncontent-length: 100\r\n\r\nx" : "GET /slow HTTP/1.1\r\nhost");
    return fd;
}

} // namespace

// Who gives way to a newcomer at a full server (crowded too: its connections that wait
// for a request end after a second), case by case: one whose body has not moved for a
// second before a logged-on client's idle one; an idle one of its own client; one that reads a request before a
// logged-on client's idle one, and before one just opened, whose request may be on its
// way, whichever is older; when every one is a logged-on client's, the longest idle of
// them all the same (its own too, as behind a proxy, where every client is one); and a
// logged-on client takes a stranger's place although that holds fewer.
TEST(HttpdServer, TheOrderInWhichConnectionsGiveWay) {
    struct Holder {
        char const* from;
        // "idle", "logged-on", "reading" (a header begun), "stalled" (a body begun),
        // "opened"
        char const* kind;
    };
    struct Case {
        char const* name;
        std::vector<Holder> holders;
        double wait;  // before the newcomer comes
        char const* newcomer;
        std::size_t goes;  // which holder is closed
    };
    std::vector<Case> const cases = {
        {"stalled, before a logged-on client's", {{"127.0.0.2", "logged-on"}, {"127.0.0.3", "stalled"}}, 1.2,
         "127.0.0.4", 1},
        {"an idle one of its own", {{"127.0.0.2", "reading"}, {"127.0.0.4", "idle"}}, 0.3, "127.0.0.4", 1},
        {"reading, before a logged-on client's idle one", {{"127.0.0.2", "logged-on"}, {"127.0.0.3", "reading"}}, 0.3,
         "127.0.0.4", 1},
        {"reading, before one just opened", {{"127.0.0.2", "opened"}, {"127.0.0.3", "reading"}}, 0, "127.0.0.4", 1},
        {"at last a logged-on client's", {{"127.0.0.2", "logged-on"}, {"127.0.0.3", "logged-on"}}, 0.3, "127.0.0.4",
         0},
        {"a logged-on client's own idle one last, as behind a proxy",
         {{"127.0.0.2", "logged-on"}, {"127.0.0.2", "idle"}}, 0.3, "127.0.0.2", 0},
        {"a logged-on client takes a stranger's place whatever that holds",
         {{"127.0.0.2", "logged-on"}, {"127.0.0.2", "logged-on"}, {"127.0.0.3", "reading"}}, 0.3, "127.0.0.2", 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Running running(int(c.holders.size()), nullptr, [](Tavolen::Httpd::Server& server) {
            server.listen(DNS::Ip("127.0.0.1"), 0, false);
        });
        std::vector<int> held;
        for (Holder const& holder : c.holders) {
            std::string kind = holder.kind;
            held.push_back(kind == "idle"        ? idleFrom(running.port, holder.from)
                           : kind == "logged-on" ? idleFrom(running.port, holder.from, "x-logged-on: 1\r\n")
                           : kind == "reading"   ? readingFrom(running.port, holder.from, false)
                           : kind == "stalled"   ? readingFrom(running.port, holder.from, true)
                                                 : dialFrom(running.port, holder.from));
            ASSERT_GE(held.back(), 0);
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(c.wait));
        int newcomer = dialFrom(running.port, c.newcomer);
        EXPECT_TRUE(answered(newcomer, "/newcomer"));
        for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(closedByPeer(held[i], 0.3), i == c.goes) << i;
        close(newcomer);
        for (int fd : held) close(fd);
    }
}

// A browser's parallel connections at a full server: it opens four at once and sends
// their requests after; none takes the place of another (each would be idle of its own
// client, just opened), all four are answered from the places of the clients that hold
// more
TEST(HttpdServer, ParallelConnectionsOfOneClientAtAFullServer) {
    Running running(12, nullptr, [](Tavolen::Httpd::Server& server) {
        server.perClient(20);
        server.listen(DNS::Ip("127.0.0.1"), 0, false);
    });
    std::vector<int> others;
    for (char const* from : {"127.0.0.3", "127.0.0.4"})
        for (int i = 0; i < 6; ++i) others.push_back(idleFrom(running.port, from));
    for (int fd : others) ASSERT_GE(fd, 0);
    std::vector<int> browser;
    for (int i = 0; i < 4; ++i) browser.push_back(dialFrom(running.port, "127.0.0.2"));
    // the server has taken all four before their requests come
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int served = 0;
    for (int i = 0; i < 4; ++i) served += answered(browser[std::size_t(i)], "/part" + std::to_string(i));
    EXPECT_EQ(served, 4);
    for (int fd : browser) close(fd);
    for (int fd : others) close(fd);
}

// A logged-on client that reuses its connection every 2 s at a crowded server, whose
// other places outsiders keep re-opening as the server ends them: every answer comes
// (its idle connection waits for the idle limit, not the crowded one, and gives way to
// none of theirs)
TEST(HttpdServer, ALoggedOnClientKeepsItsConnectionAtACrowdedServer) {
    Running running(8, nullptr, [](Tavolen::Httpd::Server& server) {
        server.perClient(20);
        server.listen(DNS::Ip("127.0.0.1"), 0, false);
    });
    int kept = idleFrom(running.port, "127.0.0.2", "x-logged-on: 1\r\n");
    ASSERT_GE(kept, 0);
    std::atomic<bool> over{false};
    std::thread outsiders([&] {
        std::vector<int> fds(10, -1);
        while (!over) {
            for (int& fd : fds) {
                if (fd >= 0 && closedByPeer(fd, 0)) {
                    close(fd);
                    fd = -1;
                }
                if (fd < 0) fd = dialFrom(running.port, "127.0.0.3");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
    });
    int served = 0;
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        served += answered(kept, "/again" + std::to_string(i));
    }
    over = true;
    outsiders.join();
    EXPECT_EQ(served, 3);
    close(kept);
}

// a maximum below 1 means no limit
TEST(HttpdServer, NegativeMaximumMeansNoLimit) {
    Running running(-5);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        int fd = dial(running.port);
        send(fd, "GET /a HTTP/1.1\r\nhost: x\r\n\r\n");
        EXPECT_EQ(undated(receive(fd, 2.0, [](std::string const& t) { return t.find("GET /a") != t.npos; })),
                  ok("GET /a"))
            << i;
        clients.push_back(fd);
    }
    for (int fd : clients) close(fd);
}

TEST(HttpdServer, ListenersAndFixedHeaders) {
    Running running(0, nullptr, [](Tavolen::Httpd::Server& server) {
        EXPECT_FALSE(server.listen(DNS::Ip("127.0.0.1"), 0, true));
        ASSERT_TRUE(server.listen(DNS::Ip("127.0.0.1"), 0, false));
        ASSERT_TRUE(server.listen(DNS::Ip("127.0.0.1"), 0, false));
        server.fixedHeaders("x-fixed: 1\r\n");
    });
    EXPECT_EQ(running.server().port(true), 0);
    EXPECT_EQ(converse(running.port, "GET /a HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nx-fixed: 1\r\ncontent-length: 6\r\ncontent-type: text/plain\r\n" + noCache() +
                  "\r\nGET /a");
}


// peers that do not read: an answer past the output limit drops the connection, a
// streamed answer waits for room, and no more than the limit is held for any of them
TEST(HttpdServer, OutputLimit) {
    Running running;
    std::size_t const limit = running.server().outputLimit();
    // ten answers of 20 MiB each that nobody reads: each connection is dropped
    std::vector<int> clients;
    for (int i = 0; i < 10; ++i) {
        int fd = dial(running.port);
        send(fd, "GET /big?20 HTTP/1.1\r\nhost: x\r\n\r\n");
        clients.push_back(fd);
    }
    for (int fd : clients) {
        std::string got = receive(fd, 20.0);
        EXPECT_LT(got.size(), std::size_t(20) << 20);
        close(fd);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running.count() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(running.count(), 0);

    // a streamed answer of 96 MiB to a peer that reads nothing: pieces stop once the
    // kernel's buffers and the limit are full
    int fd = dial(running.port);
    send(fd, "GET /stream?96 HTTP/1.1\r\nhost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    int stalled = running.echo.pieces;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(running.echo.pieces, stalled);
    EXPECT_LT(stalled, 64);
    EXPECT_LE(running.echo.mostQueued, limit);
    // once read, it comes whole
    std::size_t total = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (total < (std::size_t(96) << 20) + 100 && std::chrono::steady_clock::now() < deadline) {
        std::string piece = receive(fd, 5.0, [](std::string const& in) { return in.size() >= 65536; });
        if (piece.empty()) break;
        total += piece.size();
    }
    EXPECT_GT(total, std::size_t(96) << 20);
    EXPECT_EQ(running.echo.pieces, 96);
    EXPECT_EQ(running.echo.lost, 0);
    close(fd);

    // a text answer five times the limit to a peer that reads late: it waits, then
    // comes whole, and the request pipelined behind it is answered after it
    fd = dial(running.port);
    send(fd, "GET /text?20 HTTP/1.1\r\nhost: x\r\n\r\nGET /after HTTP/1.1\r\nhost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // the second answer's body ends the bytes
    std::string both = receive(fd, 120.0, [](std::string const& in) {
        return in.size() > 10 && in.compare(in.size() - 10, 10, "GET /after") == 0;
    });
    std::size_t first = answerLength(both);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(both.substr(both.find("\r\n\r\n") + 4, first - both.find("\r\n\r\n") - 4),
              std::string(std::size_t(20) << 20, 't'));
    EXPECT_EQ(undated(both.substr(first)), ok("GET /after"));
    close(fd);

}

// the last answer of a connection to a peer that neither reads nor leaves: the
// connection goes once the closing deadline has passed
TEST(HttpdServer, ClosingDeadline) {
    Running running(0, nullptr, [](Tavolen::Httpd::Server& server) {
        server.outputLimit(std::size_t(64) << 20);
        server.listen(DNS::Ip("127.0.0.1"), 0, false);
    });
    int closer = dial(running.port);
    send(closer, "GET /big?20 HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    for (int i = 0; i < 250 && running.count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto start = std::chrono::steady_clock::now();
    while (running.count() != 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(running.count(), 0);
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    close(closer);
}// a burst of connects far beyond the old backlog of 5 is accepted without waiting for
// SYN retransmissions (each connect is bounded by a second: a retransmission takes one)
TEST(HttpdServer, ConnectBurst) {
    Running running;
    // while the loop sleeps, nothing is accepted: every connect waits in the listen queue
    int sleeper = dial(running.port);
    send(sleeper, "GET /sleep HTTP/1.1\r\nhost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<int> clients(300, -1);
    std::vector<std::thread> dialers;
    std::atomic<int> slow{0};
    for (int t = 0; t < 30; ++t)
        dialers.emplace_back([&, t] {
            for (int i = t; i < 300; i += 30) {
                auto start = std::chrono::steady_clock::now();
                clients[std::size_t(i)] = dial(running.port);
                if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(900)) ++slow;
            }
        });
    for (auto& dialer : dialers) dialer.join();
    EXPECT_EQ(slow, 0);
    int answered = 0;
    for (int fd : clients) {
        send(fd, "GET /b HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
        if (receive(fd, 10.0).find("GET /b") != std::string::npos) ++answered;
        close(fd);
    }
    EXPECT_EQ(answered, 300);
    EXPECT_NE(receive(sleeper, 5.0).find("slept"), std::string::npos);
    close(sleeper);
}

// The WebSocket places once every one is taken: a newcomer of an address that holds
// none, or two fewer than the address that holds most, takes the place of that
// address's oldest one that can be closed; shares one apart keep theirs (503)
TEST(HttpdServer, AWebSocketNewcomerTakesAPlaceOfTheLargestShare) {
    Tavolen::Event::ThreadLoop loop;
    Tavolen::Httpd::Server server(&loop, nullptr, nullptr, 0);
    server.socketLimits({4, 0, 4});
    std::vector<std::string> closed;
    std::vector<std::shared_ptr<void>> held;
    auto take = [&](std::string const& client, bool closable = true) {
        int status = 0;
        std::string const name = client + " " + std::to_string(held.size());
        auto place = server.reserve(name, status, client);
        if (!place) return status;
        if (closable) Tavolen::Httpd::Server::closer(place, [&closed, name] { closed.push_back(name); });
        held.push_back(place);
        return 101;
    };
    for (auto [client, closable] : {std::pair{"a", false}, {"a", true}, {"a", true}, {"b", true}})
        ASSERT_EQ(take(client, closable), 101);
    EXPECT_EQ(take("c"), 101);
    EXPECT_EQ(closed, (std::vector<std::string>{"a 1"}));
    EXPECT_EQ(take("d"), 101);
    EXPECT_EQ(closed, (std::vector<std::string>{"a 1", "a 2"}));
    // one each now (a's cannot be closed): b holds one already
    EXPECT_EQ(take("b"), 503);
    EXPECT_EQ(take("e"), 101);
    EXPECT_EQ(closed.back(), "b 3");
    EXPECT_EQ(server.sockets(), 4u);
    held.clear();
    EXPECT_EQ(server.sockets(), 0u);
}
