// The REST resources under /v1 on each engine: what POST stores and echoes in both body
// forms, what it refuses (integers range-checked before they are narrowed), what GET
// lists by the snapshot, what DELETE removes (a pool with its addresses in one
// transaction), the reload notices, and who may call them (session, Bearer token).
#include <gtest/gtest.h>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "database/snapshot.h"
#include "database/updateflag.h"
#include "web/handlers/posthandlers.h"
#include "dataset.h"
#include "http/server/collectors.h"
#include "local/externalmtas.h"
#include "local/pools.h"
#include "local/tokens.h"
#include "sql/core/rows.h"
#include "web/views/databasejson.h"
#include "web/server/tables.h"

using Database::UpdateFlag;
using Tavolen::JSON::Value;
using WebTesting::body;
using WebTesting::eventually;
using WebTesting::status;

namespace {

class WebRest : public WebTesting::WebTables {
protected:
    void SetUp() override {
        WebTables::SetUp();
        if (IsSkipped()) return;
        for (char const* table : {"paused", "errors", "suppressions", "external_mtas"})
            run(std::string("delete from ") + table);
        // the dataset's rows have fixed ids: new rows take the next ones
        if (GetParam() == "postgresql") {
            for (std::string table : {"pools", "pool_ips"})
                run("select setval(pg_get_serial_sequence('" + table + "', 'id'), (select max(id) from " + table + "))");
        }
        reload();
    }

    // the snapshot as a reload would build it from the database
    void reload() {
        Database::Holder<Local::Addresses> addresses;
        Database::Holder<DKIM::Settings> dkim;
        Database::Holder<Local::DNS> dns;
        Database::Holder<Capacity::Settings> capacities;
        Database::Holder<Local::Pools> pools(std::make_shared<Local::Pools const>(db_.get()));
        Database::Holder<Responses::Settings> responses;
        Database::Holder<Rewrites::Settings> rewrites;
        Database::Holder<Local::Names> names;
        Database::Holder<Local::ExternalMtas> externalmtas(std::make_shared<Local::ExternalMtas const>(db_.get(), 0));
        Database::Holder<Local::MxPatternGroups> mxpatterngroups;
        Database::Holder<Local::IpRangeGroups> iprangegroups;
        Database::Holder<Local::Pauses> pauses;
        Database::Holder<Local::Errors> errors;
        Database::Holder<Local::Tokens> tokens(std::make_shared<Local::Tokens const>(db_.get()));
        Database::Holder<Local::Suppressions> suppressions;
        Database::Holder<Notifications::Settings> notifications;
        stage_->server().context()->snapshot(std::make_shared<Database::Snapshot>(
            addresses, dkim, dns, capacities, pools, responses, rewrites, names, externalmtas, mxpatterngroups,
            iprangegroups, pauses, errors, tokens, suppressions, notifications));
    }

    std::string post(std::string const& path, std::string const& json, std::string const& auth = "") {
        return stage_->send("POST", path, (auth.empty() ? cookie_ : auth) + "content-type: application/json\r\n",
                            json);
    }
    std::string postForm(std::string const& path, std::string const& form) {
        return stage_->send("POST", path, cookie_ + "content-type: application/x-www-form-urlencoded\r\n", form);
    }
    std::string erase(std::string const& path, std::string const& json) {
        return stage_->send("DELETE", path, cookie_ + "content-type: application/json\r\n", json);
    }


