// Pauses and error rules: the source and target texts, the rows each engine returns
// (SQLite, PostgreSQL, MariaDB), which node takes which rows, the blocks made from
// rules, and the calls that activation makes on the delivery state tree.
#include <gtest/gtest.h>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "database/tables.h"
#include "dns/resolver/error.h"
#include "dns/core/ip.h"
#include "engines.h"
#include "local/errors.h"
#include "local/pauses.h"
#include "local/tree.h"
#include "loglines.h"
#include "sql/core/rows.h"
#include "status/core/errors.h"

using SqlTesting::EngineTest;
namespace Sql = Tavolen::Sql;
using Local::Source;
using Local::Target;
using Tavolen::Dns::Hostname;
using Tavolen::Dns::IpAddress;

namespace {

// a name that the IDNA conversion refuses: its one label is too long in ASCII form
std::string const refused = "\xc3\xbc" + std::string(62, 'a') + ".ex";

// The text is copied into the returned string before the temporary Printable is gone.
std::string text(DNS::Ip const& ip) { return DNS::Printable(ip).data(); }
Hostname name(char const* text) { return Hostname(text, false); }

// "pool N", "ip ADDRESS", "none", or the exception type
template <typename Make>
std::string describe(Make const& make) {
    // GaiException has its own handler ahead of runtime_error, so an address that can't be parsed
    // gives the fixed word "gai", while other runtime errors are compared by their full message.
    try {
        Source source = make();
        if (source.namesPool()) return "pool " + std::to_string(source.pool());
        if (source.namesAddress()) return "ip " + text(source.address());
        return "none";
    } catch (Tavolen::Dns::GaiException const&) {
        return "gai";
    } catch (std::runtime_error const& error) {
        return error.what();
    }
}

TEST(LocalSource, OneTextIsAPoolIdOnlyInItsExactDecimalForm) {
    struct Case {
        char const* text;
        char const* expected;
    };
    // A number counts as a pool id when printing it gives back the same text. "012" would print as
    // "12", so it is tried as an address instead and fails there. -1 and the unspecified addresses
    // of both families stand for no source.
    for (Case const& c : std::vector<Case>{
             {"", "none"},
             {"12", "pool 12"},
             {"-3", "pool -3"},
             {"0", "pool 0"},
             {"2147483647", "pool 2147483647"},
             {"-1", "none"},
             {"0.0.0.0", "none"},
             {"::", "none"},
             {"10.0.0.1", "ip 10.0.0.1"},
             {"2001:db8::1", "ip 2001:db8::1"},
             {"012", "gai"},
             {"007", "gai"},
             {"+12", "gai"},
             {" 12", "gai"},
             {"12a", "gai"},
             {"4294967308", "gai"},  // 12 after cutting to 32 bits: not the same text
             {"mta1", "gai"},
         })
        EXPECT_EQ(describe([&] { return Source(std::string(c.text)); }), c.expected) << "'" << c.text << "'";
}

TEST(LocalSource, TwoColumnsLetTheAddressWinAndRefuseABadPool) {
    struct Case {
        char const* pool;
        char const* address;
        char const* expected;
    };
    for (Case const& c : std::vector<Case>{
             {"", "", "none"},
             {"7", "", "pool 7"},
             {"-1", "", "none"},
             {"7", "10.0.0.1", "ip 10.0.0.1"},
             {"x", "10.0.0.1", "ip 10.0.0.1"},
             {"", "0.0.0.0", "none"},
             {"7", "mta1", "gai"},
             {"07", "", "source 07 could not be parsed as pool ID"},
             {"bulk", "", "source bulk could not be parsed as pool ID"},
         })
        EXPECT_EQ(describe([&] { return Source(std::string(c.pool), std::string(c.address)); }), c.expected)
            << "'" << c.pool << "' '" << c.address << "'";
}

TEST(LocalTarget, AnAddressNamesARemoteIpAnythingElseADomain) {
    EXPECT_TRUE(Target(std::string()).empty());
    Target v4(std::string("192.0.2.7"));
    EXPECT_TRUE(v4.namesAddress());
    EXPECT_FALSE(v4.namesDomain());
    EXPECT_EQ(text(v4.address()), "192.0.2.7");
    EXPECT_TRUE(Target(std::string("2001:db8::7")).namesAddress());
    Target domain(std::string("Example.COM"));
    EXPECT_TRUE(domain.namesDomain());
    // Domains compare without regard to case, and the next check shows that the Unicode and the
    // xn-- spelling of a name are equal too. The lookups further down rely on this.
    EXPECT_EQ(domain.domain(), name("example.com"));
    EXPECT_EQ(Target(std::string("bücher.example")).domain(), name("xn--bcher-kva.example"));
}

// Records what an extractor receives: "id" with "c" for a cluster row and "/tag".
struct Pauses : Local::Pauses::Extractor {
    void process(std::string const& tag, Local::Paused const& pause) override {
        got.push_back(std::to_string(pause.id) + (pause.cluster ? "c" : "") + (tag.empty() ? "" : "/" + tag));
    }
    std::vector<std::string> got;
};

// The same record for error rules, without a mark for cluster rows: rule 6 with tag u becomes
// "6/u".
struct Rules : Local::Errors::Extractor {
    void process(std::string const& tag, Local::Error const& rule) override {
        got.push_back(std::to_string(rule.id) + (tag.empty() ? "" : "/" + tag));
    }
    std::vector<std::string> got;
};

// A stand-in root that records the calls of activation. Pool 7 and the default pool
// exist; 10.0.0.1 is an active sending address.
struct Tree : Local::Tree {
    void configure(Hostname const& domain) override { calls.push_back(std::string("configure ") + domain.ascii()); }
    void enforce(IpAddress const& local, Hostname const& domain) override {
        calls.push_back("enforce " + text(local) + " " + domain.ascii());
    }
    void enforce(int32_t pool, Hostname const& domain) override {
        calls.push_back("enforce pool " + std::to_string(pool) + " " + domain.ascii());
    }
    void ip(IpAddress const& remote) override { calls.push_back("ip " + text(remote)); }
    // The answer decides whether activation goes on: after a true for pool 7 a "pool ip" call
    // follows, after a false for pool 9 nothing does. The question is recorded as well, so the
    // expected lists show both.
    bool pool(int32_t id) override {
        calls.push_back("pool? " + std::to_string(id));
        return id == 7 || id == 0;
    }
    bool mta(IpAddress const& local) override {
        calls.push_back("mta? " + text(local));
        return text(local) == "10.0.0.1";
    }
    void poolIp(int32_t id, IpAddress const& remote) override {
        calls.push_back("pool ip " + std::to_string(id) + " " + text(remote));
    }
    void mtaIp(IpAddress const& local, IpAddress const& remote) override {
        calls.push_back("mta ip " + text(local) + " " + text(remote));
    }
    std::vector<std::string> calls;
};

// The server id handed to the loaders. Rows with server 7 are this server's own, rows with 0
// belong to the whole cluster, and others are left out. Pool 7 in the rows is a separate number
// that happens to be equal.
constexpr int32_t self = 7;
// A fixed clock, so that which pauses have ended does not depend on when the test runs.
constexpr int64_t now = 1700000000;

class Rows : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A skip in the base class returns from its own SetUp only, so it has to be checked again
        // here before db() is used.
        if (IsSkipped()) return;
        // Dropped and created anew, so that each test starts with empty tables in the current
        // layout, also after a test that dropped one itself.
        for (char const* table : {"paused", "errors"}) db()->query(std::string("drop table if exists ") + table);
        Database::Tables(Sql::Dsn(SqlTesting::dsnFor(GetParam(), dir_))).create();
    }
    // the server engines' database is shared with the other test programs, some of which
    // load every table: rows made here (bad addresses among them) go with the test
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when there may be no connection. The results
        // are not looked at, since AFailingPauseQueryThrows has dropped "paused" by then.
        if (db())
            for (char const* table : {"paused", "errors"}) db()->query(std::string("delete from ") + table);
        EngineTest::TearDown();
    }

    void run(std::string const& text) {
        Sql::Result result = db()->query(text);
        // A fatal assertion leaves this helper only; the calling test goes on with the rows that
        // it has.
        ASSERT_TRUE(result) << text << ": " << result.message();
    }
    void insert(std::string const& table, std::string const& columns, std::vector<std::string> const& tuples) {
        // One statement per tuple, so a failure message names the row at fault. The tuples are raw
        // SQL value lists in the order of the columns.
        for (auto const& tuple : tuples) run("insert into " + table + " (" + columns + ") values (" + tuple + ")");
    }
    // the hash of the rows of a query, computed here on its own
    Local::Hash hashOf(std::string const& query) {
        // To be comparable with a loader's hash, the query has to return the rows that the loader
        // read, including those that it then skipped as unusable.
        Local::Hash hash;
        Sql::Rows rows(db(), query.data(), query.size());
        for (auto it = rows.begin(); it != rows.end(); ++it) hash.add(*it);
        return hash;
    }
    // pause rows by id, so that the order read is the id order on every engine
    void pauses(std::vector<std::string> const& tuples) { insert("paused", "id, server, localip, target, tag, expire", tuples); }
    void rules(std::vector<std::string> const& tuples) {
        insert("errors", "id, server, pool_id, localip, domain, tag, code, extended, description, occurrences, enabled",
               tuples);
    }
};

