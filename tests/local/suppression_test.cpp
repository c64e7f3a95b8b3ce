// The suppression list: which recipients an entry covers, the first entry deciding,
// the rows read on each engine, and the index by domain that must answer exactly as
// the plain scan in order.
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>
#include "database/tables.h"
#include "engines.h"
#include "local/suppression.h"
#include "sql/core/rows.h"

using Local::Suppression;
using Local::Suppressions;
using Tavolen::Dns::Hostname;

namespace {

Hostname name(char const* text) { return Hostname(text, false); }

// Codes count up from 550 by position, so the code of a result tells which entry decided: the
// third value answers with 552.
std::vector<Suppression> list(std::vector<std::string> const& values) {
    std::vector<Suppression> entries;
    int code = 550;
    for (auto const& value : values) entries.emplace_back(value, code++, "5.7.1", value.c_str());
    return entries;
}

TEST(LocalSuppression, EntriesCoverDomainsOrExactAddresses) {
    Suppressions suppressions(list({
        "example.com",          // 550: the whole domain
        "Joe@Example.ORG",      // 551: one address
        "a@b@example.net",      // 552: local part "a@b"
        "@whole.example",       // 553: an address without its local part: nobody
        "nobody@",              // 554: empty domain: nothing
        "joe@example.org",      // 555: second entry for another local part
        "any@example.com",      // 556: never decides, 550 comes first
    }));
    struct Case {
        char const* local;
        char const* domain;
        int code;  // 0: not suppressed
    };
    // Domains are compared without regard to case but local parts exactly, so "Joe" and "joe"
    // reach different entries and "JOE" none. An address is split at its last "@", which is why
    // "b" at example.net is not covered.
    for (Case const& c : std::vector<Case>{
             {"x", "example.com", 550},
             {"x", "EXAMPLE.COM", 550},
             {"any", "example.com", 550},
             {"x", "sub.example.com", 0},
             {"Joe", "example.org", 551},
             {"Joe", "EXAMPLE.org", 551},
             {"joe", "example.org", 555},
             {"JOE", "example.org", 0},
             {"a@b", "example.net", 552},
             {"b", "example.net", 0},
             {"someone", "whole.example", 0},
             {"", "whole.example", 0},
             {"nobody", "", 0},
             {"nobody", "example.edu", 0},
         }) {
        Hostname domain = name(c.domain);
        Suppression const* found = suppressions.find(c.local, domain);
        Suppression const* scanned = suppressions.scan(c.local, domain);
        // Compares pointers, so both lookups have to give the very same entry and not just one
        // with equal contents.
        EXPECT_EQ(found, scanned) << c.local << "@" << c.domain;
        EXPECT_EQ(found ? found->code() : 0, c.code) << c.local << "@" << c.domain;
    }
}

TEST(LocalSuppression, TheIndexAgreesWithTheScanOnARandomList) {
    // The seed is fixed and the generator's sequence is set by the standard, so a failing list
    // comes back on every run.
    std::mt19937 random(20240102);
    // "a" and "A" have to stay apart, "ONE.example" and "one.example" have to fall together, and
    // "x@y" puts an "@" into the local part.
    std::vector<std::string> locals = {"a", "b", "A", "info", "x@y"};
    std::vector<std::string> domains = {"one.example", "ONE.example", "two.example", "sub.one.example", "three.example"};
    auto pick = [&](std::vector<std::string> const& from) { return from[random() % from.size()]; };
    std::vector<std::string> values;
    for (int i = 0; i < 400; ++i) {
        // About a quarter are whole domains, a quarter addresses without a local part and half
        // full addresses. With so few names, 400 entries repeat often, which tests that the first
        // one decides.
        switch (random() % 4) {
        case 0: values.push_back(pick(domains)); break;
        case 1: values.push_back("@" + pick(domains)); break;
        default: values.push_back(pick(locals) + "@" + pick(domains)); break;
        }
    }
    for (int round = 0; round < 20; ++round) {
        // Takes the first 0 to 399 values, so an empty list can come up as well.
        std::vector<std::string> part(values.begin(), values.begin() + (random() % values.size()));
        Suppressions suppressions(list(part));
        for (auto const& local : locals)
            for (auto const& domain : domains) {
                Hostname host = name(domain.c_str());
                // ASSERT stops at the first difference; each round asks for all 25 pairs of local
                // part and domain.
                ASSERT_EQ(suppressions.find(local, host), suppressions.scan(local, host)) << local << "@" << domain;
            }
    }
}

class SuppressionRows : public SqlTesting::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The base SetUp may have skipped the test, and its return does not end this function.
        if (IsSkipped()) return;
        db()->query("drop table if exists suppressions");
        Database::Tables(Tavolen::Sql::Dsn(SqlTesting::dsnFor(GetParam(), dir_))).create();
    }
    void run(std::string const& text) {
        Tavolen::Sql::Result result = db()->query(text);
        ASSERT_TRUE(result) << text << ": " << result.message();
    }
};

TEST_P(SuppressionRows, EnabledRowsInOrderWithTheirAnswers) {
    // a label too long in ASCII form: the conversion refuses it
    std::string refused = "\xc3\xbc" + std::string(62, 'a') + ".ex";
    // The ids are given, so the update further down can name its row. Five rows leave three
    // entries: row 3 is disabled and the domain of row 4 cannot be converted.
    for (std::string const& values : std::vector<std::string>{
             "1, 'example.com', 550, '5.7.1', 'suppressed', 1",
             "2, 'joe@example.org', 551, '', '', 1",
             "3, 'off@example.org', 552, '', 'disabled', 0",
             "4, 'x@" + refused + "', 553, '', '', 1",
             "5, 'bob@example.org', 554, '', '', 1",
         })
        run("insert into suppressions (id, value, code, extended, description, enabled) values (" + values + ")");
    Suppressions loaded(db());
    ASSERT_EQ(loaded.entries().size(), 3u);
    EXPECT_EQ(loaded.hash().count(), 4u) << "the refused row counts, the disabled one does not";
    // The domain is written in another case than in the table and still matches.
    Suppression const* joe = loaded.find("joe", name("Example.Org"));
    ASSERT_NE(joe, nullptr);
    EXPECT_EQ(joe->code(), 551);
    EXPECT_EQ(loaded.find("off", name("example.org")), nullptr);
    EXPECT_EQ(loaded.find("any", name("example.com"))->extended(), "5.7.1");

    // auto makes a copy, so the value stays as it was before the update.
    auto before = loaded.hash();
    run("update suppressions set enabled = 1 where id = 3");
    // A fresh read now takes in row 3, so its hash has to differ; comparing hashes is enough to
    // notice a changed list.
    EXPECT_NE(Suppressions(db()).hash(), before);
}

// SetUp hands these names to dsnFor through GetParam(), so they have to be ones that it knows.
INSTANTIATE_TEST_SUITE_P(Engines, SuppressionRows, ::testing::Values("sqlite", "postgresql", "mysql"),
                         SqlTesting::engineName);

} // namespace