    std::vector<uint32_t> notices() { return stage_->host().notices(); }
    // waits for the notice of the flag after `before` notices
    void expectNotice(std::size_t before, uint32_t flag) {
        ASSERT_TRUE(eventually([&] { return notices().size() > before; })) << "no reload announced";
        EXPECT_EQ(notices().back(), flag);
    }
};

// the answer's body holds the JSON value (objects in any member order)
void expectJson(std::string const& answer, std::string const& expected) {
    EXPECT_EQ(status(answer), 200) << answer;
    Value got = Tavolen::JSON::parse(body(answer).data(), body(answer).size());
    Value want = Tavolen::JSON::parse(expected.data(), expected.size());
    EXPECT_TRUE(got.equals(want)) << "got " << body(answer) << "\nwant " << expected;
}

// the answer is an array holding exactly these objects, in any order
void expectItems(std::string const& answer, std::vector<std::string> const& expected) {
    ASSERT_EQ(status(answer), 200) << answer;
    Value got = Tavolen::JSON::parse(body(answer).data(), body(answer).size());
    ASSERT_EQ(got.type(), fjson_type_array) << body(answer);
    ASSERT_EQ(got.size(), expected.size()) << body(answer);
    std::vector<bool> used(got.size());
    for (auto const& text : expected) {
        Value want = Tavolen::JSON::parse(text.data(), text.size());
        bool found = false;
        for (std::size_t i = 0; i < got.size() && !found; ++i) {
            if (!used[i] && got.get(int(i)).equals(want)) used[i] = found = true;
        }
        EXPECT_TRUE(found) << text << " not in " << body(answer);
    }
}

struct Case {
    char const* body;
    int status;
    // the echo (200) or nothing
    char const* echo;
};

TEST_P(WebRest, PausesStoreWhatIsGivenAndListByTheSnapshot) {
    std::size_t before = notices().size();
    // 2147483748 is 2^31 + 100: after 2038, and listed back
    std::vector<Case> const cases = {
        // all mail only when asked for
        {"{}", 400, nullptr},
        {R"({"pool": "*"})", 400, nullptr},
        {R"({"pool": "*", "domain": "*"})", 200, R"({"pool": "*", "domain": "*", "cluster": true})"},
        {R"({"pool": "default", "domain": "a.example", "tag": "t"})", 200,
         R"({"pool": "default", "domain": "a.example", "tag": "t", "cluster": true})"},
        {R"({"pool": "p1", "ip": "192.0.2.9", "expire": 2147483748, "cluster": "false"})", 200,
         R"({"pool": "p1", "ip": "192.0.2.9", "expire": 2147483748, "cluster": false})"},
        {R"({"mta": "2001:db8::1", "expire": 0, "cluster": false})", 200, R"({"mta": "2001:db8::1", "cluster": false})"},
        {R"({"pool": "p2", "expire": "12"})", 200, R"({"pool": "p2", "expire": 12, "cluster": true})"},
        // JSON numbers in every form, as long as they are whole
        {R"({"pool": "p1", "expire": 3.6e3})", 200, R"({"pool": "p1", "expire": 3600, "cluster": true})"},
        {R"({"tag": "e", "expire": 1E4})", 200, R"({"tag": "e", "expire": 10000, "cluster": true})"},
        {R"({"expire": 7200.9})", 400, nullptr},
        // beyond 64 bits: refused before it is converted
        {R"({"expire": 1e30})", 400, nullptr},
        {R"({"expire": "12abc"})", 400, nullptr},
        {R"({"expire": "abc"})", 400, nullptr},
        {R"({"expire": true})", 400, nullptr},
        {R"({"expire": [1]})", 400, nullptr},
        {R"({"pool": "p1", "mta": "192.0.2.1"})", 400, nullptr},
        {R"({"domain": "a.example", "ip": "192.0.2.1"})", 400, nullptr},
        {R"({"pool": "Default"})", 400, nullptr},
        {R"({"pool": "nowhere"})", 400, nullptr},
        {R"({"mta": "not-an-address"})", 400, nullptr},
        {R"({"ip": "192.0.2"})", 400, nullptr},
        {R"({"expire": -1})", 400, nullptr},
        {R"({"expire": "-2147483748"})", 400, nullptr},
        {R"({"expire": "99999999999999999999"})", 400, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        std::string answer = post("/v1/pauses", c.body);
        ASSERT_EQ(status(answer), c.status) << answer;
        if (c.echo) expectJson(answer, c.echo);
        else EXPECT_NE(body(answer), "");  // a refusal says why
    }
    expectNotice(before, UpdateFlag::pauses);
    EXPECT_EQ(rows("select localip, target, tag, server, expire from paused"),
              (std::multiset<std::string>{"|||0|0", "0|a.example|t|0|0", "1|192.0.2.9||0|2147483748",
                                          "2001:db8::1|||0|0", "2|||0|12", "1|||0|3600", "||e|0|10000"}));
    // stored as a 64-bit number, listed back while it lies ahead; 12 has passed; a pause
    // of a pool the snapshot no longer knows is left out
    run("delete from pools where id = 2");
    reload();
    expectItems(stage_->send("GET", "/v1/pauses", cookie_),
                {R"({"cluster": true, "expire": 0})", R"({"pool": "default", "domain": "a.example", "tag": "t",
                     "cluster": true, "expire": 0})",
                 R"({"pool": "p1", "ip": "192.0.2.9", "cluster": true, "expire": 2147483748})",
                 R"({"mta": "2001:db8::1", "cluster": true, "expire": 0})"});
}

