// The form POST handlers of addresses, pools and REST tokens on each engine, over HTTP:
// the rows each request writes, its answer and its reload notice; a refused or failed
// request leaves the database as it was and announces nothing (one transaction per
// request); the value readers and the endpoint table.
#include <gtest/gtest.h>
#include "openssl/crypto/digest.h"
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "database/statements.h"
#include "web/request/webconnection.h"
#include "database/updateflag.h"
#include "dataset.h"
#include "loglines.h"
#include "local/tokens.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"
#include "web/handlers/posthandlers.h"
#include "web/request/postvalues.h"
#include "web/server/tables.h"
#include "web/request/transaction.h"

using Database::UpdateFlag;
using WebTesting::body;
using WebTesting::eventually;
using WebTesting::headerOf;
using WebTesting::status;

using Testing::LogLines;

namespace {

// Drives the form handlers through a running server and then reads the database directly, so an
// answer is checked against the rows it claims to have written. A test takes the notice count
// before a request, sends the form, compares status, body and rows, and passes that count to
// expectNotice or expectNoNotice. The count must be taken before sending, because a notice can
// arrive after the answer. The requests of one test share a database, so later expectations build
// on rows written earlier. Tests of the value readers and the endpoint table follow, which need
// neither server nor database.
class WebPosts : public WebTesting::WebTables {
protected:
    void SetUp() override {
        WebTables::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be asked for
        // here; the statements below need the database it would have prepared.
        if (IsSkipped()) return;
        // Tests count the rows of mtanames or read the whole table, so it starts empty whatever
        // the dataset put there.
        run("delete from mtanames");
        // In PostgreSQL an insert with an explicit id does not advance the sequence. Without this
        // step a handler's insert could draw an id already in use and fail; after setval to 1000
        // the next id drawn is 1001.
        if (GetParam() == "postgresql") {
            // the dataset's rows carry their ids: new rows start above them
            for (char const* table : {"pools", "pool_ips", "dns", "locals", "external_mtas", "rest_tokens", "mtanames"})
                run(std::string("select setval(pg_get_serial_sequence('") + table + "', 'id'), 1000)");
        }
    }

    // The form is sent as it stands, so callers percent-encode it themselves. Extra header lines
    // go in front of the content type, and they must carry their own "\r\n" or they would run into
    // it.
    std::string post(std::string const& path, std::string const& form, std::string const& lines = "") {
        return stage_->send("POST", path, lines + "content-type: application/x-www-form-urlencoded\r\n", form);
    }
    std::string postIn(std::string const& path, std::string const& form) { return post(path, form, cookie_); }
    // the column "v" of every row, joined by "|"
    std::string values(std::string const& text) {
        // The query must name its column "v". No rows and a single empty value both give "", so a
        // case expecting "" does not tell a missing row from an empty column.
        Tavolen::Sql::Rows rows(db_.get(), text.c_str(), text.size());
        std::string out;
        // The separator depends on the text gathered so far, not on the row number: rows "a" and
        // "b" give "a|b", but an empty first value leaves no mark, so "" and "b" give just "b".
        for (auto it = rows.begin(); it != rows.end(); ++it) out += (out.empty() ? "" : "|") + (*it)["v"].str();
        return out;
    }
    std::size_t notices() { return stage_->host().notices().size(); }
    void expectNotice(std::size_t before, uint32_t flag) {
        // The notice may come after the answer, hence the wait. A failed ASSERT leaves only this
        // helper; the calling test goes on.
        ASSERT_TRUE(eventually([&] { return notices() > before; })) << "no reload announced";
        auto all = stage_->host().notices();
        // Exactly one more than before: a request that announced twice, or an earlier one that
        // should have been silent, fails here too.
        EXPECT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back(), flag);
    }
    // nothing announced since `before`: a later request's notice arrives alone
    void expectNoNotice(std::size_t before) {
        // Waiting for nothing would prove little, so a request known to announce is sent as a
        // marker. If the request under test had announced as well, the count would be before + 2.
        // The marker itself adds a notice, so a caller must take a new count before its next
        // check.
        ASSERT_EQ(status(remove("/paused", "id=999")), 200);
        expectNotice(before, UpdateFlag::pauses);
    }
    // the snapshot's REST tokens read again from the database, as a reload does
    void reloadTokens() {
        // A connection of its own, opened from the same DSN, reads the table as it stands now.
        // Until this is called the server goes on with the token snapshot it had, which the token
        // test relies on to tell effects before a reload from those after it.
        Tavolen::Sql::Connection reader{Tavolen::Sql::Dsn(dsn_)};
        stage_->server().context()->snapshot(
            WebTesting::Stage::snapshot(std::make_shared<Local::Tokens const>(&reader)));
    }
    static Tavolen::JSON::Value json(std::string const& answer) {
        return Tavolen::JSON::Parsed(body(answer)).value();
    }
    static int64_t id(std::string const& answer) { return json(answer).get("id").numeric(); }
};

