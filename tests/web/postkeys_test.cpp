// The form POST handlers of DKIM keys and patterns, IP ranges and groups and web-push
// subscriptions on each engine, over HTTP: the rows each request writes, its answer
// and its reload notice; refused requests change nothing and announce nothing; keys
// made by the openssl command at test time are accepted or refused by their size and
// form, and no key text reaches the log or an answer.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "database/updateflag.h"
#include "dataset.h"
#include "loglines.h"
#include "sql/core/rows.h"

using Database::UpdateFlag;
using WebTesting::body;
using WebTesting::eventually;
using WebTesting::status;

namespace {

// what a shell command writes (empty when it fails)
std::string output(std::string const& command) {
    std::string out;
    // A command that can't be started leaves the text empty, just as a failing one does, so
    // callers need a single check for both.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        // Appending by the count read keeps the output as it came, whatever its length; the loop
        // ends when fread returns 0, at the end of the output or on an error.
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        // A non-zero exit discards what was already read, so half an output can't pass for a key.
        // For a pipeline the shell reports the status of its last command, so a failure further up
        // shows by the length of the text and not here.
        if (pclose(pipe) != 0) out.clear();
    }
    return out;
}

using WebTesting::encoded;

// the Base64 body of a PEM text on one line
std::string bareBody(std::string const& pem) {
    std::string out;
    // The body starts after the first line break, so the text must have no header lines below its
    // BEGIN line. An empty text gives position 0 and an open end, and so an empty body.
    std::size_t at = pem.find('\n') + 1, end = pem.find("-----END");
    // Line breaks alone are dropped: "-----BEGIN X-----\nAB\nCD\n-----END X-----" becomes "ABCD".
    for (char c : pem.substr(at, end - at))
        if (c != '\n') out += c;
    return out;
}

// Runs each test against one engine, named by GetParam(), with a logged-in session and a direct
// database connection from the base class. Most tests are tables of Case rows for check(), which
// posts a form, compares the answer, reads the table back by SQL and settles whether a reload
// notice was sent. The keys are static because making them is slow and no test changes them.
class WebPostKeys : public WebTesting::WebTables {
protected:
    // Runs once for the suite, before the first SetUp, so the tests of all engines share the same
    // keys. Failures aren't reported here: the texts stay empty or short, and SetUp checks them.
    static void SetUpTestSuite() {
        // The option -traditional asks for the PKCS#1 form of the key, whose Base64 body starts
        // right after the BEGIN line; bareBody and the cut of the wrapped body rely on that
        // layout.
        key512 = output("openssl genrsa -traditional 512 2>/dev/null");
        key1024 = output("openssl genrsa -traditional 1024 2>/dev/null");
        key2048 = output("openssl genrsa -traditional 2048 2>/dev/null");
        // The DER form of a P-256 public key ends in the uncompressed point: one byte 04 and two
        // coordinates of 32 bytes, 65 in all. Base64 makes 88 characters of them, the last one
        // "=". Changing the alphabet to the URL one and dropping the "=" leaves the 87 characters
        // that SetUp checks.
        point = output("openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null | openssl ec -pubout -outform DER "
                       "2>/dev/null | tail -c 65 | base64 -w0 | tr '+/' '-_' | tr -d '='");
    }
    void SetUp() override {
        // The base class comes first: the statements below need its connection.
        WebTables::SetUp();
        // A skip inside the base SetUp returns from that function alone, so it has to be asked for
        // here before the database is touched.
        if (IsSkipped()) return;
        // A fatal failure in SetUp keeps the test body from running, so the tests may count on
        // usable keys.
        ASSERT_FALSE(key512.empty() || key1024.empty() || key2048.empty()) << "the openssl command made no key";
        ASSERT_EQ(point.size(), 87u);
        // Gives row 1 a recognizable private key and an expiry other than 0. An update without a
        // private key must leave "stored key" in place, and a wrongly kept expiry would show as 5.
        run("update dkim_keys set privatekey = 'stored key', expire = 5 where id = 1");
        // Inserting rows with explicit ids doesn't move a PostgreSQL sequence on, so a new row
        // could collide with one of them. After setval to 1000 the next id is 1001, clear of the
        // low ids that the tests address.
        if (GetParam() == "postgresql") {
            for (char const* table :
                 {"dkim_keys", "dkim_patterns", "ip_range_groups", "ip_ranges", "notification_subscriptions"})
                run(std::string("select setval(pg_get_serial_sequence('") + table + "', 'id'), 1000)");
        }
    }

