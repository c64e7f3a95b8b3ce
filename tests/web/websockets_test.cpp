// The "websockets" thread over real loopback WebSockets: how one event becomes frames
// (byte for byte), events queued before the take-over, pings, the bound on a peer that
// does not read, big incoming messages, and closing everything at once.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/core/ip.h"
#include "http/server/header.h"
#include "http/server/server.h"
#include "http/server/websocket.h"
#include "web/live/pool.h"
#include "webtest.h"
#include "wsclient.h"
#include "wssite.h"

namespace {

using namespace WebTesting;
namespace Httpd = Tavolen::Httpd;

// An endpoint that hands its WebSocket to the thread (unless told to write itself) and
// runs the test's script on the web thread right after.
class Handed : public Httpd::Endpoint {
public:
    using Script = std::function<void(Web::Socket*, Httpd::WebSocket*)>;
    Handed(Web::Thread* thread, Script script, bool handOver = true)
        : thread_(thread), script_(std::move(script)), handOver_(handOver) {}

    void onConnected(Httpd::WebSocket* websocket, Httpd::Header const&) override {
        std::lock_guard<std::mutex> guard(lock_);
        watched_ = websocket->socket()->fd();
        if (handOver_) socket_ = thread_->add(websocket, this);
        served_ = websocket->socket()->fd();
        if (script_) script_(socket_, websocket);
        connected_ = true;
        web_ = std::this_thread::get_id();
    }
    void onMessage(Httpd::WebSocket*, char const* data, std::size_t size) override {
        std::lock_guard<std::mutex> guard(lock_);
        messages_.emplace_back(std::string(data, size), std::this_thread::get_id());
    }
    void onClosed(Httpd::WebSocket*) override {
        std::lock_guard<std::mutex> guard(lock_);
        delete socket_;
        socket_ = nullptr;
        closed_ = true;
    }
    // any thread: queues a value while the socket is there
    bool push(Web::Socket::Text const& text) {
        std::lock_guard<std::mutex> guard(lock_);
        return socket_ && socket_->push(text);
    }
    // any thread: closes the socket after what was queued
    void finish() {
        std::lock_guard<std::mutex> guard(lock_);
        if (socket_) socket_->finish();
    }
    bool connected() {
        std::lock_guard<std::mutex> guard(lock_);
        return connected_;
    }
    // the descriptors of the connection: the one the web loop watched, and the one the
    // socket went on with after the hand-over
    std::pair<int, int> descriptors() {
        std::lock_guard<std::mutex> guard(lock_);
        return {watched_, served_};
    }
    bool closed() {
        std::lock_guard<std::mutex> guard(lock_);
        return closed_;
    }
    // the messages heard, each with whether the web server's thread heard it
    std::vector<std::pair<std::string, bool>> messages() {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::pair<std::string, bool>> out;
        for (auto const& [text, thread] : messages_) out.emplace_back(text, thread == web_);
        return out;
    }

private:
    Web::Thread* thread_;
    Script script_;
    bool handOver_;
    std::mutex lock_;
    Web::Socket* socket_ = nullptr;
    bool connected_ = false;
    bool closed_ = false;
    int watched_ = -1;
    int served_ = -1;
    std::thread::id web_;
    std::vector<std::pair<std::string, std::thread::id>> messages_;
};

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out.push_back(char(value));
    return out;
}

// One event in pieces, written by the web thread itself: the frames exactly.
TEST(WebSocketFrames, PiecesBecomeOneTextMessage) {
    struct Case {
        char const* name;
        std::vector<std::string> pieces;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {"three pieces", {"ab", "cd", "ef"},
         bytes({0x01, 2, 'a', 'b', 0x00, 2, 'c', 'd', 0x00, 2, 'e', 'f', 0x80, 0})},
        {"empty event", {}, ""},
        {"empty pieces", {"", ""}, ""},
        {"invalid UTF-8", {"a\xff" "b"}, bytes({0x01, 5, 'a', 0xef, 0xbf, 0xbd, 'b', 0x80, 0})},
        {"character cut between pieces", {"\xe2\x82", "\xac"}, bytes({0x01, 3, 0xe2, 0x82, 0xac, 0x80, 0})},
    };
    Site site;
    for (auto const& c : cases) {
        Handed endpoint(nullptr,
                        [&c](Web::Socket*, Httpd::WebSocket* websocket) {
                            {
                                Web::Buffer buffer(websocket);
                                for (auto const& piece : c.pieces) buffer.process(piece.data(), piece.size());
                            }
                            // a marker after the event
                            websocket->frame(1, "|", 1, true);
                        },
                        false);
        site.endpoint = &endpoint;
        {
            WsClient client(site.port);
            ASSERT_EQ(client.upgrade("/ws"), 101) << c.name;
            std::string expected = c.expected + bytes({0x81, 1, '|'});
            EXPECT_EQ(client.raw(expected.size()), expected) << c.name;
        }
        ASSERT_TRUE(eventually([&] { return endpoint.closed(); })) << c.name;
    }
}

