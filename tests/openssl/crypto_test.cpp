// Keys, signatures, curves, errors and Base64 against the TLS library of this
// machine and the openssl command.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/ec.h>
#include <openssl/ssl.h>
#include <gtest/gtest.h>
#include <type_traits>
#include "certs.h"
#include "openssl/crypto/base64.h"
#include "openssl/crypto/ecdh.h"
#include "openssl/library/exception.h"
#include "openssl/library/extrafunctions.h"
#include "openssl/library/functions.h"
#include "openssl/crypto/keys.h"
#include "openssl/crypto/signature.h"

namespace OpenSSL = Tavolen::OpenSSL;
using OpenSSL::Base64;
using OpenSSL::UrlSafeBase64;

// our own bindings have the prototypes of the library's headers
static_assert(std::is_same_v<decltype(&::EC_GROUP_new_by_curve_name), decltype(&OpenSSL::EC_GROUP_new_by_curve_name)>);
static_assert(std::is_same_v<decltype(&::EC_GROUP_free), decltype(&OpenSSL::EC_GROUP_free)>);
static_assert(std::is_same_v<decltype(&::SSL_CTX_set_verify), void (*)(SSL_CTX*, int, SSL_verify_cb)>);
static_assert(std::is_same_v<decltype(&::SSL_has_pending), decltype(&OpenSSL::SSL_has_pending)>);

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += char(v);
    return out;
}

// the Base64 body of a PEM text without its boundary lines and line breaks
std::string body(std::string const& pem) {
    std::string out;
    std::size_t start = pem.find('\n') + 1;
    std::size_t end = pem.find("-----END");
    for (std::size_t i = start; i < end; ++i)
        if (pem[i] != '\n') out += pem[i];
    return out;
}

} // namespace

// --- Base64

TEST(Base64, StandardTable) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {bytes({0xfb, 0xff, 0xfe}), "+//+"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Base64::encode(c.in), c.out) << c.in;
        EXPECT_EQ(Base64::decode(c.out), c.in) << c.out;
    }
}

