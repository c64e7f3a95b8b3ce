// The resolver front end against a scripted name server on loopback: literals,
// names that cannot be queried, time-outs, failure codes, the authenticated
// bit, cancelled lookups, a resolver that goes first and handlers that throw.
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/resolver/ipaddress.h"
#include "dns/resolver/jobs.h"
#include "dns/resolver/resolver.h"
#include "dns/resolver/resources.h"
#include "recorder.h"
#include "responder.h"

using Testing::Responder;
using namespace Testing::Wire;
using Tavolen::Dns::Resolver;

namespace {

struct Harness : Tavolen::Event::TimerHandler {
    Tavolen::Event::ThreadLoop loop;
    std::unique_ptr<Resolver> resolver = std::make_unique<Resolver>(&loop, false);
    Testing::Recorder recorder{[this] { loop.stop(); }};

    explicit Harness(char const* server = nullptr) {
        resolver->interval(0.2);
        resolver->timeout(0.4);
        resolver->attempts(2);
        if (server) resolver->nameservers({DNS::Ip(server)});
    }
    // runs until the recorder has the reports or the limit passes
    void run(std::size_t reports, double limit = 3.0) {
        recorder.wanted = reports;
        if (recorder.reports.size() >= reports) return;
        Tavolen::Event::TimerWatcher guard(&loop, this, limit);
        loop.run();
    }
    void onExpired() override { loop.stop(); }
};

std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// the first question of a request, to echo it in an answer
Bytes question(Bytes const& request) {
    std::size_t end = 12;
    while (request[end] != 0) end += request[end] + 1u;
    return Bytes(request.begin() + 12, request.begin() + long(end) + 5);
}

Bytes tlsaAnswer(Bytes const& request, bool authenticated) {
    Bytes out = header(unsigned(request[0] << 8 | request[1]), 0x81, authenticated ? 0xa0 : 0x80, 1, 1, 0, 0);
    Bytes q = question(request);
    out.insert(out.end(), q.begin(), q.end());
    Bytes data{3, 1, 1, 0xaa, 0xbb};
    record(out, questionName(request), ns_t_tlsa, 60, data);
    return out;
}

Bytes txtAnswer(Bytes const& request, std::string const& text) {
    Bytes out = header(unsigned(request[0] << 8 | request[1]), 0x81, 0x80, 1, 1, 0, 0);
    Bytes q = question(request);
    out.insert(out.end(), q.begin(), q.end());
    // the length byte, then the text (made in one piece: growing a one-byte vector by
    // the text's range trips g++ 12's array-bounds warning at -O2)
    Bytes data(1 + text.size());
    data[0] = static_cast<unsigned char>(text.size());
    std::copy(text.begin(), text.end(), data.begin() + 1);
    record(out, questionName(request), ns_t_txt, 60, data);
    return out;
}

} // namespace

TEST(DnsResolverFront, IpLiteralsAnswerFromTheLoop) {
    Harness h;
    EXPECT_TRUE(h.resolver->iplookup("192.0.2.7", 0, &h.recorder));
    EXPECT_TRUE(h.resolver->iplookup("::ffff:192.0.2.7", 6, &h.recorder));
    EXPECT_TRUE(h.resolver->iplookup("2001:db8::1", 4, &h.recorder));
    EXPECT_FALSE(h.resolver->iplookup("mail.example.org", 0, &h.recorder));
    EXPECT_FALSE(h.resolver->iplookup(nullptr, 0, &h.recorder));
    EXPECT_TRUE(h.recorder.reports.empty());
    h.run(3);
    // idle reports come in no particular order
    EXPECT_EQ(sorted(h.recorder.reports), sorted({"ips 192.0.2.7: 192.0.2.7/3600",
                                                  "ips ::ffff:192.0.2.7: 192.0.2.7/3600",
                                                  "ips 2001:db8::1: 2001:db8::1/3600"}));
}

