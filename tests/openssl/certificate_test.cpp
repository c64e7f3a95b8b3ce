#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include "dns/names/hostname.h"
#include "dns/names/publicsuffixes.h"
#include "openssl/tls/certificate.h"
#include "openssl/crypto/keys.h"
#include "openssl/tls/pattern.h"
#include "testcerts.h"

using Tavolen::Dns::Hostname;
using Tavolen::OpenSSL::Asn1Time;
using Tavolen::OpenSSL::Certificate;
using Tavolen::OpenSSL::Pattern;
using Tavolen::OpenSSL::PrivateKey;

namespace {

class Certificates : public ::testing::Test {
protected:
    static void SetUpTestSuite() { maker = new TestCerts::Maker(); }
    static void TearDownTestSuite() {
        delete maker;
        maker = nullptr;
    }
    static Certificate make(std::string const& name, std::string const& subject, std::string const& extensions) {
        return Certificate(maker->leaf(name, subject, extensions).c_str());
    }
    static TestCerts::Maker* maker;
};
TestCerts::Maker* Certificates::maker = nullptr;

struct Host {
    char const* name;
    bool valid;
};

void expectHosts(Certificate const& certificate, std::initializer_list<Host> hosts) {
    for (auto const& host : hosts)
        EXPECT_EQ(certificate.isValidFor(host.name), host.valid) << host.name;
}

} // namespace

TEST_F(Certificates, CommonNameWithoutAlternativeNames) {
    Certificate wildcard = make("cnwild", "/CN=*.example.com", "");
    expectHosts(wildcard, {{"mail.example.com", true},
                           {"MAIL.EXAMPLE.COM", true},
                           {"example.com", false},
                           {"a.mail.example.com", false},
                           {"mail.example.org", false}});
    // a single-label name is an exact pattern
    Certificate local = make("local", "/CN=localhost", "");
    expectHosts(local, {{"LOCALHOST", true}, {"localhost.example.com", false}});
}

// names without a public suffix verify for themselves; a wildcard covers one label
TEST_F(Certificates, NamesOutsideThePublicSuffixList) {
    Certificate names = make("private", "/CN=mx.example.test",
                             "subjectAltName=DNS:mx.example.test,DNS:mx.corp.local,DNS:*.mail.corp.local,DNS:*.local\n");
    expectHosts(names, {{"mx.example.test", true},
                        {"MX.Corp.Local", true},
                        {"a.mail.corp.local", true},
                        {"b.a.mail.corp.local", false},
                        {"mail.corp.local", false},
                        {"other.local", false},  // no wildcard right below a single label
                        {"mx.example.com", false},
                        {"example.test", false}});
    Certificate common = make("privatecn", "/CN=mx.corp.local", "");
    expectHosts(common, {{"mx.corp.local", true}, {"a.mx.corp.local", false}});
    // the public suffixes still bound wildcards
    Certificate broad = make("broad", "/CN=x", "subjectAltName=DNS:*.com,DNS:*.co.uk\n");
    expectHosts(broad, {{"example.com", false}, {"example.co.uk", false}});
}

// with DNS alternative names the subject's common name does not count
TEST_F(Certificates, AlternativeNamesReplaceTheCommonName) {
    Certificate certificate =
        make("san", "/CN=cn.example.com", "subjectAltName=DNS:a.example.com,DNS:b.example.com,IP:127.0.0.1,DNS:c.example.com\n");
    expectHosts(certificate, {{"a.example.com", true},
                              {"b.example.com", true},
                              {"c.example.com", true},
                              {"cn.example.com", false},
                              {"127.0.0.1", false}});
    // the names come in reverse order of the extension
    EXPECT_EQ(certificate.dnsNames(), (std::vector<std::string>{"c.example.com", "b.example.com", "a.example.com"}));
    auto const& names = certificate.subjectAltnames();
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[1].type(), 7);
    EXPECT_EQ(names[1].bytes(), std::string("\x7f\x00\x00\x01", 4));
    // kept: the same vector on the next call
    EXPECT_EQ(&certificate.subjectAltnames(), &names);

    // without a common name the alternative names alone decide
    Certificate nocn = make("nocn", "/O=No Common Name", "subjectAltName=DNS:x.example.com\n");
    expectHosts(nocn, {{"x.example.com", true}, {"y.example.com", false}});
}

