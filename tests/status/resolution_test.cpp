// The lookup rules of recipient domains (re-resolution time, the failure reported of a
// list, retry delays), the caseless domain key and the budgeted round-robin cleanup of
// the registries.
#include <gtest/gtest.h>
#include <map>
#include <set>
#include "dns/resolver/ipaddress.h"
#include "status/root/resolution.h"
#include "status/core/roundrobin.h"

namespace {

TEST(Resolution, TimeToReResolve) {
    struct Case {
        double away, minimum, expected;
    } const cases[] = {
        {10, 0, 60}, {10, 300, 300}, {5000, 0, 3600}, {3600, 0, 3600}, {3599, 0, 3599}, {100, 0, 100},
        {3599, 7200, 7200},  // a minimum above an hour still counts below the hour mark
    };
    for (auto const& c : cases)
        EXPECT_DOUBLE_EQ(Status::Resolution::ttl(1000 + c.away, 1000, c.minimum), c.expected) << c.away;
}

TEST(Resolution, FailureOfAList) {
    struct Case {
        std::vector<int> errors;
        int expected;
    } const cases[] = {
        {{1, 3}, 1}, {{3, 1}, 1}, {{2, 3}, 3}, {{2}, 3}, {{5}, 3}, {{4, 1}, 4}, {{7, 2}, 3},
        {{7}, 7}, {{0, 1}, 0},
        {{}, 1},  // nothing said why: temporary
    };
    for (auto const& c : cases) EXPECT_EQ(Status::Resolution::choose(c.errors), c.expected);
    EXPECT_DOUBLE_EQ(Status::Resolution::retry(1), 30);
    EXPECT_DOUBLE_EQ(Status::Resolution::retry(2), 120);
    EXPECT_DOUBLE_EQ(Status::Resolution::retry(3), 120);
}

TEST(Resolution, DomainKeyIgnoresCaseAndSeparatesSmarthosts) {
    std::map<Status::DomainKey, int> domains;
    domains[{Tavolen::Dns::Hostname("example.org", false), false}] = 1;
    EXPECT_EQ(domains.count({Tavolen::Dns::Hostname("EXAMPLE.org", false), false}), 1u);
    domains[{Tavolen::Dns::Hostname("Example.ORG", false), true}] = 2;
    domains[{Tavolen::Dns::Hostname("a.example", false), true}] = 3;
    ASSERT_EQ(domains.size(), 3u);
    std::vector<int> order;
    for (auto const& [key, value] : domains) order.push_back(value);
    EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
}

TEST(RoundRobin, WalksInKeyOrderAndWraps) {
    std::map<Tavolen::Dns::IpAddress, bool> ips;  // mapped: in use
    for (auto text : {"2001:db8::1", "192.0.2.2", "192.0.2.1", "10.0.0.1"}) ips.emplace(Tavolen::Dns::IpAddress(text), true);
    EXPECT_EQ(ips.begin()->first, Tavolen::Dns::IpAddress("10.0.0.1"));
    EXPECT_EQ(ips.rbegin()->first, Tavolen::Dns::IpAddress("2001:db8::1"));

    Status::RoundRobin<decltype(ips)> cleaner(ips);
    std::vector<bool> seen;
    auto used = [&](bool inuse) {
        seen.push_back(inuse);
        return inuse;
    };
    // a budget larger than the registry looks at each node once
    EXPECT_EQ(cleaner.cleanup(100, used), 0u);
    EXPECT_EQ(seen.size(), 4u);
    ips[Tavolen::Dns::IpAddress("192.0.2.1")] = false;
    ips[Tavolen::Dns::IpAddress("2001:db8::1")] = false;
    // two steps: 10.0.0.1 (kept), 192.0.2.1 (removed)
    EXPECT_EQ(cleaner.cleanup(2, used), 1u);
    EXPECT_EQ(ips.count(Tavolen::Dns::IpAddress("192.0.2.1")), 0u);
    EXPECT_EQ(ips.count(Tavolen::Dns::IpAddress("2001:db8::1")), 1u);
    // resumes at 192.0.2.2, then the IPv6 node goes
    EXPECT_EQ(cleaner.cleanup(2, used), 1u);
    EXPECT_EQ(ips.size(), 2u);
    // wraps around to the start
    seen.clear();
    EXPECT_EQ(cleaner.cleanup(1, used), 0u);
    EXPECT_EQ(seen.size(), 1u);

    std::map<int, bool> empty;
    Status::RoundRobin<decltype(empty)> none(empty);
    EXPECT_EQ(none.cleanup(10, [](bool) { return false; }), 0u);
}

} // namespace
