// The library object and the wrappers against the TLS library of this machine,
// compared with what the openssl command computes.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include "fixture.h"
#include "tools.h"
#include "openssl/library/functions.h"
#include "openssl/library/library.h"

namespace OpenSSL = Tavolen::OpenSSL;

namespace {

std::string hex(unsigned char const* data, size_t length) {
    std::string result;
    char byte[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        result += byte;
    }
    return result;
}

// the last word of the openssl command's output ("SHA2-256(stdin)= <hex>")
std::string command(std::string const& line) {
    int status = 0;
    std::string out = Testing::capture(line, &status);
    EXPECT_EQ(status, 0) << line;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    size_t space = out.rfind(' ');
    return space == std::string::npos ? out : out.substr(space + 1);
}

unsigned char const* bytes(std::string const& text) { return reinterpret_cast<unsigned char const*>(text.data()); }

// text that a memory BIO holds
std::string drain(bio_st* bio) {
    std::string result;
    char buffer[256];
    int n;
    while ((n = OpenSSL::BIO_read(bio, buffer, sizeof buffer)) > 0) result.append(buffer, n);
    return result;
}

} // namespace

TEST(OpenSSL, OpensTheInstalledLibrary) {
    auto& library = OpenSSL::library();
    ASSERT_TRUE(OpenSSL::valid());
    EXPECT_NE(OpenSSL::handle(), nullptr);
    EXPECT_FALSE(library.legacy());
    EXPECT_TRUE(library.fromFile());
    EXPECT_EQ(library.locks(), 0u);
    EXPECT_TRUE(OpenSSL::supportsDane());
    EXPECT_EQ(&OpenSSL::library(), &library);
    // the renamed functions of the 3.x series
    EXPECT_EQ(std::string(OpenSSL::SSLeay_version(0)).rfind("OpenSSL ", 0), 0u);
    EXPECT_EQ(OpenSSL::EVP_MD_size(OpenSSL::EVP_sha256()), 32);
    EXPECT_EQ(OpenSSL::EVP_MD_type(OpenSSL::EVP_sha256()), OpenSSL::OBJ_sn2nid("SHA256"));
    auto const* aes = OpenSSL::EVP_aes_256_cbc();
    EXPECT_EQ(OpenSSL::EVP_CIPHER_block_size(aes), 16);
    EXPECT_EQ(OpenSSL::EVP_CIPHER_key_length(aes), 32);
    EXPECT_EQ(OpenSSL::EVP_CIPHER_iv_length(aes), 16);
}

// A process that holds libcrypto but not libssl (here: libcrypto loaded before the
// library object is made, as LD_PRELOAD or a linked library would have it) is not the
// TLS library: libssl is opened from the list and TLS contexts work. Runs in a process
// of its own (the "cryptoonly" scenario), where nothing has made the library object yet.
TEST(OpenSSLCryptoOnly, OpensLibsslWhenTheProcessHasOnlyLibcrypto) {
    char const* scenario = std::getenv("PV_OPENSSL_SCENARIO");
    if (!scenario || std::string(scenario) != "cryptoonly") POSTVANE_SETTING_ABSENT("runs in the cryptoonly scenario only");
    ASSERT_NE(dlopen("libcrypto.so.3", RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
    ASSERT_NE(dlsym(RTLD_DEFAULT, "BIO_new"), nullptr);
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "SSL_CTX_new"), nullptr) << "libssl is already part of this process";
    auto& library = OpenSSL::library();
    ASSERT_TRUE(library.valid());
    EXPECT_TRUE(library.fromFile());
    ssl_ctx_st* context = OpenSSL::SSL_CTX_new(OpenSSL::SSLv23_client_method());
    ASSERT_NE(context, nullptr);
    OpenSSL::SSL_CTX_free(context);
}

TEST(OpenSSL, DigestsAndHmacEqualTheCommand) {
    Testing::TempDir dir;
    std::string file = dir.file("data");
    std::string data;
    for (int i = 0; i < 1000; ++i) data += "line " + std::to_string(i) + " of the test data\n";
    FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fwrite(data.data(), 1, data.size(), out);
    std::fclose(out);

    unsigned char md[64];
    OpenSSL::SHA256(bytes(data), data.size(), md);
    EXPECT_EQ(hex(md, 32), command("openssl dgst -sha256 " + file));
    OpenSSL::SHA512(bytes(data), data.size(), md);
    EXPECT_EQ(hex(md, 64), command("openssl dgst -sha512 " + file));
    OpenSSL::SHA1(bytes(data), data.size(), md);
    EXPECT_EQ(hex(md, 20), command("openssl dgst -sha1 " + file));

    std::string key = "a secret key";
    unsigned int length = 0;
    ASSERT_NE(OpenSSL::HMAC(OpenSSL::EVP_sha256(), key.data(), key.size(), bytes(data), data.size(), md, &length), nullptr);
    EXPECT_EQ(hex(md, length), command("openssl dgst -sha256 -hmac '" + key + "' " + file));

    // the same digest in pieces through a digest context
    evp_md_ctx_st* ctx = OpenSSL::EVP_MD_CTX_new();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(OpenSSL::EVP_DigestInit_ex(ctx, OpenSSL::EVP_get_digestbyname("SHA256"), nullptr), 1);
    for (size_t at = 0; at < data.size(); at += 1000)
        OpenSSL::EVP_DigestUpdate(ctx, data.data() + at, std::min<size_t>(1000, data.size() - at));
    ASSERT_EQ(OpenSSL::EVP_DigestFinal_ex(ctx, md, &length), 1);
    OpenSSL::EVP_MD_CTX_free(ctx);
    EXPECT_EQ(hex(md, length), command("openssl dgst -sha256 " + file));
}

