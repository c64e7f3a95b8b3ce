// A new SQLite configuration file is readable by its owner only: it holds private keys
// and tokens.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include "database/tables.h"
#include "fixture.h"
#include "sql/core/dsn.h"

TEST(DatabaseFile, NewSqliteFileIsPrivate) {
    Testing::TempDir dir;
    mode_t old = ::umask(022);
    {
        Database::Tables tables(Tavolen::Sql::Dsn("sqlite://" + dir.path() + "/config.db"));
        EXPECT_TRUE(tables.create());
    }
    ::umask(old);
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("config.db").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}