// Runs one table of requests in order on one database. The expected counts therefore include the
// rows of the cases above them: locals goes from 3 to 5 to 6 as rules are accepted, and a refused
// case must leave the last count standing. Inserting, removing or moving a case changes the
// numbers that follow.
TEST_P(WebPosts, AddressesHostNamesAndRelaysWriteTheirRows) {
    run("insert into mtanames (ip, name) values ('192.0.2.1', 'old.example'), ('2001:db8::1', 'six.example')");
    // A server number other than this one's, so that the last case can show the update setting it:
    // the expected text there ends in "0 0", server 0 and then enabled 0.
    run("update external_mtas set server = 77 where id = 2");
    struct Case {
        char const* path;
        std::string form;
        int status;
        // the answer's body: "" empty, "id" {"id": n} for a new row, else the JSON text
        char const* answer;
        std::string query;
        std::string expected;
        // The flag of the one notice expected, or 0 where the request must announce nothing.
        uint32_t flag;
    };
    // The two sides of the length limit: 196 letters and the 4 of ".com" make 200 bytes, which is
    // accepted, and one more letter makes 201, which is refused. The refused case uses the same
    // address, so the 200-byte name must still be there afterwards.
    std::string const name200 = std::string(196, 'n') + ".com", name201 = "n" + name200;
    std::vector<Case> const cases = {
        // no name: the address's name goes
        {"/mta", "ip=192.0.2.1", 200, "", "select name as v from mtanames where ip = '192.0.2.1'", "",
         UpdateFlag::names},
        // the canonical text finds the row
        {"/mta", "ip=2001:db8:0:0:0:0:0:1&name=new.example", 200, "",
         "select name as v from mtanames where ip = '2001:db8::1'", "new.example", UpdateFlag::names},
        {"/mta", "ip=192.0.2.2&name=%5B192.0.2.2%5D", 200, "", "select name as v from mtanames where ip = '192.0.2.2'",
         "[192.0.2.2]", UpdateFlag::names},
        {"/mta", "ip=192.0.2.3&name=" + name200, 200, "", "select name as v from mtanames where ip = '192.0.2.3'",
         name200, UpdateFlag::names},
        {"/mta", "ip=192.0.2.3&name=" + name201, 400, "", "select name as v from mtanames where ip = '192.0.2.3'",
         name200, 0},
        {"/mta", "ip=192.0.2.4&name=bad%20name", 400, "", "select name as v from mtanames where ip = '192.0.2.4'", "",
         0},
        {"/mta", "ip=mail.example&name=a.example", 400, "", "select count(*) as v from mtanames", "3", 0},
        // local rules: the documented "address", the loader's four types as they are
        // written (another word, or another case, would load as exact)
        {"/local", "type=exact&address=a@b.example&routingkey=rk&queue=yes", 200, "id",
         "select queue as v from locals where incoming = 'a@b.example'", "1", UpdateFlag::addresses},
        {"/local", "type=Exact&address=a@b.example", 400, "", "select count(*) as v from locals", "3", 0},
        {"/local", "type=exact&incoming=a@b.example", 400, "", "select count(*) as v from locals", "3", 0},
        {"/local", "type=exact", 400, "", "select count(*) as v from locals", "3", 0},
        {"/local", "type=exact&address=a@b.example%20more", 400, "", "select count(*) as v from locals", "3", 0},
        {"/local", "type=regex&address=%5Ea(b", 400, "", "select count(*) as v from locals", "3", 0},
        {"/local", "type=regex&address=%5E.*%40b%5C.example%24", 200, "id",
         "select type as v from locals where routingkey = ''", "regex", UpdateFlag::addresses},
        {"/local", "type=substr&address=" + std::string(100, 'x'), 200, "id",
         "select count(*) as v from locals", "5", UpdateFlag::addresses},
        {"/local", "type=fnmatch&address=" + std::string(101, 'x'), 400, "", "select count(*) as v from locals", "5",
         0},
        {"/local", "type=fnmatch&address=*%40x.example&routingkey=" + std::string(100, 'r'), 200, "id",
         "select count(*) as v from locals", "6", UpdateFlag::addresses},
        {"/local", "type=domain&address=x.example", 400, "", "select count(*) as v from locals", "6", 0},
        {"/local", "type=fnmatch&address=x&routingkey=" + std::string(101, 'r'), 400, "",
         "select count(*) as v from locals", "6", 0},
        // host names: id 0 adds, an id changes that row (and answers it even without one)
        {"/hostname", "hostname=b%C3%BCcher.example&ip=192.0.2.9", 200, "id",
         "select ip as v from dns where hostname = 'bücher.example'", "192.0.2.9", UpdateFlag::dns},
        {"/hostname", "id=1&hostname=c.example&ip=anything", 200, "{\"id\":1}",
         "select hostname as v from dns where id = 1", "c.example", UpdateFlag::dns},
        {"/hostname", "id=5&hostname=d.example", 200, "{\"id\":5}", "select count(*) as v from dns", "3",
         UpdateFlag::dns},
        {"/hostname", "hostname=-bad-.example", 400, "", "select count(*) as v from dns", "3", 0},
        {"/hostname", "hostname=e.example&ip=" + std::string(41, '1'), 400, "", "select count(*) as v from dns",
         "3", 0},
        {"/hostname", "hostname=e.example&ip=" + std::string(40, '1'), 200, "id", "select count(*) as v from dns",
         "4", UpdateFlag::dns},
        // a name beyond the bound is refused before it is parsed; one within is parsed (and too long for DNS)
        {"/hostname", "hostname=" + std::string(1001, 'h'), 400, "", "select count(*) as v from dns", "4", 0},
        {"/hostname", "hostname=" + std::string(1000, 'h'), 400, "", "select count(*) as v from dns", "4", 0},
        // external relays
        {"/externalmta", "ip=198.51.100.1&protocol=NAT&connect_port=25", 200, "id",
         "select connect_ip || ' ' || protocol || ' ' || enabled as v from external_mtas where ip = '198.51.100.1'",
         "0.0.0.0 NAT 1", UpdateFlag::externalmtas},
        {"/externalmta", "ip=198.51.100.2&protocol=socks&connect_port=25", 400, "",
         "select count(*) as v from external_mtas", "3", 0},
        {"/externalmta", "ip=0.0.0.0&protocol=bogus&connect_port=25", 400, "",
         "select count(*) as v from external_mtas", "3", 0},
        {"/externalmta", "ip=::&connect_port=25", 400, "", "select count(*) as v from external_mtas", "3", 0},
        {"/externalmta", "ip=198.51.100.3&protocol=nat", 400, "", "select count(*) as v from external_mtas", "3", 0},
        {"/externalmta", "ip=198.51.100.3&connect_port=65536", 400, "", "select count(*) as v from external_mtas",
         "3", 0},
        {"/externalmta", "ip=198.51.100.3&bind_ip=nonsense&connect_port=1", 400, "",
         "select count(*) as v from external_mtas", "3", 0},
        // the same address twice on one server
        {"/externalmta", "ip=198.51.100.1&connect_port=25", 409, "", "select count(*) as v from external_mtas", "3",
         0},
        // an update moves the relay to this server
        {"/externalmta",
         "id=2&ip=2001:db8:0::7&bind_ip=192.0.2.5&connect_ip=192.0.2.6&protocol=http&connect_port=65535&enabled=no",
         200, "{\"id\":2}",
         "select ip || ' ' || bind_ip || ' ' || connect_ip || ' ' || connect_port || ' ' || server || ' ' || "
         "enabled as v from external_mtas where id = 2",
         "2001:db8::7 192.0.2.5 192.0.2.6 65535 0 0", UpdateFlag::externalmtas},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.form);
        std::size_t before = notices();
        std::string answer = postIn(c.path, c.form);
        // Ends the whole test on a wrong status, since the cases below count on the rows this one
        // should have written or left alone.
        ASSERT_EQ(status(answer), c.status) << answer;
        std::string expected = c.answer;
        if (expected.empty()) {
            // a refusal of the input may say why
            if (c.status != 400) {
                // Leaves the empty answers to a 200 and to the 409 of a duplicate address, which
                // must have no body at all.
                EXPECT_EQ(body(answer), "");
            }
        } else if (expected == "id") {
            // The number of a new row depends on the engine, for instance above 1000 on
            // PostgreSQL, so only its sign is checked.
            EXPECT_GT(id(answer), 0) << answer;
        } else {
            // Both sides are parsed and written out again, so spacing in the answer does not
            // matter.
            EXPECT_EQ(json(answer).str(), Tavolen::JSON::Parsed(expected).value().str());
        }
        std::string query = c.query;
        // the concatenation operator of MariaDB is concat()
        if (GetParam() == "mysql" && query.find("||") != std::string::npos) {
            // The 7 is the length of "select ", so this cuts out the text between it and " as v".
            // For the relay query, "connect_ip || ' ' || protocol || ' ' || enabled" becomes
            // "concat(connect_ip, ' ', protocol, ' ', enabled)". By default MariaDB reads || as a
            // logical or, which would give a number instead of the joined text.
            std::string columns = query.substr(7, query.find(" as v") - 7), joined;
            for (std::size_t at = 0; at != std::string::npos;) {
                std::size_t next = columns.find(" || ", at);
                // After the last operator the length is npos, which makes substr take the rest;
                // the position then becomes npos too and ends the loop. Otherwise the step of 4
                // passes over " || ".
                std::size_t length = next == std::string::npos ? next : next - at;
                joined += (joined.empty() ? "" : ", ") + columns.substr(at, length);
                at = next == std::string::npos ? next : next + 4;
            }
            query = "select concat(" + joined + ")" + query.substr(query.find(" as v"));
        }
        // Rows come in no fixed order unless one is asked for. A count has a single row, and
        // PostgreSQL refuses to order an aggregate by a column that is not grouped, so those
        // queries stay as they are.
        EXPECT_EQ(values(query + (query.find("count(") == std::string::npos ? " order by id" : "")), c.expected);
        if (c.flag) expectNotice(before, c.flag);
        else expectNoNotice(before);
    }
}

