// End to end against a private dnsmasq on loopback (fixture dnsmasq).
#include <gtest/gtest.h>
#include <map>
#include <set>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/core/context.h"
#include "dns/core/message.h"
#include "fixture.h"

namespace {

// Sends real queries through DNS::Context to a local dnsmasq and collects each outcome in a
// Result. Lookups owns the event loop and the context. Its run() starts one query, and the success
// or failure callback fills the Result and stops the loop. A timer of five seconds stops the loop
// as well, in which case finals stays 0 and rcode stays -1. Tests have to check ready() first,
// because without the fixture's address no name server is set.
struct Result {
    int finals = 0;
    int rcode = -1;
    std::set<std::string> values;
};

class Lookups : public Tavolen::Event::TimerHandler {
public:
    Lookups() {
        std::string address = Testing::fixtureValue("dnsmasq", "address");
        if (address.empty()) return;
        context_->nameservers({DNS::Ip(address.c_str())});
        context_->interval(0.5);
        // Two attempts of one second each stay below the five seconds after which run() gives up.
        context_->timeout(1.0);
        context_->attempts(2);
        ready_ = true;
    }
    bool ready() const { return ready_; }

    Result run(char const* name, ns_type type) {
        Result result;
        auto success = [&](DNS::Operation const*, DNS::Response const& response) {
            // Counted rather than set to 1, so that a query which reports its end twice is
            // noticed.
            ++result.finals;
            result.rcode = 0;
            for (std::size_t i = 0; i < response.records(ns_s_an); ++i) {
                DNS::Answer answer(response, i);
                // An answer section may hold other types than the one asked for, such as the CNAME
                // that leads to the record.
                if (answer.type() != type) continue;
                switch (answer.type()) {
                case ns_t_a:
                case ns_t_aaaa:
                    result.values.insert(Printable(DNS::extract(answer)));
                    break;
                case ns_t_mx: {
                    DNS::MX mx(response, answer);
                    // Gives "10 mx1.test.example", for example. The values are kept in a set, so
                    // the order in which the server sends them does not matter.
                    result.values.insert(std::to_string(mx.preference()) + " " + mx.exchange());
                    break;
                }
                default:
                    // Other types are kept as raw record data. The size is passed on because the
                    // data may contain zero bytes, which would end a plain C string.
                    result.values.insert(std::string(reinterpret_cast<char const*>(answer.data()), answer.size()));
                }
            }
            loop_.stop();
        };
        auto failure = [&](DNS::Operation const*, int rcode) {
            ++result.finals;
            result.rcode = rcode;
            loop_.stop();
        };
        EXPECT_NE(context_->query(name, type, DNS::Bits(0), success, failure), nullptr);
        // Without this timer a query that never calls back would keep the loop running for ever.
        Tavolen::Event::TimerWatcher guard(&loop_, this, 5.0);
        loop_.run();
        return result;
    }
    void onExpired() override { loop_.stop(); }

private:
    // The temporary Printable lives until the end of the return statement, so the string is copied
    // before the buffer it points to is gone.
    static std::string Printable(DNS::Ip const& ip) { return DNS::Printable(ip).data(); }

    // The order of these members matters: libev_ is built from loop_ and context_ from libev_.
    // Destruction runs the other way, so the context goes before the loop it uses.
    Tavolen::Event::ThreadLoop loop_;
    DNS::LibEv libev_{loop_.loop()};
    std::unique_ptr<DNS::Context> context_ = std::make_unique<DNS::Context>(&libev_, false);
    bool ready_ = false;
};

} // namespace

TEST(Dnsmasq, RecordsEndToEnd) {
    Lookups lookups;
    if (!lookups.ready()) GTEST_SKIP() << "the dnsmasq fixture is not running";
    // TXT data begins with a length byte, so "v=spf1 -all", 11 characters long, is expected with
    // \x0b in front. The last case uses a type without a branch of its own in run() and gets its
    // bytes back unchanged.
    struct Case {
        char const* name;
        ns_type type;
        std::set<std::string> values;
    } cases[] = {
        {"host.test.example", ns_t_a, {"192.0.2.10"}},
        {"HOST.test.example", ns_t_aaaa, {"2001:db8::10"}},
        {"test.example", ns_t_mx, {"10 mx1.test.example", "20 mx2.test.example"}},
        {"test.example", ns_t_txt, {std::string("\x0bv=spf1 -all")}},
        {"rr.test.example", ns_type(65280), {std::string("\x01\x02")}},
    };
    for (auto const& c : cases) {
        Result result = lookups.run(c.name, c.type);
        EXPECT_EQ(result.finals, 1) << c.name;
        EXPECT_EQ(result.rcode, 0) << c.name;
        EXPECT_EQ(result.values, c.values) << c.name;
    }
}

TEST(Dnsmasq, LargeAnswerComesOverTcp) {
    Lookups lookups;
    if (!lookups.ready()) GTEST_SKIP() << "the dnsmasq fixture is not running";
    // six strings of 250 bytes do not fit the 1200 bytes the query advertises
    Result result = lookups.run("big.test.example", ns_t_txt);
    EXPECT_EQ(result.finals, 1);
    EXPECT_EQ(result.rcode, 0);
    ASSERT_EQ(result.values.size(), 1u);
    // Every string is preceded by its length byte, which makes 6 times 251, or 1506 bytes. A cut
    // answer would be shorter.
    EXPECT_EQ(result.values.begin()->size(), 6u * 251u);
}

TEST(Dnsmasq, UnknownNameFails) {
    Lookups lookups;
    if (!lookups.ready()) GTEST_SKIP() << "the dnsmasq fixture is not running";
    // no upstream servers: dnsmasq refuses or denies what it does not know
    Result result = lookups.run("unknown.invalid", ns_t_a);
    // This check is needed beside the next one: rcode starts at -1, so a query that was never
    // answered would also pass as "not 0".
    EXPECT_EQ(result.finals, 1);
    EXPECT_NE(result.rcode, 0);
}
