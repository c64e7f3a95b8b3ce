// The SQLite bindings against a database in a temporary file.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>
#include "fixture.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "sql/clients/sqlite.h"

namespace Sql = Tavolen::Sql;

TEST(Sqlite, QueriesAFile) {
    ASSERT_TRUE(Sql::sqlite_valid());
    Testing::TempDir dir;
    sqlite3* db = nullptr;
    ASSERT_EQ(Sql::sqlite_open(dir.file("config.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(Sql::sqlite_busy_timeout(db, 100), SQLITE_OK);
    char* error = nullptr;
    ASSERT_EQ(Sql::sqlite_exec(db, "create table pools (id integer primary key, name text, data blob)", nullptr, nullptr, &error), SQLITE_OK);

    // values quoted by the library's own formatter
    char* insert = Sql::sqlite_mprintf("insert into pools (name, data) values (%Q, x'00ff'), (%Q, null)", "it's", "second");
    EXPECT_STREQ(insert, "insert into pools (name, data) values ('it''s', x'00ff'), ('second', null)");
    ASSERT_EQ(Sql::sqlite_exec(db, insert, nullptr, nullptr, &error), SQLITE_OK);
    Sql::sqlite_free(insert);
    EXPECT_EQ(Sql::sqlite_changes(db), 2);
    // SQLite reports the id of the last row inserted, 2 here.
    EXPECT_EQ(Sql::sqlite_last_insert_rowid(db), 2);

    sqlite3_stmt* statement = nullptr;
    // A length of -1 makes SQLite read the statement up to its terminating zero.
    ASSERT_EQ(Sql::sqlite_prepare(db, "select name, data from pools order by id", -1, &statement, nullptr), SQLITE_OK);
    EXPECT_EQ(Sql::sqlite_column_count(statement), 2);
    EXPECT_STREQ(Sql::sqlite_column_name(statement, 1), "data");
    ASSERT_EQ(Sql::sqlite_step(statement), SQLITE_ROW);
    // The text belongs to the statement and is valid only until the next step, so it is compared
    // before that.
    EXPECT_STREQ(reinterpret_cast<char const*>(Sql::sqlite_column_text(statement, 0)), "it's");
    // The blob starts with a zero byte, so its size comes from column_bytes and its content is
    // compared with memcmp.
    ASSERT_EQ(Sql::sqlite_column_bytes(statement, 1), 2);
    EXPECT_EQ(std::memcmp(Sql::sqlite_column_blob(statement, 1), "\x00\xff", 2), 0);
    ASSERT_EQ(Sql::sqlite_step(statement), SQLITE_ROW);
    // A null column gives a null pointer instead of an empty buffer.
    EXPECT_EQ(Sql::sqlite_column_blob(statement, 1), nullptr);
    EXPECT_EQ(Sql::sqlite_step(statement), SQLITE_DONE);
    // The statement has to be finalized before the close, which would otherwise return
    // SQLITE_BUSY.
    EXPECT_EQ(Sql::sqlite_finalize(statement), SQLITE_OK);

    // errors are the library's, passed on
    EXPECT_EQ(Sql::sqlite_exec(db, "select * from missing", nullptr, nullptr, &error), SQLITE_ERROR);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "no such table: missing");
    // The message from exec belongs to the caller and is freed here, while the one from errmsg
    // stays with the connection.
    Sql::sqlite_free(error);
    EXPECT_STREQ(Sql::sqlite_errmsg(db), "no such table: missing");
    EXPECT_EQ(Sql::sqlite_close(db), SQLITE_OK);
    EXPECT_FALSE(Testing::readFile(dir.file("config.db")).empty());
}

// Opening for a running server (existingOnly) never makes a database file: a file
// that went missing fails the open and stays missing; the start-up's open makes it.
TEST(Sqlite, AnOpenOfExistingFilesOnlyNeverMakesOne) {
    Testing::TempDir dir;
    std::string const path = dir.file("config.db");
    auto exists = [&] { return ::access(path.c_str(), F_OK) == 0; };
    struct Case {
        char const* name;
        Sql::Open open;
        // before and after say whether the file exists around the open. The order of the cases
        // matters: the second creates the file that the third expects to find.
        bool before, opens, after;
    } const cases[] = {
        {"missing, reload", Sql::Open::existingOnly, false, false, false},
        {"missing, start-up", Sql::Open::createMissing, false, true, true},
        {"present, reload", Sql::Open::existingOnly, true, true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Stops the test if an earlier case left the file in the wrong state, as the later ones
        // would then mean nothing.
        ASSERT_EQ(exists(), c.before);
        if (c.opens) {
            // The connection lives only in this block, so it is closed before the file is looked
            // for again.
            Sql::Connection connection(Sql::Dsn("sqlite://" + path), c.open);
            // Creating a table makes SQLite write the file. The third case finds the table already
            // there, hence "if not exists".
            EXPECT_TRUE(connection.query("create table if not exists t (a integer)"));
        } else {
            // The catch lets the whole message be compared. An open that wrongly succeeds reaches
            // ADD_FAILURE instead.
            try {
                Sql::Connection connection(Sql::Dsn("sqlite://" + path), c.open);
                ADD_FAILURE() << "opened a missing file";
            } catch (std::runtime_error const& error) {
                EXPECT_EQ(std::string(error.what()), "database file " + path + " does not exist");
            }
        }
        // Also checked after a refused open, which must not leave an empty file behind.
        EXPECT_EQ(exists(), c.after);
    }
}