TEST(DnsResolverFront, NamesThatCannotBeQueried) {
    Harness h("127.53.9.250");
    std::string label(64, 'a');
    std::string bad = label + ".example.org";
    h.resolver->mxrecords(bad.c_str(), &h.recorder);
    h.resolver->dmarcrecords(bad.c_str(), &h.recorder);
    h.resolver->dkimrecords("example.org", bad.c_str(), &h.recorder);
    h.resolver->tlsarecords(bad.c_str(), 25, "tcp", &h.recorder);
    Testing::KindOnly kinds;
    h.resolver->txtrecords(bad.c_str(), &kinds);
    h.resolver->txtrecords(nullptr, &kinds);
    EXPECT_TRUE(h.recorder.reports.empty());
    EXPECT_EQ(h.resolver->jobs(), 0u);
    h.run(4);
    // the DMARC lookup reports the domain, not the name it would have asked
    EXPECT_EQ(sorted(h.recorder.reports), sorted({"error " + bad + " exception 5 invalid domain name",
                                                  "error " + bad + " exception 5 invalid domain name",
                                                  "dkim error example.org " + bad + " exception 5 invalid domain name",
                                                  "tlsa error " + bad + " 25 tcp exception 5 invalid domain name"}));
    EXPECT_EQ(sorted(kinds.reports), sorted({bad + " 5 invalid domain name", " 5 invalid domain name"}));
}

TEST(DnsResolverFront, TimeoutAndFailureCodes) {
    Harness h("127.53.9.2");
    Responder server(&h.loop, "127.53.9.2", false);
    server.script = [](Responder& r, Responder::Query const& q) {
        if (q.name() == "servfail.example") r.reply(q, answer(q.bytes, Reply{.rcode = 2}));
        if (q.name() == "refused.example") r.reply(q, answer(q.bytes, Reply{.rcode = 5}));
    };
    Testing::KindOnly kinds;
    h.resolver->mxrecords("silent.example", &h.recorder);
    h.resolver->txtrecords("servfail.example", &h.recorder);
    h.resolver->arecords("servfail.example", &kinds);
    h.resolver->caarecords("refused.example", &kinds);
    EXPECT_EQ(h.resolver->jobs(), 4u);
    h.run(2, 5.0);
    ASSERT_EQ(h.recorder.reports.size(), 2u);
    EXPECT_EQ(h.recorder.reports[0], "error servfail.example rcode 1 rcode 2 (SERVFAIL): Server Failure");
    EXPECT_EQ(h.recorder.reports[1], "error silent.example timeout 1 DNS request timeout");
    ASSERT_EQ(kinds.reports.size(), 2u);
    EXPECT_EQ(kinds.reports[0], "servfail.example 1 rcode 2 (SERVFAIL): Server Failure");
    EXPECT_EQ(kinds.reports[1], "refused.example 1 rcode 5 (REFUSED): Query Refused");
    EXPECT_EQ(h.resolver->jobs(), 0u);
}

// The addresses of a name: a temporary failure of the A or the AAAA query (SERVFAIL,
// REFUSED, no answer) leaves the lookup to the other one's addresses; only when neither
// has any is the failure reported, as the temporary one it is.
TEST(DnsResolverFront, OneFamilyFailingForNowLeavesTheOther) {
    Harness h("127.53.9.3");
    Responder server(&h.loop, "127.53.9.3", false);
    auto type = [](Bytes const& request) {
        std::size_t end = 12;
        while (request[end] != 0) end += request[end] + 1u;
        return int(request[end + 1] << 8 | request[end + 2]);
    };
    server.script = [&](Responder& r, Responder::Query const& q) {
        std::string name = q.name();
        bool aaaa = type(q.bytes) == ns_t_aaaa;
        std::string label = name.substr(0, name.find('.'));
        if (!aaaa) {
            if (label == "empty") return r.reply(q, answer(q.bytes, Reply{.rcode = 2}));
            if (label == "nothing") return r.reply(q, answer(q.bytes, Reply{}));
            return r.reply(q, answer(q.bytes, Reply{.addresses = {"192.0.2.10"}}));
        }
        if (label == "refused" || label == "empty") return r.reply(q, answer(q.bytes, Reply{.rcode = 5}));
        if (label == "servfail" || label == "nothing") return r.reply(q, answer(q.bytes, Reply{.rcode = 2}));
        if (label == "nxdomain") return r.reply(q, answer(q.bytes, Reply{.rcode = 3}));
        // "silent": no answer to AAAA
    };
    for (char const* name : {"refused.example", "servfail.example", "silent.example", "nxdomain.example",
                             "empty.example", "nothing.example"})
        h.resolver->ips(name, 0, &h.recorder);
    h.run(6, 5.0);
    auto reports = sorted(h.recorder.reports);
    ASSERT_EQ(reports.size(), 6u);
    auto find = [&](std::string const& start) {
        for (auto const& line : reports)
            if (line.starts_with(start)) return line;
        return std::string();
    };
    EXPECT_TRUE(find("ips refused.example: 192.0.2.10/").size()) << testing::PrintToString(reports);
    EXPECT_TRUE(find("ips servfail.example: 192.0.2.10/").size()) << testing::PrintToString(reports);
    EXPECT_TRUE(find("ips silent.example: 192.0.2.10/").size()) << testing::PrintToString(reports);
    // a name that does not exist for one family is no temporary failure: as before
    EXPECT_TRUE(find("error nxdomain.example rcode").size()) << testing::PrintToString(reports);
    // neither answered an address: the failure, temporary, not "no addresses"
    EXPECT_EQ(find("error empty.example"), "error empty.example rcode 1 rcode 2 (SERVFAIL): Server Failure");
    EXPECT_EQ(find("error nothing.example"), "error nothing.example rcode 1 rcode 2 (SERVFAIL): Server Failure");
    EXPECT_EQ(h.resolver->jobs(), 0u);
}

