// DMARC records as served by the dkimdns fixture (dnsmasq on loopback), the lookup
// with its organisational fallback, alignment of DKIM and SPF results, and the same
// cases put to an independent checker.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <sstream>
#include <vector>
#include <string>
#include "dns/resolver/blocking.h"
#include "dns/resolver/error.h"
#include "dns/resolver/resources.h"
#include "dns/resolver/spfstatus.h"
#include "fixture.h"
#include "mail/dkim/dmarc.h"
#include "mime/signature.h"
#include "mime/object.h"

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
        // an sp or pct that does not read: p=none with a reporting address, else no policy
        {"r7", DmarcRecord::none, 0, DmarcRecord::relaxed, DmarcRecord::strict, 100},
        {"r8", DmarcRecord::none, 0, DmarcRecord::relaxed, DmarcRecord::relaxed, 100},
        {"r9", 0},
        {"r10", 0},
        {"r11", DmarcRecord::none, 0, DmarcRecord::strict, DmarcRecord::relaxed, 50},
        {"r12", DmarcRecord::none, 0, DmarcRecord::relaxed, DmarcRecord::relaxed, 100},
        // the version tag first and exact, or it is no DMARC record; keywords in any case
        {"n1", 0},
        {"n2", 0},
        {"n3", 0},
        {"n4", 0},
        {"n5", DmarcRecord::none, DmarcRecord::reject, DmarcRecord::strict, DmarcRecord::relaxed, 100},
        {"d5", DmarcRecord::reject, 0, DmarcRecord::relaxed, DmarcRecord::relaxed, 100},
        // a tag twice: no policy; out of range: as above, never the published p=reject
        {"d9", 0},
        {"d10", 0},
        {"d11", DmarcRecord::none, 0, DmarcRecord::relaxed, DmarcRecord::relaxed, 100},
        {"d12", DmarcRecord::reject, 0, DmarcRecord::relaxed, DmarcRecord::relaxed, 100},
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

    // identical domains always align; a suffix the list does not know counts as one label
    struct {
        char const* from;
        char const* other;
        DmarcRecord::Type type;
        bool aligned;
    } alignments[] = {
        {"good.test", "good.test", DmarcRecord::strict, true},
        {"good.test", "GOOD.test", DmarcRecord::relaxed, true},
        {"good.test", "good.test.", DmarcRecord::strict, true},
        {"good.test", "mail.good.test", DmarcRecord::relaxed, true},
        {"a.good.test", "b.good.test", DmarcRecord::relaxed, true},
        {"good.test", "mail.good.test", DmarcRecord::strict, false},
        {"good.test", "bad.test", DmarcRecord::relaxed, false},
        {"good.zz-unlisted", "x.good.zz-unlisted", DmarcRecord::relaxed, true},
        {"example.net", "example.net", DmarcRecord::strict, true},
    };
    for (auto const& c : alignments) {
        SCOPED_TRACE(std::string(c.from) + " " + c.other);
        DmarcStatus status(Hostname(c.from, false));
        EXPECT_EQ(status.aligned(Hostname(c.other, false), c.type), c.aligned);
    }
}

