// The delivery settings read from rows written with plain SQL, on SQLite, PostgreSQL and
// MariaDB: host names, local recipients, pools, external relays, domain groups and DNS
// overrides, with the rows each keeps in its hash and the warnings of refused rows.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include "database/connect.h"
#include "database/tables.h"
#include "dns/core/ip.h"
#include "engines.h"
#include "local/addresses.h"
#include "local/dns.h"
#include "local/externalmtas.h"
#include "local/iprangegroups.h"
#include "local/mxpatterngroups.h"
#include "local/names.h"
#include "local/pools.h"
#include "loglines.h"
#include "sql/core/rows.h"
#include "support.h"

using SqlTesting::EngineTest;
namespace Sql = Tavolen::Sql;
using Tavolen::Dns::Hostname;
using Tavolen::Dns::IpAddress;

namespace {

// Tables dropped before each test. Every table that a test here inserts into has to be listed, or
// on a shared server its rows from an earlier test would still be there and change the counts and
// hashes.
std::vector<std::string> const usedTables = {"mtanames", "locals",          "pools",      "pool_ips",
                                             "external_mtas", "ip_range_groups", "ip_ranges", "mx_pattern_groups",
                                             "mx_patterns",   "dns"};

// The engine's name is the test parameter. Each test fills fresh tables and then builds a loader
// from db(), so the inserts have to come before the loader is constructed.
class Settings : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A skip in the base SetUp leaves only that function, so without this check the statements
        // below would still run for an engine that is not being tested.
        if (IsSkipped()) return;
        for (auto const& name : usedTables) db()->query("drop table if exists " + name);
        // the other tables may exist already on a shared server; only ours must be new
        Database::Tables(Sql::Dsn(SqlTesting::dsnFor(GetParam(), dir_))).create();
    }

    // ASSERT_TRUE leaves only this helper. After a failed statement the test counts as failed but
    // its body runs on, so the first failure printed, with its SQL text, is the one to read.
    void run(std::string const& text) {
        Sql::Result result = db()->query(text);
        ASSERT_TRUE(result) << text << ": " << result.message();
    }
    // one insert per tuple of values
    void insert(std::string const& table, std::string const& columns, std::vector<std::string> const& tuples) {
        // Tuples are pasted into the statement as they stand, so text values bring their own
        // quotes. The statements run in list order, which matters where the first of two rows
        // wins.
        for (auto const& tuple : tuples) run("insert into " + table + " (" + columns + ") values (" + tuple + ")");
    }
    // the hash of a fresh read of the rows, computed here on its own
    Local::Hash hashOf(std::string const& query) {
        // The query has to select the same columns in the same order as the loader under test,
        // because each row is mixed into the running value and a different order gives a different
        // hash.
        Local::Hash hash;
        Sql::Rows rows(db(), query.data(), query.size());
        for (auto it = rows.begin(); it != rows.end(); ++it) hash.add(*it);
        return hash;
    }
};

// The string copies the characters before the temporary Printable is destroyed at the end of the
// expression; a bare data() pointer would dangle.
std::string text(DNS::Ip const& ip) { return DNS::Printable(ip).data(); }

} // namespace

TEST(LocalHash, MixesBytesSignExtendedAndRowsWithoutSeparators) {
    Local::Hash one;
    // Raw bytes change the value but not the count, which goes up by whole rows.
    one.add("a", 1);
    EXPECT_EQ(one.count(), 0u);
    // The byte, 97 for 'a', is xored in first and the multiplication follows, with the product
    // kept in 64 bits.
    EXPECT_EQ(one.value(), (2166136261ULL ^ 97ULL) * 16777619ULL);

    Local::Hash high;
    high.add("\xE9", 1);
    // As a signed char, 0xE9 is -23 and widens to 0xFFFFFFFFFFFFFFE9. Mixing it as an unsigned
    // byte, 233, would give another value, so the cast is part of what the hash promises.
    EXPECT_EQ(high.value(), (2166136261ULL ^ 0xFFFFFFFFFFFFFFE9ULL) * 16777619ULL);

    Local::Hash folded, part;
    part.add("xy", 2);
    // Adding a hash mixes its finished value in as one number with one multiplication, not byte by
    // byte.
    folded.add(part);
    EXPECT_EQ(folded.value(), (2166136261ULL ^ part.value()) * 16777619ULL);
}

