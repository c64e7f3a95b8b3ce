// The directory back end: the BER codec and the bind name octet by octet, the address
// table, binds against the private slapd of the slapd fixture (plain and TLS, names
// with the characters of the name syntax), and a scripted TCP peer for the faults a
// real server does not show (split and oversized answers, silence, garbage).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "checks.h"
#include "dns/core/ip.h"
#include "fixture.h"
#include "network/tcp/buffer.h"
#include "web/auth/ldap.h"
#include "web/auth/ldapcodec.h"

namespace {

namespace Auth = Tavolen::Auth;
namespace Ldap = Tavolen::Auth::Ldap;
using namespace AuthTest;
using Clock = std::chrono::steady_clock;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out.push_back(char(value));
    return out;
}

std::string hex(std::string const& data) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A BindResponse to message 1 with the result code and empty matched DN and message.
std::string answer(int result) { return bytes({0x30, 0x0c, 0x02, 0x01, 0x01, 0x61, 0x07, 0x0a, 0x01, result, 0x04, 0x00, 0x04, 0x00}); }

Ldap::Parse parse(std::string const& data) {
    Ldap::BindResponse response;
    return response.parse(reinterpret_cast<unsigned char const*>(data.data()), data.size());
}

Ldap::Engine* engineOf(Auth::Context& context) {
    auto* engine = dynamic_cast<Ldap::Engine*>(context.backend());
    EXPECT_TRUE(engine);
    return engine;
}

// --- codec

TEST(LdapCodec, BindAndUnbindOctetByOctet) {
    Ldap::BindRequest request(Ldap::DistinguishedName("bob", "dc=x"), "pw");
    EXPECT_EQ(hex(request.bytes()),
              hex(bytes({0x30, 0x20, 0x02, 0x04, 0, 0, 0, 1, 0x60, 0x18, 0x02, 0x04, 0, 0, 0, 3, 0x04, 0x0c}) +
                  "uid=bob,dc=x" + bytes({0x80, 0x02}) + "pw"));
    EXPECT_EQ(hex(Ldap::UnbindRequest().bytes()), "30 08 02 04 00 00 00 02 42 00");

    // the long length forms: 128 to 255 octets take 81 nn, 256 and more 82 nn nn
    struct Row {
        std::size_t user;
        std::string nameLength;
    };
    for (auto const& row : std::vector<Row>{{123, "7f"}, {124, "81 80"}, {251, "81 ff"}, {252, "82 01 00"}}) {
        Ldap::DistinguishedName name(std::string(row.user, 'u'), "");
        std::string encoded = Ldap::BindRequest(name, "pw").bytes();
        std::size_t at = encoded.find(bytes({0x02, 0x04, 0, 0, 0, 3, 0x04})) + 7;
        std::size_t width = row.nameLength.size() / 3 + 1;
        EXPECT_EQ(hex(encoded.substr(at, width)), row.nameLength) << row.user;
        EXPECT_EQ(encoded.substr(at + width, 4), "uid=");
        // the outer length adds up to the octets written
        Ldap::MessageHeader header;
        std::size_t offset = 0;
        std::string error;
        ASSERT_EQ(header.parse(reinterpret_cast<unsigned char const*>(encoded.data()), encoded.size(), offset, error),
                  Ldap::Parse::parsed);
        EXPECT_EQ(header.total(), encoded.size()) << row.user;
    }
}

TEST(LdapCodec, NamesStayOneAttributeValue) {
    struct Row {
        std::string user;
        std::string escaped;
    };
    std::vector<Row> rows = {
        {"alice", "alice"},
        {"smith, john", "smith\\, john"},
        {"a+b", "a\\+b"},
        {"q\"<x>;y\\z", "q\\\"\\<x\\>\\;y\\\\z"},
        {"#lead", "\\#lead"},
        {"in#side", "in#side"},
        {" both ", "\\ both\\ "},
        {"mid dle", "mid dle"},
        // filter characters mean nothing in a name; "=" is allowed inside a value
        {"x*(y)=w", "x*(y)=w"},
        {std::string("nul\0byte", 8), "nul\\00byte"},
        {"line\nbreak\x7f", "line\\0abreak\\7f"},
        {"alice,ou=people,dc=example,dc=test", "alice\\,ou=people\\,dc=example\\,dc=test"},
    };
    for (auto const& row : rows) EXPECT_EQ(Ldap::DistinguishedName::escape(row.user), row.escaped) << row.user;
    EXPECT_EQ(Ldap::DistinguishedName("a,b", "ou=people,dc=x").text(), "uid=a\\,b,ou=people,dc=x");
    EXPECT_EQ(Ldap::DistinguishedName("a", "").text(), "uid=a");
}

