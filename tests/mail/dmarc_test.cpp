// DMARC records as served by the dkimdns fixture (dnsmasq on loopback), the lookup
// with its organisational fallback, and alignment of DKIM and SPF results.
#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <string>
#include "dns/blocking.h"
#include "dns/error.h"
#include "dns/resources.h"
#include "dns/spfstatus.h"
#include "fixture.h"
#include "mail/dkim/dmarc.h"
#include "mail/dkim/signature.h"

using namespace Tavolen::Mime;
using Tavolen::Dns::DmarcRecord;
using Tavolen::Dns::Hostname;

namespace {

class Dmarc : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dir = Testing::fixtureDir("dkimdns");
        if (dir.empty()) GTEST_SKIP() << "needs the dkimdns fixture";
        std::string address = Testing::readFile(dir + "/address");
        while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) address.pop_back();
        std::ofstream(dir_.file("resolv.conf")) << "nameserver " << address << "\noptions timeout:2 attempts:1\n";
        std::ofstream(dir_.file("dead.conf")) << "nameserver 127.53.14.3\noptions timeout:1 attempts:1\n";
        context_ = std::make_unique<Tavolen::Dns::Context>(dir_.file("resolv.conf").c_str(), nullptr);
    }
    Testing::TempDir dir_;
    std::unique_ptr<Tavolen::Dns::Context> context_;
};

TEST_F(Dmarc, Records) {
    struct {
        char const* name;
        int policy;  // 0: no DMARC record in the answer
        int subdomain;
        DmarcRecord::Type dkim, spf;
        int percentage;
    } cases[] = {
        {"r1", DmarcRecord::reject, 0, DmarcRecord::relaxed, DmarcRecord::relaxed, 100},
        {"r2", DmarcRecord::none, 0, DmarcRecord::relaxed, DmarcRecord::relaxed, 100},
        {"r3", 0},
        {"r4", 0},
        {"r5", 0},
        {"r6", DmarcRecord::none, 0, DmarcRecord::relaxed, DmarcRecord::relaxed, 100},
        {"r7", DmarcRecord::quarantine, 0, DmarcRecord::relaxed, DmarcRecord::strict, 100},
        {"r8", DmarcRecord::none, 0, DmarcRecord::relaxed, DmarcRecord::relaxed, 100},
        {"r9", DmarcRecord::none, 0, DmarcRecord::relaxed, DmarcRecord::relaxed, 100},
        {"r10", DmarcRecord::none, 0, DmarcRecord::relaxed, DmarcRecord::relaxed, 0},
        {"r11", DmarcRecord::none, 0, DmarcRecord::relaxed, DmarcRecord::relaxed, 50},
        {"r12", DmarcRecord::none, 0, DmarcRecord::relaxed, DmarcRecord::relaxed, 100},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = std::string("_dmarc.") + c.name + ".example.test";
        if (!c.policy) {
            EXPECT_THROW(Tavolen::Dns::DmarcRecords(*context_, name.c_str()), Tavolen::Dns::Exception);
            continue;
        }
        Tavolen::Dns::DmarcRecords records(*context_, name.c_str());
        ASSERT_EQ(records.size(), 1u);
        DmarcRecord const& record = records[0];
        EXPECT_EQ(record.policy(), c.policy);
        EXPECT_EQ(record.subdomainPolicy(), c.subdomain);
        EXPECT_EQ(record.dkimAlignment(), c.dkim);
        EXPECT_EQ(record.spfAlignment(), c.spf);
        EXPECT_EQ(record.percentage(), c.percentage);
    }
    Tavolen::Dns::DmarcRecords r1(*context_, "_dmarc.r1.example.test");
    EXPECT_EQ(r1[0].aggregateReports(), "mailto:a@example.test");
    EXPECT_EQ(r1[0].reportInterval(), 86400);
    Tavolen::Dns::DmarcRecords r7(*context_, "_dmarc.r7.example.test");
    EXPECT_EQ(r7[0].failureOptions(), 2);
    Tavolen::Dns::DmarcRecords r8(*context_, "_dmarc.r8.example.test");
    EXPECT_EQ(r8[0].reportInterval(), 3600);
}

