// SPF checks, address lookups and blocking lookups end to end against a
// private dnsmasq on 127.53.11.1 (fixture spfdns).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/resolver/blocking.h"
#include "dns/names/hostname.h"
#include "dns/resolver/resolver.h"
#include "dns/spf/spfcontext.h"
#include "dns/spf/spflookup.h"
#include "dns/resolver/spfstatus.h"
#include "base/logging/global.h"
#include "fixture.h"

using namespace Tavolen::Dns;

namespace {

// An empty string means the fixture is not running; both SetUp() methods skip on it.
std::string server() { return Testing::fixtureValue("spfdns", "address"); }

// The string is copied from the Printable temporary, which lives until the end of this statement.
std::string text(DNS::Ip const& ip) { return DNS::Printable(ip).data(); }

// A resolver on a private loop that asks only the fixture.
class Harness : public Tavolen::Event::TimerHandler, public Tavolen::Dns::Handler {
public:
    Harness() {
        resolver_.nameservers({DNS::Ip(server().c_str())});
        resolver_.timeout(2.0);
        resolver_.interval(0.5);
        resolver_.attempts(2);
    }

    // calls stays 0 and result stays empty when the guard timer ends the loop before the lookup
    // has reported.
    struct Outcome {
        std::string result;
        std::uint64_t queries = 0;
        int calls = 0;
    };

    // the SPF result of the domain for the client
    Outcome spf(char const* domain, char const* client, char const* sender = "user@example.net") {
        Outcome outcome;
        // The callback below captures this shared pointer, so the context lives as long as the
        // callback does, while Lookup itself gets a raw pointer.
        auto context = std::make_shared<Spf2::Context>(&resolver_, &loop_, "checker.example", DNS::Ip(client),
                                                       "helo.example", sender);
        Spf2::Context* raw = context.get();
        // Nothing here deletes the lookup or keeps its pointer. outcome is captured by reference,
        // so this frame has to stay in place until the callback has run, which is what run() below
        // is for.
        new Spf2::Lookup(raw, domain, false, [this, context, &outcome](char const*, char const* result) {
            outcome.result = result;
            // The count is read inside the callback because the context may be gone once the loop
            // has returned.
            outcome.queries = context->queries();
            ++outcome.calls;
            loop_.stop();
        });
        // Drops the local reference before the loop starts; from here the copy in the callback
        // holds the context.
        context.reset();
        run();
        return outcome;
    }

    // Runs the loop until a handler or callback stops it, or until the guard expires after 20
    // seconds, so a lost answer fails a test instead of hanging it. It does not say which of the
    // two happened: callers see that from an empty report list or a call count of 0. The guard is
    // local and ends with this call.
    void run() {
        Tavolen::Event::TimerWatcher guard(&loop_, this, 20.0);
        loop_.run();
    }
    void onExpired() override { loop_.stop(); }

    Resolver& resolver() { return resolver_; }
    Tavolen::Event::Loop& loop() { return loop_; }

    // what the resolver's handler calls received
    std::vector<std::string> reports;
    std::vector<std::string> addresses;
    std::string statusResult, statusHelo, statusSender;
    int kind = 0;

    // The handler methods share one pattern: append a line of text to reports, keep details in the
    // other members, stop the loop. Tests compare the whole list, so a second or unexpected call
    // shows up as an extra line.
    void onResolved(char const* name, IpAddresses&& list) override {
        reports.push_back(std::string("ips ") + name);
        for (auto const& address : list) addresses.push_back(text(address));
        loop_.stop();
    }
    void onResolved(char const* name, MxIpAddresses&& list) override {
        reports.push_back(std::string("mxips ") + name);
        for (auto const& entry : list)
            addresses.push_back(std::to_string(entry.preference()) + " " + (entry.name() ? entry.name() : "-") + " " +
                                text(entry));
        loop_.stop();
    }
    void onResolved(IpAddress const& address, Hostname&& hostname) override {
        reports.push_back("hostname " + text(address) + " " + hostname.ascii());
        loop_.stop();
    }
    void onResolved(SpfStatus&& status) override {
        reports.push_back("status");
        // Kept as strings of the harness, so the test can compare them after the loop has stopped
        // and the status object is gone.
        statusResult = status.result();
        statusHelo = status.helo();
        statusSender = status.sender();
        loop_.stop();
    }
    void onResolved(char const* domain, char const* result) override {
        reports.push_back(std::string("spf ") + domain + " " + result);
        loop_.stop();
    }
    // The message is part of the report, so tests pin its exact wording, as in "error six.spf.test
    // no matching ip addresses".
    void onError(char const* name, Error error, char const* message) override {
        reports.push_back(std::string("error ") + name + " " + message);
        kind = error;
        loop_.stop();
    }
    void onError(IpAddress const& address, Error error, char const* message) override {
        reports.push_back("error " + text(address) + " " + message);
        kind = error;
        loop_.stop();
    }

private:
    // Must stay declared before resolver_, which takes its address: members are built in this
    // order and destroyed in reverse, so the loop outlives the resolver.
    Tavolen::Event::ThreadLoop loop_;
    Resolver resolver_{&loop_, false};
};

} // namespace