// Events and pings asked for before the thread took the socket over: the events in
// order, each one text message (fragmented, or whole in one frame when the pieces are
// unbounded), then one ping per request.
TEST(WebSocketThread, QueuedBeforeTakeOverThenPings) {
    for (std::size_t piece : {std::size_t(4096), std::size_t(0)}) {
        SCOPED_TRACE(piece);
        Site site;
        Web::Limits limits;
        limits.piece = piece;
        Web::Thread thread(limits, false);
        Tavolen::JSON::Value first(fjson_type_object);
        first.set("event", Tavolen::JSON::Value("a"));
        Tavolen::JSON::Value second(fjson_type_object);
        second.set("event", Tavolen::JSON::Value("b\xff"));
        Handed endpoint(&thread, [&](Web::Socket* socket, Httpd::WebSocket*) {
            socket->push(first);
            socket->ping();
            socket->ping();
            socket->push(second);
            socket->ping();
        });
        site.endpoint = &endpoint;
        WsClient client(site.port);
        ASSERT_EQ(client.upgrade("/ws"), 101);
        ASSERT_TRUE(eventually([&] { return endpoint.connected(); }));
        thread.start();

        auto message = [piece](std::string text) {
            if (!piece) return bytes({0x81, int(text.size())}) + text;
            return bytes({0x01, int(text.size())}) + text + bytes({0x80, 0});
        };
        // the printer writes a byte that is no UTF-8 as an escape: the text stays valid
        std::string ping = bytes({0x89, 0});
        std::string expected =
            message("{\"event\":\"a\"}") + message("{\"event\":\"b\\udcff\"}") + ping + ping + ping;
        EXPECT_EQ(client.raw(expected.size()), expected);
        // nothing more
        EXPECT_EQ(client.raw(1, 0.3), "");
        thread.close();
    }
}

// A producer on a thread of its own queues its last events and finishes right after
// (as a log download does at the end of its files): the peer gets every event before
// the close, however the thread's turns fall between the pushes and the finish.
TEST(WebSocketThread, FinishComesAfterTheLastEvents) {
    Site site;
    Web::Thread thread(Web::Limits{});
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Handed endpoint(&thread, nullptr);
        site.endpoint = &endpoint;
        std::vector<std::string> got;
        bool closed = false;
        {
            WsClient client(site.port);
            ASSERT_EQ(client.upgrade("/ws"), 101);
            ASSERT_TRUE(eventually([&] { return endpoint.connected(); }));
            std::thread producer([&] {
                for (int i = 0; i < 3; ++i) endpoint.push(Web::Socket::print(Tavolen::JSON::Value(std::to_string(i))));
                endpoint.finish();
            });
            std::string text;
            Frame frame;
            while (!closed && client.next(frame, 20)) {
                if (frame.opcode == 8) closed = true;
                if (frame.opcode >= 8) continue;
                text += frame.payload;
                if (frame.final) got.push_back(std::exchange(text, ""));
            }
            producer.join();
        }
        EXPECT_TRUE(closed);
        ASSERT_EQ(got, (std::vector<std::string>{"\"0\"", "\"1\"", "\"2\""}));
        ASSERT_TRUE(eventually([&] { return endpoint.closed(); }));
    }
    thread.close();
}

// A peer that never reads: at the cap the socket is closed (1008), the endpoint hears
// it, further events are refused, and memory stays bounded while a gigabyte of events
// is offered.
TEST(WebSocketThread, SlowReaderIsCutOffAtTheCap) {
    Web::Limits limits;
    limits.bytes = 256 << 10;
    Site site;
    Web::Thread thread(limits);
    Handed endpoint(&thread, nullptr);
    site.endpoint = &endpoint;
    WsClient client(site.port, 4096);
    ASSERT_EQ(client.upgrade("/ws"), 101);
    ASSERT_TRUE(eventually([&] { return endpoint.connected(); }));

    Web::Socket::Text big = Web::Socket::print(Tavolen::JSON::Value(std::string(10000, 'x')));
    std::size_t before = resident();
    std::size_t offered = 0, refused = 0, peak = 0;
    for (int i = 0; i < 100000 && !endpoint.closed(); ++i) {
        if (endpoint.push(big)) ++offered;
        else ++refused;
        if (i % 1000 == 0) peak = std::max(peak, resident());
    }
    EXPECT_GT(refused, 0u);
    // the close frame waits behind what the peer did not take: the closing handshake's
    // time limit ends the connection
    EXPECT_TRUE(eventually([&] { return endpoint.closed(); }, 30));
    EXPECT_TRUE(eventually([&] { return site.count() == 0; }));
    // a copy per event would be a gigabyte
    EXPECT_LT(peak > before ? peak - before : 0, std::size_t(64) << 20) << offered << " offered";
}

