// WebSocket endpoints over raw loopback sockets: the handshake, frame headers,
// fragments, pings, the closing handshake, limits and broken peers.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include "served.h"
#include "site.h"

namespace {

using Site::closedByPeer;
using Site::dial;
using Site::receive;
using Site::send;

std::string const rfcKey = "dGhlIHNhbXBsZSBub25jZQ==";

std::string request(std::string const& target, std::string const& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           "Sec-WebSocket-Key: " + rfcKey + "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n";
}

// a client frame, masked unless told otherwise
std::string frame(int opcode, std::string const& payload, bool final = true, bool mask = true) {
    std::string out;
    out.push_back(char((final ? 0x80 : 0) | opcode));
    unsigned char maskbit = mask ? 0x80 : 0;
    std::uint64_t size = payload.size();
    if (size < 126) {
        out.push_back(char(maskbit | size));
    } else if (size < 65536) {
        out.push_back(char(maskbit | 126));
        out.push_back(char(size >> 8));
        out.push_back(char(size));
    } else {
        out.push_back(char(maskbit | 127));
        for (int i = 7; i >= 0; --i) out.push_back(char(size >> (8 * i)));
    }
    if (!mask) return out + payload;
    char const key[4] = {0x11, 0x22, 0x33, 0x44};
    out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(char(payload[i] ^ key[i & 3]));
    return out;
}

// a frame's header alone, for lengths that are never sent
std::string header64(std::uint64_t size) {
    std::string out = {char(0x82), char(0x80 | 127)};
    for (int i = 7; i >= 0; --i) out.push_back(char(size >> (8 * i)));
    return out + std::string(4, '\0');
}

struct Received {
    int opcode = -1;
    bool final = false;
    std::size_t header = 0;
    std::string payload;
};

// one server frame from the bytes read so far (more are read as needed)
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}
    bool next(Received& out, double seconds = 5.0) {
        auto complete = [](std::string const& bytes, std::size_t& header, std::uint64_t& size) {
            if (bytes.size() < 2) return false;
            unsigned code = static_cast<unsigned char>(bytes[1]) & 0x7f;
            header = code == 126 ? 4 : code == 127 ? 10 : 2;
            if (bytes.size() < header) return false;
            size = code;
            if (code >= 126) {
                size = 0;
                for (std::size_t i = 2; i < header; ++i) size = size << 8 | static_cast<unsigned char>(bytes[i]);
            }
            return bytes.size() >= header + size;
        };
        std::size_t header = 0;
        std::uint64_t size = 0;
        if (!complete(bytes_, header, size))
            bytes_ += receive(fd_, seconds, [&](std::string const& more) {
                std::string all = bytes_ + more;
                return complete(all, header, size);
            });
        if (!complete(bytes_, header, size)) return false;
        out.opcode = bytes_[0] & 0x0f;
        out.final = bytes_[0] & 0x80;
        out.header = header;
        out.payload = bytes_.substr(header, size);
        bytes_.erase(0, header + size);
        return true;
    }
    std::string& rest() { return bytes_; }

private:
    int fd_;
    std::string bytes_;
};

// connects and upgrades; the answer's header goes to handshake
int open(Served::Running& running, std::string* handshake = nullptr, std::string const& extra = "") {
    int fd = dial(running.port);
    send(fd, request("/ws", extra));
    std::string answer = receive(fd, 5.0, [](std::string const& in) { return in.find("\r\n\r\n") != std::string::npos; });
    if (handshake) *handshake = answer;
    return fd;
}

// waits until the endpoint has heard "closed" and the server counts nothing
std::vector<std::string> settled(Served::Running& running) {
    for (int i = 0; i < 1500 && running.count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(running.count(), 0);
    return running.site.endpoint.events();
}

std::size_t occurrences(std::vector<std::string> const& events, std::string const& event) {
    return std::size_t(std::count(events.begin(), events.end(), event));
}

} // namespace