TEST_P(Settings, NamesTakeTheFirstRowOfAnAddressAndSkipHostNames) {
    // The second row is the IPv4-mapped form of the first address, so it is a duplicate and loses.
    // The third has no address and the fourth no name, which leaves two of the five rows.
    insert("mtanames", "ip, name",
           {"'10.0.0.1', 'first.example'", "'::ffff:10.0.0.1', 'second.example'", "'mail.example.com', 'host.example'",
            "'10.0.0.2', ''", "'2001:db8::1', 'six.example'"});
    Local::Names names(db());
    ASSERT_EQ(names.names().size(), 2u);
    ASSERT_NE(names.find(IpAddress("10.0.0.1")), nullptr);
    EXPECT_EQ(names.find(IpAddress("10.0.0.1"))->value(), "first.example");
    EXPECT_EQ(names.find(IpAddress("2001:db8::1"))->value(), "six.example");
    EXPECT_EQ(names.find(IpAddress("10.0.0.2")), nullptr);
    // Rows that give no name are still hashed, so a change in one of them also changes the hash.
    EXPECT_EQ(names.hash(), hashOf("select  id,  ip,  name from mtanames"));
    EXPECT_EQ(names.hash().count(), 5u);
}

TEST_P(Settings, LocalRecipientsMatchByTypeAndTheFirstEntryWins) {
    // Order matters here: the first and last rows cover the same address apart from case, and the
    // lookup has to answer with 'info', not 'second'.
    insert("locals", "type, incoming, routingkey, queue",
           {"'exact', 'Info@Example.com', 'info', 1", "'Regex', 'a.*@example[.]org', '', 0",
            "'regex', 'b.*@example[.]org', 'rx', 0", "'fnmatch', '*@*.example.net', '0zero', 1",
            "'substr', '@shop.example', 'shop', 0", "'regex', 'sales', 'prefix', 0", "'exact', 'info@example.com', 'second', 0"});
    Local::Broker none;
    Local::Addresses addresses(*db(), none);
    // No row is dropped at load, not even the duplicate address or the type in unexpected
    // capitals.
    ASSERT_EQ(addresses.entries().size(), 7u);
    struct Case {
        char const* recipient;
        char const* key;  // nullptr: no entry; "" an entry without routing key
    };
    for (Case const& c : std::vector<Case>{
             {"INFO@example.COM", "info"},
             {"a.*@example[.]org", ""},              // "Regex" is an exact entry
             {"anna@example.org", nullptr},
             {"BOB@Example.ORG", "rx"},               // whole text, case ignored
             {"bob@example.org.evil", nullptr},
             {"x@mx.sub.example.net", ""},            // a key starting with 0 is none
             {"x@example.net", nullptr},
             {"joe@shop.example.com", "shop"},        // a longer domain holds the substring
             {"sales@example.com", nullptr},          // the expression must cover everything
             {"sales", "prefix"},
         }) {
        Local::Address const* found = addresses.find(c.recipient);
        if (!c.key) {
            EXPECT_EQ(found, nullptr) << c.recipient;
            continue;
        }
        ASSERT_NE(found, nullptr) << c.recipient;
        if (*c.key) EXPECT_EQ(found->routingkey().str(), c.key) << c.recipient;
        else EXPECT_EQ(found->routingkey().object(), nullptr) << c.recipient;
    }
    EXPECT_EQ(addresses.find("x@mx.sub.example.net")->type(), Local::Address::Type::fnmatch);
}