// GoogleTest builds a new fixture object for each test, so every test starts with its own loop,
// resolver and empty reports.
class SpfDnsmasq : public ::testing::Test {
protected:
    void SetUp() override {
        if (server().empty()) GTEST_SKIP() << "fixture spfdns is not running";
    }
    Harness harness;
};

// Each row is a separate check with its own context, and a domain often appears with one client
// that matches and one that does not. The include rows follow the SPF rule that an inner pass
// merely makes the term match, an inner fail means no match, and an inner none is a permerror. The
// qualifier of the include then decides, which is how inc-pass can end in fail and inc-fail in
// neutral.
TEST_F(SpfDnsmasq, ResultsOfRecords) {
    struct Case {
        char const* domain;
        char const* client;
        char const* result;
    } cases[] = {
        // qualifiers
        {"q-minus.spf.test", "192.0.2.1", "fail"},
        {"q-tilde.spf.test", "192.0.2.1", "softfail"},
        {"q-question.spf.test", "192.0.2.1", "neutral"},
        {"q-plus.spf.test", "192.0.2.1", "pass"},
        {"q-none.spf.test", "192.0.2.1", "pass"},
        {"empty.spf.test", "192.0.2.1", "neutral"},
        // none and permerror from the record itself
        {"notxt.spf.test", "192.0.2.1", "none"},
        {"other.spf.test", "192.0.2.1", "none"},
        {"spf10.spf.test", "192.0.2.1", "none"},
        {"nx.spf.test", "192.0.2.1", "none"},
        {"two.spf.test", "192.0.2.1", "permerror"},
        {"broken.spf.test", "192.0.2.1", "permerror"},
        // ip4, ip6
        {"ip4.spf.test", "192.0.2.77", "pass"},
        {"ip4.spf.test", "198.51.100.1", "fail"},
        {"ip4.spf.test", "2001:db8::1", "fail"},
        {"ip6.spf.test", "2001:db8::1", "pass"},
        {"ip6.spf.test", "2001:db9::1", "softfail"},
        // a with a prefix length of the client's family, and exactly for IPv6
        {"a.spf.test", "192.0.2.77", "pass"},
        {"a.spf.test", "198.51.100.1", "fail"},
        {"a.spf.test", "2001:db8::10", "pass"},
        {"a.spf.test", "2001:db8::11", "fail"},
        {"a-own.spf.test", "192.0.2.40", "pass"},
        {"a-cidr.spf.test", "192.0.2.99", "pass"},
        {"a-cidr.spf.test", "198.51.100.1", "fail"},
        {"a-cidr.spf.test", "2001:db8::60", "pass"},
        {"a-cidr.spf.test", "2001:db8::61", "fail"},
        {"a-dual.spf.test", "192.0.2.77", "pass"},
        {"a-dual.spf.test", "2001:db8::ffff", "pass"},
        {"a-dual.spf.test", "2001:db8:1::10", "fail"},
        {"mx-cidr.spf.test", "192.0.2.200", "pass"},
        {"mx-cidr.spf.test", "192.0.3.20", "fail"},
        {"ip4-short.spf.test", "192.168.0.1", "permerror"},
        // mx
        {"mx.spf.test", "192.0.2.20", "pass"},
        {"mx.spf.test", "192.0.2.21", "fail"},
        {"mx-none.spf.test", "192.0.2.20", "fail"},
        {"mx-servfail.spf.test", "192.0.2.20", "temperror"},
        {"mx-wide.spf.test", "10.0.0.1", "permerror"},
        // include and redirect
        {"inc-none.spf.test", "192.0.2.1", "permerror"},
        {"inc-fail.spf.test", "192.0.2.1", "neutral"},
        {"inc-pass.spf.test", "192.0.2.1", "fail"},
        {"inc-temp.spf.test", "192.0.2.1", "temperror"},
        {"inc-chain.spf.test", "198.51.100.7", "pass"},
        {"inc-chain.spf.test", "203.0.113.7", "fail"},
        {"red-fail.spf.test", "192.0.2.1", "fail"},
        {"red-nx.spf.test", "192.0.2.1", "permerror"},
        {"red-match.spf.test", "192.0.2.1", "pass"},
        {"red-match.spf.test", "198.51.100.1", "fail"},
        // exists on the i macro, both families
        {"exists.spf.test", "192.0.2.5", "pass"},
        {"exists.spf.test", "192.0.2.6", "fail"},
        {"exists.spf.test", "2001:db8::cb01", "pass"},
        // exp is never evaluated
        {"exp.spf.test", "192.0.2.1", "fail"},
    };
    for (auto const& c : cases) {
        auto outcome = harness.spf(c.domain, c.client);
        // The message names the client too, because several rows share a domain.
        EXPECT_EQ(outcome.result, c.result) << c.domain << " " << c.client;
        // Catches a lookup that did not report before the guard expired (0) as well as one that
        // reported twice.
        EXPECT_EQ(outcome.calls, 1) << c.domain;
    }
}

