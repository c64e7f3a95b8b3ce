// The RADIUS back end: the request's layout and the judging of replies, the address
// table, checks against the private server of the freeradius fixture (which requires a
// Message-Authenticator and signs its replies), and a scripted UDP peer on 127.0.0.1
// and ::1 for the retransmission schedule and forged or odd replies.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "checks.h"
#include "dns/core/ip.h"
#include "fixture.h"
#include "openssl/library/functions.h"
#include "web/auth/radius.h"

namespace {

namespace Auth = Tavolen::Auth;
namespace Radius = Tavolen::Auth::Radius;
namespace OpenSSL = Tavolen::OpenSSL;
using namespace AuthTest;
using Clock = std::chrono::steady_clock;

std::string md5(std::string const& data) {
    unsigned char digest[16];
    OpenSSL::MD5(reinterpret_cast<unsigned char const*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), 16);
}

std::string hmac(std::string const& key, std::string const& data) {
    unsigned char digest[16];
    unsigned int length = 0;
    OpenSSL::HMAC(OpenSSL::EVP_md5(), key.data(), int(key.size()), reinterpret_cast<unsigned char const*>(data.data()),
                  data.size(), digest, &length);
    return std::string(reinterpret_cast<char*>(digest), 16);
}

// A reply as a server makes it (RFC 2865, RFC 3579), with ways to spoil it.
struct ReplyMaker {
    int code = 2;
    bool signature = true;
    std::string attributes;
    std::string secret = "s3cret";
    // the secret of the Message-Authenticator, when it differs
    std::string signatureSecret;
    int identifierDelta = 0;

    std::string make(std::string const& request) const {
        std::string out;
        out.push_back(char(code));
        out.push_back(char((unsigned char)request[1] + identifierDelta));
        out.append(2, '\0');
        out.append(request, 4, 16);
        std::size_t signatureAt = 0;
        if (signature) {
            signatureAt = out.size() + 2;
            out += std::string("\x50\x12", 2) + std::string(16, '\0');
        }
        out += attributes;
        out[2] = char(out.size() >> 8);
        out[3] = char(out.size() & 0xff);
        if (signature)
            out.replace(signatureAt, 16, hmac(signatureSecret.empty() ? secret : signatureSecret, out));
        out.replace(4, 16, md5(out + secret));
        return out;
    }
};

std::string sampleRequest(std::string const& secret = "s3cret") {
    Radius::Authenticator authenticator{};
    for (std::size_t i = 0; i < 16; ++i) authenticator[i] = static_cast<unsigned char>(i * 7);
    Radius::AccessRequest request(42, authenticator, "alice", "pw", "postvane", secret);
    return request.bytes();
}

Radius::Reply::Verdict judge(std::string const& reply, std::string const& secret = "s3cret") {
    Radius::Authenticator authenticator{};
    for (std::size_t i = 0; i < 16; ++i) authenticator[i] = static_cast<unsigned char>(i * 7);
    Radius::AccessRequest request(42, authenticator, "alice", "pw", "postvane", secret);
    return Radius::Reply(reinterpret_cast<unsigned char const*>(reply.data()), reply.size()).judge(request, secret);
}

Radius::Engine* engineOf(Auth::Context& context) {
    auto* engine = dynamic_cast<Radius::Engine*>(context.backend());
    EXPECT_TRUE(engine);
    return engine;
}

// --- packets

