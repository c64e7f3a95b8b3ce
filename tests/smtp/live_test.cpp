// Live events of outgoing connections, the sending address without a name, the
// proxy handshake outcome and the socket stage of the content chain.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include "daemon.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "events/connection.h"
#include "loopback.h"
#include "mail/message.h"
#include "mime/object.h"
#include "smtp/client/filters.h"
#include "smtp/client/handshake.h"
#include "smtp/client/socket.h"
#include "status/core/mtainfo.h"
#include "web/live/spies.h"

using namespace Loopback;

namespace {

std::string json(Events::Message const& event) {
    Tavolen::JSON::Value const& value = event.json();
    return fjson_object_to_json_string_ext(value.object(), FJSON_TO_STRING_PLAIN);
}

struct Watcher : Web::Spy {
    bool mime = false, render = false;
    std::vector<std::string> events;
    void notify(Events::Message const& event) override { events.push_back(json(event)); }
    bool wantsMime() const override { return mime; }
    bool wantsRender() const override { return render; }
};

} // namespace

TEST(Events, ConnectionEvents) {
    Tavolen::Dns::Hostname name("mta.example.test", false);
    Events::Connect connect(Events::Connect::Address(Tavolen::Dns::IpAddress("192.0.2.1"), name),
                            Events::Connect::Address(Tavolen::Dns::IpAddress("2001:db8::25"), Tavolen::Dns::Hostname()));
    EXPECT_EQ(json(connect), R"({"event":"connect","from":{"ip":"192.0.2.1","hostname":"mta.example.test"},)"
                             R"("to":{"ip":"2001:db8::25","hostname":null}})");
    EXPECT_EQ(json(Events::Idle(2.5)), R"({"event":"idle","duration":2.5})");
    EXPECT_EQ(json(Events::Idle()), R"({"event":"idle"})");
    EXPECT_EQ(json(Events::Received("250 ok", 6)), R"({"event":"received","message":"250 ok"})");
    EXPECT_TRUE(Events::Sent("x", 1).skippable());
    EXPECT_FALSE(Events::Lost().skippable());
}

TEST(Events, EmailSummary) {
    std::string text =
        "From: Sender <from@example.test>\r\n"
        "To: Team: a@example.test, \"B\" <b@example.test>;\r\n"
        "To: c@example.test\r\n"
        "Reply-To: not an address list <<\r\n"
        "Subject:\r\n"
        "Content-Type: text/plain\r\n"
        "\r\n"
        "hello\r\n";
    Tavolen::Mime::Object object(text.data(), text.size());
    Tavolen::Mail::Message message(&object);
    Events::Email email(&message);
    Tavolen::JSON::Value const& value = email.json();
    EXPECT_EQ(value.get("subject").str(), "");
    ASSERT_TRUE(value.contains("to"));
    EXPECT_EQ(value.get("to").size(), 3u);
    EXPECT_EQ(value.get("to").get(1).get("name").str(), "B");
    EXPECT_EQ(value.get("to").get(2).get("address").str(), "c@example.test");
    EXPECT_EQ(value.get("from").get("name").str(), "Sender");
    EXPECT_FALSE(value.contains("cc"));
    EXPECT_FALSE(value.contains("replyto"));
    EXPECT_FALSE(value.contains("html"));
    EXPECT_EQ(value.get("text").str(), "hello\r\n");

    std::string bare = "From: a@example.test\r\n\r\nbody\r\n";
    Tavolen::Mime::Object plain(bare.data(), bare.size());
    Tavolen::Mail::Message without(&plain);
    EXPECT_FALSE(Events::Email(&without).json().contains("subject"));
}

TEST(MtaInfo, AddressWithoutName) {
    Status::MtaInfo info(Tavolen::Dns::IpAddress("192.0.2.1"), Tavolen::Dns::NxDomain);
    EXPECT_STREQ(info.hostname().ascii(), "[192.0.2.1]");
    EXPECT_EQ(info.postmaster().full(), "postmaster@[192.0.2.1]");
    EXPECT_EQ(info.names().size(), 1u);
    EXPECT_EQ(info.names().get(0).str(), "192.0.2.1");
    EXPECT_FALSE(info.flag());
    EXPECT_EQ(info.error(), Tavolen::Dns::NxDomain);
    Tavolen::Dns::IpAddress remote("198.51.100.1");
    EXPECT_EQ(info.connect(remote), remote);
    EXPECT_EQ(info.port(25), 25);
    EXPECT_FALSE(info.handshake(nullptr, remote, 25, nullptr));
    Status::MtaInfo six(Tavolen::Dns::IpAddress("2001:db8::1"), Tavolen::Dns::Temporary);
    EXPECT_STREQ(six.hostname().ascii(), "[IPv6:2001:db8::1]");
    EXPECT_EQ(six.postmaster().full(), "postmaster@[IPv6:2001:db8::1]");
}

namespace {

struct Outcome : Net::HandshakeHandler {
    int completed = 0, failed = 0;
    std::string description;
    void onCompleted() override { ++completed; }
    void onFailed(char const* text) override {
        ++failed;
        description = text ? text : "(none)";
    }
};

// connects to a proxy on loopback and runs one handshake towards the echo server
template <typename Handshake>
Outcome through(std::uint16_t proxy, std::uint16_t target) {
    Tavolen::Event::ThreadLoop loop;
    Runner runner(&loop);
    Recorder client;
    Outcome outcome;
    std::unique_ptr<Handshake> handshake;
    client.whenConnected = [&](TcpSocket* socket) {
        handshake = std::make_unique<Handshake>(socket, localhost(), target, &outcome);
    };
    TcpSocket socket(&loop, &client);
    EXPECT_TRUE(socket.connect(localhost(), proxy, 5.0));
    EXPECT_TRUE(runner.until([&] { return outcome.completed + outcome.failed > 0; }, 20.0));
    handshake.reset();
    return outcome;
}

std::string badProxy() { return std::string(POSTVANE_SOURCE_DIR) + "/tests/support/badproxy.py"; }

} // namespace