TEST_P(Settings, AnExpressionTheEngineGivesUpOnMatchesNothingAndIsLoggedOnce) {
    // The 40 letters can be split into runs for (a+)+ in 2^39 ways, and the "!" makes each of them
    // fail, so a backtracking matcher cannot finish by trying them all.
    std::string const hostile = std::string(40, 'a') + "!@example.com";
    insert("locals", "type, incoming, routingkey, queue",
           {"'regex', '(a+)+@example[.]com', 'nested', 0", "'exact', '" + hostile + "', 'after', 0"});
    Local::Broker none;
    Local::Addresses addresses(*db(), none);
    // The recorder starts after the load, so what it collects comes from the lookups below.
    RabbitTest::LogRecorder log;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        Local::Address const* found = addresses.find(hostile.c_str());
        // the entry after the one given up on still matches
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->routingkey().str(), "after");
    }
    // A generous limit for the three lookups together; it tells giving up from running on, and
    // does not measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // Three lookups give up on the same expression, yet they leave one line between them.
    EXPECT_EQ(log.matching("expression not matched").size(), 1u);
    // an ordinary text still matches the expression
    ASSERT_NE(addresses.find("aaa@example.com"), nullptr);
    // Giving up concerns the one text and not the entry: the same expression still decides for
    // other recipients.
    EXPECT_EQ(addresses.find("aaa@example.com")->routingkey().str(), "nested");
}

TEST_P(Settings, ARegularExpressionThatDoesNotCompileFailsTheLoad) {
    // The first row is good, but the second fails the whole load. This is stricter than relays and
    // ranges, where a bad row costs a warning and the others stay.
    insert("locals", "type, incoming, routingkey, queue", {"'exact', 'a@example.com', '', 0", "'regex', '(unclosed', '', 0"});
    Local::Broker none;
    EXPECT_ANY_THROW(Local::Addresses(*db(), none));
}

TEST_P(Settings, PoolsRefuseBadNamesAndLookUpExactly) {
    // These two strings belong together: one adds a column to the list, the other its value to
    // each tuple. Changing one alone makes the insert fail on MariaDB.
    std::string description = GetParam() == "mysql" ? ", description" : "";
    std::string empty = GetParam() == "mysql" ? ", ''" : "";
    // an id of 0 would otherwise take the next auto-increment value
    if (GetParam() == "mysql") run("set session sql_mode = concat(@@sql_mode, ',NO_AUTO_VALUE_ON_ZERO')");
    // MariaDB's unique name index ignores case, so there the two spellings cannot both exist
    std::string lower = GetParam() == "mysql" ? "other" : "bulk";
    // Seven rows give four pools: the names with a space, with a dot and without any text are
    // refused, while letters, an underscore, a hyphen and a digit pass.
    insert("pools", "id, name" + description,
           {"0, 'zero'" + empty, "1, 'Bulk'" + empty, "2, '" + lower + "'" + empty, "3, 'with space'" + empty,
            "4, 'dot.ted'" + empty, "5, ''" + empty, "6, 'ok_name-2'" + empty});
    // Pool 1 has three rows but keeps two addresses, since the host name is not one. The row of
    // pool 3 is not read at all, because that pool was refused by its name.
    insert("pool_ips", "pool_id, localip",
           {"1, '10.0.0.1'", "1, 'mail.example.com'", "1, '::ffff:10.0.0.2'", "3, '10.0.0.3'", "6, '2001:db8::7'"});
    Local::Pools pools(db());
    std::vector<std::string> names;
    for (auto const& pool : pools) names.push_back(pool.name());
    EXPECT_EQ(names, (std::vector<std::string>{"zero", "Bulk", lower, "ok_name-2"}));

    // The std::string argument picks the lookup by name; a number picks the lookup by id.
    ASSERT_NE(pools.pool(std::string("Bulk")), nullptr);
    EXPECT_EQ(pools.pool(std::string("Bulk"))->id(), 1);
    ASSERT_EQ(pools.pool(1)->ips().size(), 2u);
    EXPECT_EQ(text(pools.pool(1)->ips()[1]), "10.0.0.2");
    // The comparison is by exact case on every engine, also where the database's own index ignores
    // case.
    EXPECT_EQ(pools.pool(std::string("BULK")), nullptr);
    EXPECT_EQ(pools.id(lower.c_str()), 2);
    EXPECT_EQ(pools.id("BULK"), -1);
    EXPECT_EQ(pools.id(nullptr), -1);
    EXPECT_EQ(pools.id("with space"), -1);
    EXPECT_EQ(pools.pool(3), nullptr);
    // Pool 0 exists and its name leads to id 0, but looking up id 0 gives no pool and an empty
    // name. Callers therefore have to tell 0 from the -1 of an unknown name.
    EXPECT_EQ(pools.pool(0), nullptr);
    EXPECT_EQ(pools.name(0), "");
    EXPECT_EQ(pools.id("zero"), 0);
    EXPECT_EQ(pools.name(6), "ok_name-2");
    EXPECT_EQ(pools.name(99), "");

    // every pools row, and the pool_ips rows of each pool that was built
    EXPECT_EQ(pools.hash().count(), 7u + 3u + 1u);
    EXPECT_THROW(Local::Pool(db(), 9, "a/b"), std::runtime_error);
    // EXPECT_THROW cannot check the message, so the exception is caught by hand; ADD_FAILURE
    // covers the case that nothing is thrown.
    try {
        Local::Pool(db(), 9, "");
        ADD_FAILURE();
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "pool name cannot be empty");
    }
}