TEST_P(Rows, PausesOfThisServerReachTheNodesThatTheyName) {
    pauses({
        "1, 0, '', '', '', 0",                      // all delivery, every server
        "2, 7, '10.0.0.1', '', 't', 0",             // sending address, tag t
        "3, 7, '10.0.0.1', '192.0.2.7', '', 0",     // route
        "4, 0, '', '192.0.2.7', '', 0",             // remote IP
        "5, 7, '7', '', '', 0",                     // pool 7
        "6, 7, '7', '192.0.2.7', 't', 0",           // pool 7 to the remote IP
        "7, 7, '', 'Example.COM', '', 0",           // domain
        "8, 0, '10.0.0.1', 'example.net', '', 0",   // sending address to a domain
        "9, 7, '0', 'example.com', 'u', 0",         // default pool to a domain
        "10, 8, '', '', '', 0",                     // another server: not read
        "11, 7, 'mta1', '', '', 0",                 // a host name as source: skipped
        "12, 7, '007', '', '', 0",                  // no pool id and no address: skipped
        "13, 7, '-1', '', '', 0",                   // no source: the root
        "14, 7, '0.0.0.0', '2001:db8::7', '', 0",   // no source, an IPv6 remote IP
        "15, 7, '', '" + refused + "', '', 0",      // not a domain name: skipped
        "16, 7, '10.0.0.9', '192.0.2.7', '', 0",    // not an active sending address
        "17, 7, '9', '192.0.2.7', '', 0",           // a pool that does not exist
    });
    Local::Pauses loaded(db(), self, now);
    EXPECT_EQ(loaded.hash(), hashOf("select  id,  localip,  target,  tag,  server,  expire from paused where id <> 10"));
    // All rows but 10, which is another server's. The 16 are made up of 10 own pauses, 3 cluster
    // pauses, and rows 11, 12 and 15, which are hashed although no pause is made of them.
    EXPECT_EQ(loaded.hash().count(), 16u);
    EXPECT_EQ(loaded.own().size(), 10u);
    EXPECT_EQ(loaded.cluster().size(), 3u);
    // Row 1 has the lower id and also covers all delivery, but it is a cluster row and so comes
    // after 13.
    EXPECT_EQ(loaded.global().id, 13u) << "own pauses come first";
    EXPECT_FALSE(loaded.global().cluster);

    // Spelled differently from the rows, so the group lookups also check that case is ignored.
    Local::Domains group{name("example.com"), name("EXAMPLE.net")};
    struct Case {
        char const* node;
        std::function<void(Local::Pauses::Extractor*)> lookup;
        std::vector<std::string> expected;
    };
    IpAddress local("10.0.0.1"), remote("192.0.2.7");
    // A lookup returns the pauses of exactly that node and inherits nothing: "default pool" is
    // empty because row 9 also names a domain, and "pool 7 to group" is empty although row 5
    // pauses pool 7 as a whole.
    std::vector<Case> cases = {
        {"root", [&](auto* x) { loaded.traverse(Source(), x); }, {"13", "1c"}},
        {"sending address", [&](auto* x) { loaded.traverse(Source(local), x); }, {"2/t"}},
        {"pool", [&](auto* x) { loaded.traverse(Source(7), x); }, {"5"}},
        {"default pool", [&](auto* x) { loaded.traverse(Source(0), x); }, {}},
        {"remote IP", [&](auto* x) { loaded.traverse(Source(), remote, x); }, {"4c"}},
        {"IPv6 remote IP", [&](auto* x) { loaded.traverse(Source(), IpAddress("2001:db8::7"), x); }, {"14"}},
        {"route", [&](auto* x) { loaded.traverse(Source(local), remote, x); }, {"3"}},
        {"pool to remote IP", [&](auto* x) { loaded.traverse(Source(7), remote, x); }, {"6/t"}},
        {"domain group", [&](auto* x) { for (auto const& d : group) loaded.traverseToTags(d, x); }, {"7"}},
        {"sending address to group", [&](auto* x) { loaded.traverse(Source(local), group, x); }, {"8c"}},
        {"default pool to group", [&](auto* x) { loaded.traverse(Source(0), group, x); }, {"9/u"}},
        {"pool 7 to group", [&](auto* x) { loaded.traverse(Source(7), group, x); }, {}},
    };
    for (auto const& c : cases) {
        // A fresh extractor for each case, because got only grows.
        Pauses extractor;
        c.lookup(&extractor);
        EXPECT_EQ(extractor.got, c.expected) << c.node;
    }

    Tree tree;
    loaded.activate(&tree);
    // Own pauses come first and cluster pauses after them, each in reading order. Pauses without a
    // target (1, 2, 5 and 13) cause no call. A source with a remote IP is first asked for and its
    // node made only on a yes; a source with a domain goes straight to enforce. The domain keeps
    // the spelling of its row.
    EXPECT_EQ(tree.calls, (std::vector<std::string>{
                              "mta? 10.0.0.1", "mta ip 10.0.0.1 192.0.2.7",  // 3
                              "pool? 7", "pool ip 7 192.0.2.7",               // 6
                              "configure Example.COM",                        // 7
                              "enforce pool 0 example.com",                   // 9
                              "ip 2001:db8::7",                               // 14
                              "mta? 10.0.0.9",                                // 16: nothing
                              "pool? 9",                                      // 17: nothing
                              "ip 192.0.2.7",                                 // 4 (cluster)
                              "enforce 10.0.0.1 example.net",                 // 8 (cluster)
                          }));

    // the same rows hash the same
    EXPECT_EQ(Local::Pauses(db(), self, now).hash(), loaded.hash());
    // Even a change of nothing but the tag has to show in the hash.
    run("update paused set tag = 'x' where id = 1");
    EXPECT_NE(Local::Pauses(db(), self, now).hash(), loaded.hash());
}

