// Certificates and private keys read from the files of the test CA.
#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>
#include "config/sections/smtp.h"
#include "config/values/values.h"
#include "config/sections/web.h"
#include "failure.h"
#include "fixture.h"
#include "openssl/tls/certificate.h"
#include "openssl/crypto/keys.h"
#include "settings.h"

using Config::SslCertificate;
using Config::SslPrivateKey;

namespace {

std::string certs() {
    std::string dir = Testing::fixtureDir("tlscerts");
    if (dir.empty()) ADD_FAILURE() << "the tlscerts fixture is not running";
    return dir;
}


} // namespace

TEST(ConfigSslFiles, CertificateBelongsToItsKeyOnly) {
    std::string dir = certs();
    SslCertificate certificate(dir, "server.crt");
    SslPrivateKey key(dir, "server.key");
    SslPrivateKey other(dir, dir + "/other.key");
    ASSERT_NE(certificate.certificate(), nullptr);
    ASSERT_NE(key.key(), nullptr);
    ASSERT_NE(other.key(), nullptr);
    EXPECT_EQ(certificate.path(), dir + "/server.crt");
    EXPECT_EQ(certificate.directory(), dir);
    EXPECT_EQ(key.path(), dir + "/server.key");
    EXPECT_TRUE(certificate.certificate()->matches(*key.key()));
    EXPECT_FALSE(certificate.certificate()->matches(*other.key()));
}

TEST(ConfigSslFiles, BareKeyBodyIsAccepted) {
    std::string dir = certs();
    Testing::TempDir temp;
    // the Base64 lines of the key without its armour
    std::string pem = Testing::readFile(dir + "/server.key"), body;
    size_t position = 0;
    while (position < pem.size()) {
        size_t end = pem.find('\n', position);
        std::string line = pem.substr(position, end == std::string::npos ? std::string::npos : end - position);
        if (line.rfind("-----", 0) != 0) body += line + "\n";
        position = end == std::string::npos ? pem.size() : end + 1;
    }
    std::ofstream(temp.file("bare.key")) << body;
    SslPrivateKey key(temp.path(), "bare.key");
    ASSERT_NE(key.key(), nullptr);
    EXPECT_TRUE(SslCertificate(dir, "server.crt").certificate()->matches(*key.key()));
}

TEST(ConfigSslFiles, Failures) {
    std::string dir = certs();
    Testing::TempDir temp;
    std::ofstream(temp.file("garbage.pem")) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(failure([&] { SslCertificate(temp.path(), "garbage.pem"); }),
              "Invalid certificate " + temp.file("garbage.pem"));
    // a key file is no certificate
    EXPECT_EQ(failure([&] { SslCertificate(dir, "server.key"); }), "Invalid certificate " + dir + "/server.key");
    EXPECT_EQ(failure([&] { SslCertificate(temp.path(), "missing.pem"); }), std::strerror(ENOENT));
    EXPECT_EQ(failure([&] { SslCertificate(temp.path(), "."); }), "not a file");
    EXPECT_EQ(failure([&] { SslPrivateKey(temp.path(), "missing.key"); }), std::strerror(ENOENT));
    EXPECT_EQ(failure([&] { SslPrivateKey(temp.path(), "."); }), "not a file");
    // the key parser's own message, whatever it is
    std::string message = failure([&] { SslPrivateKey(temp.path(), "garbage.pem"); });
    EXPECT_NE(message, "(no error)");
    // a certificate is no private key
    EXPECT_NE(failure([&] { SslPrivateKey(dir, "server.crt"); }), "(no error)");
    // nothing named, nothing loaded
    EXPECT_EQ(SslCertificate(dir, "").certificate(), nullptr);
    EXPECT_EQ(SslPrivateKey(dir, "").key(), nullptr);
}

// The TLS material of the SMTP server and the web interface, read by the whole
// configuration.
TEST(ConfigServerTls, CertificateAndKeyBelongTogether) {
    std::string dir = certs();
    Settings settings;
    std::string crt = dir + "/server.crt", key = dir + "/server.key", other = dir + "/other.key";

    auto file = settings.read({"--smtp-secure-port", "465", "--smtp-certificate", crt, "--smtp-key", key,
                               "--www-secure-port", "443", "--www-port", "8080", "--www-certificate", crt,
                               "--www-privatekey", key, "--www-host", "h"});
    EXPECT_EQ(file->smtp()->privateKey().path(), key);
    EXPECT_NE(file->smtp()->certificate().certificate(), nullptr);
    EXPECT_EQ(file->web()->url(), "https://h");
    EXPECT_EQ(settings.read({"--www-secure-port", "8443", "--www-port", "80", "--www-host", "h"})->web()->url(),
              "https://h:8443");

    // relative names are read from the configuration directory; a key may be its bare
    // Base64 body
    std::ofstream(settings.dir.file("smtp.crt")) << Testing::readFile(crt);
    std::string pem = Testing::readFile(key), body;
    for (size_t position = 0, end; position < pem.size(); position = end + 1) {
        end = pem.find('\n', position);
        if (end == std::string::npos) end = pem.size();
        if (pem.compare(position, 5, "-----") != 0) body += pem.substr(position, end - position) + "\n";
    }
    std::ofstream(settings.dir.file("smtp.key")) << body;
    auto relative = settings.read({"--smtp-secure-port", "465", "--smtp-certificate", "smtp.crt", "--smtp-key", "smtp.key"});
    EXPECT_EQ(relative->smtp()->certificate().path(), settings.dir.file("smtp.crt"));
    EXPECT_NE(relative->smtp()->privateKey().key(), nullptr);

    struct Case {
        std::vector<std::string> args;
        std::string message;
    } const cases[] = {
        // the key of the option that holds the certificate file names the mismatch
        {{"--smtp-secure-port", "465", "--smtp-certificate", crt, "--smtp-key", key, "--smtp-privatekey", other},
         "Error with command-line option --smtp-certificate: SMTP certificate does not match the private key"},
        // checked also without a secure port
        {{"--smtp-certificate", crt, "--smtp-privatekey", other},
         "Error with command-line option --smtp-certificate: SMTP certificate does not match the private key"},
        {{"--smtp-secure-port", "465", "--smtp-certificate", crt},
         "Error with command-line option --smtp-secure-port: smtp-secure-port is set, but certificate and private key "
         "are missing"},
        {{"--www-secure-port", "8443", "--www-certificate", crt, "--www-privatekey", other},
         "Error with command-line option --www-certificate: Web certificate does not match private key"},
        // without a secure port the web interface does not use them
        {{"--www-certificate", crt, "--www-privatekey", other}, "(no error)"},
        {{"--www-secure-port", "8443", "--www-certificate", crt}, "(no error)"},
    };
    for (auto const& c : cases) EXPECT_EQ(settings.message(c.args), c.message) << c.args[0] << " " << c.args[1];
}
