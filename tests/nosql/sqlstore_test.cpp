// The SQL-table store on its own: the table it makes, the expire column, the purge of
// expired rows, failed statements and failed openings. Test names end in the engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <ctime>
#include <fstream>
#include <memory>
#include "contract.h"
#include "../sql/engines.h"
#include "fixture.h"
#include "nosql/sql/store.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"

using namespace Tavolen::NoSql;

namespace {

struct Owner : Engine::Owner {
    void onError(char const* message) override { errors.push_back(message); }
    void onReady() override { ++ready; }
    void onOperationError(char const* message) override { warnings.push_back(message); }
    std::vector<std::string> errors, warnings;
    int ready = 0;
};

struct Answer : Engine::Handler {
    void onStored() override { what = "stored"; }
    void onNotStored() override { what = "notstored"; }
    void onRemoved() override { what = "removed"; }
    void onNotRemoved() override { what = "notremoved"; }
    void onFound(Encoding const& e, std::string&& v) override {
        what = "found";
        encoding = e;
        value = std::move(v);
    }
    void onNotFound() override { what = "notfound"; }
    void onFailed() override { what = "failed"; }
    std::string what, value;
    Encoding encoding;
};

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

class SqlStore : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        dsn_ = SqlTesting::dsnFor(GetParam(), dir_);
        if (dsn_.empty()) GTEST_SKIP() << "the " << GetParam() << " server is not running";
        db_ = std::make_unique<Tavolen::Sql::Connection>(Tavolen::Sql::Dsn(dsn_));
        db_->query("drop table if exists vars");
    }
    void TearDown() override { SQL::Connection::setPurgeInterval(300); }

    std::unique_ptr<SQL::Connection> open(std::string const& options = "") {
        std::string address = dsn_ + options;
        if (GetParam() == "mysql") return std::make_unique<Mysql::Connection>(&owner_, address);
        if (GetParam() == "postgresql") return std::make_unique<Postgresql::Connection>(&owner_, address);
        return std::make_unique<Sqlite::Connection>(&owner_, address);
    }
    std::string cell(std::string const& query) {
        Tavolen::Sql::Rows rows(db_.get(), query.data(), query.size());
        auto row = rows.begin();
        return row == rows.end() ? "(none)" : (*row)[0].str();
    }
    // writes a row behind the store's back
    void put(std::string const& key, std::string const& expire) {
        Tavolen::Sql::Statement insert(db_.get(), "insert into vars (name, encoding, value, expire) values (?, ?, #, ?)");
        insert << key << "identity" << "raw" << expire;
        ASSERT_TRUE(insert.execute());
    }

    Testing::TempDir dir_;
    std::string dsn_;
    std::unique_ptr<Tavolen::Sql::Connection> db_;
    Owner owner_;
};

} // namespace

TEST_P(SqlStore, RowsHoldEncodingBytesAndUtcExpiry) {
    auto store = open("?compression=gzip");
    EXPECT_EQ(owner_.ready, 1);
    Answer answer;
    store->set("key", Encoding::gzip, "\x1f\x8b\0z", 4, 4102444800 + 3661, &answer);
    EXPECT_EQ(answer.what, "stored");
    EXPECT_EQ(cell("select encoding from vars where name = 'key'"), "gzip");
    EXPECT_EQ(cell("select expire from vars where name = 'key'"), "2100-01-01 01:01:01");
    Answer found;
    store->get("key", &found);
    EXPECT_EQ(found.what, "found");
    EXPECT_EQ(found.encoding, Encoding::gzip);
    EXPECT_EQ(found.value, std::string("\x1f\x8b\0z", 4));
    // the index exists alongside the table
    std::string index = GetParam() == "mysql"        ? "select count(*) from information_schema.statistics where table_schema = database() and index_name = 'vars_expire'"
                        : GetParam() == "postgresql" ? "select count(*) from pg_indexes where indexname = 'vars_expire'"
                                                     : "select count(*) from sqlite_master where name = 'vars_expire'";
    EXPECT_EQ(cell(index), "1");
}

TEST_P(SqlStore, ExpiryTexts) {
    EXPECT_EQ(SQL::Connection::expireText(0), "1970-01-01 00:00:00");
    EXPECT_EQ(SQL::Connection::expireText(-5), "1970-01-01 00:00:01");
    EXPECT_EQ(SQL::Connection::expireText(INT64_MAX), "9999-12-31 23:59:59");
    // the latest expiry every engine keeps reads back as not yet expired
    auto store = open();
    Answer stored, found;
    store->set("far", Encoding::identity, "v", 1, INT64_MAX, &stored);
    EXPECT_EQ(stored.what, "stored");
    store->get("far", &found);
    EXPECT_EQ(found.what, "found");
}

TEST_P(SqlStore, PurgeDeletesOnlyExpiredRows) {
    SQL::Connection::setPurgeInterval(3600);
    auto store = open();
    put("expired", SQL::Connection::expireText(now() - 60));
    put("later", SQL::Connection::expireText(now() + 3600));
    put("never", SQL::Connection::expireText(0));
    // an expired row that is still there reads as not found
    Answer expired, never;
    store->get("expired", &expired);
    EXPECT_EQ(expired.what, "notfound");
    store->get("never", &never);
    EXPECT_EQ(never.what, "found");
    // within the interval a batch leaves the rows alone
    store->flush();
    EXPECT_EQ(cell("select count(*) from vars"), "3");
    EXPECT_TRUE(store->purge());
    EXPECT_EQ(cell("select count(*) from vars where name = 'expired'"), "0");
    EXPECT_EQ(cell("select count(*) from vars"), "2");
}