TEST_P(Rows, PausesAfter2038AreReadWhole) {
    int64_t const later = (int64_t(1) << 32) + 1000;  // in 2106
    // Both ends lie above 2^32. Cut to 32 bits they would be 1100 and 900, long past, and pause 1
    // would be lost; read whole, pause 1 has 100 seconds left and pause 2 ended 100 seconds ago.
    pauses({"1, 7, '', 'a.example', '', " + std::to_string(later + 100), "2, 7, '', 'b.example', '', " + std::to_string(later - 100),
            "3, 0, '', 'c.example', '', 0"});
    Local::Pauses loaded(db(), self, later);
    std::vector<uint64_t> ids;
    for (auto const& pause : loaded.own()) ids.push_back(pause.id);
    for (auto const& pause : loaded.cluster()) ids.push_back(pause.id);
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(loaded.expires(), later + 100);
}

TEST_P(Rows, EndedPausesAreLeftOutAndTheEarliestEndIsInTheFuture) {
    // The cases around the limit: an end equal to now is already over (3), as are a negative end
    // (4) and one a second ago (6), while 0 means no end (5).
    pauses({"1, 7, '', 'a.example', '', " + std::to_string(now + 100), "2, 0, '', 'b.example', '', " + std::to_string(now + 50),
            "3, 7, '', 'c.example', '', " + std::to_string(now), "4, 7, '', 'd.example', '', -5",
            "5, 7, '', 'e.example', '', 0", "6, 0, '', 'f.example', '', " + std::to_string(now - 1)});
    Local::Pauses loaded(db(), self, now);
    std::vector<uint64_t> ids;
    for (auto const& pause : loaded.own()) ids.push_back(pause.id);
    for (auto const& pause : loaded.cluster()) ids.push_back(pause.id);
    // Own pauses 1 and 5 are collected before cluster pause 2, hence not in id order.
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 5, 2}));
    // The minimum is taken over own and cluster pauses together, and the 0 of pause 5 does not
    // count as an end. Here the cluster pause ends first.
    EXPECT_EQ(loaded.expires(), now + 50);
    // Ended rows are left out of the hash too, so it changes when a pause runs out even if the
    // table does not.
    EXPECT_EQ(loaded.hash().count(), 3u);

    // after the first end only the pause without end and the later one remain
    Local::Pauses later(db(), self, now + 50);
    EXPECT_EQ(later.expires(), now + 100);
    // At now + 100 pause 1 is over as well. Only the endless pause 5 is left, and 0 says that
    // there is no end to wait for.
    EXPECT_EQ(Local::Pauses(db(), self, now + 100).expires(), 0);
    EXPECT_EQ(Local::Pauses(db(), self, now + 100).hash().count(), 1u);
}

