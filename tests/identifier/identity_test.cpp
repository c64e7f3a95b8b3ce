// Mail-server identities, their hash and the address lists of recipient domains.
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <sstream>
#include "dns/core/message.h"
#include "identifier/ips.h"
#include "identifier/mx.h"
#include "fixture.h"
#include "wire.h"

using namespace Identifier;
using Tavolen::Dns::Hostname;
using Tavolen::Dns::IpAddress;
using Tavolen::Dns::IpAddresses;
using Tavolen::Dns::MxRecords;
using namespace Testing::Wire;

namespace {

struct Mx {
    unsigned int preference;
    std::string host;
};

// an MX answer holding the records in the given order
MxRecords mxAnswer(std::vector<Mx> const& records) {
    Bytes out = header(1, 0x81, 0x80, 0, unsigned(records.size()), 0, 0);
    for (auto const& mx : records) {
        Bytes data;
        put16(data, mx.preference);
        name(data, mx.host);
        record(out, "example.org", 15, 300, data);
    }
    DNS::Response response(out.data(), out.size());
    return MxRecords(response);
}

MX identity(std::vector<Mx> const& records) {
    if (records.empty()) return MX();
    return MX(mxAnswer(records));
}

std::vector<std::pair<std::string, std::uint32_t>> servers(MX const& mx) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (auto const& server : mx.mxs.servers) out.emplace_back(server.name.ascii(), server.priority);
    return out;
}

} // namespace

TEST(MxIdentity, PreferenceLevelsAndOrder) {
    MX first = identity({{10, "a.example.org"}, {20, "c.example.org"}, {20, "b.example.org"}, {30, "d.example.org"}});
    using List = std::vector<std::pair<std::string, std::uint32_t>>;
    EXPECT_EQ(servers(first), (List{{"a.example.org", 0}, {"b.example.org", 1}, {"c.example.org", 1}, {"d.example.org", 2}}));
    // other preference numbers, other letter case, other answer order: the same identity
    MX second = identity({{5, "A.example.org"}, {50, "b.example.org"}, {50, "C.EXAMPLE.org"}, {60, "d.example.org"}});
    EXPECT_TRUE(first == second);
    EXPECT_EQ(first.hash.value, second.hash.value);
    EXPECT_FALSE(first < second);
    EXPECT_FALSE(second < first);

    MX names = identity({{10, "MX2.example.org"}, {10, "mx1.example.org"}});
    EXPECT_EQ(servers(names), (List{{"mx1.example.org", 0}, {"MX2.example.org", 0}}));
}

TEST(MxIdentity, HashValues) {
    MX empty;
    EXPECT_FALSE(empty.mxs.hasRecords);
    EXPECT_TRUE(empty.mxs.servers.empty());
    EXPECT_EQ(empty.hash.value, 2166136261u);
    EXPECT_EQ(Hash(NormalizedMxs()).value, 2166136261u);

    EXPECT_EQ(identity({{0, "abc"}}).hash.value, 15301289348193771730ull);
    EXPECT_EQ(identity({{7, "ABC"}}).hash.value, 15301289348193771730ull);
    // another priority or another name changes it
    EXPECT_NE(identity({{1, "abc"}, {2, "abc"}}).hash.value, identity({{1, "abc"}, {1, "abc"}}).hash.value);
}

TEST(MxIdentity, TlsaRecordsChangeNeitherHashNorEquality) {
    MX mx = identity({{10, "a.example.org"}, {20, "b.example.org"}});
    MX plain = mx;
    EXPECT_TRUE(mx.mxs.add(Hostname("B.example.org", false), Tavolen::Dns::TlsaRecords()));
    ASSERT_TRUE(mx.mxs.servers[1].tlsa != nullptr);
    EXPECT_FALSE(mx.mxs.servers[0].tlsa != nullptr);
    EXPECT_FALSE(mx.mxs.add(Hostname("c.example.org", false), Tavolen::Dns::TlsaRecords()));
    EXPECT_EQ(Hash(mx.mxs).value, plain.hash.value);
    EXPECT_TRUE(mx == plain);
}