TEST_F(SpfDnsmasq, MacrosOfTheSender) {
    // a:%{l}.%{o}
    EXPECT_EQ(harness.spf("macro.spf.test", "192.0.2.61", "bob@macro.spf.test").result, "pass");
    EXPECT_EQ(harness.spf("macro.spf.test", "192.0.2.61", "alice@macro.spf.test").result, "fail");
}

TEST_F(SpfDnsmasq, Limits) {
    // 14 a terms are evaluated, the fifteenth hits the query limit
    auto fourteen = harness.spf("limit14.spf.test", "198.51.100.1");
    // No term matches this client, so evaluation goes through all 14 of them to the end of the
    // record.
    EXPECT_EQ(fourteen.result, "fail");
    // One TXT query for the record plus one address query for each of the 14 terms.
    EXPECT_EQ(fourteen.queries, 15u);
    EXPECT_EQ(harness.spf("limit15.spf.test", "198.51.100.1").result, "permerror");
    // a record that includes itself, and one that redirects to itself
    auto self = harness.spf("self.spf.test", "192.0.2.1");
    EXPECT_EQ(self.result, "permerror");
    // An upper bound, not an exact count: it shows that the recursion is cut off by a limit
    // instead of running until the guard expires.
    EXPECT_LE(self.queries, 16u);
    EXPECT_EQ(harness.spf("red-self.spf.test", "192.0.2.1").result, "permerror");
    // void lookups: two are allowed, the third is permerror
    EXPECT_EQ(harness.spf("void2.spf.test", "192.0.2.1").result, "fail");
    EXPECT_EQ(harness.spf("void3.spf.test", "192.0.2.1").result, "permerror");
    // 300 exchanges: permerror without a single address query
    auto many = harness.spf("mx-many.spf.test", "192.0.2.1");
    EXPECT_EQ(many.result, "permerror");
    // The TXT query and the MX query; the limit on exchanges has to be applied before any of their
    // addresses is asked for.
    EXPECT_EQ(many.queries, 2u);
}

// The ptr mechanism takes the names from the client's reverse record and accepts a name only if it
// resolves back to the client. Whoever controls the reverse zone can write any name there, so the
// forward step is what gives the name its weight. In the last check the validated name is
// good.spf.test, which is neither ptr-own.spf.test nor below it.
TEST_F(SpfDnsmasq, PtrValidation) {
    // 192.0.2.50 names good.spf.test, which resolves back to it
    EXPECT_EQ(harness.spf("ptr.spf.test", "192.0.2.50").result, "pass");
    // 192.0.2.51 names bad.spf.test, which resolves to 192.0.2.99
    EXPECT_EQ(harness.spf("ptr.spf.test", "192.0.2.51").result, "fail");
    // ptr without a domain compares with the current domain
    EXPECT_EQ(harness.spf("ptr-own.spf.test", "192.0.2.50").result, "fail");
}