TEST_P(Settings, ExternalRelaysOfThisServerWithTheirWarnings) {
    // Server 7 has ten enabled rows: three become relays and seven are refused with one warning
    // each. The order of the rows is also the order of the warnings checked below.
    insert("external_mtas", "server, ip, bind_ip, connect_ip, connect_port, protocol, enabled",
           {
               "7, '192.0.2.1', '10.0.0.1', '', 25, '', 1",                  // nat
               "7, '192.0.2.2', '', '10.0.0.9', 1080, 'SOCKS', 1",           // socks in capitals
               "7, '192.0.2.3', '', '', 1080, 'socks', 1",                   // socks without connect ip
               "7, '0.0.0.0', '', '', 0, '', 1",                             // port before address
               "7, '::', '', '', 25, '', 1",                                 // no remote address
               "7, '192.0.2.4', '', '', 65561, '', 1",                       // 25 + 65536 is refused
               "7, '192.0.2.5', '', '', 65536, '', 1",                       // port 0
               "7, '192.0.2.6', '', '', 25, 'ftp', 1",                       // unknown protocol
               "7, 'relay.example', '', '', 25, '', 1",                      // a host name
               "7, '192.0.2.11', '', '', 25, 'bogus', 0",                    // disabled: no warning
               "7, '192.0.2.12', '', '10.0.0.8', 8080, 'http', 1",           // http
               "8, '192.0.2.9', '', '', 25, '', 1",                          // another server
               "0, '192.0.2.10', '', '', 25, '', 1",                         // every server: not read
           });
    // Has to exist before the load, since the warnings are written while the constructor runs.
    Testing::LogLines warnings(Tavolen::Logging::warning);
    Local::ExternalMtas mtas(db(), 7);
    ASSERT_EQ(mtas.mtas().size(), 3u);
    // The mapped form finds the relay stored under its IPv4 address.
    auto first = mtas.get(IpAddress("::ffff:192.0.2.1"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->connect_port(), 25);
    // An empty protocol column means nat, and an empty connect ip stays the zero address.
    EXPECT_EQ(first->protocol(), Local::ExternalMta::Protocol::nat);
    EXPECT_EQ(text(first->bind_ip()), "10.0.0.1");
    EXPECT_EQ(text(first->connect_ip()), "0.0.0.0");
    auto socks = mtas.get(IpAddress("192.0.2.2"));
    ASSERT_TRUE(socks);
    EXPECT_EQ(socks->protocol(), Local::ExternalMta::Protocol::socks);
    EXPECT_EQ(socks->connect_port(), 1080);
    // The list holds only relays that were built, so the http row, far down in the table, is the
    // third.
    EXPECT_EQ(mtas.mtas()[2]->protocol(), Local::ExternalMta::Protocol::http);
    EXPECT_FALSE(mtas.contains(IpAddress("192.0.2.11")));
    EXPECT_FALSE(mtas.contains(IpAddress("192.0.2.9")));
    EXPECT_FALSE(mtas.contains(IpAddress("192.0.2.10")));
    EXPECT_FALSE(mtas.contains(IpAddress("192.0.2.4")));

    std::vector<std::string> lines = warnings.lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "External MTA 192.0.2.3 could not be loaded: connect ip not set for socks/http protocol");
    // This row has neither a port nor an address; the text shows that the port is checked first.
    EXPECT_EQ(lines[1], "External MTA 0.0.0.0 could not be loaded: Invalid port for External MTA");
    EXPECT_EQ(lines[2], "External MTA :: could not be loaded: No valid remote IP for External MTA");
    // Cut to 16 bits, 65561 would become the valid port 25, so the range has to be checked on the
    // full number.
    EXPECT_EQ(lines[3], "External MTA 192.0.2.4 could not be loaded: Invalid port for External MTA");
    EXPECT_EQ(lines[4], "External MTA 192.0.2.5 could not be loaded: Invalid port for External MTA");
    EXPECT_EQ(lines[5], "External MTA 192.0.2.6 could not be loaded: invalid protocol");
    // Only the start is compared, which leaves the wording of the reason open.
    EXPECT_EQ(lines[6].rfind("External MTA relay.example could not be loaded: ", 0), 0u) << lines[6];
    // the enabled rows of this server, failed ones too
    EXPECT_EQ(mtas.hash().count(), 10u);
}