TEST(Handshake, RealProxiesComplete) {
    Tavolen::Event::ThreadLoop loop;
    Recorder peer;
    Server echo(&loop, &peer);
    std::uint16_t socks = Daemon::freePort();
    Daemon::Process microsocks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks)});
    ASSERT_TRUE(microsocks.waitPort(socks)) << "microsocks did not start";
    // the target is accepted on another thread's loop: run it alongside
    std::atomic<bool> done{false};
    std::thread server([&] {
        Runner runner(&loop);
        runner.until([&] { return done.load(); }, 30.0);
    });
    Outcome outcome = through<Tavolen::Network::SocksHandshake>(socks, echo.port());
    done = true;
    server.join();
    EXPECT_EQ(outcome.completed, 1);
    EXPECT_EQ(outcome.failed, 0);
}

TEST(Handshake, FailureDescriptions) {
    struct Case {
        char const* mode;
        bool socks;
        char const* description;
    } cases[] = {
        {"socks-method-255", true, "authentication unacceptable"},
        {"socks-code-5", true, "Connection refused"},
        {"socks-code-9", true, "unassigned"},
        // the proxy closes in the middle of its reply: the close is what is told
        {"socks-truncated", true, "proxy server unexpectedly closed connection"},
        {"http-407", false, "request failed"},
        {"http-short", false, "invalid reply received from server"},
    };
    for (auto const& c : cases) {
        std::uint16_t port = Daemon::freePort();
        Daemon::Process proxy({"/usr/bin/python3", badProxy(), c.mode, std::to_string(port)});
        ASSERT_TRUE(proxy.waitPort(port)) << c.mode;
        Outcome outcome = c.socks ? through<Tavolen::Network::SocksHandshake>(port, 25)
                                  : through<Tavolen::Network::HttpProxyHandshake>(port, 25);
        EXPECT_EQ(outcome.failed, 1) << c.mode;
        EXPECT_EQ(outcome.description, c.description) << c.mode;
    }
}

// small pieces are copied, a large persistent one is referred to, and all go out in
// order; a watcher that wants the raw content gets it once, at the end
TEST(Socket, OrderAndCopy) {
    Tavolen::Event::ThreadLoop loop;
    Runner runner(&loop);
    Recorder peer, client;
    Server server(&loop, &peer);
    TcpSocket socket(&loop, &client);
    ASSERT_TRUE(socket.connect(localhost(), server.port(), 5.0));
    ASSERT_TRUE(runner.until([&] { return socket.connected() && server.clients.size() == 1; }));

    Watcher raw, plain;
    raw.mime = true;
    Web::Spies spies;
    spies.add(&raw);
    spies.add(&plain);
    std::string large = pattern(10000);
    std::string expected;
    {
        Smtp::Socket stage(&socket, &spies);
        Tavolen::Filter::SMTPEncode encoder(&stage);
        encoder.process("a\r\n.b\r\n", false);
        encoder.process("small\r\n", false);
        encoder.process(large.data(), large.size(), true);
        EXPECT_EQ(stage.direct(), large.size());
        // every byte counts, the ones gathered before the large piece too
        EXPECT_EQ(stage.bytes(), 15 + large.size());
        expected = "a\r\n..b\r\nsmall\r\n" + large;
        expected += large.back() == '\n' ? ".\r\n" : "\r\n.\r\n";
    }
    ASSERT_TRUE(runner.until([&] { return peer.received.size() >= expected.size(); }, 10.0));
    EXPECT_EQ(peer.received, expected);
    ASSERT_EQ(raw.events.size(), 1u);
    EXPECT_NE(raw.events[0].find(R"("event":"sent")"), std::string::npos);
    EXPECT_NE(raw.events[0].find("..b"), std::string::npos);
    EXPECT_TRUE(plain.events.empty());
}

// the stages of one thread share one buffer: each message goes out whole and alone,
// after one that grew the buffer past a drain and one that left bytes in it
TEST(Socket, SharedBufferCarriesNothingOver) {
    Tavolen::Event::ThreadLoop loop;
    Runner runner(&loop);
    Recorder peer, client;
    Server server(&loop, &peer);
    TcpSocket socket(&loop, &client);
    ASSERT_TRUE(socket.connect(localhost(), server.port(), 5.0));
    ASSERT_TRUE(runner.until([&] { return socket.connected() && server.clients.size() == 1; }));

    std::string expected;
    auto message = [&](std::size_t lines, char const* text) {
        Smtp::Socket stage(&socket, nullptr);
        Tavolen::Filter::SMTPEncode encoder(&stage);
        for (std::size_t i = 0; i < lines; ++i) {
            encoder.process(text, false);
            expected += text[0] == '.' ? "." + std::string(text) : text;
        }
        expected += ".\r\n";
    };
    // 20 000 small pieces: drained in blocks on the way
    message(20000, "line of some length\r\n");
    message(3, ".dot\r\n");
    message(1, "x\r\n");
    ASSERT_TRUE(runner.until([&] { return peer.received.size() >= expected.size(); }, 10.0));
    EXPECT_EQ(peer.received, expected);
}