    // Posts as the logged-in user. The cookie text stands directly before the next header, so it
    // must bring its own line end; the form must already be percent-encoded.
    std::string postIn(std::string const& path, std::string const& form) {
        return stage_->send("POST", path, cookie_ + "content-type: application/x-www-form-urlencoded\r\n", form);
    }
    // the column "v" of every row, joined by "|"
    std::string values(std::string const& text) {
        // Reads through the test's own connection, not through the server, so it sees what the
        // request really stored. Each query has to name its column "v".
        Tavolen::Sql::Rows rows(db_.get(), text.c_str(), text.size());
        std::string out;
        // The separator depends on the text so far, not on the row number: the values "t" and
        // "stored key" give "t|stored key", while no row and a single empty value both give "".
        for (auto it = rows.begin(); it != rows.end(); ++it) out += (out.empty() ? "" : "|") + (*it)["v"].str();
        return out;
    }
    // The count grows over the whole test, so callers compare it with an earlier reading and not
    // with a fixed number.
    std::size_t notices() { return stage_->host().notices().size(); }
    void expectNotice(std::size_t before, uint32_t flag) {
        // The notice may come after the HTTP answer, so the count is polled. A fatal failure
        // leaves this helper but not its caller.
        ASSERT_TRUE(eventually([&] { return notices() > before; })) << "no reload announced";
        // Size and last element are taken from one copy, so a notice arriving in between can't
        // make them disagree.
        auto all = stage_->host().notices();
        EXPECT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back(), flag);
    }
    // nothing announced since `before`: a later request's notice arrives alone
    void expectNoNotice(std::size_t before) {
        // Silence can't be waited for, so a request that is known to announce `pauses` serves as a
        // marker. With 4 notices before, the marker must be the fifth: a stray notice either makes
        // the count 6 or stands last with another flag.
        ASSERT_EQ(status(stage_->send("DELETE", "/paused?id=999", cookie_)), 200);
        expectNotice(before, UpdateFlag::pauses);
    }
    // Meant for an answer of the form {"id": n}; check the status first, as a refusal need not
    // carry JSON.
    static int64_t id(std::string const& answer) {
        return Tavolen::JSON::Parsed(body(answer)).value().get("id").numeric();
    }

    // One request and its expected effects. The query runs after the answer, for refusals too,
    // where it shows that the old content is still there; a flag of 0 demands that no notice is
    // sent.
    struct Case {
        char const* path;
        std::string form;
        int status;
        // "" an empty body, "id" {"id": n} for a new row, else the JSON text
        std::string answer;
        std::string query;
        std::string expected;
        uint32_t flag;
    };
    // The cases run in order on the same database and build on each other: an expected count
    // includes the rows that earlier cases added. A wrong status therefore ends the list at once,
    // while the other differences are reported and the run goes on.
    void check(std::vector<Case> const& cases) {
        for (auto const& c : cases) {
            // The form is cut to 120 characters because some of them carry a whole key or
            // thousands of filler bytes.
            SCOPED_TRACE(std::string(c.path) + " " + c.form.substr(0, 120));
            // Has to be read before the request is sent; afterwards its own notice might already
            // be counted.
            std::size_t before = notices();
            std::string answer = postIn(c.path, c.form);
            ASSERT_EQ(status(answer), c.status) << answer.substr(0, 300);
            // a refusal of the input says why
            // a refusal of the input may say why
            if (c.answer.empty()) {
                // With a 400 the text is left open. Other statuses listed with an empty answer,
                // such as the 409 for a duplicate range, must have an empty body.
                if (c.status != 400) {
                    EXPECT_EQ(body(answer), "");
                }
            } else if (c.answer == "id") {
                // The number of a new row differs between engines (PostgreSQL starts at 1001
                // here), so just its sign is checked.
                EXPECT_GT(id(answer), 0) << answer;
            } else {
                // Both sides are parsed and printed again, so spacing in the JSON text doesn't
                // matter.
                EXPECT_EQ(Tavolen::JSON::Parsed(body(answer)).value().str(),
                          Tavolen::JSON::Parsed(c.answer).value().str());
            }
            // Read once, without polling: a handler must have its change visible to other
            // connections by the time it answers.
            EXPECT_EQ(values(c.query), c.expected);
            if (c.flag) expectNotice(before, c.flag);
            else expectNoNotice(before);
        }
    }

    // Filled by SetUpTestSuite and read by the tests. The keys are PEM texts, the point is
    // unpadded URL-safe Base64.
    static std::string key512, key1024, key2048, point;
};