TEST(LdapCodec, BindResponses) {
    Ldap::BindResponse response;
    std::string good = answer(49);
    ASSERT_EQ(response.parse(reinterpret_cast<unsigned char const*>(good.data()), good.size()), Ldap::Parse::parsed);
    EXPECT_EQ(response.result(), 49u);
    EXPECT_EQ(response.header().total(), good.size());
    // every shorter prefix waits for more
    for (std::size_t size = 0; size < 9; ++size)
        EXPECT_EQ(parse(good.substr(0, size)), Ldap::Parse::incomplete) << size;
    EXPECT_EQ(parse(good.substr(0, 10)), Ldap::Parse::parsed);

    struct Row {
        std::string data;
        Ldap::Parse expected;
        std::uint32_t result;
    };
    std::vector<Row> rows = {
        // lengths of 1 to 4 octets, a four-octet message id and result code
        {bytes({0x30, 0x84, 0, 0, 0, 0x0f, 0x02, 0x04, 0, 0, 0, 1, 0x61, 0x81, 0x06, 0x0a, 0x04, 0, 0, 0, 0x20}),
         Ldap::Parse::parsed, 32},
        {bytes({0x30, 0x82, 0x01, 0x00, 0x02, 0x01, 0x01, 0x61, 0x83, 0, 0, 0x07, 0x0a, 0x01, 0x00}), Ldap::Parse::parsed,
         0},
        // five length octets, an indefinite length
        {bytes({0x30, 0x85, 0, 0, 0, 0, 0x0c, 0x02, 0x01, 0x01, 0x61}), Ldap::Parse::malformed, 0},
        {bytes({0x30, 0x80, 0x02, 0x01, 0x01, 0x61, 0x07, 0x0a, 0x01, 0x00}), Ldap::Parse::malformed, 0},
        // another tag: a notice of disconnection (message 0, extended response)
        {bytes({0x30, 0x0c, 0x02, 0x01, 0x00, 0x78, 0x07, 0x0a, 0x01, 0x34, 0x04, 0x00, 0x04, 0x00}),
         Ldap::Parse::malformed, 0},
        {bytes({0x31, 0x0c, 0x02, 0x01, 0x01, 0x61, 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00}),
         Ldap::Parse::malformed, 0},
        // an answer to another message, an empty or five-octet result code
        {bytes({0x30, 0x0c, 0x02, 0x01, 0x07, 0x61, 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00}),
         Ldap::Parse::malformed, 0},
        {bytes({0x30, 0x0b, 0x02, 0x01, 0x01, 0x61, 0x06, 0x0a, 0x00, 0x04, 0x00, 0x04, 0x00}), Ldap::Parse::malformed,
         0},
        {bytes({0x30, 0x10, 0x02, 0x01, 0x01, 0x61, 0x0b, 0x0a, 0x05, 0, 0, 0, 0, 0, 0x04, 0x00, 0x04, 0x00}),
         Ldap::Parse::malformed, 0},
        // a result code outside the lengths that hold it
        {bytes({0x30, 0x05, 0x02, 0x01, 0x01, 0x61, 0x00, 0x0a, 0x01, 0x00}), Ldap::Parse::malformed, 0},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Ldap::BindResponse parsed;
        auto const& row = rows[i];
        EXPECT_EQ(parsed.parse(reinterpret_cast<unsigned char const*>(row.data.data()), row.data.size()), row.expected)
            << i << ": " << parsed.error();
        if (row.expected == Ldap::Parse::parsed) {
            EXPECT_EQ(parsed.result(), row.result) << i;
        }
    }
    Ldap::BindResponse wrong;
    std::string other = rows[5].data;
    wrong.parse(reinterpret_cast<unsigned char const*>(other.data()), other.size());
    EXPECT_EQ(wrong.error(), "unexpected tag 49, expected 48");
}