// The author domains of the From fields: every domain a reader may show is checked,
// Python's address parser among those readers.
TEST(DmarcAuthors, EveryDomainAReaderShows) {
    struct {
        char const* header;
        std::vector<std::string> domains;
        char const* problem;
    } cases[] = {
        {"From: Joe <joe@good.test>\r\n", {"good.test"}, nullptr},
        {"From: undisclosed:; , b@good.test\r\n", {"good.test"}, nullptr},
        // a source route's relays too: a reader may show one as the author
        {"From: <@relay.example:b@good.test>\r\n", {"relay.example", "good.test"}, nullptr},
        {"From: <@a.example,@b.example:b@good.test>\r\n", {"a.example", "b.example", "good.test"}, nullptr},
        {"From: Bank <b@good.test> <x@evil.test>\r\n", {"good.test", "evil.test"}, nullptr},
        {"From: \"x@quoted.test\" (y@comment.test) <p@good.test>\r\n", {"good.test"}, nullptr},
        {"From: b@good.test (c@commented.test\r\n", {"good.test"}, nullptr},
        {"From: a@GOOD.test, b@good.test., c@[192.0.2.1]\r\n", {"GOOD.test"}, nullptr},
        {"From: a@good.test\r\nFrom: b@other.test\r\n", {"good.test", "other.test"}, nullptr},
        {"From: undisclosed-recipients:;\r\n", {}, "No author domain in the From field"},
        {"Subject: none\r\n", {}, "No From field"},
        // a first line without a colon ends the header: it has no From field
        {"no colon\r\nFrom: b@good.test\r\n", {}, "No From field"},
    };
    std::string input;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.header);
        std::string text = std::string(c.header) + "\r\nbody\r\n";
        Object object(text.data(), text.size());
        Authors authors = authorDomains(object.header());
        EXPECT_EQ(authors.domains, c.domains);
        EXPECT_STREQ(authors.problem, c.problem);
        for (auto const& value : object.header().all("from")) input += value.str() + "\n";
    }
    // whatever domain Python reads from a field, we check
    std::string const program =
        "import sys, email.utils\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    print(' '.join(a.rpartition('@')[2].rstrip('.') for n, a in email.utils.getaddresses([line]) if '@' in a))\n";
    Testing::TempDir dir;
    std::ofstream(dir.file("from.txt")) << input;
    std::ofstream(dir.file("read.py")) << program;
    int status = -1;
    std::string output = Testing::capture("python3 " + dir.file("read.py") + " <" + dir.file("from.txt"), &status);
    ASSERT_EQ(status, 0) << output;
    std::istringstream lines(output), values(input);
    for (std::string line, value; std::getline(values, value);) {
        ASSERT_TRUE(std::getline(lines, line)) << output;
        std::string text = "From: " + value + "\r\n\r\n";
        Object object(text.data(), text.size());
        Authors ours = authorDomains(object.header());
        std::istringstream theirs(line);
        for (std::string domain; theirs >> domain;) {
            if (domain[0] == '[') continue;  // an address literal has no policy
            bool found = std::any_of(ours.domains.begin(), ours.domains.end(),
                                     [&](std::string const& d) { return strcasecmp(d.c_str(), domain.c_str()) == 0; });
            EXPECT_TRUE(found) << value << ": " << domain;
        }
    }

    // past the bound: too many to check, looked up none
    std::string many = "From: ";
    for (std::size_t i = 0; i <= Authors::maximumAuthors; ++i) many += "a@d" + std::to_string(i) + ".test, ";
    many += "\r\n\r\n";
    Object object(many.data(), many.size());
    EXPECT_STREQ(authorDomains(object.header()).problem, "Too many author domains in the From field");
}

