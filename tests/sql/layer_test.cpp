// The SQL layer without a server: data source names, results, schemes, SQLite's own
// behaviour and the engines whose client library is missing.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "fixture.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "sql/core/rows.h"
#include "sql/clients/mysql.h"
#include "sql/core/statement.h"

namespace Sql = Tavolen::Sql;

TEST(Dsn, ParsesItsParts) {
    struct Case {
        char const* text;
        char const *scheme, *host;
        unsigned port;
        char const *database, *user, *password;
    } cases[] = {
        {"mysql://dbhost:3307/config", "mysql", "dbhost", 3307, "config", "", ""},
        {"postgresql://dbhost/config", "postgresql", "dbhost", 0, "config", "", ""},
        {"sqlite:///var/lib/app/config.db", "sqlite", "/var/lib/app", 0, "config.db", "", ""},
        {"sqlite://config.db", "sqlite", "config.db", 0, "", "", ""},
        {"mysql://me:secret@dbhost:3307/config", "mysql", "dbhost", 3307, "config", "me", "secret"},
        {"mysql://me:p:a@ss@dbhost/config", "mysql", "dbhost", 0, "config", "me", "p:a@ss"},
        {"mysql://me@work@dbhost/config", "mysql", "dbhost", 0, "config", "me@work", ""},
        {"mysql://h:3306", "mysql", "h", 3306, "", "", ""},
        {"mysql://h:70000/d", "mysql", "h", 4464, "d", "", ""},
        {"mysql://h:-1/d", "mysql", "h", 65535, "d", "", ""},
        {"mysql://h:abc/d", "mysql", "h", 0, "d", "", ""},
        {"mysql://h: 12x/d", "mysql", "h", 12, "d", "", ""},
        {"mysql://[::1]:3306/d", "mysql", "[", 0, "d", "", ""},
        {"sqlite:///data/a@b/x.db", "sqlite", "b", 0, "x.db", "/data/a", ""},
        {"sqlite:///c:/x.db", "sqlite", "/c", 0, "x.db", "", ""},
        {"://h/d", "", "h", 0, "d", "", ""},
    };
    for (auto const& c : cases) {
        Sql::Dsn dsn(c.text);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dsn.scheme(), c.scheme);
        EXPECT_EQ(dsn.host(), c.host);
        EXPECT_EQ(dsn.port(), c.port);
        EXPECT_EQ(dsn.database(), c.database);
        EXPECT_EQ(dsn.user(), c.user);
        EXPECT_EQ(dsn.password(), c.password);
        EXPECT_EQ(dsn.identifier(), c.text);
    }
    EXPECT_EQ(Sql::Dsn("sqlite:///var/lib/app/config.db").path(), "/var/lib/app/config.db");
    EXPECT_EQ(Sql::Dsn("sqlite://config.db").path(), "config.db");
}