TEST(RadiusCodec, AccessRequestLayout) {
    std::string packet = sampleRequest();
    ASSERT_GE(packet.size(), 20u);
    EXPECT_EQ(packet[0], 1);
    EXPECT_EQ((unsigned char)packet[1], 42);
    EXPECT_EQ(std::size_t((unsigned char)packet[2]) << 8 | (unsigned char)packet[3], packet.size());
    // Message-Authenticator first, then user, hidden password, NAS identifier, port type
    std::vector<std::pair<int, int>> attributes;
    for (std::size_t offset = 20; offset + 2 <= packet.size();) {
        attributes.emplace_back((unsigned char)packet[offset], (unsigned char)packet[offset + 1]);
        offset += (unsigned char)packet[offset + 1];
    }
    EXPECT_EQ(attributes, (std::vector<std::pair<int, int>>{{80, 18}, {1, 7}, {2, 18}, {32, 10}, {61, 6}}));
    EXPECT_EQ(packet.substr(packet.size() - 4), std::string("\0\0\0\5", 4));
    EXPECT_EQ(packet.substr(40, 5), "alice");
    // the signature covers the packet with its own value zero
    std::string zeroed = packet;
    zeroed.replace(22, 16, 16, '\0');
    EXPECT_EQ(packet.substr(22, 16), hmac("s3cret", zeroed));

    // password blocks of 16: one for 0 to 16 octets, two for 17, eight for 128
    for (auto [size, hidden] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 16}, {16, 16}, {17, 32}, {128, 128}}) {
        Radius::Authenticator authenticator{};
        Radius::Password password(std::string(size, 'p'), "s3cret", authenticator);
        EXPECT_EQ(password.bytes().size(), hidden) << size;
    }
    // the first block is the password mixed with MD5(secret + request authenticator)
    Radius::Authenticator authenticator{};
    std::string first = Radius::Password("pw", "s3cret", authenticator).bytes();
    std::string mask = md5("s3cret" + std::string(16, '\0'));
    EXPECT_EQ(char(first[0] ^ mask[0]), 'p');
    EXPECT_EQ(char(first[1] ^ mask[1]), 'w');
    EXPECT_EQ(char(first[2] ^ mask[2]), '\0');

    // values that do not fit their attribute are never encoded
    EXPECT_TRUE(Radius::AccessRequest::fits(std::string(253, 'u'), std::string(128, 'p'), std::string(253, 'n')));
    EXPECT_FALSE(Radius::AccessRequest::fits(std::string(254, 'u'), "p", "n"));
    EXPECT_FALSE(Radius::AccessRequest::fits("u", std::string(129, 'p'), "n"));
    EXPECT_FALSE(Radius::AccessRequest::fits("u", "p", std::string(254, 'n')));
    EXPECT_FALSE(Radius::AccessRequest::fits("", "p", "n"));
}

TEST(RadiusCodec, Replies) {
    using Verdict = Radius::Reply::Verdict;
    std::string request = sampleRequest();
    ReplyMaker accept;
    ReplyMaker reject;
    reject.code = 3;
    ReplyMaker unsigned_;
    unsigned_.signature = false;
    ReplyMaker otherSecret;
    otherSecret.secret = "other";
    ReplyMaker otherSignature;
    otherSignature.signatureSecret = "other";
    ReplyMaker otherIdentifier;
    otherIdentifier.identifierDelta = 1;
    ReplyMaker withAttributes;
    withAttributes.attributes = std::string("\x12\x07hello", 7);
    ReplyMaker twoSignatures;
    twoSignatures.attributes = std::string("\x50\x12", 2) + std::string(16, 'x');
    ReplyMaker overrun;
    overrun.attributes = std::string("\x12\x09hello", 7);
    ReplyMaker emptyAttribute;
    emptyAttribute.attributes = std::string("\x12\x01", 2);
    ReplyMaker challenge;
    challenge.code = 11;
    ReplyMaker huge;
    huge.attributes.clear();
    for (int i = 0; i < 20; ++i) huge.attributes += std::string("\x12\xfd", 2) + std::string(251, 'x');

    struct Row {
        char const* name;
        std::string reply;
        Verdict verdict;
    };
    std::string padded = accept.make(request) + "padding";
    std::string truncated = accept.make(request);
    truncated[3] = char(truncated[3] + 1);
    std::vector<Row> rows = {
        {"signed accept", accept.make(request), Verdict::accept},
        {"accept with more attributes", withAttributes.make(request), Verdict::accept},
        {"octets past the length", padded, Verdict::accept},
        {"signed reject", reject.make(request), Verdict::refuse},
        {"challenge", challenge.make(request), Verdict::refuse},
        // an authentic accept without Message-Authenticator does not count
        {"accept without signature", unsigned_.make(request), Verdict::refuse},
        {"authenticator of another secret", otherSecret.make(request), Verdict::ignore},
        {"signature of another secret", otherSignature.make(request), Verdict::ignore},
        {"another identifier", otherIdentifier.make(request), Verdict::ignore},
        {"two signatures", twoSignatures.make(request), Verdict::ignore},
        {"attribute past the end", overrun.make(request), Verdict::ignore},
        {"attribute of length 1", emptyAttribute.make(request), Verdict::ignore},
        {"length past the datagram", truncated, Verdict::ignore},
        {"shorter than a header", accept.make(request).substr(0, 19), Verdict::ignore},
        {"longer than 4096 octets", huge.make(request), Verdict::ignore},
    };
    for (auto const& row : rows) EXPECT_EQ(judge(row.reply), row.verdict) << row.name;
}