TEST(LocalRanges, NormaliseToTheTextInetNtopPrints) {
    struct Case {
        char const* range;
        char const* normal;  // nullptr: refused
    };
    for (Case const& c : std::vector<Case>{
             {"10.1.2.3/8", "10.1.2.3/8"},
             {"10.0.0.0/32", "10.0.0.0"},
             {"10.0.0.0/", "10.0.0.0"},
             {"10.0.0.0", "10.0.0.0"},
             {"10.0.0.0/33", "10.0.0.0"},
             {"10.0.0.0/0", "10.0.0.0/0"},
             {"10.0.0.0/008", "10.0.0.0/8"},
             {"10.0.0.0/99999999999999999999", "10.0.0.0"},
             {"::ffff:10.0.0.0/104", "10.0.0.0"},
             {"2001:0db8:0000:0000:0000:0000:0000:0000/32", "2001:db8::/32"},
             {"2001:DB8::/128", "2001:db8::"},
             {"10.0.0.0/abc", nullptr},
             {"10.0.0.0/-8", nullptr},
             {"10.0.0.0/8x", nullptr},
             {"mail.example.com/24", nullptr},
             {"", nullptr},
         }) {
        if (c.normal) {
            EXPECT_EQ(Local::IpRangeGroup::normalise(c.range), c.normal) << c.range;
        } else {
            // The exception is what the group loader turns into a warning for a single row.
            EXPECT_THROW(Local::IpRangeGroup::normalise(c.range), std::runtime_error) << c.range;
        }
    }
}

TEST_P(Settings, GroupsKeepTheirValidRangesAndPatterns) {
    insert("ip_range_groups", "id, name", {"1, 'first'", "2, 'empty'"});
    // The two IPv6 spellings normalise to the same text and so take one place in the set. Group 1
    // keeps two of its five rows, group 2 none.
    insert("ip_ranges", "group_id, iprange",
           {"1, '10.0.0.0/abc'", "1, '10.1.2.3/8'", "1, 'mx.example.com'", "1, '2001:db8::/32'",
            "1, '2001:0db8::0/32'", "2, '10.0.0.0/-8'"});
    insert("mx_pattern_groups", "id, name", {"5, 'mx'"});
    insert("mx_patterns", "group_id, pattern", {"5, 'co.uk'", "5, '*.Mail.Example.COM'", "5, 'mx?.*.example.org'", "5, 'com'"});
    Testing::LogLines warnings(Tavolen::Logging::warning);
    Local::IpRangeGroups ranges(db());
    ASSERT_EQ(ranges.groups().size(), 2u);
    EXPECT_EQ(ranges.groups()[0].name(), "first");
    EXPECT_EQ(ranges.groups()[0].ranges(), (std::set<std::string>{"10.1.2.3/8", "2001:db8::/32"}));
    // A group whose ranges all fail is still kept, with an empty set.
    EXPECT_TRUE(ranges.groups()[1].ranges().empty());
    // Copied before the pattern groups load, so the count covers the ranges alone.
    std::vector<std::string> lines = warnings.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Failed to load IP range in IP range group first: invalid prefix length \"abc\"");
    EXPECT_EQ(lines[1], "Failed to load IP range in IP range group first: invalid IP address supplied");
    EXPECT_EQ(lines[2], "Failed to load IP range in IP range group empty: invalid prefix length \"-8\"");
    // Two group rows and six range rows, the refused ones included.
    EXPECT_EQ(ranges.hash().count(), 2u + 6u);
    EXPECT_EQ(ranges.groups()[0].hash(), hashOf("select  id,  iprange from ip_ranges where group_id = 1"));

    Local::MxPatternGroups patterns(db());
    ASSERT_EQ(patterns.groups().size(), 1u);
    EXPECT_EQ(patterns.groups()[0].id(), 5u);
    // 'co.uk' and 'com' are not kept, while the wildcard patterns stay as written, capitals
    // included. The hash still counts all four rows.
    EXPECT_EQ(patterns.groups()[0].patterns(), (std::set<std::string>{"*.Mail.Example.COM", "mx?.*.example.org"}));
    EXPECT_EQ(patterns.hash().count(), 1u + 4u);
}