// Follows pools and then their addresses on one database. The pool ids 1 and 2 and the address row
// with id 3 come from the dataset, and the final pool count includes the two pools added here.
TEST_P(WebPosts, PoolsAndPoolAddresses) {
    LogLines log;
    std::size_t before = notices();
    std::string answer = postIn("/pools", "name=eu-west_2&description=first%20region");
    ASSERT_EQ(status(answer), 200) << answer;
    int64_t pool = id(answer);
    // The row is looked up by the id from the answer, which shows that the id belongs to the row
    // just written and not merely that some row exists.
    EXPECT_EQ(values("select name as v from pools where id = " + std::to_string(pool)), "eu-west_2");
    expectNotice(before, UpdateFlag::pools);
    // only the description of an existing pool changes
    before = notices();
    answer = postIn("/pools", "id=1&name=renamed&description=changed");
    EXPECT_EQ(json(answer).str(), Tavolen::JSON::Parsed("{\"id\":1}").value().str());
    EXPECT_EQ(values("select name as v from pools where id = 1"), "p1");
    EXPECT_EQ(values("select description as v from pools where id = 1"), "changed");
    expectNotice(before, UpdateFlag::pools);
    // the longest description
    before = notices();
    answer = postIn("/pools", "name=big&description=" + std::string(65535, 'd'));
    ASSERT_EQ(status(answer), 200) << answer;
    // Checks the length read back, so a column that cut the text short would show even though the
    // request was answered with 200.
    EXPECT_EQ(values("select description as v from pools where name = 'big'").size(), 65535u);
    expectNotice(before, UpdateFlag::pools);
    // refusals
    before = notices();
    // An empty reason still has to match: the plain "name=p2" is refused with 400 and an empty
    // body, while the others say which rule was broken.
    struct Refusal {
        std::string form;
        std::string reason;
    };
    for (Refusal const& refusal :
         {Refusal{"name=eu%20west", "invalid character in pool name"}, Refusal{"name=", "pool name cannot be empty"},
          Refusal{"description=x", "pool name cannot be empty"}, Refusal{"name=p2", ""},
          Refusal{"name=big2&description=" + std::string(65536, 'd'), "member \"description\" is longer than 65535 bytes"},
          Refusal{"name=" + std::string(201, 'n'), "member \"name\" is longer than 200 bytes"}}) {
        // The trace keeps only the start of the form, as one of them is longer than 65535 bytes.
        SCOPED_TRACE(refusal.form.substr(0, 40));
        answer = postIn("/pools", refusal.form);
        EXPECT_EQ(status(answer), 400) << answer;
        EXPECT_EQ(body(answer), refusal.reason);
    }
    // The two pools of the dataset plus "eu-west_2" and "big"; "big2", whose description is one
    // byte over the limit, must not be among them.
    EXPECT_EQ(values("select count(*) as v from pools"), "4");
    expectNoNotice(before);

    // an address no pool holds is created; sent again it moves, from the pool it left
    before = notices();
    answer = postIn("/poolips", "localip=2001:db8::5&pool_id=2");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(headerOf(answer, "content-type"), "application/json");
    int64_t row = id(answer);
    EXPECT_EQ(json(answer).str(),
              Tavolen::JSON::Parsed("{\"id\":" + std::to_string(row) + ",\"result\":\"created\"}").value().str());
    expectNotice(before, UpdateFlag::pools);
    struct Move {
        char const* form;
        int from;
    };
    // The first move spells the address in full and must still find the row stored as 2001:db8::5.
    // The second sends it to the pool it is already in, which is answered as "stolen" from pool 1
    // all the same and still announces a notice. The third moves an address of the dataset out of
    // pool 2.
    for (Move const& move : {Move{"localip=2001:db8:0:0:0:0:0:5&pool_id=1", 2},
                             Move{"localip=2001:db8::5&pool_id=1", 1}, Move{"localip=192.0.2.12&pool_id=1", 2}}) {
        SCOPED_TRACE(move.form);
        before = notices();
        answer = postIn("/poolips", move.form);
        ASSERT_EQ(status(answer), 200) << answer;
        int64_t moved = std::strstr(move.form, "192.0.2.12") ? 3 : row;
        EXPECT_EQ(json(answer).str(), Tavolen::JSON::Parsed("{\"id\":" + std::to_string(moved) +
                                                            ",\"result\":\"stolen\",\"from\":" +
                                                            std::to_string(move.from) + "}")
                                          .value()
                                          .str());
        expectNotice(before, UpdateFlag::pools);
    }
    EXPECT_EQ(values("select pool_id as v from pool_ips where localip = '2001:db8::5'"), "1");
    EXPECT_EQ(values("select pool_id as v from pool_ips where localip = '192.0.2.12'"), "1");
    before = notices();
    // Pool ids that are zero, negative or absent, then a host name in place of an address, then no
    // address. The first three name an address that already has a pool, so a wrong write would
    // show in the check below.
    for (char const* form : {"localip=192.0.2.10&pool_id=0", "localip=192.0.2.10&pool_id=-1", "localip=192.0.2.10",
                             "localip=host.example&pool_id=1", "pool_id=1"}) {
        SCOPED_TRACE(form);
        answer = postIn("/poolips", form);
        EXPECT_EQ(status(answer), 400) << answer;
    }
    EXPECT_EQ(values("select pool_id as v from pool_ips where localip = '192.0.2.10'"), "1");
    expectNoNotice(before);
}