std::string WebPostKeys::key512, WebPostKeys::key1024, WebPostKeys::key2048, WebPostKeys::point;

TEST_P(WebPostKeys, DkimKeysAreCheckedAndStoredAsSent) {
    // Must exist before the first request, since the end of the test searches what was logged
    // during all of them.
    Testing::LogLines log;
    std::string const count = "select count(*) as v from dkim_keys";
    std::string const bare = bareBody(key1024);
    std::size_t const start = key1024.find('\n') + 1;
    // Unlike bareBody this keeps the line breaks, the last one included, to show that they are
    // accepted and also stored.
    std::string const wrapped = key1024.substr(start, key1024.find("-----END") - start);
    std::string const label(63, 'l');
    // Three labels of 63 characters, the DNS maximum, with their dots make 192, and 8 more make
    // 200. One further letter later breaks the limit on the whole name while each label stays
    // valid.
    std::string const domain200 = label + "." + label + "." + label + "." + std::string(8, 'e');
    std::string const base = "domain=b%C3%BCcher.example&selector=s&privatekey=";
    // The table starts with two rows, and the first three cases add one each, hence the count of 5
    // after every refusal that follows. The cases with id=1 then change one row step by step: a
    // refused one must show the value of the last accepted one, as the 50-letter selector does
    // after 51 letters were refused. The expiry is read as UTC: 2030-01-01 00:00:00 is stored as
    // 1893456000.
    check({
        // the PEM text and the bare one-line body, each stored as sent
        {"/dkimkey", base + encoded(key2048), 200, "id",
         "select privatekey as v from dkim_keys where domain = 'bücher.example' and id > 2", key2048,
         UpdateFlag::dkim},
        {"/dkimkey", "domain=c.example&selector=s&privatekey=" + encoded(bare), 200, "id",
         "select privatekey as v from dkim_keys where domain = 'c.example'", bare, UpdateFlag::dkim},
        // the body with its line breaks (and 1024 bits, the least accepted)
        {"/dkimkey", "domain=e.example&selector=s&privatekey=" + encoded(wrapped), 200, "id",
         "select privatekey as v from dkim_keys where domain = 'e.example'", wrapped, UpdateFlag::dkim},
        // under 1024 bits, not a key, no selector, no key for a new row
        {"/dkimkey", base + encoded(key512), 400, "", count, "5", 0},
        {"/dkimkey", base + "notakey", 400, "", count, "5", 0},
        {"/dkimkey", "domain=d.example&privatekey=" + encoded(key1024), 400, "", count, "5", 0},
        {"/dkimkey", "domain=d.example&selector=&privatekey=" + encoded(key1024), 400, "", count, "5", 0},
        {"/dkimkey", "domain=d.example&selector=s", 400, "", count, "5", 0},
        {"/dkimkey", "domain=d.example&selector=s&privatekey=", 400, "", count, "5", 0},
        {"/dkimkey", "domain=-bad-.example&selector=s&privatekey=" + encoded(key1024), 400, "", count, "5", 0},
        // an existing key without a private key keeps the stored one
        {"/dkimkey", "id=1&domain=a.example&selector=t&expire=2030-01-01%2000:00:00&protocols=ARC", 200,
         "{\"id\":1}",
         "select selector as v from dkim_keys where id = 1 union all select privatekey from dkim_keys where id = 1",
         "t|stored key", UpdateFlag::dkim},
        {"/dkimkey", "id=1&domain=a.example&selector=t&expire=2030-01-01%2000:00:00&protocols=ARC", 200,
         "{\"id\":1}", "select expire as v from dkim_keys where id = 1", "1893456000", UpdateFlag::dkim},
        // empty: no expiry; unreadable: refused
        {"/dkimkey", "id=1&domain=a.example&selector=t&expire=", 200, "{\"id\":1}",
         "select expire as v from dkim_keys where id = 1", "0", UpdateFlag::dkim},
        {"/dkimkey", "id=1&domain=a.example&selector=t&expire=soon", 400, "",
         "select expire as v from dkim_keys where id = 1", "0", 0},
        // the bounds
        {"/dkimkey", "id=1&domain=a.example&selector=" + std::string(50, 's'), 200, "{\"id\":1}",
         "select selector as v from dkim_keys where id = 1", std::string(50, 's'), UpdateFlag::dkim},
        {"/dkimkey", "id=1&domain=a.example&selector=" + std::string(51, 's'), 400, "",
         "select selector as v from dkim_keys where id = 1", std::string(50, 's'), 0},
        {"/dkimkey", "id=1&selector=s&domain=" + domain200, 200, "{\"id\":1}",
         "select domain as v from dkim_keys where id = 1", domain200, UpdateFlag::dkim},
        {"/dkimkey", "id=1&selector=s&domain=" + domain200 + "e", 400, "",
         "select domain as v from dkim_keys where id = 1", domain200, 0},
        {"/dkimkey", "id=1&domain=a.example&selector=s&headers=" + std::string(201, 'h'), 400, "",
         "select selector as v from dkim_keys where id = 1", "s", 0},
        {"/dkimkey", "id=1&domain=a.example&selector=s&privatekey=" + std::string(16385, 'k'), 400, "",
         "select privatekey as v from dkim_keys where id = 1", "stored key", 0},
    });
    // Taken after the last request. Looking for the first 40 characters of the refused key also
    // finds a log line that prints the key cut short.
    std::string logged = log.all();
    // no part of a key reaches the log
    EXPECT_EQ(logged.find(bareBody(key512).substr(0, 40)), std::string::npos) << logged;
    EXPECT_EQ(logged.find("notakey"), std::string::npos) << logged;
}