TEST(Dsn, MissingSchemeSeparatorFailsWithCredentialsMasked) {
    struct Case {
        char const *text, *message;
    } cases[] = {
        {"mysql:/me:secret@host/db", "DSN mysql:***@host/db: :// missing"},
        {"me:p@ss@host", "DSN me:***@host: :// missing"},
        {"host/db", "DSN host/db: :// missing"},
        {"a@b:c", "DSN a@b:c: :// missing"},  // no ":" before the "@"
    };
    for (auto const& c : cases) {
        try {
            Sql::Dsn dsn(c.text);
            ADD_FAILURE() << "accepted";
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(Connection, ResultsAndUnsupportedSchemes) {
    EXPECT_TRUE(Sql::Result(true).success());
    EXPECT_EQ(Sql::Result(false).message(), "unknown error");
    EXPECT_EQ(Sql::Result(std::runtime_error("boom")).message(), "boom");
    for (char const* scheme : {"MySQL", "SQLite", "postgres", "pgsql", ""}) {
        try {
            Sql::Connection connection{Sql::Dsn(std::string(scheme) + "://u:secret@h/d")};
            ADD_FAILURE() << scheme;
        } catch (std::runtime_error const& error) {
            EXPECT_EQ(std::string(error.what()), std::string("database engine not supported: ") + scheme);
        }
    }
}

TEST(Sqlite, OwnBehaviour) {
    Testing::TempDir dir;
    Sql::Connection db{Sql::Dsn("sqlite://" + dir.path() + "/own.db")};
    EXPECT_EQ(db.engine(), "sqlite");
    EXPECT_TRUE(db.setCharset("UTF-8"));
    EXPECT_EQ(db.setCharset("latin1").message(), "unknown error");
    EXPECT_EQ((*Sql::Rows(&db, "pragma journal_mode", 19).begin())[0].str(), "truncate");

    EXPECT_EQ(db.quote(std::string("it's\0gone", 9)), "'it''s'");
    EXPECT_EQ(db.quoteBinary(""), "x''");
    EXPECT_EQ(db.quoteBinary(std::string("\0\xff\x1a", 3)), "x'00FF1A'");

    // only the first statement of a text runs
    ASSERT_TRUE(db.query("create table t (n integer)"));
    ASSERT_TRUE(db.query("insert into t values (1); insert into t values (2)"));
    EXPECT_EQ((*Sql::Rows(Sql::Statement(&db, "select count(*) from t")).begin())[0].str(), "1");
    // the statement's own error, not a generic one
    ASSERT_TRUE(db.query("create unique index t_n on t (n)"));
    EXPECT_NE(db.query("insert into t values (1)").message().find("UNIQUE"), std::string::npos);

    // rows are stepped as they are asked for and kept
    ASSERT_TRUE(db.query("insert into t values (2)"));
    ASSERT_TRUE(db.query("insert into t values (3)"));
    std::string select = "select n from t order by n";
    auto result = db.impl().query(select.data(), select.size());
    EXPECT_EQ(result->row(5), nullptr);
    ASSERT_TRUE(db.query("delete from t"));  // the kept rows stay
    auto first = result->row(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first->data(0), first->size(0)), "2");
    EXPECT_EQ(result->row(1), first);
    EXPECT_EQ(first->data(1), nullptr);
    EXPECT_EQ(first->size(1), 0u);
}

TEST(Sqlite, SeesTablesThatAnotherConnectionChanged) {
    // a statement that meets a schema changed by another connection is compiled again,
    // instead of ending its rows at once as if the table were empty
    Testing::TempDir dir;
    Sql::Dsn dsn("sqlite://" + dir.path() + "/shared.db");
    Sql::Connection reader(dsn), writer(dsn);
    ASSERT_TRUE(writer.query("create table a (x integer)"));
    ASSERT_TRUE(writer.query("insert into a values (1)"));
    auto count = [&](char const* text) {
        Sql::Rows rows(&reader, text, std::strlen(text));
        return rows.begin() == rows.end() ? std::string("<none>") : (*rows.begin())[0].str();
    };
    EXPECT_EQ(count("select count(*) from a"), "1");
    ASSERT_TRUE(writer.query("create table b (y integer)"));
    ASSERT_TRUE(writer.query("insert into a values (2)"));
    EXPECT_EQ(count("select count(*) from a"), "2");
}

TEST(Sqlite, WaitsForALockedDatabase) {
    Testing::TempDir dir;
    Sql::Dsn dsn("sqlite://" + dir.path() + "/locked.db");
    Sql::Connection holder(dsn), waiter(dsn);
    ASSERT_TRUE(holder.query("create table t (n integer)"));
    ASSERT_TRUE(holder.query("begin exclusive"));
    ASSERT_TRUE(holder.query("insert into t values (1)"));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.query("commit");
    });
    Sql::Result written = waiter.query("insert into t values (2)");
    release.join();
    EXPECT_TRUE(written) << written.message();
    EXPECT_EQ((*Sql::Rows(Sql::Statement(&waiter, "select count(*) from t")).begin())[0].str(), "2");
}

namespace {

// binds /dev/null over every file of the client libraries, so that none of them opens
void hideClientLibraries() {
    for (char const* directory : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib", "/usr/local/lib"}) {
        DIR* dir = opendir(directory);
        if (!dir) continue;
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            for (char const* prefix : {"libmysqlclient", "libmariadb", "libsqlite3.so", "libpq.so"}) {
                if (name.rfind(prefix, 0) != 0) continue;
                char real[PATH_MAX];
                std::string path = std::string(directory) + "/" + name;
                if (realpath(path.c_str(), real)) mount("/dev/null", real, nullptr, MS_BIND, nullptr);
            }
        }
        closedir(dir);
    }
}

std::string attempt(char const* dsn) {
    try {
        Sql::Connection connection{Sql::Dsn(dsn)};
        return "opened";
    } catch (std::runtime_error const& error) {
        return error.what();
    }
}

} // namespace

TEST(Connection, MissingClientLibrariesAreNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "hiding the libraries needs a private mount namespace";
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(channel[0]);
        std::string report;
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            report = "no namespace";
        } else {
            hideClientLibraries();
            report = std::string(Sql::mysql_available() ? "mysql available" : "mysql absent") + "\n" +
                     attempt("mysql://u:p@127.0.0.1:1/d") + "\n" + attempt("sqlite:///tmp/x.db") + "\n" +
                     attempt("postgresql://u:p@127.0.0.1:1/d");
        }
        ssize_t written = write(channel[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    close(channel[1]);
    std::string report;
    char buffer[1024];
    for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(got));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (report == "no namespace") GTEST_SKIP() << "no private mount namespace here";
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; start <= report.size(); start = end + 1) {
        end = report.find('\n', start);
        if (end == std::string::npos) end = report.size();
        lines.push_back(report.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 4u) << report;
    EXPECT_EQ(lines[0], "mysql absent");
    EXPECT_EQ(lines[1], "Mysql library is not available on this system");
    EXPECT_EQ(lines[2].rfind("Method sqlite3_open_v2 not found", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("Method PQconnectdbParams not found", 0), 0u) << lines[3];
}
