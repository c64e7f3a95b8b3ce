// The resolver front end end to end against a private dnsmasq on loopback
// (fixture dnsfront), which answers only from the records of its options.
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/resolver/resolver.h"
#include "fixture.h"
#include "recorder.h"

using Tavolen::Dns::Resolver;

namespace {

// Drives the Resolver front end against a local dnsmasq and compares the text lines that a
// recorder makes of its callbacks. A test first queues its requests and then calls run() with the
// number of reports it expects. The recorder stops the shared loop when they are there, and a
// timer of five seconds stops it if they never come. Requests may finish in any order, so tests
// with several of them sort the reports or tell them apart by their first word.
class FrontDnsmasq : public ::testing::Test, public Tavolen::Event::TimerHandler {
protected:
    void SetUp() override {
        std::string address = Testing::fixtureValue("dnsfront", "address");
        // The skip also returns from SetUp(), so the resolver is not given an empty address and
        // the test body does not run.
        if (address.empty()) GTEST_SKIP() << "needs the dnsfront fixture";
        resolver->nameservers({DNS::Ip(address.c_str())});
        resolver->interval(0.5);
        resolver->timeout(1.0);
        resolver->attempts(2);
    }
    // runs until the recorder has the reports or the limit passes
    std::vector<std::string> const& run(std::size_t reports) {
        // Has to be set before the loop runs, because the recorder compares its reports with it to
        // know when to stop.
        recorder.wanted = reports;
        Tavolen::Event::TimerWatcher guard(&loop, this, 5.0);
        loop.run();
        // No request may be left over once the reports are in. This also notices a test that
        // queued more requests than it waits for.
        EXPECT_EQ(resolver->jobs(), 0u);
        return recorder.reports;
    }
    // Stopping is enough: the missing reports then fail the size assertion in the test.
    void onExpired() override { loop.stop(); }

    // Declared before the resolver, which keeps a pointer to the loop, so the loop is destroyed
    // after it.
    Tavolen::Event::ThreadLoop loop;
    std::unique_ptr<Resolver> resolver = std::make_unique<Resolver>(&loop, false);
    Testing::Recorder recorder{[this] { loop.stop(); }};
};

} // namespace

TEST_F(FrontDnsmasq, MxRecordsSortedByPreference) {
    resolver->mxrecords("front.example", &recorder);
    auto const& reports = run(1);
    ASSERT_EQ(reports.size(), 1u);
    // the two exchanges of preference 20 come in no defined order
    EXPECT_EQ(reports[0].rfind("mx front.example: 10 mx10.front.example, 20 mx20", 0), 0u) << reports[0];
}

// Both requests ask for the same name. The MX request follows the alias to the records of
// front.example but reports them under the name that was asked for, while the CNAME request
// reports the target itself.
TEST_F(FrontDnsmasq, CnameThenMx) {
    resolver->mxrecords("alias.front.example", &recorder);
    resolver->cnamerecords("alias.front.example", &recorder);
    auto const& reports = run(2);
    ASSERT_EQ(reports.size(), 2u);
    for (auto const& report : reports) {
        if (report.rfind("mx ", 0) == 0)
            EXPECT_EQ(report.rfind("mx alias.front.example: 10 mx10.front.example, 20 mx20", 0), 0u) << report;
        else EXPECT_EQ(report, "cname alias.front.example: front.example");
    }
}

TEST_F(FrontDnsmasq, NxdomainAndEmptyAnswers) {
    Testing::KindOnly kinds;
    resolver->mxrecords("nx.front.example", &recorder);
    // This request reports to its own handler and is not among the two reports that run() waits
    // for. The check of jobs() in run() covers it.
    resolver->mxrecords("plain.front.example", &kinds);
    resolver->mxrecords("plain.front.example", &recorder);
    // A copy, not a reference, because run() returns the recorder's own list as const and it is
    // sorted here.
    auto reports = run(2);
    std::sort(reports.begin(), reports.end());
    ASSERT_EQ(reports.size(), 2u);
    // The 2 is the error kind for a name that does not exist, and the 3 after it is the rcode from
    // the DNS answer. A name that exists without MX records gives kind 3 instead, as the next line
    // shows.
    EXPECT_EQ(reports[0], "error nx.front.example rcode 2 rcode 3 (NXDOMAIN): Non-Existent Domain");
    EXPECT_EQ(reports[1], "error plain.front.example exception 3 No records of this type");
    ASSERT_EQ(kinds.reports.size(), 1u);
    EXPECT_EQ(kinds.reports[0], "plain.front.example 3 No records of this type");
}

TEST_F(FrontDnsmasq, TextAddressAndCaaRecords) {
    resolver->txtrecords("front.example", &recorder);
    resolver->spfrecords("front.example", &recorder);
    resolver->spfrecords("plain.front.example", &recorder);
    resolver->arecords("mx10.front.example", &recorder);
    resolver->caarecords("front.example", &recorder);
    // After the sort the reports stand by their first word: a, caa, error, spf, txt. That makes
    // the fixed indexes below possible.
    auto reports = run(5);
    std::sort(reports.begin(), reports.end());
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[0], "a mx10.front.example: 192.0.2.10");
    EXPECT_EQ(reports[1], "caa front.example: 0 issue ca.example");
    EXPECT_EQ(reports[2], "error plain.front.example exception 3 No records of this type");
    // The SPF report leaves out the "v=spf1" tag, which the TXT report of the same record keeps.
    EXPECT_EQ(reports[3], "spf front.example: mx -all");
    // The server may send the two TXT records in either order, so both are accepted.
    EXPECT_TRUE(reports[4] == "txt front.example: v=spf1 mx -all | some other text" ||
                reports[4] == "txt front.example: some other text | v=spf1 mx -all")
        << reports[4];
}

TEST_F(FrontDnsmasq, DkimDmarcAndTlsaReportTheCallersNames) {
    resolver->dkimrecords("front.example", "s1", &recorder);
    // A selector may contain a dot. It has to come back as "a.b", separate from the domain, and
    // not as part of the longer name that was looked up.
    resolver->dkimrecords("front.example", "a.b", &recorder);
    resolver->dkimrecords("front.example", "none", &recorder);
    resolver->dmarcrecords("front.example", &recorder);
    resolver->dmarcrecords("plain.front.example", &recorder);
    std::string host = "mx10.front.example";
    resolver->tlsarecords(host.c_str(), 25, "tcp", &recorder);
    auto reports = run(6);
    std::sort(reports.begin(), reports.end());
    ASSERT_EQ(reports.size(), 6u);
    // the DKIM2 record of s1 is not a key record
    EXPECT_EQ(reports[0], "dkim error front.example none rcode 2 rcode 3 (NXDOMAIN): Non-Existent Domain");
    EXPECT_EQ(reports[1], "dkim front.example a.b: k=rsa p=dotted");
    EXPECT_EQ(reports[2], "dkim front.example s1: k=rsa p=MIGfMA0GCSqGSIb3");
    EXPECT_TRUE(reports[3] == "dmarc front.example: p3, p1" || reports[3] == "dmarc front.example: p1, p3")
        << reports[3];
    // A missing DMARC record comes through the general error report with the caller's domain,
    // while a missing DKIM key has a report of its own that also names the selector.
    EXPECT_EQ(reports[4], "error plain.front.example exception 3 No records of this type");
    // dnsmasq gives no authenticated data
    EXPECT_EQ(reports[5], "tlsa mx10.front.example 25 tcp: 3 1 1 32");
    EXPECT_EQ(recorder.tlsaHost, host.c_str());
}