TEST_P(WebPostKeys, DkimProtocolsAndCanonicalization) {
    // Every case sends the key along with id=2, so all of them update the same row.
    std::string const key = "id=2&domain=b.example&selector=s&privatekey=" + encoded(key1024);
    std::string const both = "select dkim || '/' || arc || '/' || canonicalization as v from dkim_keys where id = 2";
    // MySQL reads || as a logical OR by default, so the same text has to be built with concat
    // there.
    std::string const query =
        GetParam() == "mysql" ? "select concat(dkim, '/', arc, '/', canonicalization) as v from dkim_keys where id = 2"
                              : both;
    // Each accepted post rewrites all three columns: after "1/1/relaxed/simple" a form without
    // protocols is back at "1/0/". Canonicalization keeps the letter case it was sent in. The
    // toggle without `enabled` switches the key on. The key starts with one pattern, "z"; the
    // regex and the one of 200 letters make 3, which the refusals leave as it is.
    check({
        {"/dkimkey", key, 200, "{\"id\":2}", query, "1/0/", UpdateFlag::dkim},
        {"/dkimkey", key + "&protocols=dkim", 200, "{\"id\":2}", query, "1/0/", UpdateFlag::dkim},
        {"/dkimkey", key + "&protocols=ARC", 200, "{\"id\":2}", query, "0/1/", UpdateFlag::dkim},
        {"/dkimkey", key + "&protocols=both&canonicalization=relaxed/simple", 200, "{\"id\":2}", query,
         "1/1/relaxed/simple", UpdateFlag::dkim},
        {"/dkimkey", key + "&canonicalization=RELAXED", 200, "{\"id\":2}", query, "1/0/RELAXED", UpdateFlag::dkim},
        {"/dkimkey", key + "&canonicalization=simple", 200, "{\"id\":2}", query, "1/0/simple", UpdateFlag::dkim},
        {"/dkimkey", key + "&canonicalization=relaxed/fast", 400, "", query, "1/0/simple", 0},
        {"/dkimkey", key + "&canonicalization=s/relaxed", 400, "", query, "1/0/simple", 0},
        {"/dkimkey", key + "&canonicalization=/relaxed", 400, "", query, "1/0/simple", 0},
        // switching on and off
        {"/dkimkeytoggle", "id=0&enabled=no", 400, "", "select enabled as v from dkim_keys where id = 2", "1", 0},
        {"/dkimkeytoggle", "id=2&enabled=no", 200, "{\"id\":2}", "select enabled as v from dkim_keys where id = 2",
         "0", UpdateFlag::dkim},
        {"/dkimkeytoggle", "id=2", 200, "{\"id\":2}", "select enabled as v from dkim_keys where id = 2", "1",
         UpdateFlag::dkim},
        // patterns are stored as sent, every request a row
        {"/dkimpattern", "id=2&sign=%5E.*%24&type=regex", 200, "id",
         "select sign as v from dkim_patterns where key_id = 2 order by id", "z|^.*$", UpdateFlag::dkim},
        {"/dkimpattern", "id=2&sign=" + std::string(200, 'x'), 200, "id",
         "select count(*) as v from dkim_patterns where key_id = 2", "3", UpdateFlag::dkim},
        {"/dkimpattern", "id=2&sign=" + std::string(201, 'x'), 400, "",
         "select count(*) as v from dkim_patterns where key_id = 2", "3", 0},
        {"/dkimpattern", "id=2&type=" + std::string(8, 't'), 400, "",
         "select count(*) as v from dkim_patterns where key_id = 2", "3", 0},
    });
}