TEST(DnsResolverFront, TlsaRecordsCarryTheAuthenticatedBit) {
    Harness h("127.53.9.3");
    Responder server(&h.loop, "127.53.9.3", false);
    server.script = [](Responder& r, Responder::Query const& q) {
        r.reply(q, tlsaAnswer(q.bytes, q.name().find("secure") != std::string::npos));
    };
    char const* secure = "mx.secure.example";
    char const* plain = "mx.plain.example";
    char const* tcp = "tcp";
    h.resolver->tlsarecords(secure, 25, tcp, &h.recorder);
    h.resolver->tlsarecords(plain, 465, tcp, &h.recorder);
    h.run(2);
    ASSERT_EQ(server.queries().size(), 2u);
    EXPECT_EQ(server.queries()[0].name(), "_25._tcp.mx.secure.example");
    EXPECT_EQ(questionType(server.queries()[0].bytes), unsigned(ns_t_tlsa));
    EXPECT_EQ(server.queries()[1].name(), "_465._tcp.mx.plain.example");
    ASSERT_EQ(h.recorder.reports.size(), 2u);
    EXPECT_EQ(h.recorder.reports[0], "tlsa mx.secure.example 25 tcp: 3 1 1 2 ad");
    EXPECT_EQ(h.recorder.reports[1], "tlsa mx.plain.example 465 tcp: 3 1 1 2");
    // the caller's own texts come back
    EXPECT_EQ(h.recorder.tlsaHost, plain);
    EXPECT_EQ(h.recorder.tlsaProtocol, tcp);
}

TEST(DnsResolverFront, CancelledJobsAreFreedWithoutReport) {
    Harness h("127.53.9.4");
    Responder server(&h.loop, "127.53.9.4", false);
    auto* job = new Tavolen::Dns::Job<Tavolen::Dns::MxRecords>(h.resolver.get(), &h.recorder);
    DNS::Operation* operation = h.resolver->query("cancel.example", ns_t_mx, h.resolver->bits(), job);
    ASSERT_NE(operation, nullptr);
    EXPECT_EQ(h.resolver->jobs(), 1u);
    operation->cancel();
    EXPECT_EQ(h.resolver->jobs(), 0u);
    h.run(1, 1.0);
    EXPECT_TRUE(h.recorder.reports.empty());
}

TEST(DnsResolverFront, DestroyedResolverFreesItsJobsWithoutReport) {
    Harness h("127.53.9.5");
    Responder server(&h.loop, "127.53.9.5", false);
    server.script = [](Responder& r, Responder::Query const& q) {
        r.reply(q, answer(q.bytes, Reply{.addresses = {"192.0.2.1"}}));
    };
    h.resolver->arecords("gone.example", &h.recorder);
    h.resolver->mxrecords("gone.example", &h.recorder);
    h.resolver->dkimrecords("gone.example", "s1", &h.recorder);
    EXPECT_EQ(h.resolver->jobs(), 3u);
    // the leak checker of the sanitizer build sees jobs that stay behind
    h.resolver.reset();
    h.run(1, 0.5);
    EXPECT_TRUE(h.recorder.reports.empty());
}