TEST(MxIdentity, ListOrder) {
    // shorter first; then the first position that differs decides
    MX one = identity({{10, "z.example.org"}});
    MX two = identity({{10, "a.example.org"}, {20, "b.example.org"}});
    EXPECT_TRUE(one.mxs < two.mxs);
    EXPECT_FALSE(two.mxs < one.mxs);
    MX az = identity({{10, "a.example.org"}, {10, "z.example.org"}});
    MX bc = identity({{10, "b.example.org"}, {10, "c.example.org"}});
    EXPECT_TRUE(az.mxs < bc.mxs);
    EXPECT_FALSE(bc.mxs < az.mxs);
    // identities order by hash first
    EXPECT_EQ(az < bc, az.hash.value < bc.hash.value);
}

TEST(MxIdentity, MurmurHashAgreesWithASecondImplementation) {
    std::mt19937 random(7);
    std::vector<std::string> inputs{"", "a", "abcdefg", "abcdefgh", "abcdefghi"};
    for (int i = 0; i < 200; ++i) {
        std::string input(random() % 40, '\0');
        for (char& c : input) c = char(random());
        inputs.push_back(input);
    }
    std::ostringstream request;
    request << Hash::seed << "\n";
    for (auto const& input : inputs) {
        if (input.empty()) request << "-\n";
        for (unsigned char c : input) request << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
        if (!input.empty()) request << "\n";
    }
    Testing::TempDir dir;
    {
        FILE* file = fopen(dir.file("in").c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(request.str().c_str(), file);
        fclose(file);
    }
    int status = -1;
    std::string output = Testing::capture("python3 " POSTVANE_TEST_SOURCE_DIR "/murmur.py < " + dir.file("in"), &status);
    ASSERT_EQ(status, 0);
    std::istringstream lines(output);
    for (auto const& input : inputs) {
        std::uint64_t expected = 0;
        ASSERT_TRUE(lines >> expected);
        EXPECT_EQ(murmurHash64A(input.data(), input.size(), Hash::seed), expected) << input.size() << " bytes";
    }
}

namespace {

IpAddress ip(char const* text) { return IpAddress(text); }

IpAddresses answer(std::vector<std::pair<char const*, unsigned>> const& list) {
    IpAddresses out;
    for (auto const& [text, ttl] : list) out.append(ip(text), ttl);
    return out;
}

} // namespace

TEST(AddressList, AnswersKeepTheMostPreferredHost) {
    auto records = mxAnswer({{10, "a.example.org"}, {20, "b.example.org"}, {20, "c.example.org"}});
    MX mx(records);
    Ips ips;
    ips.add(Hostname("a.example.org", false), records, mx, answer({{"192.0.2.1", 300}, {"192.0.2.9", 100}}), 1000);
    ips.add(Hostname("b.example.org", false), records, mx, answer({{"192.0.2.1", 900}, {"192.0.2.2", 60}}), 1010);
    ASSERT_EQ(ips.entries.size(), 3u);
    // sorted by priority, then address
    EXPECT_STREQ(DNS::Printable(ips.entries[0].ip).data(), "192.0.2.1");
    EXPECT_STREQ(DNS::Printable(ips.entries[1].ip).data(), "192.0.2.9");
    EXPECT_STREQ(DNS::Printable(ips.entries[2].ip).data(), "192.0.2.2");
    // reached first through the priority-0 host: keeps it, its name, weight and TTL
    auto const* first = ips.ip(ip("192.0.2.1"));
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->name.ascii(), "a.example.org");
    EXPECT_EQ(first->priority, 0);
    EXPECT_EQ(first->weight, 10);
    EXPECT_EQ(first->ttl, 300u);
    EXPECT_DOUBLE_EQ(first->expires, 1300);
    EXPECT_EQ(ips.ip(ip("192.0.2.2"))->weight, 20);
    EXPECT_EQ(ips.ip(ip("192.0.2.2"))->priority, 1);
    EXPECT_DOUBLE_EQ(ips.expire(), 1070);

    // through another host of the same priority: new weight and TTL, the later expiry kept
    ips.update(Hostname("other.example.org", false), ip("192.0.2.1"), 77, 0, 10, 1100);
    EXPECT_EQ(first->weight, 77);
    EXPECT_EQ(first->ttl, 10u);
    EXPECT_DOUBLE_EQ(first->expires, 1300);
    EXPECT_STREQ(first->name.ascii(), "a.example.org");

    // a host that is not among the servers: priority and weight 0
    Ips stray;
    stray.add(Hostname("x.example.org", false), records, mx, answer({{"2001:db8::1", 5}}), 0);
    EXPECT_EQ(stray.entries[0].priority, 0);
    EXPECT_EQ(stray.entries[0].weight, 0);
}