// Follows a token from its making through renaming to being disabled. What the server accepts
// depends on when reloadTokens runs, so the order of requests and reloads is part of the test.
TEST_P(WebPosts, RestTokensAreMadeRandomAndWorkAfterTheReload) {
    LogLines log;
    // a client logs on with the form and sends back the cookie it is given
    std::string logon = post("/login", "username=admin&password=secret");
    ASSERT_EQ(status(logon), 200) << logon;
    std::string given = headerOf(logon, "set-cookie");
    // Only the name and value of the cookie go back to the server, so everything from the first
    // ";" on, the cookie's attributes, is cut off. The line needs its "\r\n" because post puts it
    // directly before the next header.
    std::string session = "cookie: " + given.substr(0, given.find(';')) + "\r\n";
    // This count serves twice: first for the notice of robot2, later for the wait until before +
    // 3, which is one notice for robot2 and two for the brief token, made and removed.
    std::size_t before = notices();
    std::string answer = post("/resttoken", "name=robot2", session);
    ASSERT_EQ(status(answer), 200) << answer;
    int64_t row = id(answer);
    // the answer holds the id and, this once, the token; the table its digest
    std::string token = json(answer).get("token").str();
    // random letters and digits, "." and the tag of this server's login back end
    ASSERT_EQ(token.size(), 255u);
    // The first character outside the alphabet must be at 230, so there are 230 random characters,
    // then the dot, then 24 characters of hexadecimal tag: 230 + 1 + 24 = 255.
    EXPECT_EQ(token.find_first_not_of("1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), 230u);
    EXPECT_EQ(token[230], '.');
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 231), std::string::npos);
    expectNotice(before, UpdateFlag::tokens);
    std::string stored = values("select token as v from rest_tokens where id = " + std::to_string(row));
    // The digest covers the whole token, dot and tag included. The first 8 characters are kept
    // readable beside it so that a token can be recognised in the list; the stored text is 7 + 8 +
    // 1 + 64 = 80 characters long.
    EXPECT_EQ(stored, "sha256:" + token.substr(0, 8) + ":" + Tavolen::OpenSSL::sha256hex(token));
    EXPECT_EQ(values("select enabled as v from rest_tokens where id = " + std::to_string(row)), "1");
    // listed by id and the first characters only
    std::string listed = body(get("/resttokens"));
    EXPECT_EQ(listed.find(token.substr(0, 20)), std::string::npos) << listed;
    EXPECT_NE(listed.find(token.substr(0, 8)), std::string::npos) << listed;
    // The whole token must not have reached the log through any request so far.
    EXPECT_EQ(log.all().find(token), std::string::npos);

    // the token logs on at once, before the table is read again
    std::string bearer = "authorization: Bearer " + token + "\r\n";
    // No reloadTokens has run yet, so this succeeds only if the handler itself made the new token
    // known to the running server.
    std::string loggedon = stage_->send("GET", "/loggedon", bearer);
    EXPECT_NE(body(loggedon).find("\"robot2\""), std::string::npos) << loggedon;
    // a removed token goes at once too (a new one here, removed before any reload)
    std::string other = post("/resttoken", "name=brief", session);
    std::string brief = "authorization: Bearer " + json(other).get("token").str() + "\r\n";
    EXPECT_NE(body(stage_->send("GET", "/loggedon", brief)).find("\"brief\""), std::string::npos);
    ASSERT_EQ(status(stage_->send("DELETE", "/resttoken", session + "content-type: application/x-www-form-urlencoded\r\n",
                                  "id=" + std::to_string(id(other)))),
              200);
    // The answer "0" stands for nobody logged on: the same header was answered with "brief" before
    // the removal.
    EXPECT_EQ(body(stage_->send("GET", "/loggedon", brief)), "0");
    reloadTokens();
    // the brief token's notices (made, removed) are announced after their answers: both
    // are in before the next request is counted
    ASSERT_TRUE(eventually([&] { return notices() >= before + 3; })) << notices();
    // renamed and disabled with it: the value stays
    before = notices();
    // The request logs on with the very token it changes. That works after the reload above, which
    // shows that the stored digest is enough to recognise the token.
    answer = post("/resttoken", "id=" + std::to_string(row) + "&name=renamed&enabled=no", bearer);
    EXPECT_EQ(json(answer).str(), Tavolen::JSON::Parsed("{\"id\":" + std::to_string(row) + "}").value().str());
    expectNotice(before, UpdateFlag::tokens);
    EXPECT_EQ(values("select name as v from rest_tokens where id = " + std::to_string(row)), "renamed");
    EXPECT_EQ(values("select enabled as v from rest_tokens where id = " + std::to_string(row)), "0");
    // Neither the rename nor the disabling may touch the digest, or clients holding the token
    // would be shut out for good.
    EXPECT_EQ(values("select token as v from rest_tokens where id = " + std::to_string(row)), stored);
    // without "enabled" a token is stored enabled; names are bounded
    before = notices();
    answer = postIn("/resttoken", "id=" + std::to_string(row) + "&name=" + std::string(200, 'n'));
    EXPECT_EQ(status(answer), 200) << answer;
    expectNotice(before, UpdateFlag::tokens);
    EXPECT_EQ(values("select enabled as v from rest_tokens where id = " + std::to_string(row)), "1");
    before = notices();
    auto count = values("select count(*) as v from rest_tokens");
    // A missing name, an empty one and one of 201 bytes, just past the 200 accepted above.
    for (std::string const& form : {std::string("enabled=1"), std::string("name="), "name=" + std::string(201, 'n')}) {
        SCOPED_TRACE(form);
        answer = postIn("/resttoken", form);
        EXPECT_EQ(status(answer), 400) << answer;
    }
    EXPECT_EQ(values("select count(*) as v from rest_tokens"), count);
    expectNoNotice(before);
    // disabled, the token no longer logs on once the table is read again
    before = notices();
    // Logging on with the token still works here, although it was stored disabled for a while
    // above, because the server's snapshot has not been read again since.
    EXPECT_EQ(status(post("/resttoken", "id=" + std::to_string(row) + "&name=robot2&enabled=off", bearer)), 200);
    expectNotice(before, UpdateFlag::tokens);
    reloadTokens();
    // The form has no name, so a valid logon would get 400, as the session does next. The 401
    // shows that the logon is judged before the form, and that it was refused.
    EXPECT_EQ(status(post("/resttoken", "enabled=1", bearer)), 401);
    // the session lasts a day
    EXPECT_EQ(status(post("/resttoken", "enabled=1", session)), 400);
    // One second more than 24 * 3600 = 86400. The stage's clock is moved, so nothing has to wait.
    stage_->clock().advance(86401);
    EXPECT_EQ(status(post("/resttoken", "enabled=1", session)), 401);
}