TEST(DnsResolverFront, HandlersThatThrowOrDestroyTheResolver) {
    Harness h("127.53.9.6");
    Responder server(&h.loop, "127.53.9.6", false);
    server.script = [](Responder& r, Responder::Query const& q) {
        r.reply(q, answer(q.bytes, Reply{.addresses = {"192.0.2.1"}}));
    };
    h.recorder.throwing = [](std::string const& name) {
        if (name == "dns.example") throw Tavolen::Dns::Exception("handler refused", Tavolen::Dns::NxDomain);
        if (name == "other.example") throw std::runtime_error("handler broke");
    };
    h.resolver->arecords("dns.example", &h.recorder);
    h.resolver->arecords("other.example", &h.recorder);
    h.run(4);
    ASSERT_EQ(h.recorder.reports.size(), 4u);
    EXPECT_EQ(h.recorder.reports[0], "a dns.example: 192.0.2.1");
    EXPECT_EQ(h.recorder.reports[1], "error dns.example exception 2 handler refused");
    EXPECT_EQ(h.recorder.reports[2], "a other.example: 192.0.2.1");
    EXPECT_EQ(h.recorder.reports[3], "error other.example exception 5 Unknown Error");
    EXPECT_EQ(h.resolver->jobs(), 0u);

    // a handler that destroys the resolver in its report; the other lookup ends silently
    h.recorder.throwing = nullptr;
    h.recorder.reports.clear();
    h.recorder.onReport = [&h] { h.resolver.reset(); };
    h.resolver->arecords("first.example", &h.recorder);
    h.resolver->arecords("second.example", &h.recorder);
    h.run(2, 1.0);
    ASSERT_EQ(h.recorder.reports.size(), 1u);
    EXPECT_EQ(h.resolver, nullptr);
}

namespace {

// counts the reports the recorder has no line for: SPF statuses and results, names of
// addresses
struct Counting : Testing::Recorder {
    using Testing::Recorder::Recorder;
    using Testing::Recorder::onError;
    using Testing::Recorder::onResolved;
    int others = 0;
    void onResolved(Tavolen::Dns::SpfStatus&&) override { ++others; }
    void onResolved(char const*, char const*) override { ++others; }
    void onResolved(Tavolen::Dns::IpAddress const&, Tavolen::Dns::Hostname&&) override { ++others; }
    void onError(Tavolen::Dns::IpAddress const&, Tavolen::Dns::Exception const&) override { ++others; }
    std::size_t total() const { return reports.size() + std::size_t(others); }
};

// runs the loop until the core has no lookup in flight (or the limit passes)
struct Drain : Tavolen::Event::TimerHandler {
    Drain(Resolver* r, Tavolen::Event::ThreadLoop* l) : resolver(r), loop(l) {}
    Resolver* resolver;
    Tavolen::Event::ThreadLoop* loop;
    void onExpired() override {
        if (resolver->inflight() == 0) loop->stop();
    }
    void run(double limit) {
        Tavolen::Event::TimerWatcher poll(loop, this, 0.05, 0.05);
        struct Stop : Tavolen::Event::TimerHandler {
            Tavolen::Event::ThreadLoop* loop;
            void onExpired() override { loop->stop(); }
        } stop;
        stop.loop = loop;
        Tavolen::Event::TimerWatcher guard(loop, &stop, limit);
        loop->run();
    }
};

} // namespace