TEST(RadiusCodec, Addresses) {
    struct Row {
        std::string url;
        char const* identifier;
        char const* secret;
        char const* address;
        unsigned port;
    };
    std::vector<Row> rows = {
        {"radius://nas:s3cret@127.0.0.1", "nas", "s3cret", "127.0.0.1", 1812},
        {"RADIUS://nas:se:cret@127.0.0.1:1645", "nas", "se:cret", "127.0.0.1", 1645},
        {"radius://nas:s3cret@[::1]:18120", "nas", "s3cret", "::1", 18120},
        {"radius://nas:s3cret@localhost", "nas", "s3cret", "127.0.0.1", 1812},
    };
    for (auto const& row : rows) {
        Auth::Context context(mainLoop(), row.url);
        Radius::Engine* engine = engineOf(context);
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->identifier(), row.identifier) << row.url;
        EXPECT_EQ(engine->secret(), row.secret) << row.url;
        EXPECT_EQ(engine->address(), DNS::Ip(row.address)) << row.url;
        EXPECT_EQ(engine->port(), row.port) << row.url;
    }
    std::string noSecret = "cannot parse radius URL, missing shared secret";
    std::string noIdentifier = "cannot parse radius URL, missing identifier:secret combination";
    std::vector<std::pair<std::string, std::string>> bad = {
        {"radius://", noSecret},
        {"radius://nas:s3cret", noSecret},
        {"radius://nas:@127.0.0.1", noSecret},
        {"radius://nas@127.0.0.1:1812", noIdentifier},
        {"radius://:s3cret@127.0.0.1", noIdentifier},
        {"radius://nas:s3cret@127.0.0.1:70000", "invalid port in login back-end address: 70000"},
        {"radius://nas:s3cret@", "cannot parse radius URL, missing host"},
    };
    for (auto const& [url, message] : bad) {
        try {
            Auth::Context context(mainLoop(), url);
            ADD_FAILURE() << url;
        } catch (std::runtime_error const& error) {
            EXPECT_EQ(error.what(), message) << url;
        }
    }
}

// --- the freeradius fixture

TEST(RadiusServer, AcceptRejectAndSignedReplies) {
    std::string port = Testing::fixtureValue("freeradius", "port");
    std::string secret = Testing::fixtureValue("freeradius", "secret");
    ASSERT_FALSE(port.empty()) << "the freeradius fixture is not running";
    LogKeeper log;
    // the server drops requests without a valid Message-Authenticator and signs what
    // it sends: an accept here is a verified signed accept
    Auth::Context context(mainLoop(), "radius://postvane:" + secret + "@127.0.0.1:" + port);
    expectTable(context, {
                             {"alice", "alice-secret", "accept"},
                             {"alice", "wrong", "refuse"},
                             {"alice", "", "refuse"},
                             {"nobody", "alice-secret", "refuse"},
                             // one password block
                             {"sixteen", "0123456789abcdef", "accept"},
                             {"sixteen", "0123456789abcde", "refuse"},
                         });
    // eight blocks, the most a password may take
    std::string longPassword;
    for (int i = 0; i < 8; ++i) longPassword += "0123456789abcdef";
    EXPECT_EQ(check(context, "long-password", longPassword), "accept");
    EXPECT_EQ(check(context, "long-password", longPassword.substr(0, 127) + "x"), "refuse");
    expectSilentCancel(context, "alice", "alice-secret");

    // a wrong secret: the server drops the requests, the check ends after its schedule
    Auth::Context wrong(mainLoop(), "radius://postvane:not-the-secret@127.0.0.1:" + port);
    engineOf(wrong)->interval = 0.3;
    auto start = Clock::now();
    EXPECT_EQ(check(wrong, "alice", "alice-secret"), "refuse");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    for (auto const& line : log.lines()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(line.find("alice-secret"), std::string::npos) << line;
    }
}

// --- a scripted peer

// A UDP server on a loopback address that keeps every datagram it gets with its time
// and answers each with what its script makes of it.
class Peer {
public:
    // the replies to the numbered datagram
    using Script = std::function<std::vector<std::string>(std::string const& request, int index)>;