// Makes the second statement of a request fail after the first has succeeded. A trigger is used
// because the failure must come from the database itself, once the form has passed its checks.
TEST_P(WebPosts, AFailedRequestLeavesTheDatabaseAsItWas) {
    run("insert into mtanames (ip, name) values ('192.0.2.1', 'old.example')");
    // inserts into mtanames fail from now on
    db_->query(GetParam() == "postgresql" ? "drop trigger if exists refuse_names on mtanames"
                                          : "drop trigger if exists refuse_names");
    // The engines differ in how a trigger raises an error: SQLite calls raise(abort), PostgreSQL
    // needs a separate function, and MariaDB signals SQLSTATE 45000, the state for user-defined
    // errors.
    if (GetParam() == "sqlite") {
        run("create trigger refuse_names before insert on mtanames begin select raise(abort, 'refused'); end");
    } else if (GetParam() == "postgresql") {
        run("create or replace function refuse_names() returns trigger language plpgsql as $$ begin raise "
            "exception 'refused'; end $$");
        run("create trigger refuse_names before insert on mtanames for each row execute function refuse_names()");
    } else {
        run("create trigger refuse_names before insert on mtanames for each row signal sqlstate '45000' set "
            "message_text = 'refused'");
    }
    std::size_t before = notices();
    std::string answer = postIn("/mta", "ip=192.0.2.1&name=new.example");
    // The trigger goes before the results are checked, so it cannot disturb later inserts. In
    // PostgreSQL it has to go before its function, which cannot be dropped while a trigger depends
    // on it; the other engines name a trigger without its table.
    if (GetParam() == "postgresql") {
        run("drop trigger refuse_names on mtanames");
        run("drop function refuse_names()");
    } else {
        run("drop trigger refuse_names");
    }
    EXPECT_EQ(status(answer), 500) << answer;
    // the delete before the insert is undone
    EXPECT_EQ(values("select name as v from mtanames where ip = '192.0.2.1'"), "old.example");
    expectNoNotice(before);
    // a 64-bit time after 2038 goes into a statement whole
    {
        // The block closes the transaction and its connection before the row is read through the
        // fixture's own connection.
        Database::Connection database(stage_->server().context());
        Web::Transaction transaction(database);
        Tavolen::Sql::Statement insert(&database, "insert into paused (id, localip, expire) values (?, ?, ?)");
        // The cast keeps the bound value 64 bits wide. 2208988800 is above 2147483647, the largest
        // signed 32-bit number, and cut to 32 bits it would read back as -2085978496.
        insert << 40 << "192.0.2.40" << int64_t(2208988800);
        transaction.run(insert);
        transaction.commit();
    }
    EXPECT_EQ(values("select expire as v from paused where localip = '192.0.2.40'"), "2208988800");
}

