// The lookup of a recipient domain against a private name server on loopback: mail
// exchangers and their addresses, the fallback of a domain without MX records, a null
// MX, failures of the MX lookup and of single hosts, smarthost names looked up directly,
// and the counts of the counted resolver, which every lookup leaves as it found them.
#include <gtest/gtest.h>
#include <fstream>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/resolver/resolver.h"
#include "fixture.h"
#include "status/core/clock.h"
#include "status/root/counteddns.h"
#include "status/root/domainjob.h"

namespace {

class Recorder : public Status::DomainJob::Handler, public Tavolen::Event::TimerHandler {
public:
    explicit Recorder(Tavolen::Event::ThreadLoop* loop) : loop_(loop) {}

    void onResolved(Identifier::MX&& mx, Identifier::Ips&& ips) override {
        outcome = "resolved";
        for (auto const& server : mx.mxs.servers) servers.push_back(server.name.ascii());
        for (auto const& entry : ips.entries)
            addresses.push_back(std::string(DNS::Printable(entry.ip).data()) + " " + entry.name.ascii() + " ttl " +
                                std::to_string(entry.ttl > 0));
        done();
    }
    void onError(std::vector<Status::DomainJob::Error>&& list) override {
        outcome = "errors";
        for (auto const& error : list) errors.push_back(error.name + " " + std::to_string(int(error.error)));
        done();
    }
    void onError(char const* name, Tavolen::Dns::Error error, char const* message) override {
        outcome = std::string("failed ") + name + " " + std::to_string(int(error)) + " " + message;
        done();
    }
    void onExpired() override { loop_->stop(); }

    // runs the loop until the report (at most 20 s)
    void wait() {
        Tavolen::Event::TimerWatcher guard(loop_, this, 20.0);
        if (reports == 0) loop_->run();
    }

    std::string outcome;
    int reports = 0;
    std::vector<std::string> servers, addresses, errors;

private:
    void done() {
        ++reports;
        loop_->stop();
    }
    Tavolen::Event::ThreadLoop* loop_;
};

class DomainJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string address = Testing::fixtureValue("rootdns", "address");
        if (address.empty()) GTEST_SKIP() << "needs the rootdns fixture";
        std::ofstream(dir_.file("resolv.conf")) << "nameserver " << address << "\n";
        std::ofstream(dir_.file("hosts")) << "";
        dns_ = std::make_unique<Status::CountedDns>(&clock_, &loop_, nullptr, dir_.file("resolv.conf").c_str(),
                                                    dir_.file("hosts").c_str());
        dns_->resolver().timeout(2.0);
        dns_->resolver().interval(1.0);
    }

    // runs one job to its report
    Recorder run(char const* name, bool direct = false, bool tlsa = false) {
        Recorder recorder(&loop_);
        new Status::DomainJob(&loop_, dns_.get(), name, direct, tlsa, &recorder);
        recorder.wait();
        EXPECT_EQ(recorder.reports, 1) << name;
        EXPECT_EQ(dns_->inflight(), 0u) << name;
        return recorder;
    }

    // runs the loop until no lookup is in flight (at most 20 s)
    void drain() {
        struct Poll : Tavolen::Event::TimerHandler {
            Status::CountedDns* dns;
            Tavolen::Event::ThreadLoop* loop;
            int rounds = 0;
            void onExpired() override {
                if (dns->inflight() == 0 || ++rounds > 400) loop->stop();
            }
        } poll;
        poll.dns = dns_.get();
        poll.loop = &loop_;
        Tavolen::Event::TimerWatcher timer(&loop_, &poll, 0.05, 0.05);
        loop_.run();
    }

    Testing::TempDir dir_;
    Tavolen::Event::ThreadLoop loop_;
    Status::Clock clock_{&loop_};
    std::unique_ptr<Status::CountedDns> dns_;
};

TEST_F(DomainJobTest, MailExchangersAndTheirAddresses) {
    auto alpha = run("alpha.test");
    EXPECT_EQ(alpha.outcome, "resolved");
    EXPECT_EQ(alpha.servers, (std::vector<std::string>{"mx.shared.test"}));
    EXPECT_EQ(alpha.addresses, (std::vector<std::string>{"127.0.1.1 mx.shared.test ttl 1"}));
    // one host of two fails: the other's addresses, the failure not reported
    auto mixed = run("mixed.test");
    EXPECT_EQ(mixed.outcome, "resolved");
    EXPECT_EQ(mixed.servers.size(), 2u);
    EXPECT_EQ(mixed.addresses, (std::vector<std::string>{"127.0.1.2 mx.good.test ttl 1"}));
    // every started lookup completed: each MX lookup and one per host
    EXPECT_EQ(dns_->started().value(), 5u);
    EXPECT_EQ(dns_->completed().value(), 5u);
}