TEST_P(SqlStore, PurgeRunsAfterBatchesOnItsInterval) {
    SQL::Connection::setPurgeInterval(0);
    Testing::Session session(dsn_);
    ASSERT_EQ(session.set("old", "v", -30), "stored");
    // the batch of the set ended with a purge
    ASSERT_EQ(session.get("other").what, "notfound");
    EXPECT_EQ(cell("select count(*) from vars"), "0");
}

TEST_P(SqlStore, FailedStatementsFailTheOperationOnly) {
    auto store = open();
    db_->query("drop table vars");
    Answer get, set, remove;
    store->get("k", &get);
    store->set("k", Encoding::identity, "v", 1, now() + 60, &set);
    store->remove("k", &remove);
    EXPECT_EQ(get.what, GetParam() == "sqlite" ? "notfound" : "failed");
    EXPECT_EQ(set.what, "notstored");
    EXPECT_EQ(remove.what, "notremoved");
    EXPECT_TRUE(owner_.errors.empty());
    // (a SQLite select whose table went away meanwhile ends its rows without an error)
    std::string warnings = ::testing::PrintToString(owner_.warnings);
    EXPECT_EQ(owner_.warnings.size(), GetParam() == "sqlite" ? 2u : 3u) << warnings;
    EXPECT_NE(warnings.find("failed to store k in table vars: "), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("failed to remove k in table vars: "), std::string::npos) << warnings;

    // through the frame: a warning in the process log, the monitor hears only "connected"
    Testing::LogKeeper log;
    Testing::Session session(dsn_);
    ASSERT_EQ(session.set("k", "v"), "stored");
    db_->query("drop table vars");
    // a failed query says nothing about the key (SQLite reads no rows instead of failing)
    EXPECT_EQ(session.get("k").what, GetParam() == "sqlite" ? "notfound" : "failed");
    db_->query(GetParam() == "postgresql" ? "create table vars (name varchar(36) primary key, encoding varchar(32) not null, value bytea not null, expire timestamp not null)"
                                          : "create table vars (name varchar(36) primary key, encoding varchar(32) not null, value blob not null, expire datetime not null)");
    EXPECT_EQ(session.set("k", "again"), "stored");
    EXPECT_EQ(session.monitor().events, std::vector<std::string>{"connected"});
    if (GetParam() != "sqlite") {
        EXPECT_TRUE(Testing::contains(log.lines(), "warning: ")) << "the failed get is logged";
    }
}

TEST_P(SqlStore, UnknownEncodingInARowIsNotFound) {
    auto store = open();
    Tavolen::Sql::Statement insert(db_.get(), "insert into vars (name, encoding, value, expire) values ('odd', 'zstd', 'x', ?)");
    insert << SQL::Connection::expireText(now() + 600);
    ASSERT_TRUE(insert.execute());
    Answer answer;
    store->get("odd", &answer);
    EXPECT_EQ(answer.what, "notfound");
    ASSERT_EQ(owner_.warnings.size(), 1u);
    EXPECT_NE(owner_.warnings[0].find("unknown encoding zstd"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, SqlStore, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](auto const& info) { return info.param; });

// Opening failures reach the monitor; the password in the address never does.
TEST(SqlStoreOpening, FailuresNameNoPassword) {
    Testing::TempDir dir;
    struct Case {
        std::string address;
        char const* expected;
    } const cases[] = {
        {"sqlite://" + dir.path() + "/missing/dir/store.db", ""},
        {"postgresql://someone:Secret-Pw-1@127.0.0.1:1/db", ""},
        {"mysql://someone:Secret-Pw-1@127.0.0.1:1/db", ""},
    };
    Testing::LogKeeper log;
    for (auto const& c : cases) {
        Testing::Session session(c.address);
        EXPECT_EQ(session.set("k", "v"), "notstored") << c.address.substr(0, 10);
        ASSERT_EQ(session.monitor().events.size(), 1u);
        EXPECT_EQ(session.monitor().events[0].rfind("error: ", 0), 0u) << session.monitor().events[0];
        EXPECT_EQ(session.monitor().events[0].find("Secret-Pw-1"), std::string::npos);
    }
    EXPECT_FALSE(Testing::contains(log.lines(), "Secret-Pw-1"));
}

// Message bodies are private: a new SQLite file is made 0600 whatever the umask; one
// that exists keeps the mode its owner gave it.
TEST(SqlStoreOpening, NewSqliteFileIsPrivate) {
    Testing::TempDir dir;
    std::string fresh = dir.path() + "/fresh.db", existing = dir.path() + "/existing.db";
    std::ofstream(existing).close();
    ASSERT_EQ(chmod(existing.c_str(), 0640), 0);
    mode_t before = umask(022);
    for (auto const& path : {fresh, existing}) {
        Owner owner;
        Sqlite::Connection store(&owner, "sqlite://" + path);
        EXPECT_EQ(owner.ready, 1);
        Answer answer;
        store.set("k", Encoding(), "v", 1, 0, &answer);
        EXPECT_EQ(answer.what, "stored");
    }
    umask(before);
    struct stat info {};
    ASSERT_EQ(stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(existing.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}