TEST_F(SpfDnsmasq, ValidatedDomainsAndThePMacro) {
    // Unlike in Harness::spf() the test keeps the context to the end, because it compares the
    // query count across several requests.
    auto context = std::make_shared<Spf2::Context>(&harness.resolver(), &harness.loop(), "checker.example",
                                                   DNS::Ip("192.0.2.50"), "helo.example", "a@b.example");
    std::vector<std::vector<std::string>> seen;
    auto collect = [&](Spf2::ValidatedDomains const& domains) {
        seen.push_back(domains.names());
        // Two requests are started below, so the loop may stop only when the second one has been
        // answered.
        if (seen.size() == 2) harness.loop().stop();
    };
    context->domains(collect);
    context->domains(collect);
    // Neither callback may run inside domains() itself; the answers come from the loop.
    EXPECT_TRUE(seen.empty());
    harness.run();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::vector<std::string>{"good.spf.test"});
    EXPECT_EQ(seen[1], seen[0]);
    std::uint64_t queries = context->queries();
    EXPECT_EQ(queries, 2u);
    // a third call is answered from a tick, without a query
    context->domains([&](Spf2::ValidatedDomains const& domains) {
        seen.push_back(domains.names());
        harness.loop().stop();
    });
    harness.run();
    EXPECT_EQ(seen.size(), 3u);
    // The names are remembered by the context, so the count must not have moved since the first
    // two requests.
    EXPECT_EQ(context->queries(), queries);

    std::string expanded;
    // The p macro stands for the validated name of the client, so it draws on the same names as
    // domains() above. spec is a local that lasts past the run() below, so it is still there when
    // the callback comes.
    Spf2::Domain::Spec spec("%{p}");
    spec.evaluate(context.get(), "spf.test", [&](char const* text) {
        expanded = text;
        harness.loop().stop();
    });
    harness.run();
    EXPECT_EQ(expanded, "good.spf.test");
}

// Covers both entry points of the resolver: spfstatus() reports a full status object, spfcheck()
// reports the domain and the result and also returns whether a check was started. Each part clears
// the reports first, so the comparison covers one call.
TEST_F(SpfDnsmasq, ChecksThroughTheResolver) {
    Resolver& resolver = harness.resolver();
    // an empty sender checks the HELO name; the status keeps the empty sender
    resolver.spfstatus("checker.example", IpAddress("192.0.2.1"), "q-minus.spf.test", "", &harness);
    // The handler must not be called from within spfstatus(), so a caller can finish its own work
    // before the result arrives.
    EXPECT_TRUE(harness.reports.empty());
    harness.run();
    EXPECT_EQ(harness.reports, std::vector<std::string>{"status"});
    EXPECT_EQ(harness.statusResult, "fail");
    EXPECT_EQ(harness.statusHelo, "q-minus.spf.test");
    EXPECT_EQ(harness.statusSender, "");

    // a sender without '@': none, from the loop
    harness.reports.clear();
    resolver.spfstatus("checker.example", IpAddress("192.0.2.1"), "helo.example", "nobody", &harness);
    EXPECT_TRUE(harness.reports.empty());
    harness.run();
    EXPECT_EQ(harness.reports, std::vector<std::string>{"status"});
    EXPECT_EQ(harness.statusResult, "none");
    // With the same sender spfcheck() answers through its return value, so no run() follows.
    EXPECT_FALSE(resolver.spfcheck("checker.example", DNS::Ip("192.0.2.1"), "helo.example", "nobody", &harness));

    // two '@': the part behind the first (a name the server refuses)
    harness.reports.clear();
    EXPECT_TRUE(resolver.spfcheck("checker.example", DNS::Ip("192.0.2.1"), "helo.example", "a@q-plus.spf.test@x",
                                  &harness));
    harness.run();
    // The domain starts after the first '@' and keeps the second: "a@q-plus.spf.test@x" gives
    // "q-plus.spf.test@x", and the server's refusal becomes temperror, not none.
    EXPECT_EQ(harness.reports, std::vector<std::string>{"spf q-plus.spf.test@x temperror"});
    harness.reports.clear();
    EXPECT_TRUE(resolver.spfcheck("checker.example", DNS::Ip("192.0.2.1"), "helo.example", "a@q-plus.spf.test",
                                  &harness));
    harness.run();
    EXPECT_EQ(harness.reports, std::vector<std::string>{"spf q-plus.spf.test pass"});
    // Finished checks must leave the resolver's job list, including those that ended without a
    // usable domain.
    EXPECT_EQ(resolver.jobs(), 0u);
}