TEST(Base64, LinesOfSixtyFourCharacters) {
    std::string data(48, 'x');
    std::string one = Base64::encode(data, true);
    EXPECT_EQ(one.size(), 65u);
    EXPECT_EQ(one.back(), '\n');
    EXPECT_EQ(one.find('\n'), 64u);
    std::string two = Base64::encode(data + "y", true);
    EXPECT_EQ(two.find('\n'), 64u);
    EXPECT_EQ(two.substr(65), "eQ==\n");
    EXPECT_EQ(Base64::encode(data, false).find('\n'), std::string::npos);

    // broken into lines, and one long line, both decode
    std::string big(3000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    EXPECT_EQ(Base64::decode(Base64::encode(big, true)), big);
    EXPECT_EQ(Base64::decode(Base64::encode(big, false)), big);
    EXPECT_GT(Base64::encode(big, false).size(), 3000u);
}

TEST(Base64, BadInputGivesWhatCameBefore) {
    EXPECT_EQ(Base64::decode(std::string("!!!!")), "");
    EXPECT_EQ(Base64::decode(nullptr, 0), "");
}

TEST(UrlSafeBase64, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {bytes({0xfb, 0xff, 0xfe}), "-__-"},
        {bytes({0xfb, 0xff}), "-_8"},  // remainder 3: one "=" added before decoding
        {bytes({0xfb}), "-w"},         // remainder 2: "==" added
        {"foobar", "Zm9vYmFy"},
        {"", ""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(UrlSafeBase64::encode(c.in), c.out);
        EXPECT_EQ(UrlSafeBase64::decode(c.out), c.in) << c.out;
    }
    // padding is optional on input
    EXPECT_EQ(UrlSafeBase64::decode(std::string("-w==")), bytes({0xfb}));
}

// --- errors

TEST(Errors, ExceptionTextsAndTheQueue) {
    EXPECT_STREQ(OpenSSL::Exception(0ul).what(), "Unknown error code");
    OpenSSL::clearErrors();
    EXPECT_STREQ(OpenSSL::Exception::fromQueue().what(), "unknown TLS library error");
    OpenSSL::Errors none;
    EXPECT_TRUE(none.codes().empty());
    EXPECT_TRUE(none.messages().empty());

    // a failed read leaves errors; Errors takes them all, with their lines
    OpenSSL::Bio input("xx", 2);
    EXPECT_EQ(OpenSSL::PEM_read_bio_PUBKEY(input, nullptr, nullptr, nullptr), nullptr);
    OpenSSL::Errors errors;
    ASSERT_FALSE(errors.codes().empty());
    ASSERT_EQ(errors.codes().size(), errors.messages().size());
    EXPECT_EQ(errors.messages()[0].rfind("error:", 0), 0u) << errors.messages()[0];
    EXPECT_EQ(OpenSSL::ERR_get_error(), 0ul);
}

TEST(Errors, WipeZeroesASecret) {
    std::string secret = "-----BEGIN RSA PRIVATE KEY-----";
    char const* storage = secret.data();
    std::size_t length = secret.size();
    OpenSSL::wipe(secret);
    EXPECT_TRUE(secret.empty());
    // the storage stays with the (emptied) string; its bytes are gone
    EXPECT_EQ(secret.data(), storage);
    for (std::size_t i = 0; i < length; ++i) EXPECT_EQ(storage[i], 0) << i;
}

// --- keys

TEST(PrivateKey, ReadsPemAndBareBodies) {
    std::string pem = Certs::read("server.key");
    ASSERT_NE(pem.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    OpenSSL::PrivateKey proper(pem);
    std::string expected = OpenSSL::PublicKey(proper).pem();
    EXPECT_EQ(expected, Certs::read("server.pub"));

    std::string oneLine = body(pem);
    std::string broken;
    for (std::size_t i = 0; i < oneLine.size(); i += 50) broken += oneLine.substr(i, 50) + " \r\n\t";
    for (auto const& text : {oneLine, broken, pem}) {
        OpenSSL::PrivateKey key(text);
        EXPECT_EQ(OpenSSL::PublicKey(key).pem(), expected);
    }
}

TEST(PrivateKey, GarbageThrowsTheLibraryText) {
    for (std::string text : {"", "no key here", "QUJD"}) {
        try {
            OpenSSL::PrivateKey key(text);
            ADD_FAILURE() << "read " << text;
        } catch (OpenSSL::Exception const& error) {
            std::string what = error.what();
            EXPECT_FALSE(what.empty());
            EXPECT_EQ(what.find(text.empty() ? "\x01" : text), std::string::npos) << "the input is not in the message";
        }
    }
    // a key text that is cut off: the message never quotes the key
    std::string pem = Certs::read("server.key");
    std::string cut = pem.substr(0, pem.size() / 2);
    try {
        OpenSSL::PrivateKey key(cut);
        ADD_FAILURE();
    } catch (std::exception const& error) {
        EXPECT_EQ(std::string(error.what()).find(body(pem).substr(0, 20)), std::string::npos);
    }
}

TEST(PrivateKey, PemIsCachedAndCopiesShareTheKey) {
    OpenSSL::PrivateKey key(Certs::read("server.key"));
    std::string const& first = key.pem();
    EXPECT_EQ(first.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(&key.pem(), &first);
    OpenSSL::PrivateKey copy(key);
    EXPECT_EQ(copy.key(), key.key());
    EXPECT_EQ(copy.pem(), first);
    // the copy keeps the key alive on its own
    auto* moved = new OpenSSL::PrivateKey(copy);
    OpenSSL::Signature signature(*moved, "abc", 3, "sha256");
    delete moved;
    OpenSSL::PublicKey pub(key);
    OpenSSL::Signature check(pub, signature.signature().data(), signature.signature().size(), "sha256");
    EXPECT_TRUE(check.verify("abc", 3));
}

TEST(PrivateKey, GeneratesKeys) {
    OpenSSL::PrivateKey key(1024);
    OpenSSL::Rsa rsa(key);
    EXPECT_EQ(rsa.size(), 128);
    OpenSSL::PublicKey pub(key);
    EXPECT_EQ(pub.pem().rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    // the public key reads back from its text and from its bare body
    EXPECT_EQ(OpenSSL::PublicKey(pub.pem()).pem(), pub.pem());
    EXPECT_EQ(OpenSSL::PublicKey(body(pub.pem())).pem(), pub.pem());
}

TEST(PublicKey, GarbageThrows) { EXPECT_THROW(OpenSSL::PublicKey("p=QUJD"), OpenSSL::Exception); }

// --- signatures

TEST(Signature, VerifiesWithTheOpensslCommand) {
    Testing::TempDir temp;
    OpenSSL::PrivateKey key(Certs::read("server.key"));
    std::string data = "From: someone@example.test\r\nSubject: signed\r\n";
    for (char const* digest : {"sha256", "sha1", "sha512"}) {
        OpenSSL::Signature signature(key, data.data(), data.size(), digest);
        EXPECT_EQ(signature.signature().size(), 256u);
        Certs::write(temp.file("data"), data);
        Certs::write(temp.file("sig"), signature.signature());
        int status = -1;
        std::string out = Testing::capture(std::string("openssl dgst -") + digest + " -verify " + Certs::path("server.pub") +
                                               " -signature " + temp.file("sig") + " " + temp.file("data") + " 2>&1",
                                           &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

        OpenSSL::PublicKey pub(Certs::read("server.pub"));
        OpenSSL::Signature check(pub, signature.signature().data(), signature.signature().size(), digest);
        EXPECT_TRUE(check.verify(data));
        EXPECT_FALSE(check.verify(data + " "));
    }
}

TEST(Signature, OpensslSignatureVerifiesHere) {
    Testing::TempDir temp;
    Certs::write(temp.file("data"), "payload");
    int status = -1;
    Testing::capture("openssl dgst -sha256 -sign " + Certs::path("server.key") + " -out " + temp.file("sig") + " " +
                         temp.file("data"),
                     &status);
    ASSERT_EQ(status, 0);
    std::string sig = Testing::readFile(temp.file("sig"));
    OpenSSL::PublicKey pub(Certs::read("server.pub"));
    OpenSSL::Signature check(pub, sig.data(), sig.size(), "sha256");
    EXPECT_TRUE(check.verify("payload", 7));
    // a signature of the wrong length is false, not an exception
    OpenSSL::Signature shortened(pub, sig.data(), sig.size() - 1, "sha256");
    EXPECT_FALSE(shortened.verify("payload", 7));
    // made with another key
    OpenSSL::PublicKey other(OpenSSL::PrivateKey(Certs::read("other.key")));
    OpenSSL::Signature wrongKey(other, sig.data(), sig.size(), "sha256");
    EXPECT_FALSE(wrongKey.verify("payload", 7));
    EXPECT_EQ(OpenSSL::ERR_get_error(), 0ul);
}

TEST(Signature, UnknownDigest) {
    OpenSSL::PrivateKey key(Certs::read("server.key"));
    try {
        OpenSSL::Signature signature(key, "x", 1, "no-such-digest");
        ADD_FAILURE();
    } catch (OpenSSL::Exception const& error) {
        EXPECT_STREQ(error.what(), "unknown digest");
    }
}

// --- curves

TEST(Ecdh, AgreesWithTheOpensslCommand) {
    Testing::TempDir temp;
    int status = -1;
    Testing::capture("openssl ecparam -name prime256v1 -genkey -noout -out " + temp.file("peer.pem"), &status);
    ASSERT_EQ(status, 0);
    Testing::capture("openssl ec -in " + temp.file("peer.pem") + " -pubout -outform DER -out " + temp.file("peer.der") +
                         " 2>/dev/null",
                     &status);
    ASSERT_EQ(status, 0);
    std::string der = Testing::readFile(temp.file("peer.der"));
    ASSERT_GE(der.size(), 65u);
    std::string peerPoint = der.substr(der.size() - 65);

    OpenSSL::Ecdh ours;
    std::string point = ours.publicKey();
    ASSERT_EQ(point.size(), 65u);
    EXPECT_EQ(point[0], 4);
    EXPECT_EQ(OpenSSL::EcPoint(ours).octets(), point);
    // our public key as the library's key file: the fixed prefix of a P-256 key
    std::string prefix = Certs::fromHex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
    Certs::write(temp.file("ours.der"), prefix + point);
    std::string secret = Testing::capture("openssl pkeyutl -derive -inkey " + temp.file("peer.pem") + " -peerkey " +
                                              temp.file("ours.der") + " -peerform DER",
                                          &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(secret.size(), 32u);

    OpenSSL::Ecdh peer(peerPoint);
    EXPECT_EQ(ours.compute(OpenSSL::EcPoint(peer)), secret);
    EXPECT_EQ(ours.compute(peer), secret);
    EXPECT_TRUE(peer.privateKey().empty());
}

TEST(Ecdh, KeyPairFromItsPartsAndBadPoints) {
    OpenSSL::Ecdh a, b;
    OpenSSL::Ecdh copy(a.publicKey(), a.privateKey());
    EXPECT_EQ(copy.privateKey(), a.privateKey());
    EXPECT_EQ(copy.compute(b), b.compute(a));
    std::string bad = a.publicKey();
    bad[10] = char(bad[10] ^ 1);
    EXPECT_THROW(OpenSSL::Ecdh{bad}, OpenSSL::Exception);
    EXPECT_THROW(OpenSSL::Ecdh(std::string("\x04")), OpenSSL::Exception);
    // a scalar that does not belong to the point
    EXPECT_THROW(OpenSSL::Ecdh(a.publicKey(), b.privateKey()), OpenSSL::Exception);
}

// --- small wrappers

TEST(Extras, BigNumAndRandomBytes) {
    OpenSSL::BigNum number(65537);
    EXPECT_EQ(number.bits(), 17);
    EXPECT_EQ(number.bytes(), bytes({1, 0, 1}));
    EXPECT_EQ(number.bytes(5), bytes({0, 0, 1, 0, 1}));
    OpenSSL::BigNum back(number.bytes().data(), 3);
    EXPECT_EQ(back.bits(), 17);

    OpenSSL::RandomBytes one(32), two(32);
    EXPECT_EQ(one.size(), 32u);
    EXPECT_NE(one.str(), two.str());
    EXPECT_EQ(OpenSSL::RandomBytes(0).size(), 0u);
}