TEST_P(WebPostKeys, IpRangesAndGroups) {
    std::string const count = "select count(*) as v from ip_ranges";
    // Three ranges exist at the start: two accepted ones make 5, the odd masks 7. The same range
    // is a 409 even for another group. Changing id 3 adds no row, so the longest text makes 8:
    // eight groups of 4 digits with 7 colons are 39 characters, the slash and 4 digits bring it to
    // 44, and 45 are refused.
    check({
        {"/iprangegroups", "name=", 200, "id", "select count(*) as v from ip_range_groups where name = ''", "1",
         UpdateFlag::iprangegroups},
        {"/iprangegroups", "id=2&name=renamed", 200, "{\"id\":2}", "select name as v from ip_range_groups where id = 2",
         "renamed", UpdateFlag::iprangegroups},
        // a negative id is no row's: refused
        {"/iprangegroups", "id=-2&name=elsewhere", 400, "",
         "select count(*) as v from ip_range_groups where name = 'elsewhere'", "0", 0},
        {"/iprangegroups", "id=2&name=" + std::string(201, 'n'), 400, "",
         "select name as v from ip_range_groups where id = 2", "renamed", 0},
        {"/ipranges", "iprange=192.0.2.0/24&group_id=2", 200, "id",
         "select group_id as v from ip_ranges where iprange = '192.0.2.0/24'", "2", UpdateFlag::iprangegroups},
        {"/ipranges", "iprange=2001:db8::/32&group_id=1", 200, "id", count, "5", UpdateFlag::iprangegroups},
        // the mask is read for the check only: the text is kept
        {"/ipranges", "iprange=2001:db8::/200&group_id=1", 200, "id",
         "select count(*) as v from ip_ranges where iprange = '2001:db8::/200'", "1", UpdateFlag::iprangegroups},
        {"/ipranges", "iprange=192.0.2.0/xyz&group_id=1", 200, "id", count, "7", UpdateFlag::iprangegroups},
        {"/ipranges", "iprange=example.com&group_id=1", 400, "", count, "7", 0},
        {"/ipranges", "group_id=1", 400, "", count, "7", 0},
        {"/ipranges", "iprange=192.0.2.0/24&group_id=1", 409, "", count, "7", 0},
        {"/ipranges", "id=7&iprange=198.51.100.0/24&group_id=0", 400, "", count, "7", 0},
        {"/ipranges", "iprange=198.51.100.0/24&group_id=-3", 400, "", count, "7", 0},
        {"/ipranges", "id=-4&iprange=198.51.100.0/24&group_id=1", 400, "", count, "7", 0},
        {"/ipranges", "id=3&iprange=198.51.100.0/24&group_id=1", 200, "{\"id\":3}",
         "select iprange as v from ip_ranges where id = 3", "198.51.100.0/24", UpdateFlag::iprangegroups},
        // the longest range text
        {"/ipranges", "iprange=1111:2222:3333:4444:5555:6666:7777:8888/" + std::string(4, '1') + "&group_id=1", 200,
         "id", count, "8", UpdateFlag::iprangegroups},
        {"/ipranges", "iprange=1111:2222:3333:4444:5555:6666:7777:8888/" + std::string(5, '1') + "&group_id=1", 400,
         "", count, "8", 0},
    });
}