// The same records and evaluations put to the distribution's DMARC module (a Perl
// script, its resolver on the fixture's name server). Each case gives our answer;
// where the module deliberately answers otherwise, its answer follows with why.
TEST_F(Dmarc, AgreesWithIndependentChecker) {
    struct {
        char const* input;
        char const* ours;
        char const* theirs;  // null: the same as ours
    } cases[] = {
        // records: "record NAME" reads the one valid record at _dmarc.NAME
        {"record r1.example.test", "p=reject sp=- pct=100 adkim=r aspf=r rua=mailto:a@example.test", nullptr},
        {"record r2.example.test", "p=none sp=- pct=100 adkim=r aspf=r rua=-", nullptr},
        {"record r3.example.test", "none", nullptr},
        {"record r4.example.test", "none", nullptr},
        {"record r5.example.test", "none", nullptr},
        {"record r6.example.test", "p=none sp=- pct=100 adkim=r aspf=r rua=-", nullptr},
        {"record d7.example.test", "none", nullptr},
        {"record n1.example.test", "none", nullptr},
        {"record n2.example.test", "none", nullptr},
        // v must be the first tag; the module takes it anywhere
        {"record n3.example.test", "none", "p=reject sp=- pct=100 adkim=r aspf=r rua=-"},
        {"record r12.example.test", "p=none sp=- pct=100 adkim=r aspf=r rua=-", nullptr},
        {"record d1.example.test", "p=quarantine sp=reject pct=50 adkim=s aspf=r rua=mailto:dmarc@example.test",
         nullptr},
        // invalid tag values: we fall back to the default, the module keeps the text
        // a p, sp or pct that does not read without a reporting address: no policy
        // (RFC 7489 6.6.3), where the module keeps the text
        {"record d2.example.test", "none", "p=none sp=- pct=150 adkim=r aspf=r rua=-"},
        {"record d3.example.test", "none", "p=reject sp=bogus pct=100 adkim=r aspf=r rua=-"},
        {"record d4.example.test", "p=none sp=- pct=100 adkim=r aspf=r rua=-",
         "p=none sp=- pct=100 adkim=x aspf=r rua=-"},
        // keyword values in any case (the module prints the text as published)
        {"record d5.example.test", "p=reject sp=- pct=100 adkim=r aspf=r rua=-",
         "p=Reject sp=- pct=100 adkim=r aspf=r rua=-"},
        {"record d6.example.test", "p=quarantine sp=- pct=100 adkim=r aspf=s rua=-", nullptr},
        {"record d8.example.test", "p=none sp=- pct=0 adkim=r aspf=r rua=-", nullptr},
        {"record example.net", "p=reject sp=quarantine pct=100 adkim=r aspf=r rua=-", nullptr},
        {"record several.example.net", "none", nullptr},
        {"record mail.example.org", "none", nullptr},
        // evaluation: "eval FROM DKIM-DOMAIN:RESULT SPF-DOMAIN:RESULT" ("-": none)
        {"eval example.net mail.example.net:pass -", "pass", nullptr},
        {"eval example.net other.test:pass other.test:pass", "fail reject", nullptr},
        {"eval example.net example.net:fail example.net:softfail", "fail reject", nullptr},
        // no record of its own: the organisation's sp
        {"eval sub.example.net - -", "fail quarantine", nullptr},
        {"eval sub.example.net example.net:pass -", "pass", nullptr},
        {"eval sub.example.net - mail.example.net:pass", "pass", nullptr},
        {"eval sub.example.net other.test:pass sub.example.net:fail", "fail quarantine", nullptr},
        // strict alignment: the same host name only
        {"eval strictdom.example.net mail.example.net:pass -", "fail none", nullptr},
        {"eval strictdom.example.net - example.net:pass", "fail none", nullptr},
        {"eval strictdom.example.net - strictdom.example.net:pass", "pass", nullptr},
        {"eval strictdom.example.net StrictDom.Example.Net:pass -", "pass", nullptr},
        {"eval mail.example.org mail.example.org:pass -", "none", nullptr},
    };

    std::string address = Testing::readFile(Testing::fixtureDir("dkimdns") + "/address");
    while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) address.pop_back();
    std::string input = dir_.file("cases.txt");
    {
        std::ofstream out(input);
        for (auto const& c : cases) out << c.input << '\n';
    }
    int status = -1;
    std::string output = Testing::capture("timeout 60 perl " + std::string(POSTVANE_SOURCE_DIR) +
                                              "/tests/mail/dmarc_check.pl " + address + " <" + input +
                                              " 2>/dev/null",
                                          &status);
    ASSERT_EQ(status, 0) << output;
    std::istringstream lines(output);
    std::vector<std::string> theirs;
    for (std::string line; std::getline(lines, line);) theirs.push_back(line);
    ASSERT_EQ(theirs.size(), std::size(cases)) << output;

    char const* const policies[] = {"-", "none", "quarantine", "reject"};
    auto type = [](DmarcRecord::Type t) { return t == DmarcRecord::strict ? "s" : "r"; };
    std::size_t i = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        std::istringstream words(c.input);
        std::string what, name, dkim, spf;
        words >> what >> name >> dkim >> spf;
        std::string ours;
        if (what == "record") {
            try {
                Tavolen::Dns::DmarcRecords records(*context_, ("_dmarc." + name).c_str());
                if (records.size() != 1) throw std::runtime_error("several");
                DmarcRecord const& r = records[0];
                ours = std::string("p=") + policies[r.policy()] + " sp=" + policies[r.subdomainPolicy()] +
                       " pct=" + std::to_string(r.percentage()) + " adkim=" + type(r.dkimAlignment()) +
                       " aspf=" + type(r.spfAlignment()) +
                       " rua=" + (r.aggregateReports().empty() ? "-" : r.aggregateReports());
            } catch (std::exception const&) {
                ours = "none";
            }
        } else {
            DmarcStatus status(*context_, Hostname(name.c_str(), false));
            std::shared_ptr<DkimSignature> signature;
            if (dkim != "-") {
                std::string field = "d=" + dkim.substr(0, dkim.find(':'));
                signature = std::make_shared<DkimSignature>(field.c_str(), field.size(), false, false);
                DkimStatus result(signature.get());
                result.result(dkim.substr(dkim.find(':') + 1) == "pass" ? Status::pass : Status::fail);
                status.add(result);
            }
            if (spf != "-") {
                std::string sender = "postmaster@" + spf.substr(0, spf.find(':'));
                std::string result = spf.substr(spf.find(':') + 1);
                Tavolen::Dns::SpfStatus check("relay.other.test", sender.c_str());
                check.result(result.c_str());
                status.add(check);
            }
            ours = status.result();
            if (ours == Status::fail) ours += std::string(" ") + policies[status.policy()];
        }
        EXPECT_EQ(ours, c.ours);
        EXPECT_EQ(theirs[i++], c.theirs ? c.theirs : c.ours);
    }
}

} // namespace