// Every kind of lookup of one handler withdrawn while its queries are out at a silent
// server: none reports, the handler is freed at once (the sanitizer sees any later
// touch), the slots come free, and another handler's lookups go on. A cancel from
// inside a report works the same.
TEST(DnsResolverFront, CancelWithdrawsEveryLookupOfAHandler) {
    Harness h("127.53.9.7");
    Responder server(&h.loop, "127.53.9.7", false);
    server.script = [](Responder& r, Responder::Query const& q) {
        if (q.name() == "kept.example") r.reply(q, answer(q.bytes, Reply{.addresses = {"192.0.2.1"}}));
    };
    auto gone = std::make_unique<Counting>(nullptr);
    auto later = std::make_unique<Counting>(nullptr);
    Tavolen::Dns::Resolver& r = *h.resolver;
    std::string bad = std::string(64, 'a') + ".example";
    r.arecords("silent.example", gone.get());
    r.mxrecords("silent.example", gone.get());
    r.dkimrecords("silent.example", "s1", gone.get());
    r.dmarcrecords("silent.example", gone.get());
    r.tlsarecords("silent.example", 25, "tcp", gone.get());
    r.ips("silent.example", 0, gone.get());
    r.mxips("silent.example", gone.get());
    r.hostname(Tavolen::Dns::IpAddress("192.0.2.5"), gone.get());
    r.spfstatus("mx.test", Tavolen::Dns::IpAddress("192.0.2.5"), "helo.test", "s@silent.example", gone.get());
    EXPECT_TRUE(r.spfcheck("mx.test", DNS::Ip("192.0.2.5"), "helo.test", "t@silent.example", gone.get()));
    // reports from the next idle turn: an SPF check without a domain, a literal, names
    // that cannot be queried
    r.spfstatus("mx.test", Tavolen::Dns::IpAddress("192.0.2.5"), "helo.test", "nodomain", gone.get());
    EXPECT_TRUE(r.iplookup("192.0.2.9", 0, gone.get()));
    r.txtrecords(bad.c_str(), gone.get());
    r.dkimrecords("silent.example", bad.c_str(), gone.get());
    r.arecords("later.example", later.get());
    r.arecords("kept.example", &h.recorder);
    // a, mx, dkim, dmarc, tlsa, ips (two), mx ips, ptr, two SPF walks, later, kept
    EXPECT_EQ(r.inflight(), 13u);
    EXPECT_EQ(r.cancel(gone.get()), 14u);
    gone.reset();
    EXPECT_EQ(r.cancel(gone.get()), 0u);
    // the SPF walks go on, unreported; later and kept are still out
    EXPECT_EQ(r.inflight(), 4u);
    EXPECT_EQ(r.jobs(), 2u);
    EXPECT_EQ(r.callers(), 2u);

    // kept is answered; in its report the other handler withdraws and goes
    h.recorder.onReport = [&] {
        EXPECT_EQ(r.cancel(later.get()), 1u);
        later.reset();
    };
    h.run(1);
    ASSERT_EQ(h.recorder.reports.size(), 1u);
    EXPECT_EQ(h.recorder.reports[0], "a kept.example: 192.0.2.1");
    EXPECT_EQ(later, nullptr);
    // the SPF walks end on their own time-outs and free themselves (the leak checker
    // sees anything left)
    Drain drain(h.resolver.get(), &h.loop);
    drain.run(10.0);
    EXPECT_EQ(r.inflight(), 0u);
    EXPECT_EQ(r.callers(), 0u);
    EXPECT_EQ(h.recorder.reports.size(), 1u);
}

// A withdrawn lookup stays withdrawn when its answer was already on the way: the
// answer that arrives after the cancel is dropped.
TEST(DnsResolverFront, AnswerAfterTheCancelIsDropped) {
    Harness h("127.53.9.8");
    Responder server(&h.loop, "127.53.9.8", false);
    server.script = [](Responder& r, Responder::Query const& q) {
        r.reply(q, answer(q.bytes, Reply{.addresses = {"192.0.2.1"}}));
    };
    auto gone = std::make_unique<Counting>(nullptr);
    h.resolver->arecords("one.example", gone.get());
    h.resolver->arecords("two.example", &h.recorder);
    h.recorder.wanted = 1;
    // both answers are read in the same turn: the first report withdraws the other
    // lookup's handler, whatever the order
    h.recorder.onReport = [&] {
        h.resolver->cancel(gone.get());
        gone.reset();
    };
    h.run(1);
    EXPECT_EQ(h.recorder.reports.size(), 1u);
    Drain drain(h.resolver.get(), &h.loop);
    drain.run(3.0);
    EXPECT_EQ(h.resolver->jobs(), 0u);
}

// A withdrawn SPF check whose record arrives afterwards starts none of the queries its
// terms would ask: the walk ends at once.
TEST(DnsResolverFront, WithdrawnSpfCheckStartsNoFurtherQuery) {
    Harness h("127.53.9.9");
    Responder server(&h.loop, "127.53.9.9", false);
    server.script = [](Responder& r, Responder::Query const& q) {
        if (q.name() == "spf.example") r.reply(q, txtAnswer(q.bytes, "v=spf1 a:one.example mx:two.example -all"));
    };
    auto gone = std::make_unique<Counting>(nullptr);
    h.resolver->spfstatus("mx.test", Tavolen::Dns::IpAddress("192.0.2.5"), "helo.test", "s@spf.example", gone.get());
    EXPECT_EQ(h.resolver->cancel(gone.get()), 1u);
    gone.reset();
    Drain drain(h.resolver.get(), &h.loop);
    drain.run(5.0);
    ASSERT_EQ(server.queries().size(), 1u);
    EXPECT_EQ(server.queries()[0].name(), "spf.example");
    EXPECT_EQ(h.resolver->inflight(), 0u);
}