TEST_P(Rows, PausesStillLoadPast2038) {
    // One step beyond what a signed 32-bit time can hold. Wrapped around, this clock would be
    // negative, and pauses 2 and 3 would look as if they were still to end.
    int64_t late = int64_t(INT32_MAX) + 1000;
    pauses({"1, 7, '', 'a.example', '', 0", "2, 7, '', 'b.example', '', " + std::to_string(INT32_MAX),
            "3, 0, '', 'c.example', '', 2000000000"});
    Local::Pauses loaded(db(), self, late);
    ASSERT_EQ(loaded.own().size(), 1u);
    EXPECT_EQ(loaded.own()[0].id, 1u);
    EXPECT_TRUE(loaded.cluster().empty());
    EXPECT_EQ(loaded.expires(), 0);
    EXPECT_EQ(loaded.hash().count(), 1u);
}

TEST_P(Rows, AFailingPauseQueryThrows) {
    // A failed query must not pass for an empty table, which would mean that nothing is paused.
    run("drop table paused");
    EXPECT_ANY_THROW(Local::Pauses(db(), self, now));
}

TEST_P(Rows, ErrorRulesAreIndexedBySendingSideAndDomain) {
    // The last five columns, shared by most rules: code, extended, description, occurrences and
    // enabled. What each tuple spells out is id, server, pool_id, localip, domain and tag; rule 9
    // writes all columns itself to set enabled to 0.
    std::string rest = ", 550, '5.7.1', 'blocked', 3, 1";
    rules({
        "1, 0, -1, '', '', ''" + rest,                  // all delivery
        "2, 7, -1, '', '', 't'" + rest,                 // all delivery, tag t
        "3, 7, 0, '', '', ''" + rest,                   // default pool
        "4, 7, 7, '10.0.0.1', '', ''" + rest,           // the address wins over the pool
        "5, 0, -1, '0.0.0.0', 'Example.COM', ''" + rest, // no sending side: by domain
        "6, 7, 7, '', 'example.com', 'u'" + rest,       // pool and domain
        "7, 7, -1, '10.0.0.1', 'example.net', ''" + rest,
        "8, 7, -1, '', 'example.com', ''" + rest,       // same key as 5, read later
        "9, 7, -1, '', 'example.com', '', 550, '5.7.1', 'blocked', 3, 0", // disabled
        "10, 8, -1, '', '', ''" + rest,                 // another server
        "11, 7, 7, '', '" + refused + "', ''" + rest,   // indexed nowhere, still hashed
        "12, 7, 7, '', '', ''" + rest,                  // pool 7
    });
    // Has to exist before the load, which is when the warning is logged.
    Testing::LogLines warnings(Tavolen::Logging::warning);
    Local::Errors loaded(db(), self);
    EXPECT_EQ(warnings.lines(),
              (std::vector<std::string>{"failed to parse forced error: hostname " + refused + " could not be parsed, skipping."}));
    // Twelve rows less the disabled 9 and the foreign 10. Rule 11 is still in the list, although
    // its domain keeps it out of the lookups.
    EXPECT_EQ(loaded.rules().size(), 10u);
    EXPECT_EQ(loaded.hash(), hashOf("select  id,  server,  pool_id,  localip,  domain,  tag,  code,  extended,  "
                                    "description,  occurrences,  enabled from errors where id not in (9, 10)"));

    IpAddress local("10.0.0.1");
    struct Case {
        char const* node;
        std::function<void(Local::Errors::Extractor*)> lookup;
        std::vector<std::string> expected;
    };
    // Each rule is found under one key only. Rule 4 names pool 7 as well but appears just under
    // its address, so pool 7 yields 12 alone. Pool 0 is the default pool and differs from -1,
    // which means no pool. Rules 5 and 8 share a key and both come back, in reading order.
    std::vector<Case> cases = {
        {"root", [&](auto* x) { loaded.extract(x); }, {"1", "2/t"}},
        {"default pool", [&](auto* x) { loaded.extract(0, x); }, {"3"}},
        {"pool 7", [&](auto* x) { loaded.extract(7, x); }, {"12"}},
        {"sending address", [&](auto* x) { loaded.extract(local, x); }, {"4"}},
        {"domain", [&](auto* x) { loaded.extract(name("EXAMPLE.com"), x); }, {"5", "8"}},
        {"pool to domain", [&](auto* x) { loaded.extract(7, name("example.COM"), x); }, {"6/u"}},
        {"address to domain", [&](auto* x) { loaded.extract(local, name("example.net"), x); }, {"7"}},
        {"unknown domain", [&](auto* x) { loaded.extract(name("example.org"), x); }, {}},
    };
    for (auto const& c : cases) {
        Rules extractor;
        c.lookup(&extractor);
        EXPECT_EQ(extractor.got, c.expected) << c.node;
    }
    EXPECT_TRUE(loaded.contains(name("EXAMPLE.COM")));
    // Example.net occurs only in rule 7, together with a sending address, so a domain counts as
    // contained with or without a sending side.
    EXPECT_TRUE(loaded.contains(name("Example.Net")));
    EXPECT_FALSE(loaded.contains(name("example.org")));

    Tree tree;
    loaded.activate(&tree);
    // Ordered by kind and not by row: domains alone, then address with domain (7), then pool with
    // domain (6). Rules 5 and 8 share one configure call, in the spelling of rule 5, and rules
    // without a domain cause none.
    EXPECT_EQ(tree.calls, (std::vector<std::string>{"configure Example.COM", "enforce 10.0.0.1 example.net",
                                                    "enforce pool 7 example.com"}));

    // a rule becomes a block with its code as a number and its texts
    Status::Errors blocks;
    loaded.extract(&blocks);
    // Of the two rules for all delivery, the untagged rule 1 becomes the node-wide block; rule 2
    // is reached through its tag t, as checked below.
    ASSERT_EQ(blocks.nodewide().size(), 1u);
    Status::Error const& block = *blocks.nodewide()[0];
    EXPECT_EQ(block.code.str(), "550");
    EXPECT_EQ(block.code.type(), fjson_type_int);
    EXPECT_EQ(block.extended.str(), "5.7.1");
    EXPECT_EQ(block.description.str(), "blocked");
    // Rule 1 has server 0, which marks it as a rule of the cluster.
    EXPECT_TRUE(block.cluster);
    EXPECT_EQ(block.occurrences, 3u);
    EXPECT_TRUE(blocks.blocks(Status::Tag(std::string("t"))));

    // enabling a rule changes the hash
    run("update errors set enabled = 1 where id = 9");
    // Rule 9 was left out of the first hash because it was disabled, so the same table now gives
    // one more row to hash.
    EXPECT_NE(Local::Errors(db(), self).hash(), loaded.hash());
}

TEST_P(Rows, ABadSourceFailsTheWholeErrorPart) {
    // Stricter than elsewhere: a pause with the source "mta1" is skipped, and so is a rule with a
    // bad domain, but a rule with a bad address lets the exception out of the constructor and no
    // rules are loaded at all.
    rules({"1, 7, -1, 'mta1', '', '', 550, '', '', 0, 1"});
    EXPECT_THROW(Local::Errors(db(), self), Tavolen::Dns::GaiException);
}

// Each TEST_P above runs once per engine; the string is what GetParam() returns and what SetUp
// turns into a DSN.
INSTANTIATE_TEST_SUITE_P(Engines, Rows, ::testing::Values("sqlite", "postgresql", "mysql"), SqlTesting::engineName);

} // namespace