TEST_F(SpfDnsmasq, AddressJobs) {
    Resolver& resolver = harness.resolver();
    struct Case {
        // A function, not a started job: the job must begin after the reports of the row before it
        // were cleared. The number passed to ips() picks the family: 4 or 6 for one, 0 for both.
        std::function<void()> start;
        std::vector<std::string> reports;
        // A set, because the order in which IPv4 and IPv6 addresses arrive is not part of the
        // expectation. Rows that expect an error or a hostname leave it empty.
        std::set<std::string> addresses;
    } cases[] = {
        {[&] { resolver.ips("host.spf.test", 0, &harness); },
         {"ips host.spf.test"},
         {"192.0.2.10", "2001:db8::10"}},
        {[&] { resolver.ips("host.spf.test", 6, &harness); }, {"ips host.spf.test"}, {"2001:db8::10"}},
        {[&] { resolver.ips("six.spf.test", 4, &harness); },
         {"error six.spf.test no matching ip addresses"},
         {}},
        {[&] { resolver.ips("missing.spf.test", 0, &harness); },
         {"error missing.spf.test rcode 3 (NXDOMAIN): Non-Existent Domain"},
         {}},
        {[&] { resolver.mxips("mxl.spf.test", &harness); },
         {"mxips mxl.spf.test"},
         {"10 a.mxl.spf.test 192.0.2.1", "20 b.mxl.spf.test 192.0.2.2"}},
        // without MX records: the domain's own IPv4 addresses, preference 0
        {[&] { resolver.mxips("nomx.spf.test", &harness); }, {"mxips nomx.spf.test"}, {"0 nomx.spf.test 192.0.2.70"}},
        {[&] { resolver.mxips("missing.spf.test", &harness); },
         {"error missing.spf.test rcode 3 (NXDOMAIN): Non-Existent Domain"},
         {}},
        {[&] { resolver.mxips("noaddr.spf.test", &harness); },
         {"error noaddr.spf.test no ip addresses for the MX records"},
         {}},
        {[&] { resolver.hostname(IpAddress("192.0.2.50"), &harness); }, {"hostname 192.0.2.50 good.spf.test"}, {}},
        // a reverse name the server does not serve
        {[&] { resolver.hostname(IpAddress("192.0.2.77"), &harness); },
         {"error 192.0.2.77 rcode 5 (REFUSED): Query Refused"},
         {}},
    };
    for (auto& c : cases) {
        harness.reports.clear();
        harness.addresses.clear();
        c.start();
        // Errors too must come from the loop and not from inside the starting call.
        EXPECT_TRUE(harness.reports.empty());
        harness.run();
        EXPECT_EQ(harness.reports, c.reports);
        EXPECT_EQ(std::set<std::string>(harness.addresses.begin(), harness.addresses.end()), c.addresses)
            << (c.reports.empty() ? "" : c.reports[0]);
        // Checked after each row, so a job left behind is noticed at the row that caused it.
        EXPECT_EQ(resolver.jobs(), 0u);
    }
}

namespace {

// A blocking context that names the fixture in a resolver configuration of its own.
class BlockingLookups : public ::testing::Test {
protected:
    void SetUp() override {
        if (server().empty()) GTEST_SKIP() << "fixture spfdns is not running";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the context below reads it.
        std::ofstream(dir_.file("resolv.conf")) << "nameserver " << server() << "\noptions timeout:2 attempts:2\n";
        // A hosts file without entries, so no name can be answered from the machine's own one.
        std::ofstream(dir_.file("hosts")) << "";
        // Created here and not as a plain member, since it needs the two files and a running
        // fixture.
        context_ = std::make_unique<Context>(dir_.file("resolv.conf").c_str(), dir_.file("hosts").c_str());
    }