TEST(LdapCodec, Addresses) {
    struct Row {
        std::string url;
        char const* address;
        unsigned port;
        bool secure;
        char const* base;
    };
    std::vector<Row> rows = {
        {"ldap://127.0.0.1", "127.0.0.1", 389, false, ""},
        {"ldap://127.0.0.1/", "127.0.0.1", 389, false, ""},
        // ldaps without a port: the ldaps port, not the plain one
        {"LDAPS://127.0.0.1", "127.0.0.1", 636, true, ""},
        {"ldap://127.0.0.1:1389", "127.0.0.1", 1389, false, ""},
        {"ldap://127.0.0.1/ou=people,dc=example", "127.0.0.1", 389, false, "ou=people,dc=example"},
        {"ldaps://127.0.0.1:10636/dc=x", "127.0.0.1", 10636, true, "dc=x"},
        // a colon inside the base is no port
        {"ldap://127.0.0.1/o=a:b", "127.0.0.1", 389, false, "o=a:b"},
        {"ldap://[::1]:1389/dc=x", "::1", 1389, false, "dc=x"},
        {"ldap://localhost", "127.0.0.1", 389, false, ""},
    };
    for (auto const& row : rows) {
        Auth::Context context(mainLoop(), row.url);
        Ldap::Engine* engine = engineOf(context);
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->address(), DNS::Ip(row.address)) << row.url;
        EXPECT_EQ(engine->port(), row.port) << row.url;
        EXPECT_EQ(engine->secure(), row.secure) << row.url;
        EXPECT_EQ(engine->base(), row.base) << row.url;
    }
    struct Bad {
        std::string url;
        char const* message;
    };
    std::vector<Bad> bad = {
        {"ldap://", "failed to resolve ldap hostname"},
        {"ldap:///dc=x", "failed to resolve ldap hostname"},
        {"ldap://127.0.0.1:0", "invalid port in login back-end address: 0"},
        {"ldap://127.0.0.1:65536/dc=x", "invalid port in login back-end address: 65536"},
        {"ldap://127.0.0.1:/dc=x", "invalid port in login back-end address: "},
        {"ldap://[::1/dc=x", "unclosed bracket in login back-end address"},
    };
    for (auto const& row : bad) {
        try {
            Auth::Context context(mainLoop(), row.url);
            ADD_FAILURE() << row.url;
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), row.message) << row.url;
        }
    }

    // passwords in the clear to another machine are warned of once, at start
    LogKeeper log;
    { Auth::Context local(mainLoop(), "ldap://127.0.0.1"); }
    { Auth::Context secure(mainLoop(), "ldaps://192.0.2.1"); }
    EXPECT_TRUE(log.lines().empty());
    { Auth::Context remote(mainLoop(), "ldap://192.0.2.1/dc=x"); }
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("warning: the LDAP login back end sends passwords unencrypted to 192.0.2.1"),
              std::string::npos)
        << lines[0];
}

// --- the slapd fixture

struct Directory {
    Directory() {
        dir = Testing::fixtureDir("slapd");
        port = Testing::fixtureValue("slapd", "port");
        tlsport = Testing::fixtureValue("slapd", "tlsport");
        base = Testing::fixtureValue("slapd", "base");
    }
    bool present() const { return !port.empty(); }
    std::string url(char const* scheme, char const* host, std::string const& port, bool withBase = true) const {
        return std::string(scheme) + "://" + host + ":" + port + (withBase ? "/" + base : "");
    }
    std::string dir, port, tlsport, base;
};

