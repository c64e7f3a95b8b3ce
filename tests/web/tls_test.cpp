// HTTPS of the management server with the certificates of the tlscerts fixture: the
// plain port redirects, and a changed certificate or key is taken only when the pair
// fits (a replacement by rename included).
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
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

    // over HTTPS the session cookie is Secure
    std::string login = Testing::capture("curl -sk -i --max-time 20 -d 'username=admin&password=secret' https://127.0.0.1:" +
                                         std::to_string(secure) + "/login");
    EXPECT_EQ(login.rfind("HTTP/1.1 200", 0), 0u) << login;
    EXPECT_NE(login.find("; HttpOnly; SameSite=Strict; Secure\r\n"), std::string::npos) << login;

    std::string first = serialOf(certs + "/server.crt"), second = serialOf(certs + "/selfsigned.crt");
    ASSERT_FALSE(first.empty());
    ASSERT_NE(first, second);
    EXPECT_EQ(serial(secure), first);
    // a key that fits no certificate: the old pair stays in use
    replace(certs + "/other.key", key);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(serial(secure), first);
    // the fitting key back, then another certificate of that key
    replace(certs + "/server.key", key);
    replace(certs + "/selfsigned.crt", cert);
    EXPECT_TRUE(WebTesting::eventually([&] { return serial(secure) == second; })) << serial(secure);
}

} // namespace