TEST_P(Settings, AGroupWithAnIdBeyond32BitsIsRead) {
    if (GetParam() != "sqlite") GTEST_SKIP() << "the id column of the servers holds 32 bits only";
    // the statement layer binds the id whole: the group is kept, not dropped
    insert("ip_range_groups", "id, name", {"4294967296, 'huge'", "3, 'small'"});
    insert("ip_ranges", "group_id, iprange", {"3, '192.0.2.0/24'"});
    Local::IpRangeGroups ranges(db());
    std::vector<std::string> names;
    for (auto const& group : ranges.groups()) names.push_back(group.name());
    // Sorted because the order of the groups is not what this test checks.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"huge", "small"}));
    EXPECT_EQ(ranges.hash().count(), 3u);
}

TEST_P(Settings, DnsOverridesGroupByDomainInResultOrder) {
    // The text literal is split after \xBC because a hex escape takes every hex digit that
    // follows, and the "c" of "cher" is one.
    insert("dns", "hostname, ip",
           {"'Example.com', '192.0.2.1'", "'example.COM', '2001:db8::1'", "'example.com', 'mx.example.net'",
            "'example.com', '192.0.2.1'", "'broken.example', 'nowhere'", "'b\xC3\xBC" "cher.example', '192.0.2.7'",
            "'', '192.0.2.8'"});
    Local::DNS dns(db());
    std::vector<std::string> found;
    for (auto const& address : dns.addresses(Hostname("EXAMPLE.com", false))) found.push_back(text(address));
    // Here a repeated row is kept and answers twice, unlike the duplicates among names and ranges;
    // 'mx.example.net' is no address and drops out.
    EXPECT_EQ(found, (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "192.0.2.1"}));
    // find gives a pair of iterators, and equal ones mean that nothing was found.
    auto none = dns.find(Hostname("broken.example", false));
    EXPECT_EQ(none.first, none.second);
    // The ASCII and the Unicode spelling, in either case, lead to the same row.
    EXPECT_EQ(dns.addresses(Hostname("xn--bcher-kva.example", false)).size(), 1u);
    EXPECT_EQ(dns.addresses(Hostname("B\xC3\xBC" "cher.example", false)).size(), 1u);
    // An empty host name finds nothing, although a row with an empty name and a valid address
    // exists.
    EXPECT_TRUE(dns.addresses(Hostname()).empty());
    EXPECT_EQ(dns.hash(), hashOf("select  id,  hostname,  ip from dns"));
    EXPECT_EQ(dns.hash().count(), 7u);
}

// The tests compare GetParam() with these strings to pick their branches, so a renamed engine has
// to be changed there too. The "mysql" branch is the one for MariaDB.
INSTANTIATE_TEST_SUITE_P(Engines, Settings, ::testing::Values("sqlite", "postgresql", "mysql"), SqlTesting::engineName);