TEST_P(WebRest, FormsReadClusterAndIntegersByTheirOwnRules) {
    std::vector<Case> const cases = {
        {"domain=f.example&cluster=no", 200, R"({"domain": "f.example", "cluster": false})"},
        {"domain=f.example&cluster=0", 200, R"({"domain": "f.example", "cluster": false})"},
        {"domain=f.example&cluster=ON", 200, R"({"domain": "f.example", "cluster": true})"},
        {"domain=f.example&cluster=2", 400, nullptr},
        {"domain=f.example&cluster=", 400, nullptr},
        {"tag=x&expire=%207y", 400, nullptr},
        {"tag=x&expire=7", 200, R"({"tag": "x", "expire": 7, "cluster": true})"},
        {"pool=default&mta=192.0.2.1", 400, nullptr},
        {"expire=-5", 400, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        std::string answer = postForm("/v1/pauses", c.body);
        ASSERT_EQ(status(answer), c.status) << answer;
        if (c.echo) expectJson(answer, c.echo);
    }
    // a JSON text member of another type is refused
    EXPECT_EQ(status(post("/v1/pauses", R"({"tag": 5, "domain": "b.example"})")), 400);
    EXPECT_TRUE(rows("select tag from paused where target = 'b.example'").empty());
}

TEST_P(WebRest, DeletingAPauseMatchesEveryColumn) {
    ASSERT_EQ(status(post("/v1/pauses", R"({"pool": "p1", "domain": "a.example", "tag": "t"})")), 200);
    ASSERT_EQ(status(postForm("/v1/pauses", "mta=192.0.2.7")), 200);
    auto const all = rows("select localip, target, tag from paused");
    // another tag, or no domain: nothing goes, still 200
    EXPECT_EQ(status(erase("/v1/pauses", R"({"pool": "p1", "domain": "a.example", "tag": "u"})")), 200);
    EXPECT_EQ(status(erase("/v1/pauses", R"({"pool": "p1", "tag": "t"})")), 200);
    EXPECT_EQ(rows("select localip, target, tag from paused"), all);
    // refused as create refuses
    EXPECT_EQ(status(erase("/v1/pauses", R"({"pool": "p1", "mta": "192.0.2.7"})")), 400);
    std::size_t before = notices().size();
    EXPECT_EQ(status(erase("/v1/pauses", R"({"pool": "p1", "domain": "a.example", "tag": "t"})")), 200);
    expectNotice(before, UpdateFlag::pauses);
    EXPECT_EQ(status(stage_->send("DELETE", "/v1/pauses",
                                  cookie_ + "content-type: application/x-www-form-urlencoded\r\n", "mta=192.0.2.7")),
              200);
    EXPECT_TRUE(rows("select id from paused").empty());
}

TEST_P(WebRest, ErrorCodesAreCheckedWholeBeforeTheyAreNarrowed) {
    run("insert into errors (pool_id, localip, domain, tag, code, extended, description, server, enabled) values "
        "(-1, '', 'off.example', '', 550, '', '', 0, 0)");
    std::vector<Case> const cases = {
        {R"({"code": 200})", 400, nullptr},
        {R"({"code": 200, "pool": "*"})", 200, R"({"code": 200, "pool": "*", "cluster": true})"},
        {R"({"code": 599, "pool": "default", "domain": "a.example", "extended": "5.7.1", "description": "no"})", 200,
         R"({"code": 599, "pool": "default", "domain": "a.example", "extended": "5.7.1", "description": "no",
             "cluster": true})"},
        {R"({"code": "421", "mta": "192.0.2.5", "tag": "t", "cluster": 0})", 200,
         R"({"code": 421, "mta": "192.0.2.5", "tag": "t", "cluster": false})"},
        {R"({"code": 450.9, "pool": "p1"})", 400, nullptr},
        {R"({"code": 450, "pool": "p1", "domain": "bad domain!"})", 400, nullptr},
        {R"({"code": 450, "localip": "192.0.2.5"})", 400, nullptr},
        {R"({"code": 4.5e2, "pool": "p1"})", 200, R"({"code": 450, "pool": "p1", "cluster": true})"},
        {R"({"code": 199})", 400, nullptr},
        {R"({"code": 600})", 400, nullptr},
        {R"({})", 400, nullptr},
        {R"({"code": true})", 400, nullptr},
        // 4294967496 is 2^32 + 200
        {R"({"code": 4294967496})", 400, nullptr},
        {R"({"code": "4294967496"})", 400, nullptr},
        {R"({"code": 1e300})", 400, nullptr},
        {R"({"code": 250, "pool": "p1", "mta": "192.0.2.5"})", 400, nullptr},
        {R"({"code": 250, "pool": "nowhere"})", 400, nullptr},
        {R"({"code": 250, "mta": "nowhere"})", 400, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        std::string answer = post("/v1/errors", c.body);
        ASSERT_EQ(status(answer), c.status) << answer;
        if (c.echo) expectJson(answer, c.echo);
    }
    EXPECT_EQ(status(postForm("/v1/errors", "code=4294967496")), 400);
    EXPECT_EQ(rows("select pool_id, localip, code, enabled from errors where enabled = 1"),
              (std::multiset<std::string>{"-1||200|1", "0||599|1", "-1|192.0.2.5|421|1", "1||450|1"}));
    // disabled rows are not listed; "id" never appears
    expectItems(stage_->send("GET", "/v1/errors", cookie_),
                {R"({"code": 200, "cluster": true})",
                 R"({"code": 599, "pool": "default", "domain": "a.example", "extended": "5.7.1",
                     "description": "no", "cluster": true})",
                 R"({"code": 421, "mta": "192.0.2.5", "tag": "t", "cluster": true})",
                 R"({"code": 450, "pool": "p1", "cluster": true})"});
    std::size_t before = notices().size();
    EXPECT_EQ(status(erase("/v1/errors", R"({"pool": "default", "domain": "a.example"})")), 200);
    expectNotice(before, UpdateFlag::errors);
    EXPECT_EQ(rows("select code from errors where enabled = 1"), (std::multiset<std::string>{"200", "421", "450"}));
}

