// TLS contexts, cipher lists and connections, without a peer.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include "certs.h"
#include "openssl/crypto/base64.h"
#include "openssl/tls/connection.h"
#include "openssl/library/exception.h"
#include "openssl/library/functions.h"
#include "openssl/tls/sslcontext.h"
#include "tlsa.h"

namespace OpenSSL = Tavolen::OpenSSL;
using OpenSSL::SslContext;

namespace {

// a connected pair of descriptors for connections that never talk
class Descriptors : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    void TearDown() override {
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

std::string servername(OpenSSL::Connection const& connection) {
    char const* name = OpenSSL::SSL_get_servername(connection.handle(), 0);
    return name ? name : "";
}

} // namespace

TEST(SslContext, ModesAndRoles) {
    struct Case {
        SslContext::Mode mode;
        bool client, verifying;
    } cases[] = {
        {SslContext::server, false, false},
        {SslContext::client, true, false},
        {SslContext::clientDane, true, false},
        {SslContext::clientVerify, true, true},
    };
    for (auto const& c : cases) {
        SslContext context(c.mode);
        ASSERT_NE(context.handle(), nullptr);
        EXPECT_EQ(context.isClient(), c.client) << c.mode;
        EXPECT_EQ(context.verifying(), c.verifying) << c.mode;
        EXPECT_EQ(context.set_security_level(1), 1);
    }
    EXPECT_TRUE(SslContext(true).isClient());
    EXPECT_FALSE(SslContext(false).isClient());
}

TEST(SslContext, CreationLeavesNoStaleErrors) {
    // errors left by an earlier call do not make a context fail or shape its text
    OpenSSL::Bio input("xx", 2);
    OpenSSL::PEM_read_bio_PUBKEY(input, nullptr, nullptr, nullptr);
    SslContext context(SslContext::client);
    EXPECT_NE(context.handle(), nullptr);
    EXPECT_EQ(OpenSSL::ERR_get_error(), 0ul);
}

TEST(SslContext, CertificateAndKeyFiles) {
    SslContext good(Certs::path("server-chain.crt").c_str(), Certs::path("server.key").c_str());
    EXPECT_TRUE(good.check_private_key());
    SslContext mismatch(Certs::path("server.crt").c_str(), Certs::path("other.key").c_str());
    EXPECT_FALSE(mismatch.check_private_key());
    SslContext missing("/nonexistent/chain.pem", "/nonexistent/key.pem");
    EXPECT_FALSE(missing.check_private_key());
    EXPECT_EQ(OpenSSL::ERR_get_error(), 0ul);
    SslContext client(SslContext::clientVerify);
    EXPECT_EQ(client.set_CAfile(Certs::path("ca.crt").c_str()), 1);
    EXPECT_EQ(client.set_CAfile("/nonexistent/ca.crt"), 0);
    OpenSSL::clearErrors();
}

// a listener's defaults: only forward-secret suites of protocol 1.2 (the 1.3 suites all
// are); a cipher setting replaces them, or is refused with the library's reason
TEST(SslContext, ListenerCiphers) {
    SslContext listener(Certs::path("server-chain.crt").c_str(), Certs::path("server.key").c_str());
    OpenSSL::SslCipherList offered(listener);
    ASSERT_FALSE(offered.empty());
    for (auto const& cipher : offered) {
        std::string name = cipher.name();
        if (name.rfind("TLS_", 0) == 0) continue;
        EXPECT_TRUE(name.rfind("ECDHE-", 0) == 0 || name.rfind("DHE-", 0) == 0) << name;
    }
    listener.ciphers("AES128-GCM-SHA256", "smtp-ciphers");
    bool found = false;
    for (auto const& cipher : OpenSSL::SslCipherList(listener)) found = found || std::string(cipher.name()) == "AES128-GCM-SHA256";
    EXPECT_TRUE(found);
    try {
        listener.ciphers("NO-SUCH-CIPHER", "smtp-ciphers");
        ADD_FAILURE();
    } catch (std::runtime_error const& error) {
        std::string text = error.what();
        EXPECT_EQ(text.rfind("invalid smtp-ciphers: ", 0), 0u) << text;
        EXPECT_GT(text.size(), std::strlen("invalid smtp-ciphers: ")) << text;
    }
    EXPECT_EQ(OpenSSL::ERR_get_error(), 0ul);
}

TEST(SslContext, ProtocolBounds) {
    EXPECT_NO_THROW(SslContext(0, 0));
    try {
        SslContext(0x7777, 0);
        ADD_FAILURE();
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "invalid min version for context");
    }
    try {
        SslContext(0, 0x7777);
        ADD_FAILURE();
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "invalid max version for context");
    }
    OpenSSL::clearErrors();
}