    Peer(char const* address, Script script) : script_(std::move(script)) {
        DNS::Ip ip(address);
        sockaddr_storage storage{};
        socklen_t length;
        if (ip.version() == 6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            std::memcpy(&v6->sin6_addr, ip.data(), 16);
            length = sizeof *v6;
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            std::memcpy(&v4->sin_addr, ip.data(), 4);
            length = sizeof *v4;
        }
        fd_ = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
        port = ntohs(ip.version() == 6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
        host = ip.version() == 6 ? "[" + std::string(address) + "]" : address;
        thread_ = std::thread([this] { run(); });
    }
    ~Peer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string url(std::string const& secret = "s3cret") const {
        return "radius://postvane:" + secret + "@" + host + ":" + std::to_string(port);
    }
    std::vector<std::pair<Clock::time_point, std::string>> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

    std::uint16_t port = 0;
    std::string host;

private:
    void run() {
        char buffer[65536];
        while (!stop_) {
            pollfd one{fd_, POLLIN, 0};
            if (::poll(&one, 1, 20) <= 0) continue;
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got <= 0) continue;
            std::string request(buffer, std::size_t(got));
            int index;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.emplace_back(Clock::now(), request);
                index = int(received_.size()) - 1;
            }
            for (auto const& reply : script_(request, index))
                ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    Script script_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, std::string>> received_;
};

std::vector<std::string> none(std::string const&, int) { return {}; }

TEST(RadiusPeer, ThreeIdenticalDatagramsThenFailure) {
    Peer peer("127.0.0.1", none);
    Auth::Context context(mainLoop(), peer.url());
    engineOf(context)->interval = 0.4;
    auto start = Clock::now();
    EXPECT_EQ(check(context, "alice", "pw"), "refuse");
    auto took = Clock::now() - start;
    // at 0, 0.4 and 0.8 s; the failure one interval after the last
    EXPECT_GE(took, std::chrono::milliseconds(1150));
    EXPECT_LT(took, std::chrono::seconds(6));
    runUntil([] { return false; }, 0.6);
    auto got = peer.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].second, got[0].second);
    EXPECT_EQ(got[2].second, got[0].second);
    // the timer keeps its schedule when one expiry comes late
    EXPECT_GE(got[1].first - got[0].first, std::chrono::milliseconds(150));
    EXPECT_GE(got[2].first - got[1].first, std::chrono::milliseconds(150));
    EXPECT_GE(got[2].first - got[0].first, std::chrono::milliseconds(600));
}

TEST(RadiusPeer, ForgedAndOddReplies) {
    struct Row {
        char const* name;
        char const* address;
        Peer::Script script;
        char const* verdict;
        // datagrams the peer sees: one when a reply ends the check (the interval is
        // long then), all three when the check ends after its schedule (a short one)
        std::size_t datagrams;
    };
    auto reply = [](ReplyMaker maker) {
        return [maker](std::string const& request, int) { return std::vector<std::string>{maker.make(request)}; };
    };
    ReplyMaker accept;
    ReplyMaker unsigned_;
    unsigned_.signature = false;
    ReplyMaker forged;
    forged.secret = "guessed";
    ReplyMaker otherIdentifier;
    otherIdentifier.identifierDelta = 1;
    ReplyMaker reject;
    reject.code = 3;
    std::vector<Row> rows = {
        {"signed accept", "127.0.0.1", reply(accept), "accept", 1},
        {"IPv6 server", "::1", reply(accept), "accept", 1},
        {"reject", "127.0.0.1", reply(reject), "refuse", 1},
        {"accept without Message-Authenticator", "127.0.0.1", reply(unsigned_), "refuse", 1},
        // forged answers are dropped: the requests go on and the check fails after them
        {"forged accept", "127.0.0.1", reply(forged), "refuse", 3},
        {"another identifier", "127.0.0.1", reply(otherIdentifier), "refuse", 3},
        // the real answer after a forged one still counts
        {"forged, then the real accept", "127.0.0.1",
         [&](std::string const& request, int) {
             return std::vector<std::string>{forged.make(request), otherIdentifier.make(request),
                                             std::string(10, 'x'), accept.make(request)};
         },
         "accept", 1},
        // an oversized datagram is not read as a reply
        {"oversized", "127.0.0.1",
         [&](std::string const& request, int) {
             std::string big = accept.make(request) + std::string(60000, 'x');
             return std::vector<std::string>{big};
         },
         "refuse", 3},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Peer peer(row.address, row.script);
        Auth::Context context(mainLoop(), peer.url());
        engineOf(context)->interval = row.datagrams == 1 ? 5.0 : 0.3;
        EXPECT_EQ(check(context, "alice", "pw", 30), row.verdict);
        runUntil([] { return false; }, 0.3);
        EXPECT_EQ(peer.received().size(), row.datagrams);
    }
}

TEST(RadiusPeer, OversizedValuesSendNothing) {
    ReplyMaker accept;
    Peer peer("127.0.0.1", [&](std::string const& request, int) { return std::vector<std::string>{accept.make(request)}; });
    Auth::Context context(mainLoop(), peer.url());
    engineOf(context)->interval = 5.0;
    expectTable(context, {
                             {std::string(254, 'u'), "pw", "refuse"},
                             {"", "pw", "refuse"},
                             {"alice", std::string(129, 'p'), "refuse"},
                         });
    runUntil([] { return false; }, 0.2);
    EXPECT_TRUE(peer.received().empty());
    EXPECT_EQ(check(context, std::string(253, 'u'), std::string(128, 'p')), "accept");
    EXPECT_EQ(peer.received().size(), 1u);

    Auth::Context longIdentifier(mainLoop(), "radius://" + std::string(254, 'n') + ":s3cret@127.0.0.1:" +
                                                 std::to_string(peer.port));
    EXPECT_EQ(check(longIdentifier, "alice", "pw"), "refuse");
    EXPECT_EQ(peer.received().size(), 1u);
}

} // namespace