TEST_P(WebRest, ExternalRelaysNeedTheirAddressesAndAPortInRange) {
    std::vector<Case> const cases = {
        {R"({"local_ip": "192.0.2.30", "public_ip": "198.51.100.1", "connect_port": 25, "protocol": "NAT"})", 200,
         R"({"local_ip": "192.0.2.30", "public_ip": "198.51.100.1", "connect_port": 25, "protocol": "NAT"})"},
        {R"({"local_ip": "192.0.2.31", "public_ip": "198.51.100.2", "connect_port": "65535", "protocol": "Socks",
            "connect_ip": "192.0.2.99"})",
         200,
         R"({"local_ip": "192.0.2.31", "public_ip": "198.51.100.2", "connect_port": 65535, "protocol": "Socks",
             "connect_ip": "192.0.2.99"})"},
        {R"({"local_ip": "192.0.2.31", "public_ip": "198.51.100.3", "connect_port": 65536, "protocol": "nat"})", 400,
         nullptr},
        // 4294967321 is 2^32 + 25
        {R"({"local_ip": "192.0.2.31", "public_ip": "198.51.100.3", "connect_port": 4294967321, "protocol": "nat"})",
         400, nullptr},
        {R"({"local_ip": "192.0.2.31", "public_ip": "198.51.100.3", "connect_port": 0, "protocol": "nat"})", 400,
         nullptr},
        {R"({"local_ip": "192.0.2.31", "public_ip": "198.51.100.3", "connect_port": -1, "protocol": "nat"})", 400,
         nullptr},
        {R"({"local_ip": "192.0.2.31", "public_ip": "198.51.100.3", "connect_port": 8080, "protocol": "http"})", 400,
         nullptr},
        {R"({"local_ip": "192.0.2.31", "public_ip": "198.51.100.3", "connect_port": 8080, "protocol": "http",
            "connect_ip": "0.0.0.0"})",
         400, nullptr},
        {R"({"local_ip": "192.0.2.31", "public_ip": "198.51.100.3", "connect_port": 25, "protocol": "ftp"})", 400,
         nullptr},
        {R"({"local_ip": "192.0.2.31", "public_ip": "not-an-address", "connect_port": 25, "protocol": "nat"})", 400,
         nullptr},
        {R"({"public_ip": "198.51.100.3", "connect_port": 25, "protocol": "nat"})", 400, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        std::string answer = post("/v1/externalmtas", c.body);
        ASSERT_EQ(status(answer), c.status) << answer;
        if (c.echo) expectJson(answer, c.echo);
    }
    // the port as a string, the protocol as written
    expectItems(stage_->send("GET", "/v1/externalmtas", cookie_),
                {R"({"public_ip": "198.51.100.1", "local_ip": "192.0.2.30", "connect_ip": "", "connect_port": "25",
                     "protocol": "NAT"})",
                 R"({"public_ip": "198.51.100.2", "local_ip": "192.0.2.31", "connect_ip": "192.0.2.99",
                     "connect_port": "65535", "protocol": "Socks"})"});
    // the snapshot decides: a relay added a moment ago is not known until the reload
    EXPECT_EQ(status(erase("/v1/externalmtas", R"({"public_ip": "198.51.100.1"})")), 400);
    reload();
    for (char const* refused : {R"({"public_ip": "0.0.0.0"})", R"({"public_ip": "bad"})", R"({})"})
        EXPECT_EQ(status(erase("/v1/externalmtas", refused)), 400) << refused;
    std::size_t before = notices().size();
    EXPECT_EQ(status(erase("/v1/externalmtas", R"({"public_ip": "198.51.100.1"})")), 200);
    expectNotice(before, UpdateFlag::externalmtas);
    EXPECT_EQ(rows("select ip from external_mtas"), (std::multiset<std::string>{"198.51.100.2"}));
}