TEST(HttpdWebSocket, Handshake) {
    Served::Running running;
    std::string answer;
    int fd = open(running, &answer, "Origin: http://127.0.0.1\r\nSec-WebSocket-Protocol: chat, superchat\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 101 Changing protocols\r\n", 0), 0u) << answer;
    for (char const* line : {"\r\nUpgrade: websocket\r\n", "\r\nConnection: upgrade\r\n",
                             "\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n",
                             "\r\nSec-WebSocket-Protocol: chat\r\n"})
        EXPECT_NE(answer.find(line), std::string::npos) << line;
    close(fd);
    auto events = settled(running);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "connected http://127.0.0.1");
    EXPECT_EQ(events.back(), "closed");
    EXPECT_EQ(occurrences(events, "error Websocket is prematurely closed"), 1u);

    // an upgrade that no endpoint takes is answered 404
    std::string refused = Site::converse(running.port, request("/elsewhere"), false);
    EXPECT_EQ(refused.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << refused;

    // upgrades that break the handshake's rules never reach the endpoint
    std::string const upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    struct Refused {
        char const* name;
        std::string request, start, line;
    } const refusals[] = {
        {"unsupported version: the supported one named",
         "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + "Sec-WebSocket-Key: " + rfcKey +
             "\r\nSec-WebSocket-Version: 8\r\n\r\n",
         "HTTP/1.1 426 Upgrade Required\r\n", "\r\nsec-websocket-version: 13\r\n"},
        {"no version", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + "Sec-WebSocket-Key: " + rfcKey + "\r\n\r\n",
         "HTTP/1.1 426 Upgrade Required\r\n", "\r\nsec-websocket-version: 13\r\n"},
        {"key of 15 bytes",
         "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade +
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n", ""},
        {"key of 17 bytes",
         "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade +
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQEB\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n", ""},
        {"no key", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n", ""},
        {"HTTP/1.0", "GET /ws HTTP/1.0\r\n" + upgrade + "Sec-WebSocket-Key: " + rfcKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.0 400 Bad Request\r\n", ""},
    };
    for (auto const& c : refusals) {
        std::string answer = Site::converse(running.port, c.request, false);
        EXPECT_EQ(answer.rfind(c.start, 0), 0u) << c.name << ": " << answer;
        if (!c.line.empty()) {
            EXPECT_NE(answer.find(c.line), std::string::npos) << c.name << ": " << answer;
        }
    }
    auto after = settled(running);
    EXPECT_EQ(occurrences(after, "connected http://127.0.0.1"), 1u);
}

TEST(HttpdWebSocket, FrameHeaders) {
    Served::Running running;
    int fd = open(running);
    Reader reader(fd);
    struct Case {
        std::size_t size, header;
    } const cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {70000, 10}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.size);
        send(fd, frame(1, "send " + std::to_string(c.size)));
        Received got;
        ASSERT_TRUE(reader.next(got));
        EXPECT_EQ(got.opcode, 2);
        EXPECT_TRUE(got.final);
        EXPECT_EQ(got.header, c.header);
        EXPECT_EQ(got.payload, std::string(c.size, 'x'));
    }
    // a 70,000-byte frame that arrives in small pieces comes through whole, once
    std::string big(70000, '\x01');
    std::string bytes = frame(2, big);
    for (std::size_t at = 0; at < bytes.size(); at += 7000) {
        send(fd, bytes.substr(at, 7000));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Received echoed;
    ASSERT_TRUE(reader.next(echoed));
    EXPECT_EQ(echoed.payload, big);
    close(fd);
    EXPECT_EQ(occurrences(settled(running), "message 70000"), 1u);
}

TEST(HttpdWebSocket, FragmentsAndPings) {
    Served::Running running;
    int fd = open(running);
    Reader reader(fd);
    // a handshake and the first frames in one write
    send(fd, frame(1, "hel", false) + frame(9, "p") + frame(0, "lo ", false));
    Received got;
    ASSERT_TRUE(reader.next(got));
    EXPECT_EQ(got.opcode, 10);
    EXPECT_EQ(got.payload, "p");
    send(fd, frame(0, "you", true));
    ASSERT_TRUE(reader.next(got));
    EXPECT_EQ(got.opcode, 1);
    EXPECT_EQ(got.payload, "hello you");
    // a server ping and the peer's pong
    send(fd, frame(1, "ping"));
    ASSERT_TRUE(reader.next(got));
    EXPECT_EQ(got.opcode, 9);
    send(fd, frame(10, ""));
    send(fd, frame(1, "after"));
    ASSERT_TRUE(reader.next(got));
    EXPECT_EQ(got.payload, "after");
    close(fd);
    auto events = settled(running);
    EXPECT_EQ(occurrences(events, "message 9"), 1u);
    EXPECT_EQ(occurrences(events, "pong"), 1u);
}

TEST(HttpdWebSocket, ClosingHandshake) {
    struct Case {
        std::string command;     // what makes the server close
        std::string expected;    // the server's close frame
    } const cases[] = {{"close", std::string("\x88\x02\x03\xe8", 4)}, {"close0", std::string("\x88\x00", 2)}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        Served::Running running;
        int fd = open(running);
        Reader reader(fd);
        send(fd, frame(1, c.command));
        std::string bytes = receive(fd, 5.0, [&](std::string const& in) { return in.size() >= c.expected.size(); });
        EXPECT_EQ(bytes, c.expected);
        // messages still arrive, but pings are not answered and nothing is echoed
        send(fd, frame(1, "late") + frame(9, "p"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send(fd, frame(8, std::string("\x03\xe8", 2)));
        EXPECT_TRUE(closedByPeer(fd, 5.0));
        close(fd);
        auto events = settled(running);
        EXPECT_EQ(occurrences(events, "message 4"), 1u);
        EXPECT_EQ(occurrences(events, "closed"), 1u);
        EXPECT_EQ(occurrences(events, "pong"), 0u);
    }
}

TEST(HttpdWebSocket, PeerCloses) {
    Served::Running running;
    int fd = open(running);
    send(fd, frame(8, std::string("\x03\xe9", 2)));
    std::string bytes = receive(fd, 5.0);
    EXPECT_EQ(bytes, std::string("\x88\x02\x03\xe9", 4));
    close(fd);
    auto events = settled(running);
    EXPECT_EQ(occurrences(events, "closed"), 1u);
    EXPECT_EQ(events.back(), "closed");
}

TEST(HttpdWebSocket, SilentPeerAfterClose) {
    Served::Running running;
    int fd = open(running);
    send(fd, frame(1, "close"));
    auto start = std::chrono::steady_clock::now();
    // the peer never answers the close frame: the server gives up after its time limit
    EXPECT_TRUE(closedByPeer(fd, 10.0));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(waited, 4.0);
    close(fd);
    EXPECT_EQ(occurrences(settled(running), "closed"), 1u);
}

TEST(HttpdWebSocket, BrokenPeers) {
    std::string const tooBig = std::string("\x88\x02\x03\xf1", 4);
    struct Case {
        char const* name;
        std::string bytes;
        std::string answer;      // what the server sends before it closes
        char const* error;
    } const cases[] = {
        {"unmasked", frame(1, "plain", true, false), "", "error Websocket received invalid data"},
        {"length with the top bit", header64(std::uint64_t(1) << 63), "", "error Websocket received invalid data"},
        {"largest length", header64(~std::uint64_t(0)), "", "error Websocket received invalid data"},
        {"frame over the limit", header64((16u << 20) + 1), tooBig, "error Websocket message too big"},
        {"message over the limit",
         frame(2, std::string(10u << 20, 'a'), false) + frame(0, std::string(7u << 20, 'b'), true), tooBig,
         "error Websocket message too big"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Served::Running running;
        int fd = open(running);
        send(fd, c.bytes);
        // until the server closes: reading 17 MiB may take long on a slow machine
        std::string answer = receive(fd, 60.0);
        EXPECT_EQ(answer, c.answer);
        close(fd);
        auto events = settled(running);
        EXPECT_EQ(occurrences(events, c.error), 1u);
        EXPECT_EQ(occurrences(events, "closed"), 1u);
        EXPECT_EQ(occurrences(events, "message 5"), 0u);
    }
}

namespace {

// a close frame with the code
std::string closeFrame(int code) { return std::string("\x88\x02", 2) + char(code >> 8) + char(code & 0xff); }

std::string closePayload(int code, std::string const& reason = "") {
    return std::string(1, char(code >> 8)) + char(code & 0xff) + reason;
}

} // namespace

// frames that break RFC 6455 end the connection with the close code it names
TEST(HttpdWebSocket, ProtocolViolations) {
    std::string const protocolError = "error Websocket protocol error";
    struct Case {
        char const* name;
        std::string bytes;
        int code;
        char const* error;
    } const cases[] = {
        {"reserved bit 1", std::string(1, char(0xc1)) + frame(1, "x").substr(1), 1002, protocolError.c_str()},
        {"reserved bit 3", std::string(1, char(0x91)) + frame(1, "x").substr(1), 1002, protocolError.c_str()},
        {"reserved data opcode", frame(3, "odd"), 1002, protocolError.c_str()},
        {"reserved control opcode", frame(11, "odd"), 1002, protocolError.c_str()},
        {"fragmented ping", frame(9, "p", false), 1002, protocolError.c_str()},
        {"ping of 126 bytes", frame(9, std::string(126, 'p')), 1002, protocolError.c_str()},
        {"close of 126 bytes", frame(8, closePayload(1000, std::string(124, 'r'))), 1002, protocolError.c_str()},
        {"pong of 8 MiB", frame(10, std::string(8u << 20, 'p')), 1002, protocolError.c_str()},
        {"orphan continuation", frame(0, "lost"), 1002, protocolError.c_str()},
        {"two messages mixed", frame(1, "one", false) + frame(1, "two"), 1002, protocolError.c_str()},
        {"invalid UTF-8 text", frame(1, "\xc3\x28"), 1007, "error Websocket received invalid text"},
        {"overlong UTF-8", frame(1, "\xc0\xaf"), 1007, "error Websocket received invalid text"},
        {"surrogate in UTF-8", frame(1, "\xed\xa0\x80"), 1007, "error Websocket received invalid text"},
        {"text cut in a fragment", frame(1, "\xe2\x82", false) + frame(0, "x"), 1007,
         "error Websocket received invalid text"},
        {"close code 1005", frame(8, closePayload(1005)), 1002, protocolError.c_str()},
        {"close code 999", frame(8, closePayload(999)), 1002, protocolError.c_str()},
        {"close code 2000", frame(8, closePayload(2000)), 1002, protocolError.c_str()},
        {"close of one byte", frame(8, "\x03"), 1002, protocolError.c_str()},
        {"close reason not UTF-8", frame(8, closePayload(1000, "\xff")), 1007, protocolError.c_str()},
    };
    // one server for every case: each case's events follow those of the cases before
    Served::Running running;
    std::size_t seen = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = open(running);
        send(fd, c.bytes);
        EXPECT_EQ(receive(fd, 5.0), closeFrame(c.code));
        close(fd);
        auto all = settled(running);
        std::vector<std::string> events(all.begin() + std::ptrdiff_t(std::min(seen, all.size())), all.end());
        seen = all.size();
        EXPECT_EQ(occurrences(events, c.error), 1u);
        EXPECT_EQ(occurrences(events, "closed"), 1u);
    }
    // valid ones pass: UTF-8 split across fragments, a registered and a private close code
    int fd = open(running);
    Reader reader(fd);
    send(fd, frame(1, "\xe2\x82", false) + frame(0, "\xac", true));
    Received got;
    ASSERT_TRUE(reader.next(got));
    EXPECT_EQ(got.payload, "\xe2\x82\xac");
    send(fd, frame(8, closePayload(4000, "bye")));
    ASSERT_TRUE(reader.next(got));
    EXPECT_EQ(got.opcode, 8);
    EXPECT_EQ(got.payload, closePayload(4000, "bye"));
    close(fd);
}

// a peer that sends pings and reads nothing gets at most one pong queued: the server
// holds no more than the kernel's buffers take
TEST(HttpdWebSocket, PingFlood) {
    Served::Running running;
    int fd = open(running);
    int small = 1 << 16;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string ping = frame(9, std::string(125, 'p'));
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += ping;
    std::size_t const rounds = 200;
    std::thread sender([&] {
        for (std::size_t i = 0; i < rounds; ++i) send(fd, burst);
    });
    sender.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string all = receive(fd, 3.0, [](std::string const&) { return false; });
    std::size_t pongs = all.size() / (ping.size() - 4);
    EXPECT_GT(pongs, 0u);
    EXPECT_LT(pongs, rounds * 1000 / 2);
    close(fd);
    settled(running);
}