TEST(OpenSSL, CipherEqualsTheCommand) {
    Testing::TempDir dir;
    std::string plain = "seventeen bytes!!and some more text to fill blocks";
    unsigned char key[32], iv[16];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7);
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(255 - i);

    auto run = [&](bool encrypt, std::string const& in) {
        evp_cipher_ctx_st* ctx = OpenSSL::EVP_CIPHER_CTX_new();
        EXPECT_NE(ctx, nullptr);
        EXPECT_EQ(OpenSSL::EVP_CipherInit_ex(ctx, OpenSSL::EVP_get_cipherbyname("AES-256-CBC"), nullptr, key, iv, encrypt), 1);
        std::string out(in.size() + 32, '\0');
        int n = 0, tail = 0;
        auto* o = reinterpret_cast<unsigned char*>(out.data());
        EXPECT_EQ(OpenSSL::EVP_CipherUpdate(ctx, o, &n, bytes(in), static_cast<int>(in.size())), 1);
        EXPECT_EQ(OpenSSL::EVP_CipherFinal_ex(ctx, o + n, &tail), 1);
        OpenSSL::EVP_CIPHER_CTX_free(ctx);
        out.resize(n + tail);
        return out;
    };
    std::string encrypted = run(true, plain);
    std::string file = dir.file("plain");
    FILE* out = std::fopen(file.c_str(), "w");
    std::fwrite(plain.data(), 1, plain.size(), out);
    std::fclose(out);
    EXPECT_EQ(hex(bytes(encrypted), encrypted.size()),
              Testing::capture("openssl enc -aes-256-cbc -K " + hex(key, 32) + " -iv " + hex(iv, 16) + " -in " + file + " | od -An -v -tx1 | tr -d ' \\n'"));
    EXPECT_EQ(run(false, encrypted), plain);
}

TEST(OpenSSL, CertificatesAndContexts) {
    Testing::TempDir dir;
    int status = 0;
    Testing::capture("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=test.example -days 3 -keyout " + dir.file("key.pem") +
                         " -out " + dir.file("cert.pem") + " 2>/dev/null",
                     &status);
    ASSERT_EQ(status, 0);
    std::string pem = Testing::readFile(dir.file("cert.pem"));
    bio_st* bio = OpenSSL::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    x509_st* certificate = OpenSSL::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    OpenSSL::BIO_free(bio);
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(OpenSSL::X509_version(certificate), 2);

    bio = OpenSSL::BIO_new(OpenSSL::BIO_s_mem());
    OpenSSL::ASN1_TIME_print(bio, OpenSSL::X509_get_notAfter_(certificate));
    std::string notAfter = drain(bio);
    OpenSSL::X509_NAME_print_ex(bio, OpenSSL::X509_get_subject_name(certificate), 0, 0);
    std::string subject = drain(bio);
    OpenSSL::BIO_free(bio);
    EXPECT_EQ("notAfter=" + notAfter + "\n", Testing::capture("openssl x509 -noout -enddate -in " + dir.file("cert.pem")));
    EXPECT_EQ(subject, "CN=test.example");
    EXPECT_LT(OpenSSL::ASN1_STRING_cmp(OpenSSL::X509_get_notBefore_(certificate), OpenSSL::X509_get_notAfter_(certificate)), 0);

    // a reference of our own, released twice
    EXPECT_EQ(OpenSSL::X509_up_ref(certificate), 1);
    OpenSSL::X509_free(certificate);

    ssl_ctx_st* ctx = OpenSSL::SSL_CTX_new(OpenSSL::SSLv23_server_method());
    ASSERT_NE(ctx, nullptr);
    unsigned long options = OpenSSL::SSL_CTX_set_options(ctx, 0x4);  // SSL_OP_LEGACY_SERVER_CONNECT
    EXPECT_NE(options & 0x4, 0u);
    EXPECT_EQ(OpenSSL::SSL_CTX_set_security_level(ctx, 1), 1);
    EXPECT_EQ(OpenSSL::SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384"), 1);
    EXPECT_EQ(OpenSSL::SSL_CTX_use_certificate(ctx, certificate), 1);
    EXPECT_EQ(OpenSSL::SSL_CTX_use_PrivateKey_file(ctx, dir.file("key.pem").c_str(), 1), 1);
    EXPECT_EQ(OpenSSL::SSL_CTX_check_private_key(ctx), 1);
    stack_st* ciphers = OpenSSL::SSL_CTX_get_ciphers(ctx);
    ASSERT_NE(ciphers, nullptr);
    ASSERT_GT(OpenSSL::stack_num(ciphers), 0);
    auto const* first = static_cast<ssl_cipher_st const*>(OpenSSL::stack_value(ciphers, 0));
    EXPECT_STREQ(OpenSSL::SSL_CIPHER_get_name(first), "TLS_AES_256_GCM_SHA384");
    ssl_st* ssl = OpenSSL::SSL_new(ctx);
    ASSERT_NE(ssl, nullptr);
    EXPECT_EQ(OpenSSL::SSL_get_peer_certificate(ssl), nullptr);  // no peer yet
    OpenSSL::SSL_free(ssl);
    OpenSSL::SSL_CTX_free(ctx);
    OpenSSL::X509_free(certificate);
}
