// The server on loopback with raw sockets: request bytes and the answer bytes they get,
// pipelining, limits on input, slow senders and the connection limit.
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include "site.h"

using namespace Site;

namespace {

std::string post(std::string const& lines, std::string const& body = "") {
    return "POST /submit HTTP/1.1\r\n" + lines + "\r\n" + body;
}

} // namespace

// one request (or a few) on one connection, the sending side ended afterwards
TEST(HttpdServer, Conversations) {
    Running running;
    std::string const chunkedFive = "transfer-encoding: chunked\r\n";
    struct Case {
        char const* name;
        std::string request, answer;
    } cases[] = {
        {"keep-alive 1.1", "GET /a HTTP/1.1\r\nhost: x\r\n\r\n", ok("GET /a")},
        {"1.0 closes", "GET /a HTTP/1.0\r\n\r\n", ok("GET /a", "1.0", false)},
        {"2.0 answered as 1.0", "GET /a HTTP/2.0\r\n\r\n", ok("GET /a", "1.0")},
        {"no version", "GET /a\r\n\r\n", ok("GET /a", "1.0", false)},
        {"unknown status", "GET /status299 HTTP/1.1\r\n\r\n",
         "HTTP/1.1 299 Unknown\r\nconnection: keep-alive\r\nkeep-alive: timeout=5\r\ncontent-length: 0\r\n" +
             noCache() + "\r\n"},
        {"cookie", "GET /cookie HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK\r\nset-cookie: a+b=c%26d; Path=/\r\ncontent-length: 0\r\n\r\n"},
        {"query", "GET /vars?a=1&a=2&b&c=%41+%42 HTTP/1.1\r\n\r\n", ok("a=1;c=A B;")},
        {"two pipelined, answered at once", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n",
         ok("GET /1") + ok("GET /2")},
        {"line without colon", "GET / HTTP/1.1\r\nbroken\r\nname: value\r\n\r\n", badRequest},
        {"form", post("content-type: application/x-www-form-urlencoded; charset=utf-8\r\ncontent-length: 19\r\n",
                      "a=1&a=2&b&c=%41+%42"),
         ok("form:a=1;c=A B;")},
        {"empty body without type is a form", post("content-length: 0\r\n"), ok("form:")},
        {"body without type is raw", post("content-length: 5\r\n", "hello"), ok("raw:5:hello")},
        {"unparseable type is raw", post("content-type: ;;\r\ncontent-length: 3\r\n", "a=1"), ok("raw:3:a=1")},
        {"head", "HEAD / HTTP/1.1\r\n\r\n", ok("raw:0:")},
        {"chunked, then the next request",
         post(chunkedFive, "5\r\nhello\r\n0\r\n\r\n") + "GET /next HTTP/1.1\r\n\r\n",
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
         closing("1.1", 404, "Not Found", "")},
        {"length overflow", post("content-length: 99999999999999999999999\r\n", "hello"), badRequest},
        {"conflicting lengths", post("content-length: 5\r\ncontent-length: 6\r\n", "hello!"), badRequest},
        {"negative length", post("content-length: -1\r\n"), closing("1.1", 404, "Not Found", "")},
        {"length above the limit", post("content-length: 10485761\r\n"), closing("1.1", 404, "Not Found", "")},
        {"continue", post("expect: 100-continue\r\ncontent-length: 2\r\n", "ab"),
         "HTTP/1.1 100 Continue\r\n\r\n" + ok("raw:2:ab")},
        {"continue ignored on GET", "GET /a HTTP/1.1\r\nexpect: 100-continue\r\n\r\n", ok("GET /a")},
    };
    for (auto const& c : cases) EXPECT_EQ(converse(running.port, c.request), c.answer) << c.name;
}

// the largest body is taken; a chunked body one byte longer is refused with 507
TEST(HttpdServer, BodyLimit) {
    Running running;
    std::string body(10485760, 'x');
    std::string answer = converse(running.port, post("content-length: 10485760\r\n", body));
    EXPECT_EQ(answer, ok("raw:10485760:"));

    for (char const* type : {"", "content-type: application/x-www-form-urlencoded\r\n"}) {
        int fd = dial(running.port);
        send(fd, post(std::string(type) + "transfer-encoding: chunked\r\n",
                      "a00000\r\n" + body + "\r\n1\r\nx\r\n0\r\n\r\n"));
        EXPECT_EQ(undated(receive(fd, 5.0)), closing("1.0", 507, "Insufficient Storage", "")) << type;
        close(fd);
    }
    EXPECT_EQ(running.echo.raw, 1);
}

// a request that arrives while the previous answer is pending: the answer, then 400
TEST(HttpdServer, PipelinedWhileAnswerPending) {
    Running running;
    std::string answer = converse(running.port, "GET /later HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", false);
    EXPECT_EQ(answer, ok("later") + badRequest);

    // the client leaves before the answer: the connection ends after it, counted once
    int fd = dial(running.port);
    send(fd, "GET /later HTTP/1.1\r\n\r\n");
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
        std::string request = "GET /slow HTTP/1.1\r\nx-padding: " + std::string(20, 'p') + "\r\n\r\n";
        std::string answer;
        for (std::size_t i = 0; i < request.size() && answer.empty(); ++i) {
            send(fd, request.substr(i, 1));
            answer = receive(fd, 0.25);
        }
        trickle = undated(answer + receive(fd, 1.0));
        close(fd);
    });
    std::thread idler([&] {
        int fd = dial(running.port);
        idle = undated(receive(fd, 8.0));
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
    sender.join();
    header.join();
    EXPECT_EQ(trickle, closing("1.0", 408, "Request Time-out", "connection timeout"));
    EXPECT_EQ(idle, closing("1.0", 408, "Request Time-out", "connection timeout"));
    EXPECT_EQ(slow, ok("raw:8:yyyyyyyy"));
}

// at the maximum the listeners stop; one closed connection lets the next client in
TEST(HttpdServer, ConnectionLimit) {
    Running running(2);
    int first = dial(running.port), second = dial(running.port);
    for (int fd : {first, second}) {
        send(fd, "GET /a HTTP/1.1\r\n\r\n");
        EXPECT_EQ(undated(receive(fd, 2.0, [](std::string const& t) { return t.find("GET /a") != t.npos; })),
                  ok("GET /a"));
    }
    int third = dial(running.port);
    ASSERT_GE(third, 0);
    send(third, "GET /third HTTP/1.1\r\n\r\n");
    EXPECT_EQ(receive(third, 0.5), "");
    close(first);
    EXPECT_EQ(undated(receive(third, 3.0, [](std::string const& t) { return t.find("GET /third") != t.npos; })),
              ok("GET /third"));
    close(second);
    close(third);
}

// a maximum below 1 means no limit
TEST(HttpdServer, NegativeMaximumMeansNoLimit) {
    Running running(-5);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        int fd = dial(running.port);
        send(fd, "GET /a HTTP/1.1\r\n\r\n");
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