TEST_P(WebRest, PoolsAndTheirAddressesFollowTheSnapshot) {
    expectJson(post("/v1/pools", R"({"name": "p3"})"), R"({"name": "p3", "description": ""})");
    expectJson(postForm("/v1/pools", "name=p4&description=fourth"), R"({"name": "p4", "description": "fourth"})");
    EXPECT_EQ(status(post("/v1/pools", R"({"description": "no name"})")), 400);
    // the form's rules hold here too: 400 with the reason, nothing stored
    struct Refused {
        std::string document, reason;
    } const refusals[] = {
        {R"({"name": ""})", "pool name cannot be empty"},
        {R"({"name": "bad name!"})", "invalid character in pool name"},
        {R"({"name": "<b>x</b>"})", "invalid character in pool name"},
        {R"({"name": ")" + std::string(300, 'n') + R"("})", "member \"name\" is longer than 200 bytes"},
        {R"({"name": "big", "description": ")" + std::string(Web::maxPoolDescription + 1, 'd') + R"("})",
         "member \"description\" is longer than 65535 bytes"},
    };
    for (auto const& r : refusals) {
        std::string answer = post("/v1/pools", r.document);
        EXPECT_EQ(status(answer), 400) << r.reason;
        EXPECT_EQ(body(answer), r.reason);
    }
    expectItems(stage_->send("GET", "/v1/pools", cookie_),
                {R"({"name": "p1", "description": "first"})", R"({"name": "p2", "description": ""})",
                 R"({"name": "p3", "description": ""})", R"({"name": "p4", "description": "fourth"})"});
    // a new pool is usable as soon as its POST has answered, before a snapshot has it
    std::size_t before = notices().size();
    expectJson(post("/v1/poolips", R"({"name": "p3", "ip": "192.0.2.40"})"), R"({"name": "p3", "ip": "192.0.2.40"})");
    expectNotice(before, UpdateFlag::pools);
    EXPECT_EQ(status(post("/v1/poolips", R"({"name": "p3"})")), 400);
    for (char const* refused : {R"({"name": "p3", "ip": "not-an-ip"})", R"({"name": "p3", "ip": "999.1.1.1"})"}) {
        std::string answer = post("/v1/poolips", refused);
        EXPECT_EQ(status(answer), 400) << refused;
        EXPECT_EQ(body(answer), "ip is no numeric address") << refused;
    }
    expectItems(stage_->send("GET", "/v1/poolips?name=p1", cookie_),
                {R"({"localip": "192.0.2.10", "name": "p1"})", R"({"localip": "192.0.2.11", "name": "p1"})"});
    expectItems(stage_->send("GET", "/v1/poolips?name=p3", cookie_), {R"({"localip": "192.0.2.40", "name": "p3"})"});
    // the name comes from the pools table, row by row: null once the row is gone there
    // (the snapshot still knows the pool)
    reload();
    run("delete from pools where name = 'p3'");
    expectItems(stage_->send("GET", "/v1/poolips?name=p3", cookie_), {R"({"localip": "192.0.2.40", "name": null})"});
    EXPECT_EQ(status(stage_->send("GET", "/v1/poolips", cookie_)), 400);
    EXPECT_EQ(status(stage_->send("GET", "/v1/poolips?name=nowhere", cookie_)), 400);
    // one address, then every address of a pool, only when asked for with "*"
    EXPECT_EQ(status(erase("/v1/poolips", R"({"name": "p1", "ip": "192.0.2.10"})")), 200);
    EXPECT_EQ(rows("select localip from pool_ips where pool_id = 1"), (std::multiset<std::string>{"192.0.2.11"}));
    for (char const* refused : {R"({"name": "p1"})", R"({"name": "p1", "ip": null})", R"({"name": "p1", "ips": "*"})",
                                R"({"name": "p1", "ip": "192.0.2.10"})", R"({"name": "p1", "ip": ""})"})
        EXPECT_EQ(status(erase("/v1/poolips", refused)), 400) << refused;
    EXPECT_EQ(rows("select localip from pool_ips where pool_id = 1"), (std::multiset<std::string>{"192.0.2.11"}));
    EXPECT_EQ(status(erase("/v1/poolips", R"({"name": "p1", "ip": "*"})")), 200);
    EXPECT_TRUE(rows("select localip from pool_ips where pool_id = 1").empty());
    EXPECT_EQ(status(erase("/v1/poolips", R"({"name": "nowhere", "ip": "*"})")), 400);
    // a pool goes with its addresses; its pauses stay in their table
    ASSERT_EQ(status(post("/v1/pauses", R"({"pool": "p2"})")), 200);
    EXPECT_EQ(status(erase("/v1/pools", R"({"name": "p2"})")), 200);
    EXPECT_TRUE(rows("select id from pools where name = 'p2'").empty());
    EXPECT_TRUE(rows("select id from pool_ips where pool_id = 2").empty());
    EXPECT_EQ(rows("select localip from paused"), (std::multiset<std::string>{"2"}));
    EXPECT_EQ(status(erase("/v1/pools", R"({"name": "nowhere"})")), 400);
}

