// The MySQL client bindings against a private MariaDB server on loopback (a test fixture).
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fixture.h"
#include "sql/clients/mysql.h"

namespace Sql = Tavolen::Sql;

namespace {

// A missing key is only recorded as a failure and the empty text is returned, since the fatal
// gtest macros need a void function. An empty port would then make std::stoi throw.
std::string value(char const* fixture, char const* key) {
    std::string text = Testing::fixtureValue(fixture, key);
    EXPECT_FALSE(text.empty()) << "the " << fixture << " fixture did not give its " << key;
    return text;
}

} // namespace

TEST(Mariadb, QueriesTheServer) {
    ASSERT_TRUE(Sql::mysql_available());
    EXPECT_TRUE(Sql::mysql_available());
    std::string host = value("mariadb", "host"), port = value("mariadb", "port");
    std::string user = value("mariadb", "user"), password = value("mariadb", "password");
    std::string database = value("mariadb", "database");
    // Paired with mysql_thread_end at the end of the test, after the last handle is closed.
    EXPECT_EQ(Sql::mysql_thread_init(), 0);

    // A refused connect returns null but leaves the handle with the caller, so the error text is
    // read from it first and it is closed afterwards.
    st_mysql* refused = Sql::mysql_init(nullptr);
    EXPECT_EQ(Sql::mysql_real_connect(refused, host.c_str(), user.c_str(), "wrong", database.c_str(), std::stoi(port), nullptr, 0), nullptr);
    EXPECT_NE(std::string(Sql::mysql_error(refused)).find("Access denied"), std::string::npos) << Sql::mysql_error(refused);
    Sql::mysql_close(refused);

    st_mysql* mysql = Sql::mysql_init(nullptr);
    ASSERT_NE(mysql, nullptr);
    // The client library reads this option through a pointer to unsigned int, hence the cast. It
    // has to be set between init and connect to affect the connect.
    unsigned int timeout = 5;
    EXPECT_EQ(Sql::mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, reinterpret_cast<char const*>(&timeout)), 0);
    ASSERT_EQ(Sql::mysql_real_connect(mysql, host.c_str(), user.c_str(), password.c_str(), database.c_str(), std::stoi(port), nullptr, 0), mysql)
        << Sql::mysql_error(mysql);
    EXPECT_EQ(Sql::mysql_set_character_set(mysql, "utf8mb4"), 0);

    auto query = [&](std::string const& text) {
        int result = Sql::mysql_real_query(mysql, text.data(), text.size());
        EXPECT_EQ(result, 0) << text << ": " << Sql::mysql_error(mysql);
    };
    // A temporary table belongs to this connection and goes away when it closes, so no clean-up is
    // needed.
    query("create temporary table pools (id integer auto_increment primary key, name varchar(40))");
    EXPECT_EQ(Sql::mysql_field_count(mysql), 0u);
    std::string raw = "it's";
    // In the worst case each byte becomes two, plus a terminator: 4 * 2 + 1 = 9 for "it's".
    std::vector<char> escaped(raw.size() * 2 + 1);
    unsigned long length = Sql::mysql_real_escape_string(mysql, escaped.data(), raw.data(), raw.size());
    query("insert into pools (name) values ('" + std::string(escaped.data(), length) + "'), ('b')");
    EXPECT_EQ(Sql::mysql_affected_rows(mysql), 2u);
    EXPECT_EQ(Sql::mysql_insert_id(mysql), 1u);  // the first row of a multi-row insert

    query("select id, name from pools order by id");
    // Storing the whole result on the client is what lets mysql_data_seek go back to row 0 below.
    st_mysql_res* result = Sql::mysql_store_result(mysql);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(Sql::mysql_num_fields(result), 2u);
    EXPECT_STREQ(Sql::mysql_fetch_fields(result)[1].name, "name");
    char** row = Sql::mysql_fetch_row(result);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row[1], "it's");
    // The lengths belong to the row fetched last, so they are read before the next fetch.
    EXPECT_EQ(Sql::mysql_fetch_lengths(result)[1], 4u);
    ASSERT_NE(Sql::mysql_fetch_row(result), nullptr);
    EXPECT_EQ(Sql::mysql_fetch_row(result), nullptr);
    Sql::mysql_data_seek(result, 0);
    row = Sql::mysql_fetch_row(result);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row[0], "1");
    Sql::mysql_free_result(result);

    EXPECT_NE(Sql::mysql_real_query(mysql, "selec 1", 7), 0);
    EXPECT_NE(std::string(Sql::mysql_error(mysql)).find("SQL syntax"), std::string::npos);
    Sql::mysql_close(mysql);
    Sql::mysql_thread_end();
}
