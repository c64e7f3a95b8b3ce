// A DKIM key stored through "/dkimkey" signs mail that an independent verifier accepts:
// the keys of the dkimdns fixture (made at its start by openssl, their records served by
// dnsmasq on loopback) go in as a PEM file and as a bare Base64 body with its line
// breaks; the configuration loader reads the stored rows (each key confirmed against
// its record), the signing path signs a message, and the distribution's verifier
// (tests/mail/dkim_verify.pl) checks every signature against the records.
#include <gtest/gtest.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include "dkim/cache.h"
#include "dkim/settings.h"
#include "dns/core/ip.h"
#include "dns/resolver/resolver.h"
#include "fixture.h"
#include "mail/message.h"
#include "mime/object.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "stage.h"

namespace {

using WebTesting::status;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// the key's Base64 body without the PEM lines around it, its line breaks kept
std::string bareBody(std::string const& pem) {
    std::istringstream lines(pem);
    std::string out;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("-----", 0) != 0) out += line + "\n";
    return out;
}

TEST(WebDkimKeys, AStoredKeySignsMailTheVerifierAccepts) {
    std::string fixture = Testing::fixtureDir("dkimdns");
    if (fixture.empty()) GTEST_SKIP() << "needs the dkimdns fixture";
    std::string server = trimmed(Testing::fixtureValue("dkimdns", "address"));
    WebTesting::Stage stage({});
    std::string cookie = stage.login();
    auto store = [&](std::string const& form) {
        return stage.send("POST", "/dkimkey", cookie + "content-type: application/x-www-form-urlencoded\r\n", form);
    };
    std::string answer =
        store("domain=example.test&selector=k2048&canonicalization=relaxed/simple&privatekey=" +
              WebTesting::encoded(Testing::readFile(fixture + "/k2048.pem")));
    ASSERT_EQ(status(answer), 200) << answer;
    answer = store("domain=example.test&selector=k1024&headers=to:subject&privatekey=" +
                   WebTesting::encoded(bareBody(Testing::readFile(fixture + "/k1024.pem"))));
    ASSERT_EQ(status(answer), 200) << answer;

    // the rows as the configuration loader reads them, each key confirmed by its record
    Tavolen::Sql::Connection db{Tavolen::Sql::Dsn(stage.dsn())};
    auto settings = std::make_shared<DKIM::Settings const>(&db, nullptr, [&server](Tavolen::Dns::Resolver& resolver) {
        resolver.nameservers({DNS::Ip(server.c_str())});
        resolver.timeout(5.0);
        resolver.attempts(2);
    });
    ASSERT_EQ(settings->keys().size(), 2u);
    DKIM::Cache cache(settings.get());
    std::string text = "From: Joe <joe@example.test>\r\nTo: ann@example.net\r\nSubject: stored keys\r\n\r\n"
                       "Hello  there \r\n\r\n";
    Tavolen::Mime::Object object(text.data(), text.size());
    Tavolen::Mail::Message message(&object);
    ASSERT_TRUE(cache.applyto(&message, nullptr));
    std::string file = stage.dir().file("signed.eml");
    std::ofstream(file, std::ios::binary) << message.object()->str(true);

    int code = -1;
    std::string verdict = trimmed(Testing::capture("timeout 60 perl " + std::string(POSTVANE_SOURCE_DIR) +
                                                       "/tests/mail/dkim_verify.pl " + server + " " + file + " 2>&1",
                                                   &code));
    ASSERT_EQ(code, 0) << verdict;
    EXPECT_EQ(verdict.rfind("pass(", 0), 0u) << verdict << "\n" << Testing::readFile(file);
    EXPECT_NE(verdict.find(" pass("), std::string::npos) << "both signatures: " << verdict;
    EXPECT_EQ(verdict.find("fail"), std::string::npos) << verdict;
}

} // namespace