TEST_F(Certificates, WildcardsRightBelowAPublicSuffixAreRefused) {
    Certificate certificate =
        make("suffix", "/CN=*.com", "subjectAltName=DNS:*.com,DNS:*.co.uk,DNS:*.foo.ck,DNS:mail*.com,DNS:*.shop.example.co.uk\n");
    expectHosts(certificate, {{"example.com", false},
                              {"example.co.uk", false},
                              {"bar.foo.ck", false},
                              {"mail1.com", false},
                              {"www.shop.example.co.uk", true}});
    Certificate cn = make("suffixcn", "/CN=*.co.uk", "");
    expectHosts(cn, {{"example.co.uk", false}});
}

TEST_F(Certificates, PartialWildcards) {
    Certificate certificate =
        make("partial", "/CN=partial", "subjectAltName=DNS:mail*.example.com,DNS:f*o.example.org,DNS:a.*.example.net\n");
    expectHosts(certificate, {{"mail1.example.com", true},
                              {"mailserver.example.com", true},
                              {"mail.example.com", false},
                              {"foo.example.org", true},
                              {"fxyzo.example.org", true},
                              {"fo.example.org", false},
                              {"a.b.example.net", false}});
}

// names are compared in their Unicode forms: a certificate's xn-- name matches the
// internationalised host name, and a Unicode common name the xn-- host name
TEST_F(Certificates, InternationalisedNames) {
    Certificate ace = make("idn", "/CN=idn",
                           "subjectAltName=DNS:xn--bcher-kva.example.com,DNS:*.xn--mnchen-3ya.example.org\n");
    for (char const* host : {"b\xc3\xbc" "cher.example.com", "B\xc3\xbc" "CHER.example.com", "xn--bcher-kva.example.com",
                             "mail.m\xc3\xbc" "nchen.example.org", "mail.xn--mnchen-3ya.EXAMPLE.org"}) {
        EXPECT_TRUE(ace.isValidFor(Hostname(host, false))) << host;
        EXPECT_TRUE(ace.isValidFor(host)) << host;
        EXPECT_TRUE(ace.secure(Hostname(host, false))) << host;
    }
    expectHosts(ace, {{"buecher.example.com", false}, {"m\xc3\xbc" "nchen.example.org", false}, {"", false}});
    EXPECT_FALSE(ace.isValidFor(Hostname()));
    EXPECT_FALSE(ace.secure(Hostname(), 0));

    Certificate unicode = make("idncn", "/CN=b\xc3\xbc" "cher.example.com", "");
    EXPECT_TRUE(unicode.isValidFor(Hostname("xn--bcher-kva.example.com", false)));
    EXPECT_FALSE(unicode.isValidFor(Hostname("bucher.example.com", false)));
}