TEST_P(WebPostKeys, SubscriptionsAreCheckedAndStoredByteForByte) {
    Testing::LogLines log;
    std::string const count = "select count(*) as v from notification_subscriptions";
    // Builds the JSON by plain joining, without escaping, so the arguments may hold no quote or
    // backslash.
    auto subscription = [](std::string const& endpoint, std::string const& p256dh, std::string const& auth) {
        return "{\"endpoint\": \"" + endpoint + "\", \"expirationTime\": null, \"keys\": {\"p256dh\": \"" + p256dh +
               "\", \"auth\": \"" + auth + "\"}}";
    };
    std::string const endpoint = "https://push.example/send/abc";
    std::string const auth16 = "AAECAwQFBgcICQoLDA0ODw";  // 16 bytes
    std::string const auth15 = "AAECAwQFBgcICQoLDA0O";    // 15 bytes
    std::string const good = subscription(endpoint, point, auth16);
    std::string standard = point;
    // Turns the URL-safe alphabet back into the standard one: "-" becomes "+" and "_" becomes "/";
    // the padding stays off.
    for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    // The flag is 0 throughout: even a stored subscription announces no reload. Two rows exist
    // before, so two accepted ones make 4. The spaces after the JSON fill it to exactly 8192
    // bytes, counted before the form encoding, and one more is refused.
    check({
        {"/subscription", "name=laptop&subscription=" + encoded(good), 200, "id",
         "select subscription as v from notification_subscriptions where name = 'laptop'", good, 0},
        // the standard alphabet reads too
        {"/subscription", "subscription=" + encoded(subscription(endpoint, standard, auth16)), 200, "id", count, "4",
         0},
        {"/subscription", "subscription=" + encoded(subscription(endpoint, point + "=", auth16)), 400, "", count, "4",
         0},
        {"/subscription", "subscription=" + encoded(subscription(endpoint, point, auth15)), 400, "", count, "4", 0},
        {"/subscription", "subscription=" + encoded("{\"endpoint\": \"" + endpoint + "\"}"), 400, "", count, "4",
         0},
        {"/subscription", "subscription=not%20json", 400, "", count, "4", 0},
        {"/subscription", "", 400, "", count, "4", 0},
        // the server posts only over TLS
        {"/subscription", "subscription=" + encoded(subscription("http://push.example/x", point, auth16)), 400, "",
         count, "4", 0},
        {"/subscription", "name=" + std::string(201, 'n') + "&subscription=" + encoded(good), 400, "", count, "4",
         0},
        {"/subscription", "subscription=" + encoded(good + std::string(8192 - good.size(), ' ')), 200, "id", count,
         "5", 0},
        {"/subscription", "subscription=" + encoded(good + std::string(8193 - good.size(), ' ')), 400, "", count,
         "5", 0},
    });
    // whole seconds in the integer column
    EXPECT_GT(std::stoll(values("select created as v from notification_subscriptions where name = 'laptop'")),
              1700000000);
    std::string logged = log.all();
    // The refusals above have to be answered by the checks of the handler; none may end up as this
    // general error in the log.
    EXPECT_EQ(logged.find("Error while handling request"), std::string::npos) << logged;
}

TEST_P(WebPostKeys, TestNotificationsNeedALoginAndAPayload) {
    std::string const form = "content-type: application/x-www-form-urlencoded\r\n";
    // Sent without the cookie and with a valid payload, so the missing login is the one reason for
    // the 401.
    EXPECT_EQ(status(stage_->send("POST", "/testnotification", form, "payload=hello")), 401);
    // No field, an empty one and one byte over the limit; the 3000 bytes sent next are still
    // accepted.
    for (std::string const& refused : {std::string(), std::string("payload="), "payload=" + std::string(3001, 'p')})
        EXPECT_EQ(status(postIn("/testnotification", refused)), 400) << refused.substr(0, 20);
    // answered at once, also without a sender or subscriptions
    std::string answer = postIn("/testnotification", "payload=" + std::string(3000, 'p'));
    EXPECT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(body(answer), "");
}

// GetParam() returns these strings, and the fixture compares them to choose its SQL, so a name
// changed here has to change there too.
INSTANTIATE_TEST_SUITE_P(Engines, WebPostKeys, ::testing::Values("sqlite", "postgresql", "mysql"),
                         SqlTesting::engineName);

} // namespace
