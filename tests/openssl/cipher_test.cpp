#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>
#include "fixture.h"
#include "openssl/crypto/cipher.h"
#include "openssl/library/functions.h"

using Tavolen::OpenSSL::Cipher;
using Tavolen::OpenSSL::Encrypt;
using Tavolen::OpenSSL::Transform;

namespace {

std::string const keyHex = "000102030405060708090a0b0c0d0e0f";
std::string const ivHex = "f0e0d0c0b0a090807060504030201000";

std::string bytes(std::string const& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string data(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = char((i * 7 + i / 13) & 0xff);
    return out;
}

// what the openssl command makes of the plaintext
std::string reference(char const* cipher, std::string const& plain) {
    Testing::TempDir dir;
    FILE* out = std::fopen(dir.file("in").c_str(), "wb");
    std::fwrite(plain.data(), 1, plain.size(), out);
    std::fclose(out);
    int status = 0;
    Testing::capture(std::string("openssl enc -") + cipher + " -K " + keyHex + " -iv " + ivHex + " -in " +
                         dir.file("in") + " -out " + dir.file("out") + " 2>&1",
                     &status);
    EXPECT_EQ(status, 0);
    return Testing::readFile(dir.file("out"));
}

// collects output and the sizes of the callback calls
struct Sink {
    std::string output;
    std::vector<std::size_t> calls;
    Transform::Callback callback() {
        return [this](char const* data, std::size_t size) {
            output.append(data, size);
            calls.push_back(size);
        };
    }
};

} // namespace

TEST(CipherStream, EqualsTheOpensslCommand) {
    std::string key = bytes(keyHex), iv = bytes(ivHex);
    for (char const* name : {"aes-128-cbc", "aes-128-ctr", "aes-256-cbc", "chacha20"}) {
        SCOPED_TRACE(name);
        Cipher cipher(name);
        std::string key32 = key + key, iv16 = iv;
        std::string plain = data(5000);
        Sink sink;
        {
            Encrypt encrypt(cipher, cipher.keyLength() == 32 ? key32.data() : key.data(), iv16.data(), sink.callback());
            // uneven pieces
            std::size_t at = 0;
            for (std::size_t piece : {1u, 15u, 1000u, 2048u, 7u}) {
                ASSERT_TRUE(encrypt(plain.data() + at, piece));
                at += piece;
            }
            ASSERT_TRUE(encrypt(plain.data() + at, plain.size() - at));
            ASSERT_TRUE(encrypt.flush());
        }
        std::string command = std::string(name);
        if (cipher.keyLength() == 32) {
            // the command takes the key as hex of the cipher's length
            Testing::TempDir dir;
            FILE* out = std::fopen(dir.file("in").c_str(), "wb");
            std::fwrite(plain.data(), 1, plain.size(), out);
            std::fclose(out);
            int status = 0;
            Testing::capture("openssl enc -" + command + " -K " + keyHex + keyHex + " -iv " + ivHex + " -in " +
                                 dir.file("in") + " -out " + dir.file("out") + " 2>&1",
                             &status);
            ASSERT_EQ(status, 0);
            EXPECT_EQ(sink.output, Testing::readFile(dir.file("out")));
        } else {
            EXPECT_EQ(sink.output, reference(name, plain));
        }
    }
}

TEST(CipherStream, PiecesAndFinalBlock) {
    std::string key = bytes(keyHex), iv = bytes(ivHex);
    Cipher cbc("aes-128-cbc");
    // 2048 bytes: two updates of 1024, then the padding block
    Sink big;
    Encrypt two(cbc, key.data(), iv.data(), big.callback());
    std::string plain = data(2048);
    ASSERT_TRUE(two(plain.data(), plain.size()));
    EXPECT_EQ(big.calls, (std::vector<std::size_t>{1024, 1024}));
    ASSERT_TRUE(two.flush());
    EXPECT_EQ(big.calls.back(), 16u);
    EXPECT_EQ(big.output, reference("aes-128-cbc", plain));
    // output after a flush has no callback
    EXPECT_THROW(two(plain.data(), 16), std::bad_function_call);

    // 10 bytes: the update produces nothing but still calls back
    Sink small;
    Encrypt ten(cbc, key.data(), iv.data(), small.callback());
    ASSERT_TRUE(ten("0123456789", 10));
    EXPECT_EQ(small.calls, (std::vector<std::size_t>{0}));
    ASSERT_TRUE(ten.flush());
    EXPECT_EQ(small.calls, (std::vector<std::size_t>{0, 16}));
    // an empty input calls nothing
    Sink none;
    Encrypt empty(cbc, key.data(), iv.data(), none.callback());
    EXPECT_TRUE(empty(nullptr, 0));
    EXPECT_TRUE(none.calls.empty());
}

TEST(CipherStream, DestructionDeliversTheFinalBlock) {
    std::string key = bytes(keyHex), iv = bytes(ivHex);
    Sink sink;
    {
        Encrypt encrypt(Cipher("aes-128-cbc"), key.data(), iv.data(), sink.callback());
        ASSERT_TRUE(encrypt("abc", 3));
    }
    EXPECT_EQ(sink.output, reference("aes-128-cbc", "abc"));
}

TEST(CipherStream, DecryptsAndGcmTag) {
    std::string key = bytes(keyHex), iv = bytes(ivHex);
    std::string plain = data(3000);
    std::string encrypted = reference("aes-128-cbc", plain);
    Sink sink;
    Transform decrypt(Cipher("aes-128-cbc"), nullptr, key.data(), iv.data(), sink.callback(), false);
    ASSERT_TRUE(decrypt(encrypted.data(), encrypted.size()));
    ASSERT_TRUE(decrypt.flush());
    EXPECT_EQ(sink.output, plain);

    // GCM: flush produces nothing, and the tag is read from the context afterwards
    Sink gcm;
    Encrypt encrypt(Cipher("aes-128-gcm"), key.data(), iv.data(), gcm.callback());
    ASSERT_TRUE(encrypt(plain.data(), 100));
    std::size_t calls = gcm.calls.size();
    ASSERT_TRUE(encrypt.flush());
    EXPECT_EQ(gcm.calls.size(), calls);
    EXPECT_EQ(gcm.output.size(), 100u);
    unsigned char tag[16] = {};
    EXPECT_EQ(Tavolen::OpenSSL::EVP_CIPHER_CTX_ctrl(encrypt.context().handle(), 16, 16, tag), 1);
    EXPECT_NE(std::string(reinterpret_cast<char*>(tag), 16), std::string(16, '\0'));
}

TEST(CipherStream, UnknownCipher) {
    try {
        Cipher cipher("no-such-cipher");
        FAIL();
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "unknown cipher");
    }
}
