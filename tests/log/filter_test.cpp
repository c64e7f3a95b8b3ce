// The attempt filter: every criterion over a table of requests and attempts, the pool
// criterion over pools read from an SQLite configuration database, and the bounds.
#include <gtest/gtest.h>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include "database/snapshot.h"
#include "database/tables.h"
#include "engines.h"
#include "http/server/header.h"
#include "local/pools.h"
#include "log/delivery/attempts.h"
#include "log/clients/filter.h"
#include "sql/core/connection.h"

namespace {

using Tavolen::JSON::Value;

// an attempt whose members are set one by one; absent members stay null
struct FakeAttempt : Log::Attempt {
    // Unset and empty are different values here: a cleared optional reads as a null pointer, an
    // empty string as "". The case "results=,failed" needs both, since it matches a result of ""
    // but not a result that is absent.
    std::optional<std::string> from_, to_, state_, result_, domain_, message_, pool_;
    Value tags_;
    // 1700000000 is 2023-11-14 22:13:20 UTC, the second the begin and until cases are built
    // around. With both bounds inclusive, that exact time matches either one, while a begin of
    // 22:13:20.5 or an until of 22:13:19.5 misses it by half a second.
    double time_ = 1700000000.0;

    // The pointer leads into the string held by the attempt, so it is good only while the attempt
    // lives and that member is not reassigned or reset.
    static char const* c(std::optional<std::string> const& text) { return text ? text->c_str() : nullptr; }
    char const* from() const override { return c(from_); }
    char const* to() const override { return c(to_); }
    char const* state() const override { return c(state_); }
    char const* result() const override { return c(result_); }
    char const* domain() const override { return c(domain_); }
    char const* message() const override { return c(message_); }
    char const* pool() const override { return c(pool_); }
    Value tags() const override { return tags_; }
    double time() const override { return time_; }
};

// The text is written as it stands in a URL: "+" is a blank and "%09" a tab. The tags in these
// tests are percent-encoded twice, so "%255B" becomes "%5B" after one decoding and "[" after the
// second.
Tavolen::Httpd::Variables query(std::string const& text) {
    Tavolen::Httpd::Variables variables;
    variables.parse(text.data(), text.size());
    return variables;
}

// a snapshot with pool "bulk" (192.0.2.1, 2001:db8::1) and pool "empty"
class PoolDatabase {
public:
    // Builds the database and reads the pools back through the real table code, then puts them
    // into a snapshot whose other parts are default-constructed holders. It runs inside the first
    // test that calls pools(), so a failure here is reported there.
    PoolDatabase() {
        std::string dsn = "sqlite://" + dir_.path() + "/config.db";
        Database::Tables(Tavolen::Sql::Dsn(dsn)).create();
        Tavolen::Sql::Connection db{Tavolen::Sql::Dsn(dsn)};
        // Both tables are cleared first, so the fixed ids 1 and 2 are free and no other pool is
        // present. Addresses are deleted before pools and inserted after them, so no row of
        // pool_ips ever names a missing pool. Pool 2 gets no address on purpose: "pool=empty" must
        // exist and still match nothing by address.
        for (char const* sql : {"delete from pool_ips", "delete from pools",
                                "insert into pools (id, name) values (1, 'bulk')",
                                "insert into pools (id, name) values (2, 'empty')",
                                "insert into pool_ips (id, pool_id, localip) values (1, 1, '192.0.2.1')",
                                "insert into pool_ips (id, pool_id, localip) values (2, 1, '2001:db8::1')"}) {
            auto result = db.query(sql);
            // A failed statement is recorded with its SQL and the loop goes on; the fatal ASSERT
            // macros cannot be used in a constructor.
            EXPECT_TRUE(result) << sql << ": " << result.message();
        }
        // The connection ends with this constructor while the snapshot lives on, so the pools have
        // to be read from it here.
        Database::Holder<Local::Pools> pools(std::make_shared<Local::Pools const>(&db));
        Database::Holder<Local::Addresses> addresses;
        Database::Holder<DKIM::Settings> dkim;
        Database::Holder<Local::DNS> dns;
        Database::Holder<Capacity::Settings> capacities;
        Database::Holder<Responses::Settings> responses;
        Database::Holder<Rewrites::Settings> rewrites;
        Database::Holder<Local::Names> names;
        Database::Holder<Local::ExternalMtas> externalmtas;
        Database::Holder<Local::MxPatternGroups> mxpatterngroups;
        Database::Holder<Local::IpRangeGroups> iprangegroups;
        Database::Holder<Local::Pauses> pauses;
        Database::Holder<Local::Errors> errors;
        Database::Holder<Local::Tokens> tokens;
        Database::Holder<Local::Suppressions> suppressions;
        Database::Holder<Notifications::Settings> notifications;
        snapshot = std::make_shared<Database::Snapshot>(addresses, dkim, dns, capacities, pools, responses, rewrites,
                                                        names, externalmtas, mxpatterngroups, iprangegroups, pauses,
                                                        errors, tokens, suppressions, notifications);
    }
    // Shared and const: the filters of several tests hold the same snapshot, and none of them can
    // change what the next one sees.
    std::shared_ptr<Database::Snapshot const> snapshot;

private:
    Testing::TempDir dir_;
};

// Built on the first call and kept until the process ends, so the table's cases share one database
// instead of creating one each. Tests that pass a null snapshot never need it.
PoolDatabase& pools() {
    static PoolDatabase database;
    return database;
}

struct Case {
    char const* name;
    char const* query;
    // A plain function pointer, so only lambdas without captures fit; null means the attempt of
    // make() is used unchanged.
    void (*attempt)(FakeAttempt&);
    bool matches;
};

// The setup runs last, so it can overwrite or clear any default, or replace the whole attempt as
// the bare attempt case does. pool_ is left unset here, which is what sends a pool criterion to
// the local address; a case that sets pool_ is judged by that name instead.
FakeAttempt make(void (*setup)(FakeAttempt&)) {
    FakeAttempt attempt;
    attempt.from_ = "192.0.2.1";
    attempt.to_ = "198.51.100.7";
    attempt.state_ = "RCPT TO";
    attempt.result_ = "delivered";
    attempt.domain_ = "example.org";
    // The capitals and the closing "later" serve the text cases. "mailbox full" is found whatever
    // the case, but "full mailbox" is not, as the search goes on behind each word found. "later
    // later" fails because the first hit already reaches the end of the message.
    attempt.message_ = "550 5.2.2 Mailbox FULL, try later";
    // A string, a number and an object, so that a tags criterion is tried against elements of
    // different JSON types. One equal element is enough: ["x","news"] matches through "news", and
    // [{"a":1}] through the object.
    attempt.tags_ = Tavolen::JSON::Parsed(R"(["news", 7, {"a": 1}])").value();
    if (setup) setup(attempt);
    return attempt;
}

// Requests and attempts; the attempt is the one of make() changed by the function.
Case const cases[] = {
    {"no variables match all", "", nullptr, true},
    {"no variables, bare attempt", "", [](FakeAttempt& a) { a = FakeAttempt(); }, true},
    {"empty results no criterion", "results=", nullptr, true},
    {"empty states no criterion", "states=", nullptr, true},
    {"result with trailing comma", "results=delivered,", nullptr, true},
    {"trailing comma adds no empty member", "results=delivered,", [](FakeAttempt& a) { a.result_ = ""; }, false},
    {"leading comma matches empty result", "results=,failed", [](FakeAttempt& a) { a.result_ = ""; }, true},
    {"leading comma never matches absent result", "results=,failed", [](FakeAttempt& a) { a.result_.reset(); }, false},
    {"result not in set", "results=failed,deferred", nullptr, false},
    {"state in set", "states=MAIL,RCPT+TO", nullptr, true},
    {"state compared exactly", "states=rcpt+to", nullptr, false},
    {"blank text no criterion", "text=+++", [](FakeAttempt& a) { a.message_.reset(); }, true},
    {"words in order any case", "text=mailbox+full", nullptr, true},
    {"words in opposite order", "text=full+mailbox", nullptr, false},
    {"text needs a message", "text=full", [](FakeAttempt& a) { a.message_.reset(); }, false},
    {"word ending the message ends the search", "text=later+later", nullptr, false},
    {"tab stays inside a word", "text=Mailbox%09FULL", nullptr, false},
    {"same word twice without a gap", "text=ab+ab", [](FakeAttempt& a) { a.message_ = "xabab"; }, false},
    {"same word twice with a blank", "text=ab+ab", [](FakeAttempt& a) { a.message_ = "ab ab"; }, true},
    {"domain ignores case", "domain=EXAMPLE.Org", nullptr, true},
    {"domain absent", "domain=example.org", [](FakeAttempt& a) { a.domain_.reset(); }, false},
    {"localip exact", "localip=192.0.2.1", nullptr, true},
    {"localip leading zero", "localip=192.0.2.01", nullptr, false},
    {"remoteip exact", "remoteip=198.51.100.7", nullptr, true},
    {"remoteip absent", "remoteip=198.51.100.7", [](FakeAttempt& a) { a.to_.reset(); }, false},
    {"tags array with a match", "tags=%255B%2522x%2522%252C%2522news%2522%255D", nullptr, true},
    {"tags object member", "tags=%255B%257B%2522a%2522%253A1%257D%255D", nullptr, true},
    {"tags array without a match", "tags=%255B%2522x%2522%255D", nullptr, false},
    {"tags invalid JSON no criterion", "tags=%255B%2522x", [](FakeAttempt& a) { a.tags_ = Value(); }, true},
    {"tags object no criterion", "tags=%257B%257D", [](FakeAttempt& a) { a.tags_ = Value(); }, true},
    {"tags string no criterion", "tags=%2522news%2522", [](FakeAttempt& a) { a.tags_ = Value(); }, true},
    {"tags empty array no criterion", "tags=%255B%255D", [](FakeAttempt& a) { a.tags_ = Value(); }, true},
    {"tags criterion, attempt without tags", "tags=%255B%2522news%2522%255D", [](FakeAttempt& a) { a.tags_ = Value(); }, false},
    {"tags criterion, tags not an array", "tags=%255B%2522news%2522%255D",
     [](FakeAttempt& a) { a.tags_ = Tavolen::JSON::Parsed(R"({"news": 1})").value(); }, false},
    {"tags match still bounded by until", "tags=%255B%2522news%2522%255D&until=2001-01-01+00:00:00", nullptr, false},
    {"begin inclusive", "begin=2023-11-14+22:13:20", nullptr, true},
    {"begin after", "begin=2023-11-14+22:13:20.5", nullptr, false},
    {"until inclusive", "until=2023-11-14+22:13:20", nullptr, true},
    {"until before", "until=2023-11-14+22:13:19.5", nullptr, false},
    {"begin at epoch no bound", "begin=1970-01-01+00:00:00", [](FakeAttempt& a) { a.time_ = 0; }, true},
    {"empty begin is now", "begin=", nullptr, false},
    {"unreadable begin is now", "begin=yesterday", nullptr, false},
    {"until before begin", "begin=2023-01-01+00:00:00&until=2022-01-01+00:00:00", nullptr, false},
    {"pool by local address", "pool=bulk", [](FakeAttempt& a) { a.pool_.reset(); }, true},
    {"pool by IPv6 address", "pool=bulk", [](FakeAttempt& a) { a.pool_.reset(); a.from_ = "2001:db8:0::1"; }, true},
    {"pool address not in pool", "pool=empty", [](FakeAttempt& a) { a.pool_.reset(); }, false},
    {"pool without from", "pool=bulk", [](FakeAttempt& a) { a.pool_.reset(); a.from_.reset(); }, false},
    {"pool from not an address", "pool=bulk", [](FakeAttempt& a) { a.pool_.reset(); a.from_ = "mx.local"; }, false},
    {"unknown pool, no pool named", "pool=nosuch", [](FakeAttempt& a) { a.pool_.reset(); }, false},
    {"unknown pool named by the attempt", "pool=nosuch", [](FakeAttempt& a) { a.pool_ = "nosuch"; }, true},
    {"named pool judged by name alone", "pool=bulk", [](FakeAttempt& a) { a.pool_ = "other"; }, false},
};

TEST(AttemptFilter, Table) {
    // EXPECT rather than ASSERT: a failing case does not hide those after it, and its name and
    // query tell which one it was.
    for (Case const& c : cases) {
        // The parsed variables are a temporary that ends with this statement, before match() runs,
        // so the filter has to work from what its constructor took over.
        Log::Filter filter(query(c.query), pools().snapshot);
        EXPECT_EQ(filter.match(make(c.attempt)), c.matches) << c.name << " (" << c.query << ")";
    }
}

TEST(AttemptFilter, Construction) {
    // Decoded, the text is " a", a tab, "b  c ", the results are "x,,y," and the states are a
    // single comma.
    Log::Filter filter(query("text=+a%09b++c+&results=x,,y,&states=,&begin=&until=1970-01-01+00:00:00"), nullptr);
    // Only blanks separate words. The leading, doubled and trailing blanks give no empty words,
    // and the tab stays inside the first word, leaving two.
    EXPECT_EQ(filter.words().words(), (std::vector<std::string>{"a\tb", "c"}));
    // The gap between the two commas counts as an empty member, the end after the last comma does
    // not: three members from "x,,y,".
    EXPECT_EQ(filter.results(), (std::set<std::string>{"x", "", "y"}));
    // By the same rule a lone comma gives one empty member, the one before it. That is a real
    // criterion, unlike "states=", which gives none.
    EXPECT_EQ(filter.states(), (std::set<std::string>{""}));
    // Read after the filter was built, so it may be slightly later than the time the filter took
    // for the empty begin; the tolerance of 60 seconds covers that and a slow machine.
    double now = double(std::time(nullptr));
    EXPECT_NEAR(filter.begin(), now, 60);
    EXPECT_LE(filter.until(), 0);
    EXPECT_EQ(filter.tags().type(), fjson_type_null);
}

// The filter keeps its own snapshot: a request without a snapshot never matches by
// address, and one attempt naming the pool still does.
TEST(AttemptFilter, PoolWithoutSnapshot) {
    Log::Filter filter(query("pool=bulk"), nullptr);
    EXPECT_FALSE(filter.match(make([](FakeAttempt& a) { a.pool_.reset(); })));
    EXPECT_TRUE(filter.match(make([](FakeAttempt& a) { a.pool_ = "bulk"; })));
}

// What a request can make the filter hold is bounded, so the work per attempt is too:
// a text of 100,000 words keeps 64, a list of 100,000 results keeps 64 members, and a
// tags array of 100,000 elements is tried for its first 64 only.
TEST(AttemptFilter, Bounds) {
    std::string words, results, tags = "%255B";
    for (int i = 0; i < 100000; ++i) {
        // The numbers make every word and result distinct. Results are kept in a set, so repeated
        // ones would collapse and its size could stay below the limit without any bound at work.
        words += "w" + std::to_string(i) + "+";
        results += "r" + std::to_string(i) + ",";
        // The separator goes before every element but the first, which keeps the array valid JSON.
        // Each element equals its own index, so a tag of 63 asks for the 64th element.
        tags += (i ? "%252C" : "") + std::to_string(i);
    }
    tags += "%255D";
    Log::Filter filter(query("text=" + words + "&results=" + results + "&tags=" + tags), pools().snapshot);
    EXPECT_EQ(filter.words().words().size(), Log::Filter::maxWords);
    EXPECT_EQ(filter.results().size(), Log::Filter::maxMembers);
    FakeAttempt tagged = make([](FakeAttempt& a) { a.result_ = "r0"; a.message_ = "w0 w1"; });
    tagged.tags_ = Tavolen::JSON::Parsed("[63]").value();
    // With tags as the only criterion, the two matches below depend on nothing else: 63 is the
    // last element tried, 64 the first one left out.
    Log::Filter tagsOnly(query("tags=" + tags), nullptr);
    EXPECT_TRUE(tagsOnly.match(tagged));
    tagged.tags_ = Tavolen::JSON::Parsed("[64]").value();
    EXPECT_FALSE(tagsOnly.match(tagged));
    // a message of 1 MiB against 64 words: each word is sought once
    std::string message(1 << 20, 'x');
    auto start = std::chrono::steady_clock::now();
    // The tags of make() include 7, which is among the elements 0 to 63 that are tried, so the
    // tags do not refuse this attempt. The message of nothing but "x" does: it contains no "w0",
    // and finding that out takes a search through the whole mebibyte.
    FakeAttempt attempt = make([](FakeAttempt& a) { a.result_ = "r0"; });
    attempt.message_ = message;
    EXPECT_FALSE(filter.match(attempt));
    // The time includes copying the message into the attempt. The limit is wide, so it catches
    // work that explodes with the size of the input, not a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

} // namespace