TEST_F(Dmarc, Lookup) {
    Tavolen::Dns::Context dead(dir_.file("dead.conf").c_str(), nullptr);
    struct {
        char const* from;
        Tavolen::Dns::Context* context;
        char const* result;
        char const* message;
        int policy;
    } cases[] = {
        {"example.net", nullptr, Status::fail, nullptr, DmarcRecord::reject},
        // no record of its own: the organisation's sp
        {"sub.example.net", nullptr, Status::fail, nullptr, DmarcRecord::quarantine},
        {"strictdom.example.net", nullptr, Status::fail, nullptr, DmarcRecord::none},
        // domains without DMARC are not errors
        {"mail.example.org", nullptr, Status::none, "No DMARC records found for domain", 0},
        {"several.example.net", nullptr, Status::none, "More than one DMARC record found for domain", 0},
        {"example.net", &dead, Status::temperror, "Temporary exception fetching DNS", 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.from);
        DmarcStatus status(c.context ? *c.context : *context_, Hostname(c.from, false));
        EXPECT_EQ(status.result(), c.result);
        if (c.message) {
            EXPECT_STREQ(status.message(), c.message);
        } else {
            EXPECT_EQ(status.message(), nullptr);
        }
        EXPECT_EQ(status.policy(), c.policy);
    }
    // the asynchronous caller's steps: the From domain's records, then the organisation's
    DmarcStatus status(Hostname("sub.example.net", false));
    EXPECT_EQ(status.result(), Status::none);
    EXPECT_STREQ(status.organization().ascii(), "example.net");
    EXPECT_TRUE(DmarcStatus(Hostname("example.net", false)).organization().empty());
    status.initOrganization(Tavolen::Dns::DmarcRecords(*context_, "_dmarc.example.net"));
    EXPECT_EQ(status.result(), Status::fail);
    EXPECT_EQ(status.policy(), DmarcRecord::quarantine);
}

TEST_F(Dmarc, Alignment) {
    auto dkim = [](char const* value, char const* result) {
        auto signature = std::make_shared<DkimSignature>(value, std::strlen(value), false, false);
        auto status = std::make_shared<DkimStatus>(signature.get());
        status->result(result);
        return std::make_pair(signature, status);
    };
    auto fromSub = dkim("d=mail.example.net", Status::pass);
    auto other = dkim("d=other.test", Status::pass);
    auto failed = dkim("d=example.net", Status::fail);

    // relaxed: the same organisational domain
    DmarcStatus relaxed(*context_, Hostname("sub.example.net", false));
    relaxed.add(*other.second);
    EXPECT_EQ(relaxed.result(), Status::fail);
    EXPECT_STREQ(relaxed.message(), "Valid dkim signature encoutered, but domains are not aligned");
    relaxed.add(*fromSub.second);
    EXPECT_EQ(relaxed.result(), Status::pass);
    relaxed.add(*failed.second);  // never lowers the result
    EXPECT_EQ(relaxed.result(), Status::pass);
    EXPECT_STREQ(relaxed.message(), "Dkim signature did not validate");

    // strict: the same host name only
    DmarcStatus strict(*context_, Hostname("strictdom.example.net", false));
    strict.add(*fromSub.second);
    EXPECT_EQ(strict.result(), Status::fail);
    auto exact = dkim("d=StrictDom.Example.Net", Status::pass);
    strict.add(*exact.second);
    EXPECT_EQ(strict.result(), Status::pass);

    // SPF: the sender's domain, or the HELO name for a sender without "@"
    struct {
        char const* helo;
        char const* sender;
        char const* result;
        char const* expected;
        char const* message;
    } spf[] = {
        {"relay.other.test", "joe@strictdom.example.net", "pass", Status::pass, nullptr},
        {"relay.other.test", "joe@mail.example.net", "pass", Status::fail, "Spf validated, but domains are not aligned"},
        {"strictdom.example.net", "", "pass", Status::pass, nullptr},
        {"strictdom.example.net", "joe@strictdom.example.net", "softfail", Status::fail, "Spf did not validate"},
        {"", "joe@", "pass", Status::fail, "Invalid domain, spf did not validate"},
    };
    for (auto const& c : spf) {
        SCOPED_TRACE(std::string(c.helo) + " " + c.sender);
        DmarcStatus status(*context_, Hostname("strictdom.example.net", false));
        Tavolen::Dns::SpfStatus check(c.helo, c.sender);
        check.result(c.result);
        status.add(check);
        EXPECT_EQ(status.result(), c.expected);
        if (c.message) {
            EXPECT_STREQ(status.message(), c.message);
        }
    }

    // before a record is applied nothing counts
    DmarcStatus none(*context_, Hostname("mail.example.org", false));
    none.add(*fromSub.second);
    EXPECT_EQ(none.result(), Status::none);
    // a From domain without an organisational domain aligns with nothing relaxed
    EXPECT_FALSE(relaxed.aligned(Hostname("test", false), DmarcRecord::relaxed));
}

} // namespace