// Frames sent together with the upgrade request are read by the thread that serves the
// socket, after the take-over, never by the web server's thread.
TEST(WebSocketThread, InputWithTheUpgradeIsReadAfterTheTakeOver) {
    Site site;
    Web::Thread thread;
    Handed endpoint(&thread, nullptr);
    site.endpoint = &endpoint;
    WsClient client(site.port);
    client.send("GET /ws HTTP/1.1\r\nhost: 127.0.0.1\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
                "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n" +
                WsClient::frame(1, "early") + WsClient::frame(8, std::string("\x03\xe8", 2)));
    ASSERT_TRUE(eventually([&] { return endpoint.closed(); }));
    auto messages = endpoint.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, "early");
    EXPECT_FALSE(messages[0].second);
    EXPECT_TRUE(eventually([&] { return site.count() == 0; }));
}

// An incoming message over the WebSocket limit ends the socket (1009) on the thread
// that serves it; the endpoint hears it.
TEST(WebSocketThread, OversizedIncomingMessageCloses) {
    Site site;
    Web::Thread thread;
    Handed endpoint(&thread, nullptr);
    site.endpoint = &endpoint;
    WsClient client(site.port);
    ASSERT_EQ(client.upgrade("/ws"), 101);
    ASSERT_TRUE(eventually([&] { return endpoint.connected(); }));
    std::uint64_t size = Httpd::WebSocket::messageLimit + 1;
    std::string header = bytes({0x82, 0x80 | 127});
    for (int i = 7; i >= 0; --i) header.push_back(char(size >> (8 * i)));
    client.send(header + std::string(4, '\0') + std::string(1000, 'y'));
    Frame frame;
    ASSERT_TRUE(client.next(frame));
    EXPECT_EQ(frame.opcode, 8);
    EXPECT_EQ(frame.payload, bytes({0x03, 0xf1}));
    EXPECT_TRUE(eventually([&] { return endpoint.closed(); }));
}

// what a descriptor of this process refers to ("socket:[inode]"), without touching it
std::string target(int fd) {
    char buffer[256];
    ssize_t size = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer);
    return size > 0 ? std::string(buffer, std::size_t(size)) : std::string();
}

// The web loop's event library may still take the descriptor it watched out of its kernel
// set after the hand-over: that descriptor stays with the web loop, the thread serves a
// duplicate of the connection, and the web loop closes its own once the duplicate is closed.
TEST(WebSocketThread, TheWebLoopKeepsItsDescriptorUntilTheServedOneCloses) {
    Site site;
    Web::Thread thread;
    Handed endpoint(&thread, nullptr);
    site.endpoint = &endpoint;
    WsClient client(site.port);
    ASSERT_EQ(client.upgrade("/ws"), 101);
    ASSERT_TRUE(eventually([&] { return endpoint.connected() && thread.served() == 1; }));
    auto [watched, served] = endpoint.descriptors();
    EXPECT_NE(watched, served);
    std::string connection = target(watched);
    EXPECT_EQ(connection.rfind("socket:", 0), 0u) << connection;
    EXPECT_EQ(target(served), connection);
    ASSERT_TRUE(endpoint.push(Web::Socket::print(Tavolen::JSON::Value("x"))));
    Frame frame;
    ASSERT_TRUE(client.next(frame));
    EXPECT_EQ(frame.payload, "\"x\"");
    // the web loop's descriptor outlives the served one, and then goes too
    client.send(WsClient::frame(8, std::string("\x03\xe8", 2)));
    ASSERT_TRUE(eventually([&] { return endpoint.closed(); }));
    EXPECT_TRUE(eventually([&] { return target(watched) != connection; }));
    EXPECT_TRUE(eventually([&] { return site.count() == 0; }));
}

// Closing the thread's sockets: those served and those still waiting for the take-over
// get 1001, their endpoints hear it, the HTTP server counts none, promptly.
TEST(WebSocketThread, CloseEndsEverySocketPromptly) {
    for (bool started : {true, false}) {
        SCOPED_TRACE(started ? "served" : "waiting for the take-over");
        Site site;
        Web::Thread thread(Web::Limits(), started);
        std::vector<std::unique_ptr<Handed>> endpoints;
        std::vector<std::unique_ptr<WsClient>> clients;
        for (int i = 0; i < 3; ++i) {
            endpoints.push_back(std::make_unique<Handed>(&thread, nullptr));
            site.endpoint = endpoints.back().get();
            clients.push_back(std::make_unique<WsClient>(site.port));
            ASSERT_EQ(clients.back()->upgrade("/ws"), 101);
            ASSERT_TRUE(eventually([&] { return endpoints.back()->connected(); }));
        }
        // each handed over once the web loop had its next turn
        ASSERT_TRUE(eventually([&] { return (started ? thread.served() : thread.waiting()) == 3; }));
        auto begin = std::chrono::steady_clock::now();
        thread.close();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
        for (auto& endpoint : endpoints) EXPECT_TRUE(endpoint->closed());
        EXPECT_EQ(site.count(), 0);
        EXPECT_EQ(thread.served(), 0u);
        for (auto& client : clients) {
            Frame frame;
            ASSERT_TRUE(client->next(frame, 5));
            EXPECT_EQ(frame.opcode, 8);
            EXPECT_EQ(frame.payload, bytes({0x03, 0xe9}));
            EXPECT_TRUE(client->ended(5));
        }
    }
}

} // namespace