TEST(LdapServer, BindsAndNames) {
    Directory directory;
    ASSERT_TRUE(directory.present()) << "the slapd fixture is not running";
    LogKeeper log;
    Auth::Context context(mainLoop(), directory.url("ldap", "127.0.0.1", directory.port));
    std::string longName(120, 'l');
    std::vector<Case> cases = {
        {"alice", "alice-secret", "accept"},
        {"alice", "wrong", "refuse"},
        {"alice", "alice-secret ", "refuse"},
        {"nobody", "alice-secret", "refuse"},
        // an empty password would be an unauthenticated bind, which the server accepts
        {"alice", "", "refuse"},
        // every special character of the name syntax reaches the server escaped
        {"smith, john", "comma-secret", "accept"},
        {"a+b", "plus-secret", "accept"},
        {"x*(y)\\z=w", "star-secret", "accept"},
        {"#hash", "hash-secret", "accept"},
        // a bind name of 128 to 255 octets (long length form)
        {longName, "long-secret", "accept"},
        // names that would change the bind name unescaped bind as nobody
        {"smith", "comma-secret", "refuse"},
        {"a", "plus-secret", "refuse"},
        {"alice+cn=alice", "alice-secret", "refuse"},
        {"*", "alice-secret", "refuse"},
        {"alice*", "alice-secret", "refuse"},
        {"alice)(uid=*", "alice-secret", "refuse"},
        {"smith\\, john", "comma-secret", "refuse"},
    };
    expectTable(context, cases);
    expectSilentCancel(context, "alice", "alice-secret");

    // without a base the name is the whole bind name: a name that spells out another
    // entry's bind name stays one value
    Auth::Context bare(mainLoop(), directory.url("ldap", "127.0.0.1", directory.port, false));
    expectTable(bare, {
                          {"alice," + directory.base, "alice-secret", "refuse"},
                          {"alice", "alice-secret", "refuse"},
                      });
    for (auto const& line : log.lines()) {
        for (auto const& row : cases)
            if (!row.password.empty()) {
                EXPECT_EQ(line.find(row.password), std::string::npos) << line;
            }
    }
}

TEST(LdapServer, ServerCertificates) {
    Directory directory;
    ASSERT_TRUE(directory.present()) << "the slapd fixture is not running";
    std::string ca = directory.dir + "/certs/ca.crt";
    std::string stranger = directory.dir + "/certs/selfsigned.crt";
    struct Row {
        std::string url;
        std::string trust;
        char const* verdict;
    };
    std::vector<Row> rows = {
        {directory.url("ldaps", "127.0.0.1", directory.tlsport), ca, "accept"},
        {directory.url("ldaps", "localhost", directory.tlsport), ca, "accept"},
        // the system's trust store does not know the test CA; another CA is no better
        {directory.url("ldaps", "127.0.0.1", directory.tlsport), "", "refuse"},
        {directory.url("ldaps", "127.0.0.1", directory.tlsport), stranger, "refuse"},
        // the certificate is not issued for this address
        {directory.url("ldaps", "127.0.0.2", directory.tlsport), ca, "refuse"},
        // TLS to the plain port
        {directory.url("ldaps", "127.0.0.1", directory.port), ca, "refuse"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.url + " " + row.trust);
        Auth::Context context(mainLoop(), row.url);
        Ldap::Engine* engine = engineOf(context);
        ASSERT_TRUE(engine);
        if (!row.trust.empty()) engine->trust(row.trust.c_str());
        auto start = Clock::now();
        EXPECT_EQ(check(context, "alice", "alice-secret"), row.verdict);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    }
}

// --- a scripted peer

// Listens on 127.0.0.1, takes one connection, reads the bind request, plays its script
// and then keeps what else arrives until the connection ends (or 15 seconds pass).
class Peer {
public:
    using Script = std::function<void(int fd)>;

    explicit Peer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        ::listen(listener_, 4);
        thread_ = std::thread([this] { run(); });
    }
    ~Peer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port) + "/dc=test"; }
    // what arrived: the bind request, and after the script the rest
    std::string request() {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }
    std::string rest() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rest_;
    }
    bool ended() const { return ended_; }

    std::uint16_t port = 0;
    std::atomic<int> accepted{0};

private:
    // waits up to the seconds for input; false when the time passed or the peer stopped
    bool readable(int fd, double seconds) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (!stop_ && Clock::now() < end) {
            pollfd one{fd, POLLIN, 0};
            if (::poll(&one, 1, 20) > 0) return true;
        }
        return false;
    }

    void run() {
        if (!readable(listener_, 30)) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++accepted;
        // the request: 30, a length, then that many octets
        std::string request;
        char buffer[65536];
        while (readable(fd, 10)) {
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.append(buffer, std::size_t(got));
            Ldap::MessageHeader header;
            std::string error;
            std::size_t offset = 0;
            if (header.parse(reinterpret_cast<unsigned char const*>(request.data()), request.size(), offset, error) ==
                    Ldap::Parse::parsed &&
                request.size() >= header.total())
                break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            request_ = request;
        }
        script_(fd);
        while (readable(fd, 15)) {
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                ended_ = true;
                break;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            rest_.append(buffer, std::size_t(got));
        }
        ::close(fd);
    }

    Script script_;
    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    std::string request_;
    std::string rest_;
};

