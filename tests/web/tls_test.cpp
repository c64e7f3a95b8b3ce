// HTTPS of the management server with the certificates of the tlscerts fixture: the
// plain port redirects, and a changed certificate or key is taken only when the pair
// fits (a replacement by rename included).
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <cstring>
#include <map>
#include "loglines.h"
#include "stage.h"

using WebTesting::Stage;
using WebTesting::status;

namespace {

// the serial number of the certificate the server presents
std::string serial(int port) {
    return Testing::capture("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                            " </dev/null 2>/dev/null | openssl x509 -noout -serial 2>/dev/null");
}

std::string serialOf(std::string const& file) {
    return Testing::capture("openssl x509 -noout -serial -in " + file + " 2>/dev/null");
}

// puts a copy of the file in place by rename
void replace(std::string const& from, std::string const& to) {
    ASSERT_EQ(std::system(("cp " + from + " " + to + ".new && mv " + to + ".new " + to).c_str()), 0);
}

TEST(WebTls, RedirectAndCertificateReload) {
    std::string certs = Testing::fixtureDir("tlscerts");
    if (certs.empty()) GTEST_SKIP() << "needs the tlscerts fixture";
    Testing::TempDir keys;
    std::string cert = keys.file("cert.pem"), key = keys.file("key.pem");
    ASSERT_EQ(std::system(("cp " + certs + "/server.crt " + cert + " && cp " + certs + "/server.key " + key).c_str()), 0);
    int secure = WebTesting::freePort();
    Stage stage({{"www-secure-port", std::to_string(secure)}, {"www-certificate", cert}, {"www-privatekey", key}});

    std::string answer = stage.send("GET", "/loggedon?x=1");
    EXPECT_EQ(status(answer), 301) << answer;
    EXPECT_EQ(WebTesting::headerOf(answer, "location"), "https://127.0.0.1:" + std::to_string(secure) + "/loggedon?x=1");
    EXPECT_EQ(status(stage.send("POST", "/login", "content-type: application/x-www-form-urlencoded\r\n", "a=1")), 404);

    EXPECT_EQ(WebTesting::headerOf(answer, "strict-transport-security"), "");

    // over HTTPS the session cookie is Secure, and the answers ask to stay on HTTPS
    std::string login = Testing::capture("curl -sk -i --max-time 20 -d 'username=admin&password=secret' https://127.0.0.1:" +
                                         std::to_string(secure) + "/login");
    EXPECT_EQ(login.rfind("HTTP/1.1 200", 0), 0u) << login;
    EXPECT_NE(login.find("; HttpOnly; SameSite=Strict; Secure\r\n"), std::string::npos) << login;
    EXPECT_NE(login.find("\r\nstrict-transport-security: max-age=31536000\r\n"), std::string::npos) << login;

    // the server's order and forward secrecy only: a static RSA key exchange is refused,
    // an ephemeral one taken
    auto handshake = [&](char const* cipher) {
        return Testing::capture("openssl s_client -tls1_2 -cipher " + std::string(cipher) + " -connect 127.0.0.1:" +
                                std::to_string(secure) + " </dev/null 2>/dev/null | grep -c 'Cipher is " + cipher + "'");
    };
    EXPECT_EQ(handshake("AES128-GCM-SHA256"), "0\n");
    EXPECT_EQ(handshake("ECDHE-RSA-AES128-GCM-SHA256"), "1\n");

    std::string first = serialOf(certs + "/server.crt"), second = serialOf(certs + "/selfsigned.crt");
    ASSERT_FALSE(first.empty());
    ASSERT_NE(first, second);
    EXPECT_EQ(serial(secure), first);
    // a key that fits no certificate: the old pair stays in use
    {
        Testing::LogLines log;
        replace(certs + "/other.key", key);
        EXPECT_TRUE(WebTesting::eventually([&] {
            return log.all().find("Web certificate and private key do not match, keeping the previous ones") !=
                   std::string::npos;
        })) << log.all();
    }
    EXPECT_EQ(serial(secure), first);
    // the fitting key back, then another certificate of that key
    replace(certs + "/server.key", key);
    replace(certs + "/selfsigned.crt", cert);
    EXPECT_TRUE(WebTesting::eventually([&] { return serial(secure) == second; })) << serial(secure);
}

// a cipher list the library refuses stops the start with the library's reason; one it
// takes replaces the defaults
TEST(WebTls, CipherSettings) {
    std::string certs = Testing::fixtureDir("tlscerts");
    if (certs.empty()) GTEST_SKIP() << "needs the tlscerts fixture";
    std::map<std::string, std::string> options = {{"www-secure-port", std::to_string(WebTesting::freePort())},
                                                  {"www-certificate", certs + "/server.crt"},
                                                  {"www-privatekey", certs + "/server.key"},
                                                  {"www-ciphers", "NO-SUCH-CIPHER"}};
    try {
        Stage stage(options);
        ADD_FAILURE() << "started with an invalid cipher list";
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(std::string(error.what()).rfind("invalid www-ciphers: ", 0), 0u) << error.what();
        EXPECT_GT(std::strlen(error.what()), std::strlen("invalid www-ciphers: ")) << error.what();
    }
    options["www-ciphers"] = "AES128-GCM-SHA256";
    Stage stage(options);
    std::string handshake = Testing::capture("openssl s_client -tls1_2 -cipher AES128-GCM-SHA256 -connect 127.0.0.1:" +
                                             options["www-secure-port"] + " </dev/null 2>/dev/null");
    EXPECT_NE(handshake.find("Cipher is AES128-GCM-SHA256"), std::string::npos) << handshake;
}

} // namespace