TEST_P(WebPosts, EveryPathNeedsALogonAndAnExactPath) {
    std::size_t before = notices();
    for (char const* path : {"/resttoken", "/pools", "/poolips", "/externalmta", "/local", "/mta", "/hostname"}) {
        SCOPED_TRACE(path);
        // The form carries fields for several of the handlers, yet the answer must be 401 for all
        // seven paths: without a logon its content does not matter.
        EXPECT_EQ(status(post(path, "name=x&ip=192.0.2.1&localip=192.0.2.1&pool_id=1")), 401);
        // Logged on this time, so the 404 can only come from the added slash.
        EXPECT_EQ(status(postIn(std::string(path) + "/", "name=x")), 404);
    }
    // the path before "?" selects the row
    std::string answer = postIn("/mta?from=list", "ip=192.0.2.7&name=q.example");
    EXPECT_EQ(status(answer), 200) << answer;
    // nothing to report: empty, with no content type
    EXPECT_EQ(headerOf(answer, "content-length"), "0");
    EXPECT_EQ(headerOf(answer, "content-type"), "");
    EXPECT_EQ(values("select name as v from mtanames"), "q.example");
    // The count was taken before the loop, so this single notice also proves that the 14 refused
    // requests announced nothing.
    expectNotice(before, UpdateFlag::names);
}