TEST(AddressList, ConfiguredAddresses) {
    Ips ips(Local::RemoteIps{ip("2001:db8::1"), ip("192.0.2.5"), ip("192.0.2.5")}, Hostname("example.org", false), 50);
    ASSERT_EQ(ips.entries.size(), 3u);
    EXPECT_STREQ(DNS::Printable(ips.entries[0].ip).data(), "192.0.2.5");
    EXPECT_STREQ(DNS::Printable(ips.entries[2].ip).data(), "2001:db8::1");
    for (auto const& entry : ips.entries) {
        EXPECT_EQ(entry.ttl, 3600u);
        EXPECT_EQ(entry.priority, 0);
        EXPECT_EQ(entry.weight, 0);
        EXPECT_DOUBLE_EQ(entry.expires, 3650);
        EXPECT_STREQ(entry.name.ascii(), "example.org");
    }
    EXPECT_EQ(Ips().expire(), std::numeric_limits<double>::max());
}

TEST(AddressList, Merges) {
    Hostname host("a.example.org", false);
    Ips mine;
    mine.update(host, ip("192.0.2.1"), 10, 1, 100, 0);
    Ips theirs;
    theirs.update(host, ip("192.0.2.1"), 5, 0, 500, 0);   // more preferred: replaces
    theirs.update(host, ip("192.0.2.2"), 5, 0, 100, 0);   // expires exactly at 100: skipped
    mine.add(theirs, 100);
    ASSERT_EQ(mine.entries.size(), 1u);
    EXPECT_EQ(mine.entries[0].priority, 0);
    EXPECT_DOUBLE_EQ(mine.entries[0].expires, 500);

    // equal priorities: only the expiry moves, to the later one
    Ips later;
    later.update(Hostname("z.example.org", false), ip("192.0.2.1"), 99, 0, 900, 0);
    mine.add(later, 100);
    EXPECT_EQ(mine.entries[0].weight, 5);
    EXPECT_DOUBLE_EQ(mine.entries[0].expires, 900);

    // the subset merge: refused (and nothing changes) when an address is new
    Ips bigger = mine;
    bigger.update(host, ip("192.0.2.3"), 0, 0, 10, 0);
    Ips before = mine;
    EXPECT_FALSE(mine.update(bigger, 100));
    EXPECT_EQ(mine.entries.size(), before.entries.size());
    Ips fresh;
    fresh.update(host, ip("192.0.2.1"), 0, 0, 5000, 200);
    EXPECT_TRUE(mine.update(fresh, 300));
    EXPECT_DOUBLE_EQ(mine.entries[0].expires, 5200);
    EXPECT_TRUE(mine.update(Ips(), 300));
}

TEST(AddressList, KeyOrder) {
    Hostname a("a.example.org", false), b("b.example.org", false);
    Ips one, two;
    one.update(a, ip("1.2.3.4"), 0, 0, 10, 0);
    two.update(a, ip("1.2.3.4"), 0, 0, 10, 0);
    two.update(a, ip("5.6.7.8"), 0, 0, 10, 0);
    EXPECT_TRUE(one < two);
    EXPECT_FALSE(two < one);
    // names, weights, TTLs and expiries take no part
    Ips other;
    other.update(b, ip("1.2.3.4"), 50, 0, 999, 1234);
    EXPECT_FALSE(one < other);
    EXPECT_FALSE(other < one);
    // priority before address
    Ips low, high;
    low.update(a, ip("9.9.9.9"), 0, 0, 10, 0);
    high.update(a, ip("1.1.1.1"), 0, 1, 10, 0);
    EXPECT_TRUE(low < high);
    // IPv4 before IPv6
    Ips v6;
    v6.update(a, ip("::1"), 0, 0, 10, 0);
    EXPECT_TRUE(low < v6);
}