TEST_P(WebRest, APoolWhoseAddressesCannotGoStaysWhole) {
    if (GetParam() == "sqlite") {
        run("create trigger refuse_ips before delete on pool_ips begin select raise(abort, 'refused by the test'); "
            "end");
    } else if (GetParam() == "postgresql") {
        run("create or replace function refuse_ips() returns trigger language plpgsql as $$ begin raise exception "
            "'refused by the test'; end $$");
        run("create trigger refuse_ips before delete on pool_ips for each row execute function refuse_ips()");
    } else {
        run("create trigger refuse_ips before delete on pool_ips for each row signal sqlstate '45000' set "
            "message_text = 'refused by the test'");
    }
    auto pools = rows("select id, name from pools");
    std::size_t before = notices().size();
    EXPECT_EQ(status(erase("/v1/pools", R"({"name": "p1"})")), 400);
    if (GetParam() == "postgresql") {
        run("drop trigger refuse_ips on pool_ips");
        run("drop function refuse_ips()");
    } else {
        run("drop trigger refuse_ips");
    }
    EXPECT_EQ(rows("select id, name from pools"), pools);
    // nothing was announced: the next notice is this one
    ASSERT_EQ(status(post("/v1/pauses", R"({"pool": "*", "domain": "*"})")), 200);
    expectNotice(before, UpdateFlag::pauses);
    EXPECT_EQ(notices().size(), before + 1);
}

TEST_P(WebRest, SuppressionsCheckCodeTypeAndHostStrictly) {
    std::vector<Case> const cases = {
        {R"({"value": "x@a.example", "type": "address", "code": 500})", 200,
         R"({"value": "x@a.example", "type": "address", "code": 500, "extended": "", "description": ""})"},
        {R"({"value": "b.example", "type": "domain", "code": "599", "extended": "5.1.1", "description": "gone"})", 200,
         R"({"value": "b.example", "type": "domain", "code": 599, "extended": "5.1.1", "description": "gone"})"},
        // only what follows the last "@" is a host name
        {R"({"value": "a@b@c.example", "type": "address", "code": 550})", 200,
         R"({"value": "a@b@c.example", "type": "address", "code": 550, "extended": "", "description": ""})"},
        {R"({"value": "x@a.example", "type": "address", "code": 499})", 400, nullptr},
        {R"({"value": "x@a.example", "type": "address", "code": 600})", 400, nullptr},
        {R"({"value": "x@a.example", "type": "address"})", 400, nullptr},
        {R"({"value": "x@a.example", "type": "address", "code": 4294967846})", 400, nullptr},
        {R"({"value": "x@a.example", "type": "ADDRESS", "code": 550})", 400, nullptr},
        {R"({"value": "a.example", "type": "address", "code": 550})", 400, nullptr},
        {R"({"value": "x@a.example", "type": "domain", "code": 550})", 400, nullptr},
        {R"({"value": "x@a_b.example", "type": "address", "code": 550})", 400, nullptr},
        {R"({"value": "x@", "type": "address", "code": 550})", 400, nullptr},
        {R"({"type": "domain", "code": 550})", 400, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        std::string answer = post("/v1/suppressions", c.body);
        ASSERT_EQ(status(answer), c.status) << answer;
        if (c.echo) expectJson(answer, c.echo);
    }
    run("insert into suppressions (value, code, extended, description, enabled) values ('off.example', 550, '', '', "
        "0)");
    expectItems(stage_->send("GET", "/v1/suppressions", cookie_),
                {R"({"value": "x@a.example", "type": "address", "code": 500})",
                 R"({"value": "b.example", "type": "domain", "code": 599, "extended": "5.1.1",
                     "description": "gone"})",
                 R"({"value": "a@b@c.example", "type": "address", "code": 550})"});
    std::size_t before = notices().size();
    EXPECT_EQ(status(stage_->send("DELETE", "/v1/suppressions",
                                  cookie_ + "content-type: application/x-www-form-urlencoded\r\n",
                                  "value=b.example")),
              200);
    expectNotice(before, UpdateFlag::suppressions);
    EXPECT_EQ(status(erase("/v1/suppressions", "{}")), 400);
    EXPECT_EQ(rows("select value from suppressions where enabled = 1"),
              (std::multiset<std::string>{"x@a.example", "a@b@c.example"}));
}