// The three names are the values GetParam() is compared with in this file, so a renamed engine
// would silently miss its special cases. The plain TESTs below take no parameter and run once.
INSTANTIATE_TEST_SUITE_P(Engines, WebPosts, ::testing::Values("sqlite", "postgresql", "mysql"),
                         SqlTesting::engineName);

// Pins down how text becomes a value, above all where it is absent, malformed or too large for 32
// bits.
TEST(WebPostValues, BooleansDatesAndNumbers) {
    struct BooleanCase {
        char const* text;
        bool preset;
        bool value;
    };
    // the one list of words; any other text (the handlers refuse it first) keeps the preset
    for (auto const& c : std::vector<BooleanCase>{{"TRUE", false, true}, {"On", false, true}, {"yes", false, true},
                                                  {"1", false, true}, {"off", true, false}, {"0", true, false},
                                                  {"2", false, false}, {"4294967296", true, true}, {"", true, true},
                                                  {"no", true, false}, {"-1", false, false}, {nullptr, true, true},
                                                  {nullptr, false, false}, {"4294967297", false, false}}) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        // The presets are chosen so that cut numbers would show. 4294967296 is 2^32, whose low 32
        // bits are 0, yet the true preset stays; 4294967297 has low bits of 1, yet the false
        // preset stays.
        EXPECT_EQ(bool(Web::Boolean(c.text, c.preset)), c.value);
    }
    struct DateCase {
        std::string form;
        int64_t value;
    };
    // 60 bytes of date and time together at most
    std::string const sixty = "t_date=2023-11-14&t_time=22:13:20." + std::string(60 - 10 - 9, '0');
    // A plain "t" wins over the pair "t_date" and "t_time", and a date in it means midnight UTC:
    // 1798761600, with twelve hours adding 43200 to give 1798804800. A date without a time gives
    // 0, as does unreadable text. The long form has 10 bytes of date, 9 of "22:13:20." and 41
    // zeros, 60 in all; one more zero makes it 0.
    for (auto const& c : std::vector<DateCase>{
             {"t=1700000000&t_date=2000-01-01&t_time=00:00:00", 1700000000},
             {"t=2208988800", 2208988800},
             // a date, never the year it begins with
             {"t=2027-01-01", 1798761600},
             {"t=2027-01-01%2012:00:00", 1798804800},
             {"t=12abc", 0},
             {"t_date=2023-11-14&t_time=22:13:20", 1700000000},
             {"t_date=2023-11-14", 0},
             {sixty, 1700000000},
             {sixty + "0", 0},
             {"t_date=someday&t_time=noon", 0},
         }) {
        SCOPED_TRACE(c.form);
        Tavolen::Httpd::Variables variables;
        variables.parse(c.form.c_str(), c.form.size());
        EXPECT_EQ(int64_t(Web::DateTime(variables, "t")), c.value);
    }
    struct NumberCase {
        char const* form;
        int value;
    };
    // Leading digits count and the rest is dropped, so "12abc" is 12; no digits or no such
    // variable gives 0. Only the low 32 bits are kept, read as signed: 4294967303 is 2^32 + 7 and
    // gives 7, and 2147483648 is 2^31 and gives the smallest int. That is written as a subtraction
    // because 2147483648 itself does not fit an int.
    for (auto const& c : std::vector<NumberCase>{{"n=12abc", 12}, {"n=4294967303", 7}, {"n=-1", -1}, {"n=x", 0},
                                                 {"m=3", 0}, {"n=2147483648", -2147483647 - 1}}) {
        SCOPED_TRACE(c.form);
        Tavolen::Httpd::Variables variables;
        variables.parse(c.form, std::strlen(c.form));
        EXPECT_EQ(Web::lowNumber(variables, "n"), c.value);
    }
}

