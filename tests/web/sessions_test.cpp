// Login sessions, REST tokens and the web-side database connection on each engine: the
// table holds digests, never tokens; a new session store recognises old cookies;
// logouts and expiry delete rows; a batch that the database refuses stays queued and is
// written once it takes it; statements announce the parts they changed.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include "web/request/webconnection.h"
#include "engines.h"
#include "stage.h"
#include "local/tokens.h"
#include "openssl/crypto/digest.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"
#include "webtest.h"

using WebTesting::eventually;
using WebTesting::ManualClock;

namespace {

class WebStore : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        dsn_ = SqlTesting::dsnFor(GetParam(), dir_);
        if (dsn_.empty()) GTEST_SKIP() << "the " << GetParam() << " fixture is not running";
        WebTesting::prepare(dsn_);
        db_ = std::make_unique<Tavolen::Sql::Connection>(Tavolen::Sql::Dsn(dsn_));
        if (GetParam() == "mysql") db_->setCharset("utf-8");
    }

    // the stored token column and usernames, in id order
    std::vector<std::pair<std::string, std::string>> rows() {
        std::vector<std::pair<std::string, std::string>> out;
        std::string text = "select token, username, expire from sessions order by id";
        Tavolen::Sql::Rows result(db_.get(), text.c_str(), text.size());
        for (auto it = result.begin(); it != result.end(); ++it) out.emplace_back((*it)["token"].str(), (*it)["username"].str());
        return out;
    }

    Web::Sessions::Limits quick() {
        Web::Sessions::Limits limits;
        limits.tick = 0.2;
        limits.tries = 1000;
        return limits;
    }

    Testing::TempDir dir_;
    std::string dsn_;
    std::unique_ptr<Tavolen::Sql::Connection> db_;
    ManualClock clock_;
};

TEST_P(WebStore, TheTableHoldsDigestsAndANewStoreKnowsTheOldCookie) {
    std::string token;
    {
        Web::Sessions sessions(&clock_, Tavolen::Sql::Dsn(dsn_));
        auto session = sessions.add("admin");
        token = session.token;
        EXPECT_EQ(token.size(), 24u);
        EXPECT_EQ(token.substr(22), "==");
        EXPECT_EQ(session.expire, clock_.now() + 86400);
        ASSERT_TRUE(eventually([&] { return rows().size() == 1; }));
    }
    auto stored = rows();
    EXPECT_EQ(stored[0].first, Tavolen::OpenSSL::sha256hex(token));
    EXPECT_EQ(stored[0].second, "admin");
    // the digest itself is no cookie
    Web::Sessions again(&clock_, Tavolen::Sql::Dsn(dsn_));
    ASSERT_TRUE(again.get(token));
    EXPECT_EQ(again.get(token)->username, "admin");
    EXPECT_FALSE(again.get(stored[0].first));
    EXPECT_FALSE(again.get(token.substr(0, 23) + "x"));

    again.remove(token);
    EXPECT_FALSE(again.get(token));
    EXPECT_TRUE(eventually([&] { return rows().empty(); }));
}

// a session belongs to the login back end (the realm) it was made with
TEST_P(WebStore, AStoreOfAnotherRealmKnowsNoneOfTheSessions) {
    std::string token;
    {
        Web::Sessions sessions(&clock_, Tavolen::Sql::Dsn(dsn_), Web::Sessions::Limits(), "realm one");
        token = sessions.add("admin").token;
        ASSERT_TRUE(sessions.get(token));
        ASSERT_TRUE(eventually([&] { return rows().size() == 1; }));
    }
    EXPECT_NE(rows()[0].first, Tavolen::OpenSSL::sha256hex(token));
    Web::Sessions same(&clock_, Tavolen::Sql::Dsn(dsn_), Web::Sessions::Limits(), "realm one");
    EXPECT_TRUE(same.get(token));
    for (char const* realm : {"realm two", ""}) {
        Web::Sessions other(&clock_, Tavolen::Sql::Dsn(dsn_), Web::Sessions::Limits(), realm);
        EXPECT_FALSE(other.get(token)) << realm;
    }
}