void send(int fd, std::string const& data) { ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

TEST(LdapPeer, SplitAnswerThenUnbindAndClose) {
    Peer peer([](int fd) {
        std::string whole = answer(0) + "trailing bytes after the verdict";
        send(fd, whole.substr(0, 5));
        pause(0.3);
        send(fd, whole.substr(5));
    });
    Auth::Context context(mainLoop(), peer.url());
    EXPECT_EQ(check(context, "a,b", "pw"), "accept");
    EXPECT_EQ(hex(peer.request()), hex(Ldap::BindRequest(Ldap::DistinguishedName("a,b", "dc=test"), "pw").bytes()));
    // the unbind follows the verdict, then this side ends the connection
    ASSERT_TRUE(runUntil([&] { return peer.ended(); }, 10));
    EXPECT_EQ(hex(peer.rest()), "30 08 02 04 00 00 00 02 42 00");
}

TEST(LdapPeer, Faults) {
    struct Row {
        char const* name;
        Peer::Script script;
        char const* verdict;
        // the answer limit; the verdict must come before it unless the peer is silent
        double limit;
    };
    std::vector<Row> rows = {
        {"invalid credentials", [](int fd) { send(fd, answer(49)); }, "refuse", 30},
        // garbage that no further input can mend is refused at once
        {"notice of disconnection",
         [](int fd) { send(fd, bytes({0x30, 0x0c, 0x02, 0x01, 0x00, 0x78, 0x07, 0x0a, 0x01, 0x34, 0x04, 0, 0x04, 0})); },
         "refuse", 30},
        {"closed before the answer", [](int fd) { ::shutdown(fd, SHUT_RDWR); }, "refuse", 30},
        // an announced 2 GB answer: the verdict comes from its start, the rest is not kept
        {"oversized answer",
         [](int fd) {
             send(fd, bytes({0x30, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x02, 0x01, 0x01, 0x61, 0x84, 0x7f, 0xff, 0xff, 0xf0,
                             0x0a, 0x01, 0x00}));
             std::string chunk(65536, 'x');
             for (int i = 0; i < 256; ++i)
                 if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
         },
         "accept", 30},
        // silence ends at the answer limit
        {"silence", [](int) {}, "refuse", 2},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        Peer peer(row.script);
        Auth::Context context(mainLoop(), peer.url());
        engineOf(context)->limits.answer = row.limit;
        auto start = Clock::now();
        EXPECT_EQ(check(context, "alice", "pw", 40), row.verdict);
        auto took = Clock::now() - start;
        if (row.limit < 30) {
            EXPECT_GT(took, std::chrono::duration<double>(row.limit - 0.1));
            EXPECT_LT(took, std::chrono::duration<double>(row.limit + 15));
        } else {
            EXPECT_LT(took, std::chrono::duration<double>(row.limit - 5));
        }
        EXPECT_TRUE(runUntil([&] { return peer.ended(); }, 30));
    }
}

TEST(LdapPeer, RefusedWithoutAConnection) {
    Peer peer([](int fd) { send(fd, answer(0)); });
    Auth::Context context(mainLoop(), peer.url());
    std::vector<Case> cases = {
        {"alice", "", "refuse"},
        {"", "pw", "refuse"},
        {"tab\tname", "pw", "refuse"},
        {std::string(256, 'u'), "pw", "refuse"},
        {"alice", std::string(4097, 'p'), "refuse"},
    };
    expectTable(context, cases);
    EXPECT_EQ(peer.accepted, 0);
    // the longest name and password that are sent
    EXPECT_EQ(check(context, std::string(255, 'u'), std::string(4096, 'p')), "accept");
    EXPECT_EQ(peer.accepted, 1);

    // nobody listens: refused from the loop
    std::uint16_t closed;
    {
        Peer gone([](int) {});
        closed = gone.port;
    }
    Auth::Context nowhere(mainLoop(), "ldap://127.0.0.1:" + std::to_string(closed));
    EXPECT_EQ(check(nowhere, "alice", "pw"), "refuse");
}

} // namespace