// The generator alone gives 255 letters and digits, with no dot and no tag; those appear only in
// the tokens that "/resttoken" hands out.
TEST(WebPostValues, TokensAndAnswers) {
    Web::RandomToken<255> one, two;
    std::string first = one.c_str(), second = two.c_str();
    EXPECT_EQ(first.size(), 255u);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find_first_not_of("1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos);
    EXPECT_EQ(Web::ResultData(5).str(), Tavolen::JSON::Parsed("{\"id\":5,\"result\":\"created\"}").value().str());
    // The second argument turns the answer from "created" into "stolen". Its value is 2^32, so a
    // pool id cut to 32 bits would come out as 0.
    EXPECT_EQ(Web::ResultData(6, 4294967296).str(),
              Tavolen::JSON::Parsed("{\"id\":6,\"result\":\"stolen\",\"from\":4294967296}").value().str());
}

// the rows of the form POST table keep the order of the full table (others join it
// between them), and only "/login" is open
TEST(WebPostMethods, KeepTheOrderAndNeedALogon) {
    std::vector<std::string> const full = {
        "/login", "/logout", "/paused", "/capacity", "/capacities", "/capacityrule", "/capacityschedule",
        "/capacityschedulerule", "/capacityschedulestep", "/capacityschedulestate", "/dkimkey", "/dkimkeytoggle",
        "/dkimpattern", "/iprangegroups", "/ipranges", "/mxpatterngroups", "/mxpatterns", "/mxpatternmatch",
        "/responsepattern", "/responsepatterns", "/responsecross", "/responsecrosses", "/responseaction",
        "/resttoken", "/pools", "/poolips", "/pattern", "/match", "/rewritetrigger", "/rewritetriggers",
        "/rewritecondition", "/rewriteaction", "/rewriteactions", "/suppression", "/externalmta", "/local", "/mta",
        "/hostname", "/error", "/revive", "/subscription", "/testnotification", "/v1/pauses", "/v1/errors",
        "/v1/inject", "/v1/externalmtas", "/v1/pools", "/v1/poolips", "/v1/suppressions"};
    // Guards the list above against a path lost or added while editing it, which would weaken the
    // order check without a failure.
    ASSERT_EQ(full.size(), 49u);
    std::size_t at = 0;
    // The paths the table must have at least. Each is struck off when its row is met, so whatever
    // is left at the end is missing from the table; a row not listed here passes as long as it
    // fits the full order.
    std::vector<std::string> mine = {"/paused",      "/capacity",    "/capacities", "/capacityrule",
                                     "/capacityschedule", "/capacityschedulerule", "/capacityschedulestep",
                                     "/capacityschedulestate", "/revive",
                                     "/resttoken",
                                     "/pools",       "/poolips",     "/suppression", "/externalmta",  "/local",
                                     "/mta",         "/hostname",    "/error"};
    // The table has no length of its own: a row with a null path ends it.
    for (Web::FormMethod const* row = Web::post_methods; row->path; ++row) {
        SCOPED_TRACE(row->path);
        // The search starts after the previous match, so a path that is repeated or comes too
        // early is not found and runs to the end of the list. After "/paused" at index 2, for
        // instance, the next row is looked for from 3, and a "/login" there would fail.
        std::size_t found = at;
        while (found < full.size() && full[found] != row->path) ++found;
        ASSERT_LT(found, full.size()) << "out of order or unknown";
        at = found + 1;
        EXPECT_EQ(row->login, std::string(row->path) != "/login");
        std::erase(mine, std::string(row->path));
    }
    EXPECT_TRUE(mine.empty());
}

} // namespace