    // Keeps the order of the addresses, so comparisons with a vector also check the order, unlike
    // the set in AddressJobs.
    static std::vector<std::string> list(IpAddresses const& addresses) {
        std::vector<std::string> out;
        for (auto const& address : addresses) out.push_back(text(address));
        return out;
    }
    static std::vector<std::string> list(MxIpAddresses const& addresses) {
        std::vector<std::string> out;
        for (auto const& entry : addresses)
            out.push_back(std::to_string(entry.preference()) + " " + (entry.name() ? entry.name() : "-") + " " +
                          text(entry));
        return out;
    }
    // Returns the message of the library's exception, or an empty string if nothing was thrown.
    // Other exception types pass through and fail the test.
    template <typename F>
    static std::string error(F function) {
        try {
            function();
        } catch (Exception const& exception) {
            return exception.what();
        }
        return "";
    }

    // Declared before context_, so the context is destroyed first and the directory outlasts it.
    Testing::TempDir dir_;
    std::unique_ptr<Context> context_;
};

} // namespace

TEST_F(BlockingLookups, Addresses) {
    Context& c = *context_;
    EXPECT_EQ(c.nameservers(), std::vector<DNS::Ip>{DNS::Ip(server().c_str())});
    // An address given as text is returned as it is, even though IPv6 was asked for here.
    EXPECT_EQ(list(IpAddresses(c, "192.0.2.1", 6)), std::vector<std::string>{"192.0.2.1"});
    // The extra parentheses are needed because the preprocessor would split the macro argument at
    // the comma inside the braces. IPv4 is expected before IPv6.
    EXPECT_EQ(list(IpAddresses(c, "host.spf.test", 0)), (std::vector<std::string>{"192.0.2.10", "2001:db8::10"}));
    EXPECT_EQ(list(IpAddresses(c, "host.spf.test", 4)), std::vector<std::string>{"192.0.2.10"});
    EXPECT_EQ(list(IpAddresses(c, "six.spf.test", 0)), std::vector<std::string>{"2001:db8::6"});
    EXPECT_EQ(list(IpAddresses(c, "mail.spf.test", 0)), std::vector<std::string>{"192.0.2.20"});
    // The name exists but has no IPv4 address, which must stay distinguishable from a name that
    // does not exist, as in the next check.
    EXPECT_EQ(error([&] { IpAddresses(c, "six.spf.test", 4); }), "No records of this type");
    EXPECT_EQ(error([&] { IpAddresses(c, "missing.spf.test", 0); }), "rcode 3 (NXDOMAIN): Non-Existent Domain");
    EXPECT_EQ(error([&] { MxRecords(c, "host.spf.test"); }), "No records of this type");
}

TEST_F(BlockingLookups, MailExchangerAddresses) {
    Context& c = *context_;
    MxIpAddresses merged(c, "mxl.spf.test", 0);
    EXPECT_EQ(list(merged), (std::vector<std::string>{"10 a.mxl.spf.test 192.0.2.1", "20 b.mxl.spf.test 192.0.2.2"}));
    // a moved or copied list keeps names of its own
    MxIpAddresses moved(std::move(merged));
    MxIpAddresses copy(moved);
    EXPECT_EQ(list(copy), list(moved));
    // Both sides are character pointers, so this compares addresses, not text: the entry must
    // point into the records of the copy itself. Pointing into the source would pass a text
    // comparison and dangle once the source is gone.
    EXPECT_EQ(copy[0].name(), copy.records()[0].target());

    // no MX records: the domain's IPv4 addresses only, after "no records"
    MxIpAddresses nomx(c, "nomx.spf.test", 0);
    EXPECT_EQ(list(nomx), std::vector<std::string>{"0 nomx.spf.test 192.0.2.70"});
    MxIpAddresses copied = nomx;
    // The same pointer comparison for the fallback, where the entry's name is the list's own
    // domain string instead of an MX target.
    EXPECT_EQ(copied[0].name(), copied.domain().c_str());
    // The fallback gives no IPv6 address here, so asking for family 6 alone ends in an error.
    EXPECT_EQ(error([&] { MxIpAddresses(c, "nomx.spf.test", 6); }), "No records of this type");
    // exchanges without addresses: the domain's own
    EXPECT_EQ(list(MxIpAddresses(c, "noaddr.spf.test", 0)), std::vector<std::string>{"0 noaddr.spf.test 192.0.2.71"});
    // an exchange with only IPv6, asked for both
    EXPECT_EQ(list(MxIpAddresses(c, "mxsix.spf.test", 0)), std::vector<std::string>{"10 six.spf.test 2001:db8::6"});
    // NXDOMAIN: no fallback
    EXPECT_EQ(error([&] { MxIpAddresses(c, "missing.spf.test", 0); }), "rcode 3 (NXDOMAIN): Non-Existent Domain");

    // the merge rule
    MxIpAddresses list("example.org");
    list.append("a.example", 10, DNS::Ip("192.0.2.1"), 60);
    list.append("b.example", 20, DNS::Ip("192.0.2.1"), 70);
    // Same address again with preference 20 after 10: the entry with the lower value stays and no
    // second one is added.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].preference(), 10);
    // At equal preference the later entry replaces the earlier one, so name and ttl both become
    // those of c.example.
    list.append("c.example", 10, DNS::Ip("192.0.2.1"), 80);
    EXPECT_STREQ(list[0].name(), "c.example");
    EXPECT_EQ(list[0].ttl(), 80u);
}