TEST_P(WebRest, SessionAndBearerTokensBothWorkADisabledTokenDoesNot) {
    EXPECT_EQ(status(post("/v1/pools", R"({"name": "t1"})", "authorization: Bearer token-one\r\n")), 200);
    EXPECT_EQ(status(post("/v1/pools", R"({"name": "t2"})", "authorization: Bearer token-two\r\n")), 401);
    EXPECT_EQ(status(stage_->send("GET", "/v1/pools", "authorization: Bearer token-one\r\n")), 200);
    EXPECT_EQ(status(stage_->send("GET", "/v1/pools", "authorization: Bearer token-two\r\n")), 401);
    EXPECT_EQ(status(stage_->send("GET", "/v1/pools")), 401);
    EXPECT_EQ(status(stage_->send("DELETE", "/v1/pools", "content-type: application/json\r\n", R"({"name": "t1"})")),
              401);
    EXPECT_EQ(rows("select name from pools where name like 't%'"), (std::multiset<std::string>{"t1"}));
}

TEST_P(WebRest, ADeleteWithoutItsDatabaseAnswers500AndTheServerGoesOn) {
    std::string unreachable = GetParam() == "sqlite" ? "sqlite://" + dir_.file("missing/directory/config.db")
                                                     : SqlTesting::dsnFor(GetParam(), dir_, true);
    stage_->database(unreachable);
    for (auto const& [path, json] : std::vector<std::pair<char const*, char const*>>{
             {"/v1/pauses", R"({"pool": "*", "domain": "*"})"}, {"/v1/errors", R"({"pool": "*"})"},
             {"/v1/suppressions", R"({"value": "a.example"})"}}) {
        SCOPED_TRACE(path);
        std::string answer = erase(path, json);
        EXPECT_EQ(status(answer), 500) << answer;
        EXPECT_EQ(body(answer), "");
        EXPECT_EQ(status(stage_->send("GET", "/loggedon", cookie_)), 200);
    }
    // these two refuse whatever fails
    EXPECT_EQ(status(erase("/v1/pools", R"({"name": "p1"})")), 400);
    EXPECT_EQ(status(erase("/v1/poolips", R"({"name": "p1", "ip": "*"})")), 400);
    EXPECT_EQ(status(stage_->send("GET", "/v1/pauses", cookie_)), 500);
    stage_->database(dsn_);
    EXPECT_EQ(status(stage_->send("GET", "/v1/pauses", cookie_)), 200);
}

TEST_P(WebRest, InjectAnswersNothingItCannotDeliver) {
    // no publishers here: nothing is confirmed, so nothing is accepted
    EXPECT_EQ(status(post("/v1/inject", R"({"mime": "x"})")), 503);
    EXPECT_EQ(status(post("/v1/inject", "[1, 2]")), 400);
    EXPECT_EQ(status(post("/v1/inject", "5")), 400);
    EXPECT_EQ(status(postForm("/v1/inject", "mime=x")), 400);
    EXPECT_EQ(status(stage_->send("GET", "/v1/inject", cookie_)), 405);
    EXPECT_EQ(status(erase("/v1/inject", "{}")), 405);
    EXPECT_EQ(status(stage_->send("DELETE", "/v1/inject", cookie_ + "content-type: application/x-www-form-urlencoded\r\n",
                                  "a=b")),
              405);
}

TEST_P(WebRest, AListStopsAtItsBound) {
    if (GetParam() != "sqlite") GTEST_SKIP() << "the bound is the view's, the same on every engine";
    std::size_t const rows = Database::Json::maxRows;
    run("begin");
    for (std::size_t first = 1; first <= rows; first += 500) {
        std::string insert = "insert into suppressions (value, code, extended, description, enabled) values ";
        for (std::size_t id = first; id < first + 500 && id <= rows; ++id)
            insert += (id == first ? "('" : ", ('") + std::to_string(id) + ".example', 550, '', '', 1)";
        run(insert);
    }
    run("commit");
    auto list = [&] {
        return stage_->request("GET /v1/suppressions HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" +
                                   cookie_ + "\r\n",
                               120);
    };
    auto start = std::chrono::steady_clock::now();
    std::string answer = list();
    ASSERT_EQ(status(answer), 200) << answer.substr(0, 300);
    EXPECT_EQ(Tavolen::JSON::Parsed(body(answer)).value().size(), rows);
    // a hang guard, not a speed goal
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 100.0);
    run("insert into suppressions (value, code, enabled) values ('one.more.example', 550, 1)");
    answer = list();
    EXPECT_EQ(status(answer), 500);
    EXPECT_EQ(body(answer), "more rows than a view shows (at most 50000 rows and 12 MiB of JSON)");
}

