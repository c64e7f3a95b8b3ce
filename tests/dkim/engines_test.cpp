// The key and pattern readers on the server engines too: enforced keys (no DNS, an RSA
// key made by `openssl genrsa`) with their cells, a disabled row and a pattern of each kind, read into settings.
#include <gtest/gtest.h>
#include "database/tables.h"
#include "dkim/settings.h"
#include "engines.h"
#include "fixture.h"

namespace {

// Loads DKIM settings from each of the three database engines named in the instantiation and
// checks what comes out. SetUp() leaves empty tables in the engine's database, key() fills
// dkim_keys, and the test adds the pattern rows itself. One DKIM::Settings object is then read
// from those rows, so every insert has to come before it is constructed. The checks go from the
// loaded keys to the pattern lists, and then to search(), which hands matching keys to a callback.
class Engines : public SqlTesting::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A skip in the base SetUp() returns only from that function, so without this check the
        // code would go on to use a database that was not set up.
        if (IsSkipped()) return;
        // The test expects exact counts, so rows left in a server's database by an earlier run
        // must not survive.
        for (char const* table : {"dkim_keys", "dkim_patterns"}) db()->query(std::string("drop table if exists ") + table);
        Database::Tables(Tavolen::Sql::Dsn(SqlTesting::dsnFor(GetParam(), dir_))).create();
    }

    void key(int id, char const* domain, char const* enabled, char const* canonicalization, char const* priority) {
        // Static, so openssl runs once per process and all rows on all engines share one key.
        static std::string const pem = Testing::capture("openssl genrsa -traditional 2048 2>/dev/null");
        // Arguments are pasted into the SQL as they are. Priority and enabled stand outside quotes
        // and must be valid SQL literals, such as -4 or 0.
        db()->query("insert into dkim_keys (id, domain, selector, privatekey, headers, enforce, priority, "
                    "canonicalization, enabled) values (" +
                    std::to_string(id) + ", '" + domain + "', 's', '" + pem + "', 'From ,To', 1, " + priority +
                    ", '" + canonicalization + "', " + enabled + ")");
    }
};

TEST_P(Engines, KeysAndPatterns) {
    key(1, "example.test", "1", "simple/relaxed", "-4");
    key(2, "other.test", "1", "", "9");
    key(3, "disabled.test", "0", "", "0");
    db()->query("insert into dkim_patterns (key_id, sign, type) values (2, '.*[.]shop[.]test', 'regex'), "
                "(2, '*.fn.test', 'fnmatch'), (1, 'mid', 'substr'), (1, '', 'global'), (3, 'x.test', 'exact')");
    DKIM::Settings settings(db(), nullptr);
    ASSERT_EQ(settings.keys().size(), 2u);
    DKIM::Key const* one = settings.keys().find(1);
    ASSERT_NE(one, nullptr);
    EXPECT_STREQ(one->canonicalization().text(), "simple/relaxed");
    EXPECT_EQ(one->priority(), -4);
    ASSERT_EQ(one->headers().names().size(), 2u);
    // The cell 'From ,To' is split at the comma, and the space before it stays part of the name.
    EXPECT_STREQ(one->headers().names()[0], "From ");
    EXPECT_EQ(settings.keys().find(2)->priority(), 9);
    // two implicit patterns and four rows (the disabled key's row is gone)
    EXPECT_EQ(settings.patterns().list().size(), 6u);
    // This is the global pattern of key 1. It is listed here, and the searches below do not report
    // key 1 because of it.
    ASSERT_EQ(settings.always().list().size(), 1u);
    auto ids = [&](char const* domain) {
        std::vector<std::uint64_t> out;
        settings.search(Tavolen::Dns::Hostname(domain, false), [&](DKIM::Key const& k) { out.push_back(k.id()); },
                        true);
        return out;
    };
    // The regex is written with a small "shop", so this match also shows that case is ignored.
    EXPECT_EQ(ids("a.Shop.test"), std::vector<std::uint64_t>{2});
    // The star in *.fn.test spans more than one label, here "a.b".
    EXPECT_EQ(ids("a.b.fn.test"), std::vector<std::uint64_t>{2});
    // The name contains "mid", the substr pattern of key 1, which also owns the global pattern.
    // The search is expected to report nothing.
    EXPECT_EQ(ids("amidst.test"), std::vector<std::uint64_t>{});
    // The exact pattern for this name belongs to disabled key 3, so it was dropped at load.
    EXPECT_EQ(ids("x.test"), std::vector<std::uint64_t>{});
}

INSTANTIATE_TEST_SUITE_P(Engines, Engines, ::testing::Values("sqlite", "postgresql", "mysql"), SqlTesting::engineName);

} // namespace