TEST(Patterns, Forms) {
    Pattern exact("mail.example.com");
    EXPECT_FALSE(exact.wildcard());
    EXPECT_TRUE(exact.match("Mail.Example.Com"));
    EXPECT_FALSE(exact.match(""));
    Pattern wildcard("ab*cd.example.com");
    EXPECT_EQ(wildcard.label(), "ab*cd");
    EXPECT_EQ(wildcard.prefix(), 2u);
    EXPECT_EQ(wildcard.domain(), "example.com");
    auto message = [](char const* text) {
        try {
            Pattern pattern(text);
        } catch (std::exception const& error) {
            return std::string(error.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message("a.*.example.com"), "invalid pattern");
    EXPECT_EQ(message("*.*.example.com"), "invalid pattern");
    EXPECT_EQ(message("*"), "No organization found");
    EXPECT_EQ(message("*.com"), "wildcard below a public suffix");
    EXPECT_EQ(message("host.unknowntld"), "No organization found");
    EXPECT_EQ(message(""), "invalid pattern");
    EXPECT_EQ(message(nullptr), "invalid pattern");
    // the Unicode form of the pattern is what counts
    Pattern ace("*.xn--bcher-kva.example.com");
    EXPECT_EQ(ace.domain(), "b\xc3\xbc" "cher.example.com");
    EXPECT_TRUE(ace.match(Hostname("www.b\xc3\xbc" "cher.example.com", false)));
    EXPECT_TRUE(ace.match("WWW.xn--bcher-kva.example.com"));
    EXPECT_FALSE(ace.match(Hostname()));
    // a caller's list decides what is a public suffix
    Tavolen::Dns::PublicSuffixes list("test\n");
    EXPECT_TRUE(Pattern(list, "*.example.test").match("mail.example.test"));
}

TEST_F(Certificates, KeyUsageAndSecure) {
    Certificate plain = make("nousage", "/CN=plain.example.com", "");
    EXPECT_EQ(plain.keyUsage(), 1u);
    EXPECT_EQ(plain.verification(), 0);
    EXPECT_TRUE(plain.secure("plain.example.com"));
    EXPECT_FALSE(plain.secure("plain.example.com", 0x80));
    EXPECT_FALSE(plain.secure("other.example.com"));

    Certificate usage = make("usage", "/CN=usage.example.com", "keyUsage=digitalSignature,keyEncipherment\n");
    EXPECT_EQ(usage.keyUsage(), 0xa0u);
    EXPECT_TRUE(usage.secure("usage.example.com", 0x80));
    Certificate decipher = make("decipher", "/CN=d.example.com", "keyUsage=keyAgreement,decipherOnly\n");
    EXPECT_EQ(decipher.keyUsage(), 0x8008u);
}

TEST_F(Certificates, NamesAsUtf8) {
    Certificate certificate = make("names",
        "/C=DE/ST=Bayern/L=M\xc3\xbcnchen/O=Beispiel GmbH/OU=Post/CN=mail.example.com", "");
    auto const& subject = certificate.subject();
    EXPECT_EQ(subject.commonName(), "mail.example.com");
    EXPECT_EQ(subject.organization(), "Beispiel GmbH");
    EXPECT_EQ(subject.organizationalUnit(), "Post");
    EXPECT_EQ(subject.country(), "DE");
    EXPECT_EQ(subject.locality(), "M\xc3\xbcnchen");
    EXPECT_EQ(subject.state(), "Bayern");
    EXPECT_EQ(certificate.issuer().commonName(), "Test CA");
    EXPECT_EQ(certificate.issuer().organization(), "");
}

TEST_F(Certificates, PrivateKeys) {
    Certificate certificate = make("keys", "/CN=keys.example.com", "");
    PrivateKey mine(Testing::readFile(maker->dir.file("leaf.key")));
    PrivateKey other(Testing::readFile(maker->dir.file("other.key")));
    EXPECT_TRUE(certificate.matches(mine));
    EXPECT_FALSE(certificate.matches(other));
}

TEST_F(Certificates, LoadFailures) {
    try {
        Certificate certificate("/nonexistent/file.pem");
        FAIL();
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "failed to load certificate");
    }
    // a file without a certificate
    try {
        Certificate certificate(maker->dir.file("leaf.key").c_str());
        FAIL();
    } catch (std::invalid_argument const& error) {
        EXPECT_STREQ(error.what(), "nullptr is not allowed");
    }
    EXPECT_THROW(Asn1Time(nullptr), std::invalid_argument);
}

TEST_F(Certificates, ValidityDates) {
    // before 2050 the dates are UTCTime, from 2050 GeneralizedTime
    Certificate early(maker->dated("early", "700101000000Z", "491231235959Z").c_str());
    EXPECT_EQ(early.notBefore().time(), 0);
    EXPECT_EQ(early.notAfter().time(), 2524607999);
    EXPECT_EQ(early.notAfter().tm().tm_year, 149);
    EXPECT_EQ(early.notAfter().tm().tm_mon, 11);
    Certificate late(maker->dated("late", "20500101000000Z", "20991231235959Z").c_str());
    EXPECT_EQ(late.notBefore().time(), 2524608000);
    EXPECT_EQ(late.notAfter().tm().tm_year, 199);
}

TEST(Asn1Times, Texts) {
    struct Case {
        int type;
        char const* text;
        long long stamp;
    } const cases[] = {
        {23, "700101000000Z", 0},
        {23, "691231235959Z", 3155759999},
        {23, "491231235959Z", 2524607999},
        {23, "500101000000Z", 2524608000},
        {23, "990615120000Z", 929448000},
        {24, "19700101000001Z", 1},
        {24, "20380119031408Z", 2147483648},
    };
    for (auto const& c : cases) {
        std::tm tm = Asn1Time::parse(c.type, c.text, std::strlen(c.text));
        EXPECT_EQ((long long)timegm(&tm), c.stamp) << c.text;
    }
    EXPECT_THROW(Asn1Time::parse(23, "7001", 4), std::invalid_argument);
    EXPECT_THROW(Asn1Time::parse(23, "70010100000xZ", 13), std::invalid_argument);
    EXPECT_THROW(Asn1Time::parse(22, "700101000000Z", 13), std::invalid_argument);
}