TEST(SslCipherList, StrongListHasNoWeakCiphers) {
    OpenSSL::SslCipherList strong("HIGH:!NULL:!aNULL:!3DES");
    ASSERT_FALSE(strong.empty());
    for (auto const& cipher : strong) {
        std::string name = cipher.name();
        EXPECT_EQ(name.find("NULL"), std::string::npos) << name;
        EXPECT_EQ(name.find("DES-CBC3"), std::string::npos) << name;
        EXPECT_EQ(name.find("ADH"), std::string::npos) << name;
        EXPECT_EQ(name.find("AECDH"), std::string::npos) << name;
        EXPECT_GE(cipher.bits(), 128) << name;
        EXPECT_NE(cipher.version(), nullptr);
        EXPECT_NE(cipher.id(), 0u);
        EXPECT_TRUE(cipher.secure()) << name;
    }
    // a string the library refuses gives whatever list the library then holds
    // (this library keeps its protocol 1.3 suites), and leaves no error behind
    OpenSSL::SslCipherList refused("NO-SUCH-CIPHER");
    OpenSSL::SslCipherList defaults(SslContext(0, 0));
    EXPECT_LE(refused.size(), defaults.size());
    EXPECT_GT(refused.size(), 0u);
    EXPECT_EQ(OpenSSL::ERR_get_error(), 0ul);
    OpenSSL::merge(refused);
}

TEST(SslCipher, SecureIgnoresCaseAndNoCipherIsNotSecure) {
    OpenSSL::SslCipherList medium("ALL:eNULL");
    bool sawNull = false;
    for (auto const& cipher : medium) {
        if (std::string(cipher.name()).find("NULL") != std::string::npos) {
            sawNull = true;
            EXPECT_FALSE(cipher.secure()) << cipher.name();
        }
    }
    EXPECT_TRUE(sawNull);
    OpenSSL::SslCipher none;
    EXPECT_FALSE(none.secure());
    EXPECT_EQ(none.name(), nullptr);
    EXPECT_EQ(none.bits(), -1);
    EXPECT_EQ(none.algbits(), -1);
    EXPECT_EQ(none.id(), 0u);
}

TEST_F(Descriptors, ServerNameOnlyFromClients) {
    SslContext client(SslContext::client), server(SslContext::server);
    OpenSSL::Connection withName(client, fds[0], "mail.example.test");
    EXPECT_EQ(servername(withName), "mail.example.test");
    OpenSSL::Connection withoutName(client, fds[0], nullptr);
    EXPECT_EQ(servername(withoutName), "");
    OpenSSL::Connection serverSide(server, fds[1], "mail.example.test");
    EXPECT_EQ(servername(serverSide), "");
    EXPECT_FALSE(withName.dane());
    // no cipher before the handshake
    EXPECT_EQ(OpenSSL::SslCipher(&withName).name(), nullptr);
}

TEST_F(Descriptors, VerifyingClientNeedsAHostName) {
    SslContext verifying(SslContext::clientVerify);
    EXPECT_THROW(OpenSSL::Connection(verifying, fds[0], nullptr), std::runtime_error);
    EXPECT_THROW(OpenSSL::Connection(verifying, fds[0], ""), std::runtime_error);
    EXPECT_NO_THROW(OpenSSL::Connection(verifying, fds[0], "localhost"));
}

TEST_F(Descriptors, DaneRecords) {
    SslContext dane(SslContext::clientDane);
    std::string digest(32, 'x');
    // only PKIX usages: DANE stays inactive
    OpenSSL::TlsaList pkix{{0, 1, 1, digest}, {1, 1, 1, digest}};
    OpenSSL::Connection inactive(dane, fds[0], pkix, "mail.example.test", "example.test");
    EXPECT_FALSE(inactive.dane());
    EXPECT_EQ(OpenSSL::SSL_get_verify_result(inactive.handle()), 0);

    // one usable DANE-EE record and one the library cannot use (selector 7)
    OpenSSL::TlsaList mixed{{3, 1, 1, digest}, {3, 7, 1, digest}};
    OpenSSL::Connection active(dane, fds[0], mixed, "mail.example.test", "example.test");
    EXPECT_TRUE(active.dane());

    // a digest of the wrong length is a record the library cannot use
    OpenSSL::TlsaList broken{{3, 1, 1, "short"}};
    OpenSSL::Connection unusable(dane, fds[0], broken, "mail.example.test", "example.test");
    EXPECT_FALSE(unusable.dane());
    EXPECT_EQ(OpenSSL::ERR_get_error(), 0ul);

    // records of a lookup count only when their answer was authenticated
    auto authenticated = TlsaAnswers::records({{3, 1, 1, digest}, {0, 1, 1, digest}}, true);
    EXPECT_TRUE(OpenSSL::Connection(dane, fds[0], authenticated, "mail.example.test", "example.test").dane());
    auto unauthenticated = TlsaAnswers::records({{3, 1, 1, digest}}, false);
    OpenSSL::Connection insecure(dane, fds[0], unauthenticated, "mail.example.test", "example.test");
    EXPECT_FALSE(insecure.dane());

    // a context without DANE refuses
    SslContext plain(SslContext::client);
    try {
        OpenSSL::Connection refused(plain, fds[0], mixed, "mail.example.test", "example.test");
        ADD_FAILURE();
    } catch (std::runtime_error const& error) {
        EXPECT_NE(std::string(error.what()), "");
    }
}