TEST_P(WebStore, ExpiredSessionsAreRefusedThenDroppedWithTheirRows) {
    // the tick (60 s) does not come during the test: the test ticks itself
    Web::Sessions sessions(&clock_, Tavolen::Sql::Dsn(dsn_));
    std::string old = sessions.add("old").token;
    clock_.advance(100);
    std::string fresh = sessions.add("fresh").token;
    ASSERT_TRUE(eventually([&] { return rows().size() == 2; }));
    // one second past the end of the first session
    clock_.advance(86400 - 100 + 1);
    EXPECT_FALSE(sessions.get(old));
    EXPECT_TRUE(sessions.get(fresh));
    EXPECT_EQ(sessions.size(), 2u);
    sessions.expire(clock_.now());
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(eventually([&] { return rows().size() == 1 && rows()[0].second == "fresh"; }));
}

TEST_P(WebStore, ChangesTheDatabaseRefusesAreKeptAndWrittenLater) {
    Web::Sessions sessions(&clock_, Tavolen::Sql::Dsn(dsn_), quick());
    std::string first = sessions.add("first").token;
    ASSERT_TRUE(eventually([&] { return rows().size() == 1; }));
    // the table is away: the login and the logout wait
    ASSERT_TRUE(db_->query("alter table sessions rename to sessions_away"));
    std::string second = sessions.add("second").token;
    sessions.remove(first);
    EXPECT_FALSE(sessions.get(first));
    EXPECT_TRUE(eventually([&] { return sessions.pending() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(sessions.pending(), 2u);
    ASSERT_TRUE(db_->query("alter table sessions_away rename to sessions"));
    ASSERT_TRUE(eventually([&] { return sessions.pending() == 0 && rows().size() == 1; }));
    EXPECT_EQ(rows()[0].second, "second");
    // the logout survives a restart
    Web::Sessions again(&clock_, Tavolen::Sql::Dsn(dsn_));
    EXPECT_FALSE(again.get(first));
    EXPECT_TRUE(again.get(second));
}

TEST_P(WebStore, AChangeTheDatabaseKeepsRefusingDoesNotHoldUpTheRest) {
    Web::Sessions::Limits limits = quick();
    limits.tries = 3;
    Web::Sessions sessions(&clock_, Tavolen::Sql::Dsn(dsn_), limits);
    ASSERT_TRUE(db_->query("alter table sessions rename to sessions_away"));
    sessions.add("lost");
    ASSERT_TRUE(eventually([&] { return sessions.pending() == 0; }));
    ASSERT_TRUE(db_->query("alter table sessions_away rename to sessions"));
    sessions.add("kept");
    ASSERT_TRUE(eventually([&] { return sessions.pending() == 0 && rows().size() == 1; }));
    EXPECT_EQ(rows()[0].second, "kept");
}

TEST_P(WebStore, ANonNumericExpireLoadsAsExpired) {
    ASSERT_TRUE(db_->query("insert into sessions (token, username, created, expire) VALUES ('" +
                           Tavolen::OpenSSL::sha256hex("cookie") + "', 'x', 0, 0)"));
    Web::Sessions sessions(&clock_, Tavolen::Sql::Dsn(dsn_));
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_FALSE(sessions.get("cookie"));
}

TEST_P(WebStore, EnabledTokensByTheirText) {
    struct Row {
        char const* name;
        char const* token;
        char const* enabled;
    };
    // the column is an integer: "00" and an empty text cannot be stored, and "0…"
    // texts read back as 0
    for (Row const& row : std::vector<Row>{
             {"zero", "t-zero", "0"},
             {"one", "t-one", "1"},
             {"two", "t-two", "2"},
             {"minus", "t-minus", "-1"},
             {"earlier", "t-same", "1"},
             {"later", "t-same", "1"},
             {"enabled", "t-mixed", "1"},
             {"disabled", "t-mixed", "0"},
         }) {
        Tavolen::Sql::Statement insert(db_.get(), "insert into rest_tokens (name, token, enabled) VALUES (?, ?, ?)");
        insert << row.name << row.token << row.enabled;
        ASSERT_TRUE(insert.execute()) << row.name;
    }
    Local::Tokens tokens(db_.get());
    std::map<std::string, std::string> expected = {
        {"t-one", "one"}, {"t-two", "two"}, {"t-minus", "minus"}, {"t-same", "later"}, {"t-mixed", "enabled"}};
    EXPECT_EQ(tokens.tokens(), expected);
    ASSERT_TRUE(tokens.lookup("t-one"));
    EXPECT_EQ(*tokens.lookup("t-one"), "one");
    EXPECT_FALSE(tokens.lookup("T-ONE"));
    EXPECT_FALSE(tokens.lookup("t-one "));
    EXPECT_FALSE(tokens.lookup("t-zero"));
    EXPECT_FALSE(Local::Tokens().lookup(""));
}

// a token stored as its digest logs on by its text; the digest itself, or the shown
// prefix, does not
TEST_P(WebStore, TokensStoredAsDigests) {
    std::string const token = "a-long-secret-token-text";
    std::string const stored = Local::Tokens::stored(token);
    EXPECT_EQ(stored, "sha256:a-long-s:" + Tavolen::OpenSSL::sha256hex(token));
    Tavolen::Sql::Statement insert(db_.get(), "insert into rest_tokens (name, token, enabled) VALUES (?, ?, ?)");
    insert << "digested" << stored << "1";
    ASSERT_TRUE(insert.execute());
    Local::Tokens tokens(db_.get());
    ASSERT_TRUE(tokens.lookup(token));
    EXPECT_EQ(*tokens.lookup(token), "digested");
    for (std::string const& other : {stored, Tavolen::OpenSSL::sha256hex(token), std::string("a-long-s")})
        EXPECT_FALSE(tokens.lookup(other)) << other;
    EXPECT_EQ(Local::Tokens::prefix(stored), "a-long-s");
    EXPECT_EQ(Local::Tokens::prefix("plain-token-text"), "plain-to");
}

INSTANTIATE_TEST_SUITE_P(Engines, WebStore, ::testing::Values("sqlite", "postgresql", "mysql"), SqlTesting::engineName);

} // namespace

namespace {

// the web-side database connection on each engine: what its statements change is
// announced once when it goes, also while an exception passes
class WebDatabase : public WebStore {
protected:
    void SetUp() override {
        WebStore::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(db_->query("delete from pools"));
        ASSERT_TRUE(db_->query("insert into pools (id, name, description) VALUES (1, 'p', '')"));
        sql_ = std::make_unique<Tavolen::Sql::Dsn>(dsn_);
        Web::Context::Settings settings;
        settings.dsn = sql_.get();
        settings.threads = 1;
        context_ = std::make_unique<Web::Context>(main_.loop(), &web_, &host_, nullptr, settings, nullptr);
        main_.start();
    }
    void TearDown() override {
        main_.stop();
        context_.reset();
    }
    // the notices after the main loop has run what was queued before
    std::vector<uint32_t> notices() {
        auto marker = context_->application([](Application*) {});
        EXPECT_TRUE(marker->wait(20));
        return host_.notices();
    }

    WebTesting::MainThread main_;
    Tavolen::Event::ThreadLoop web_;
    WebTesting::RecordingHost host_;
    std::unique_ptr<Tavolen::Sql::Dsn> sql_;
    std::unique_ptr<Web::Context> context_;
};

TEST_P(WebDatabase, StatementsNameThePartsTheyChange) {
    using Database::UpdateFlag;
    {
        Database::Connection connection(context_.get());
        Database::Statement pools(&connection, "update pools set name = ? where id = ?", UpdateFlag::pools);
        pools << "q" << 1;
        EXPECT_TRUE(pools.execute());
        // no row changes: still a success with its flag
        Database::Statement none(&connection, "update locals set type = type where id = ?", UpdateFlag::addresses);
        none << 12345;
        EXPECT_TRUE(none.execute());
        // a placeholder left and a refused statement add nothing
        Database::Statement unbound(&connection, "update pools set name = ? where id = ?", UpdateFlag::dkim);
        unbound << "x";
        EXPECT_FALSE(unbound.execute());
        Database::Statement refused(&connection, "update nosuchtable set x = 1", UpdateFlag::dns);
        EXPECT_FALSE(refused.execute());
    }
    EXPECT_EQ(notices(), std::vector<uint32_t>{17});
    {
        Database::Connection connection(context_.get());
        Database::Statement refused(&connection, "update nosuchtable set x = 1", UpdateFlag::dns);
        EXPECT_FALSE(refused.execute());
    }
    EXPECT_EQ(notices(), std::vector<uint32_t>{17});
    // unwound by an exception after a statement changed the table for good
    try {
        Database::Connection connection(context_.get());
        Database::Statement pools(&connection, "update pools set name = ? where id = ?", UpdateFlag::pools);
        pools << "r" << 1;
        EXPECT_TRUE(pools.execute());
        throw 404;
    } catch (int) {
    }
    EXPECT_EQ(notices(), (std::vector<uint32_t>{17, UpdateFlag::pools}));
}

INSTANTIATE_TEST_SUITE_P(Engines, WebDatabase, ::testing::Values("sqlite", "postgresql", "mysql"), SqlTesting::engineName);

} // namespace