TEST_F(BlockingLookups, SpfStatus) {
    // the blocking check returns once the result is in, with the loop stopped
    SpfStatus fail(*context_, "checker.example", IpAddress("198.51.100.1"), "helo.example", "user@ip4.spf.test");
    EXPECT_STREQ(fail.result(), "fail");
    // A fail comes without an explanation text.
    EXPECT_EQ(fail.explanation(), "");
    // Uses the constructor arguments as std::string, where the others pass character pointers. The
    // client is the one whose reverse name is confirmed in PtrValidation.
    SpfStatus pass(*context_, "checker.example", IpAddress("192.0.2.50"), std::string("helo.example"),
                   std::string("user@ptr.spf.test"));
    EXPECT_STREQ(pass.result(), "pass");
    // without '@' the whole sender is the domain
    SpfStatus bare(*context_, "checker.example", IpAddress("192.0.2.1"), "helo.example", "q-plus.spf.test");
    EXPECT_STREQ(bare.result(), "pass");
    // Made without a context, so no lookup takes place: the result is none, and a null sender
    // reads as an empty string.
    SpfStatus unchecked("helo.example", nullptr);
    EXPECT_STREQ(unchecked.result(), "none");
    EXPECT_EQ(unchecked.sender(), "");
}

// The system's settings, read in a private mount namespace whose resolver
// configuration names the fixture and an IPv6 server: the IPv6 entry of the C
// library's state is read as IPv6, not as 0.0.0.0, and lookups work.
TEST_F(BlockingLookups, SystemSettingsWithAnIpv6Server) {
    std::string conf = dir_.file("system.conf");
    // The order of the two servers matters, because the child compares the list it reads entry by
    // entry.
    std::ofstream(conf) << "nameserver " << server() << "\nnameserver 2001:db8::53\noptions timeout:2 attempts:1\n";
    // the child does real work (and may log): fork through the process log, so that no
    // lock of its thread is left held in the child
    pid_t child = Global::log.fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code: 77 when the namespace cannot be set up, 1 for wrong
    // name servers, 2 for the address lookup, 3 for the SPF result, 4 for an exception. It leaves
    // by _exit(), so the exit handlers and buffered output inherited from the parent are not run
    // or written a second time.
    if (child == 0) {
        // Needs a privilege that an ordinary user or a container often lacks, hence the separate
        // code.
        if (unshare(CLONE_NEWNS) != 0) _exit(77);
        // Without this a shared root mount would pass the bind mount below on to the rest of the
        // system.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        // Covers /etc/resolv.conf for this process alone, and must come before the default Context
        // below reads the system's settings.
        if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) _exit(77);
        try {
            Context system;
            if (system.nameservers() != std::vector<DNS::Ip>{DNS::Ip(server().c_str()), DNS::Ip("2001:db8::53")}) _exit(1);
            if (IpAddresses(system, "host.spf.test", 4).size() != 1) _exit(2);
            SpfStatus status(system, "checker.example", IpAddress("192.0.2.77"), "helo.example", "a@ip4.spf.test");
            if (std::string(status.result()) != "pass") _exit(3);
        } catch (...) {
            // An exception must not leave this block, or the child would go on running tests as a
            // second copy of the parent.
            _exit(4);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code means something only after a normal exit; a child killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    // A missing privilege says nothing about the code under test, so it skips the test instead of
    // failing it.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