namespace {
// records as a lookup delivers them: members, or accessors
struct FieldRecord {
    unsigned char usage, selector, matching;
    std::string data;
};
struct AccessorRecord {
    int usage() const { return 3; }
    int selector() const { return 1; }
    int matching() const { return 1; }
    std::string data() const { return std::string(32, 'y'); }
};
} // namespace

TEST(TlsaList, FromRecordsOfALookup) {
    std::vector<FieldRecord> fields{{2, 0, 1, "abc"}};
    OpenSSL::TlsaList a(fields);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].usage, 2);
    EXPECT_EQ(a[0].data, "abc");
    std::vector<AccessorRecord> accessors(2);
    OpenSSL::TlsaList b(accessors);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].matching, 1);
    EXPECT_EQ(b[1].data.size(), 32u);
    // records that know whether their answer was authenticated: only those that were
    EXPECT_EQ(OpenSSL::TlsaList(TlsaAnswers::records({{3, 1, 1, "abc"}}, false)).size(), 0u);
    OpenSSL::TlsaList c(TlsaAnswers::records({{2, 0, 1, "abc"}, {3, 1, 2, "def"}}, true));
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].usage, 3);
    EXPECT_EQ(c[1].matching, 2);
    EXPECT_EQ(c[1].data, "def");
}

namespace {

// one handshake of a client (offering the session, when given) with the server context
// over a socket pair, the server writing one byte that the client reads (so that it
// takes the tickets sent after a 1.3 handshake); the client's session and whether it
// was resumed
struct Handshake {
    ssl_session_st* session = nullptr;
    bool resumed = false;
};

Handshake handshake(SslContext const& server, SslContext const& client, ssl_session_st* offered) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Handshake result;
    std::thread side([&] {
        OpenSSL::Connection accepted(server, fds[1], nullptr);
        OpenSSL::SSL_set_accept_state(accepted.handle());
        if (OpenSSL::SSL_do_handshake(accepted.handle()) == 1) OpenSSL::SSL_write(accepted.handle(), "x", 1);
        OpenSSL::SSL_shutdown(accepted.handle());
    });
    {
        OpenSSL::Connection connected(client, fds[0], "localhost");
        if (offered) OpenSSL::SSL_set_session(connected.handle(), offered);
        OpenSSL::SSL_set_connect_state(connected.handle());
        EXPECT_EQ(OpenSSL::SSL_do_handshake(connected.handle()), 1);
        char byte = 0;
        EXPECT_EQ(OpenSSL::SSL_read(connected.handle(), &byte, 1), 1);
        result.resumed = OpenSSL::SSL_session_reused(connected.handle()) == 1;
        result.session = OpenSSL::SSL_get1_session(connected.handle());
        // a connection freed without its close is no session to resume
        OpenSSL::SSL_shutdown(connected.handle());
    }
    side.join();
    close(fds[0]);
    close(fds[1]);
    return result;
}

} // namespace

// server contexts that share the process's ticket key and session cache (one per SMTP
// worker, and each one reloaded) resume each other's sessions, by ticket (protocol 1.2 and
// 1.3) and by id (1.2 without tickets); contexts that do not, do not
TEST(SslContext, SharedSessionsResumeOnEveryContext) {
    std::string const chain = Certs::path("server-chain.crt"), key = Certs::path("server.key");
    struct Case {
        long highest;  // 0: the library's highest protocol
        bool tickets;
    };
    for (Case const c : {Case{0x0303L, true}, Case{0L, true}, Case{0x0303L, false}})
        for (bool shared : {true, false}) {
            SCOPED_TRACE(std::to_string(c.highest) + (c.tickets ? " tickets" : " ids") + (shared ? " shared" : " own"));
            SslContext client(SslContext::client);
            // 124: the highest version of a context; 0x4000: no tickets
            ASSERT_EQ(OpenSSL::SSL_CTX_ctrl(client.handle(), 124, c.highest, nullptr), 1);
            if (!c.tickets) OpenSSL::SSL_CTX_set_options(client.handle(), 0x4000UL);
            SslContext first(chain.c_str(), key.c_str()), second(chain.c_str(), key.c_str());
            if (shared) {
                ASSERT_TRUE(first.shareSessions());
                ASSERT_TRUE(second.shareSessions());
            }
            Handshake fresh = handshake(first, client, nullptr);
            ASSERT_NE(fresh.session, nullptr);
            EXPECT_FALSE(fresh.resumed);
            // the same context resumes either way
            Handshake again = handshake(first, client, fresh.session);
            EXPECT_TRUE(again.resumed);
            Handshake other = handshake(second, client, again.session);
            EXPECT_EQ(other.resumed, shared);
            for (auto* session : {fresh.session, again.session, other.session})
                if (session) OpenSSL::SSL_SESSION_free(session);
            EXPECT_FALSE(client.shareSessions());
        }
}
