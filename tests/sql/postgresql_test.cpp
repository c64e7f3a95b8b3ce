// The libpq bindings against a private PostgreSQL server on loopback (a test fixture).
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fixture.h"
#include "sql/clients/postgresql.h"

namespace Sql = Tavolen::Sql;

namespace {

std::string value(char const* fixture, char const* key) {
    std::string text = Testing::fixtureValue(fixture, key);
    EXPECT_FALSE(text.empty()) << "the " << fixture << " fixture did not give its " << key;
    return text;
}

// data is the vector registered with the connection. The message is copied into a string because
// libpq frees the result once the receiver returns.
void notice(void* data, pg_result const* result) {
    static_cast<std::vector<std::string>*>(data)->push_back(Sql::postgresql_resultErrorMessage(result));
}

} // namespace

TEST(Postgresql, QueriesTheServer) {
    ASSERT_TRUE(Sql::postgresql_valid());
    std::string host = value("postgresql", "host"), port = value("postgresql", "port");
    std::string user = value("postgresql", "user"), password = value("postgresql", "password");
    std::string database = value("postgresql", "database");

    // libpq hands back a connection object even when the login fails. The status tells the two
    // apart, and the object must be finished either way.
    pg_conn* refused = Sql::postgresql_setdbLogin(host.c_str(), port.c_str(), nullptr, nullptr, database.c_str(), user.c_str(), "wrong");
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(Sql::postgresql_status(refused), CONNECTION_BAD);
    EXPECT_NE(std::string(Sql::postgresql_errorMessage(refused)).find("password authentication failed"), std::string::npos);
    Sql::postgresql_finish(refused);

    pg_conn* conn = Sql::postgresql_setdbLogin(host.c_str(), port.c_str(), nullptr, nullptr, database.c_str(), user.c_str(),
                                               password.c_str());
    ASSERT_EQ(Sql::postgresql_status(conn), CONNECTION_OK) << Sql::postgresql_errorMessage(conn);
    EXPECT_EQ(Sql::postgresql_setClientEncoding(conn, "UTF8"), 0);
    // The connection keeps a pointer to this vector, so it has to outlive every call that may
    // raise a notice.
    std::vector<std::string> notices;
    Sql::postgresql_setNoticeReceiver(conn, notice, &notices);

    // The result passes to the caller, who must clear it. A wrong status is recorded without
    // stopping the test, so the result is still returned.
    auto exec = [&](std::string const& query, ExecStatusType expected) {
        pg_result* result = Sql::postgresql_exec(conn, query.c_str());
        EXPECT_EQ(Sql::postgresql_resultStatus(result), expected) << query << ": " << Sql::postgresql_resultErrorMessage(result);
        return result;
    };
    Sql::postgresql_clear(exec("create temporary table pools (id integer, name text)", PGRES_COMMAND_OK));

    std::string raw = "it's";
    // Room for every byte doubled plus the terminator, 9 bytes for "it's". The terminator is what
    // allows the buffer to be read as a C string below.
    std::vector<char> escaped(raw.size() * 2 + 1);
    int error = 0;
    Sql::postgresql_escapeStringConn(conn, escaped.data(), raw.c_str(), raw.size(), &error);
    EXPECT_EQ(error, 0);
    pg_result* inserted = exec("insert into pools values (1, '" + std::string(escaped.data()) + "'), (2, 'b')", PGRES_COMMAND_OK);
    EXPECT_STREQ(Sql::postgresql_cmdTuples(inserted), "2");
    Sql::postgresql_clear(inserted);

    pg_result* rows = exec("select id, name from pools order by id", PGRES_TUPLES_OK);
    EXPECT_EQ(Sql::postgresql_ntuples(rows), 2);
    EXPECT_EQ(Sql::postgresql_nfields(rows), 2);
    EXPECT_STREQ(Sql::postgresql_fname(rows, 1), "name");
    EXPECT_EQ(Sql::postgresql_ftype(rows, 0), 23);  // int4
    EXPECT_EQ(Sql::postgresql_ftype(rows, 1), 25);  // text
    // Format 0 is text, which is why the values can be compared as strings.
    EXPECT_EQ(Sql::postgresql_fformat(rows, 1), 0);
    EXPECT_STREQ(Sql::postgresql_getvalue(rows, 0, 1), "it's");
    EXPECT_EQ(Sql::postgresql_getlength(rows, 0, 1), 4);
    Sql::postgresql_clear(rows);

    // binary data both ways
    unsigned char const blob[] = {0, 1, 0xff, '\\', '\''};
    unsigned long length = 0;
    // The bytes cover the awkward cases: a zero, a high byte, a backslash and a quote. The escaped
    // form holds no zero byte, so it can be joined into the query as a C string.
    unsigned char* literal = Sql::postgresql_escapeByteaConn(conn, blob, sizeof blob, &length);
    ASSERT_NE(literal, nullptr);
    pg_result* bytes = exec(std::string("select '") + reinterpret_cast<char*>(literal) + "'::bytea", PGRES_TUPLES_OK);
    Sql::postgresql_freemem(literal);
    // The server sends bytea as text, and this decodes it into a new buffer with its own freemem.
    // length is overwritten here: it counted the literal and now counts the 5 decoded bytes.
    unsigned char* back = Sql::postgresql_unescapeBytea(reinterpret_cast<unsigned char const*>(Sql::postgresql_getvalue(bytes, 0, 0)), &length);
    ASSERT_EQ(length, sizeof blob);
    EXPECT_EQ(std::memcmp(back, blob, sizeof blob), 0);
    Sql::postgresql_freemem(back);
    Sql::postgresql_clear(bytes);

    Sql::postgresql_clear(exec("do $$ begin raise notice 'from the server'; end $$", PGRES_COMMAND_OK));
    // Exactly one notice also means that the earlier statements raised none.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("from the server"), std::string::npos);

    // A failed statement still yields a result that carries the error and has to be cleared.
    pg_result* failed = exec("selec 1", PGRES_FATAL_ERROR);
    EXPECT_NE(std::string(Sql::postgresql_resultErrorMessage(failed)).find("syntax error"), std::string::npos);
    Sql::postgresql_clear(failed);
    Sql::postgresql_finish(conn);
}