TEST_P(WebRest, ABodyStopsAtTheServersBound) {
    if (GetParam() != "sqlite") GTEST_SKIP() << "the bound is the server's, the same on every engine";
    // a body of exactly the HTTP server's bound is read and handled (no publishers here:
    // 503); the HTTP layer refuses a longer one before any handler runs
    std::string const head = R"({"mime": ")", tail = R"("})";
    std::string document = head + std::string(Tavolen::Httpd::bodyLimit - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(document.size(), Tavolen::Httpd::bodyLimit);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(status(post("/v1/inject", document)), 503);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 100.0);
}

// a pool is usable as soon as its POST has answered; a refused request says why
TEST_P(WebRest, APoolJustMadeIsThereAndEveryRefusalSaysWhy) {
    for (int i = 0; i < 5; ++i) {
        std::string name = "fresh" + std::to_string(i);
        ASSERT_EQ(status(post("/v1/pools", R"({"name": ")" + name + R"("})")), 200);
        std::string answer = post("/v1/poolips", R"({"name": ")" + name + R"(", "ip": "192.0.2.)" + std::to_string(60 + i) + R"("})");
        EXPECT_EQ(status(answer), 200) << answer;
        answer = post("/v1/pauses", R"({"pool": ")" + name + R"(", "domain": "x.example"})");
        EXPECT_EQ(status(answer), 200) << answer;
    }
    struct Refused {
        char const* method;
        char const* path;
        std::string document;
    } const refusals[] = {
        {"POST", "/v1/poolips", R"({"name": "nowhere", "ip": "192.0.2.1"})"},
        {"POST", "/v1/poolips", R"({"name": "p1"})"},
        {"POST", "/v1/pools", R"({"description": "no name"})"},
        {"POST", "/v1/pools", R"({"name": "p1"})"},
        {"DELETE", "/v1/pools", R"({"name": "nowhere"})"},
        {"DELETE", "/v1/poolips", R"({"name": "nowhere"})"},
        {"POST", "/v1/pauses", R"({"pool": "nowhere"})"},
        {"POST", "/v1/pauses", R"({"pool": "p1", "expire": -1})"},
        {"POST", "/v1/errors", R"({"code": 100})"},
        {"POST", "/v1/errors", R"({"pool": "nowhere", "code": 550})"},
        {"POST", "/v1/externalmtas", R"({"public_ip": "192.0.2.1"})"},
        {"POST", "/v1/externalmtas", R"({"local_ip": "192.0.2.1", "public_ip": "192.0.2.2", "protocol": "ftp", "connect_port": 25})"},
        {"POST", "/v1/suppressions", R"({"value": "x.example"})"},
        {"POST", "/v1/suppressions", R"({"value": "x.example", "type": "domain", "code": 450})"},
        {"POST", "/v1/inject", "[1, 2]"},
        {"POST", "/v1/pools", "{no json"},
    };
    for (auto const& r : refusals) {
        SCOPED_TRACE(std::string(r.method) + " " + r.path + " " + r.document);
        std::string answer = r.method == std::string("POST") ? post(r.path, r.document) : erase(r.path, r.document);
        EXPECT_EQ(status(answer), 400) << answer;
        EXPECT_NE(body(answer), "");
    }
    std::string answer = stage_->send("POST", "/v1/pools", cookie_ + "content-type: text/plain\r\n", R"({"name": "x"})");
    EXPECT_EQ(status(answer), 400);
    EXPECT_NE(body(answer), "");
}

INSTANTIATE_TEST_SUITE_P(Engines, WebRest, ::testing::Values("sqlite", "postgresql", "mysql"), SqlTesting::engineName);

// the seven paths in the same order in all five tables, the last rows of the form tables
TEST(WebRestMethods, StandInTheSameOrderInEveryTable) {
    std::vector<std::string> const order = {"/v1/pauses", "/v1/errors",  "/v1/inject",      "/v1/externalmtas",
                                            "/v1/pools",  "/v1/poolips", "/v1/suppressions"};
    auto tail = [&](auto const* table) {
        std::vector<std::string> paths;
        for (auto const* row = table; row->path; ++row) {
            if (std::string(row->path).rfind("/v1/", 0) == 0) {
                paths.push_back(row->path);
                EXPECT_TRUE(row->login) << row->path;
            } else {
                EXPECT_TRUE(paths.empty()) << row->path << " after the REST rows";
            }
        }
        return paths;
    };
    EXPECT_EQ(tail(Web::get_methods), order);
    EXPECT_EQ(tail(Web::post_methods), order);
    EXPECT_EQ(tail(Web::delete_methods), order);
    std::vector<std::string> rest;
    for (auto const* row = Web::post_rest_methods; row->path; ++row) rest.push_back(row->path);
    EXPECT_EQ(rest, order);
    rest.clear();
    for (auto const* row = Web::delete_rest_methods; row->path; ++row) rest.push_back(row->path);
    EXPECT_EQ(rest, order);
}

} // namespace