TEST_F(DomainJobTest, DomainWithoutMxIsItsOwnServer) {
    auto nomx = run("nomx.test");
    EXPECT_EQ(nomx.outcome, "resolved");
    EXPECT_TRUE(nomx.servers.empty());
    ASSERT_FALSE(nomx.addresses.empty());
    for (auto const& address : nomx.addresses) EXPECT_NE(address.find(" nomx.test "), std::string::npos) << address;
    // a smarthost name is looked up directly, its MX records play no part
    auto relay = run("relay.test", true);
    EXPECT_EQ(relay.outcome, "resolved");
    EXPECT_TRUE(relay.servers.empty());
    EXPECT_EQ(relay.addresses, (std::vector<std::string>{"127.0.1.4 relay.test ttl 1"}));
}

// An address literal is its own mail server: nothing is asked of the name server (an
// MX question for "[127.0.1.9]" has no answer and failed until the message expired).
TEST_F(DomainJobTest, AddressLiteralsAreTheirOwnServer) {
    struct Case {
        char const* name;
        char const* address;
    };
    for (auto const& c : {Case{"[127.0.1.9]", "127.0.1.9 127.0.1.9 ttl 1"},
                          Case{"[IPv6:2001:db8::7]", "2001:db8::7 2001:db8::7 ttl 1"},
                          Case{"[ipv6:::1]", "::1 ::1 ttl 1"}}) {
        auto literal = run(c.name, false, true);
        EXPECT_EQ(literal.outcome, "resolved") << c.name;
        EXPECT_TRUE(literal.servers.empty()) << c.name;
        EXPECT_EQ(literal.addresses, std::vector<std::string>{c.address}) << c.name;
    }
    EXPECT_EQ(dns_->started().value(), 3u);
}

TEST_F(DomainJobTest, FailuresOfTheMxLookupAndOfEveryHost) {
    // the name does not exist: the single-error report, no address lookups
    auto missing = run("nosuch.test");
    EXPECT_EQ(missing.outcome.rfind("failed nosuch.test 2 ", 0), 0u) << missing.outcome;
    EXPECT_EQ(dns_->started().value(), 1u);
    // a null MX accepts no mail: reported as a failed MX lookup, nothing looked up
    auto null = run("nullmx.test");
    EXPECT_EQ(null.outcome, "failed nullmx.test 2 null MX");
    EXPECT_EQ(dns_->started().value(), 2u);
    // every host fails: one error per failed lookup
    auto dead = run("dead.test");
    EXPECT_EQ(dead.outcome, "errors");
    EXPECT_EQ(dead.errors.size(), 2u);
    for (auto const& error : dead.errors) EXPECT_EQ(error.substr(error.size() - 2), " 2") << error;
}

TEST_F(DomainJobTest, TlsaFailureNeverFailsTheDomain) {
    // no TLSA records anywhere: the domain still resolves with its addresses
    auto alpha = run("alpha.test", false, true);
    EXPECT_EQ(alpha.outcome, "resolved");
    EXPECT_EQ(alpha.addresses.size(), 1u);
    // without any address the TLSA failure is listed with the text "tlsa"
    auto dead = run("mx.gone.test", true, true);
    EXPECT_EQ(dead.outcome, "errors");
    EXPECT_EQ(dead.errors.size(), 2u);
}

TEST_F(DomainJobTest, DetachedHandlerHearsNothingAndTeardownFreesRunningJobs) {
    Recorder recorder(&loop_);
    auto* job = new Status::DomainJob(&loop_, dns_.get(), "alpha.test", false, false, &recorder);
    job->detach();
    drain();
    EXPECT_EQ(dns_->inflight(), 0u);
    EXPECT_EQ(dns_->completed().value(), 2u);
    EXPECT_EQ(recorder.reports, 0);
    // a job still running when the resolver goes is freed with it (no leak, no report)
    Recorder late(&loop_);
    new Status::DomainJob(&loop_, dns_.get(), "alpha.test", false, false, &late);
    dns_.reset();
    EXPECT_EQ(late.reports, 0);
}

} // namespace

namespace {

// An answer under a name that cannot be a host name becomes an error of value 5 with
// the conversion's text; nothing is thrown out of the callback.
TEST(DomainJobAnswers, InvalidHostNameBecomesAnError) {
    Testing::TempDir dir;
    std::ofstream(dir.file("hosts")) << "";
    Tavolen::Event::ThreadLoop loop;
    Status::Clock clock(&loop);
    // no name server: the lookup it starts never answers, the test answers instead
    Status::CountedDns dns(&clock, &loop, nullptr, nullptr, dir.file("hosts").c_str());
    Recorder recorder(&loop);
    auto* job = new Status::DomainJob(&loop, &dns, "relay.test", true, false, &recorder);
    EXPECT_NO_THROW(job->onResolved("bad\xff\xfe.test", Tavolen::Dns::IpAddresses()));
    EXPECT_EQ(recorder.outcome, "errors");
    ASSERT_EQ(recorder.errors.size(), 1u);
    EXPECT_EQ(recorder.errors[0], "bad\xff\xfe.test 5");
}

} // namespace
