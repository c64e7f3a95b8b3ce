// Every form and REST handler reads its members by its one table (web/request/members.h),
// on each engine: for every handler of the tables, a member it does not know, a required
// member left out, and each unreadable number, on/off, date and bounded text is refused
// with 400 naming the member, the database the same before and after (JSON bodies too on
// the REST paths); and the members documented for the handlers that hold mail back are
// stored and read back with each on/off word and each date form.
#include <gtest/gtest.h>
#include <cctype>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "base/toolbox/switchwords.h"
#include "dataset.h"
#include "sql/core/rows.h"
#include "web/request/members.h"

using WebTesting::body;
using WebTesting::status;

namespace {

constexpr int thisServer = 7;

std::string encoded(std::string const& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// a JSON string of the text (the texts here need no escapes)
std::string quotedJson(std::string const& text) { return "\"" + text + "\""; }

// a value the member takes: the smallest number, the first word, "yes", a date
std::string fitting(Web::Member const& member) {
    switch (member.kind) {
    case Web::Member::number: return std::to_string(member.low > 0 ? member.low : member.high >= 1 ? 1 : member.low);
    case Web::Member::flag: return "yes";
    case Web::Member::date: return "0";
    case Web::Member::text: return member.words.empty() ? "x" : member.words.front();
    }
    return "x";
}

// a value refused and the member it is refused for
struct Refused {
    std::string name, value;
};

// what the table of a handler refuses, member by member
std::vector<Refused> refusals(Web::Members const& members) {
    std::vector<Refused> out{{"bogus", "1"}, {"ID", "1"}};
    for (auto const& member : members.list) {
        switch (member.kind) {
        case Web::Member::number: {
            for (char const* text : {" 1", "1 ", "1x", "+1", "", "0x1", "1.0", "١"}) out.push_back({member.name, text});
            if (member.low > LLONG_MIN) out.push_back({member.name, std::to_string(member.low - 1)});
            out.push_back({member.name, std::to_string(member.high + 1)});
            // the low 32 bits of 2^32 + 1 are 1
            if (member.high < 4294967297LL) out.push_back({member.name, "4294967297"});
            out.push_back({member.name, "99999999999999999999999"});
            break;
        }
        case Web::Member::flag:
            for (char const* text : {"", "2", "-1", "maybe", "y", "truthy", " yes"}) out.push_back({member.name, text});
            break;
        case Web::Member::date:
            for (char const* text : {"2027-01", "12abc", " 12", "-1", "2027-13-01", "tomorrow", "1970-01-01",
                                     "1969-12-31 23:59:59", "Thu, 01 Jan 1970 00:00:00 GMT"})
                out.push_back({member.name, text});
            break;
        case Web::Member::text:
            if (member.high > 0) out.push_back({member.name, std::string(member.high + 1, 'x')});
            if (!member.words.empty()) out.push_back({member.name, "nosuchword"});
            break;
        }
    }
    return out;
}

class WebMembers : public WebTesting::WebTables {
protected:
    void SetUp() override {
        WebTables::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (GetParam() == "postgresql") {
            for (char const* table : {"paused", "errors", "suppressions", "locals", "rewrite_triggers"})
                run(std::string("select setval(pg_get_serial_sequence('") + table + "', 'id'), 1000)");
        }
        // this server's identifier comes from the configuration
        serveAs(thisServer);
    }

    // every row of every table the handlers write, as its cells joined by "|"
    std::map<std::string, std::multiset<std::string>> database() {
        std::map<std::string, std::multiset<std::string>> out;
        for (auto const& entry : WebTesting::dataset()) out[entry.first] = rows("select * from " + entry.first);
        for (char const* table : {"notification_subscriptions", "mtanames"}) out[table] = rows(std::string("select * from ") + table);
        return out;
    }
    std::string value(std::string const& query) {
        auto all = rows(query);
        return all.size() == 1 ? *all.begin() : "(" + std::to_string(all.size()) + " rows)";
    }

    std::string form(std::string const& method, std::string const& path, std::string const& text) {
        return stage_->send(method, path, cookie_ + "content-type: application/x-www-form-urlencoded\r\n", text);
    }
    std::string json(std::string const& method, std::string const& path, std::string const& text) {
        return stage_->send(method, path, cookie_ + "content-type: application/json\r\n", text);
    }
};

TEST_P(WebMembers, EveryHandlerRefusesWhatItsTableDoesNotTake) {
    auto const before = database();
    for (Web::Members const* const* table = Web::member_tables; *table; ++table) {
        Web::Members const& members = **table;
        bool rest = std::string(members.path).rfind("/v1/", 0) == 0;
        for (auto const& refused : refusals(members)) {
            // the other members that the handler cannot do without, with values it takes
            std::string others, othersJson;
            for (auto const& member : members.list) {
                if (!member.required || refused.name == member.name) continue;
                others += std::string(member.name) + "=" + encoded(fitting(member)) + "&";
                std::string given = fitting(member);
                othersJson += quotedJson(member.name) + ": " +
                              (member.kind == Web::Member::number ? given : quotedJson(given)) + ", ";
            }
            SCOPED_TRACE(std::string(members.method) + " " + members.path + " " + refused.name + "=\"" +
                         refused.value.substr(0, 20) + "\"");
            std::string answer = form(members.method, members.path, others + refused.name + "=" + encoded(refused.value));
            EXPECT_EQ(status(answer), 400) << answer;
            EXPECT_NE(body(answer).find("\"" + refused.name + "\""), std::string::npos) << answer;
            if (!rest) continue;
            answer = json(members.method, members.path,
                          "{" + othersJson + quotedJson(refused.name) + ": " + quotedJson(refused.value) + "}");
            EXPECT_EQ(status(answer), 400) << answer;
            EXPECT_NE(body(answer).find("\"" + refused.name + "\""), std::string::npos) << answer;
        }
        // each required member left out
        for (auto const& missing : members.list) {
            if (!missing.required) continue;
            std::string others;
            for (auto const& member : members.list)
                if (member.required && member.name != missing.name)
                    others += std::string(member.name) + "=" + encoded(fitting(member)) + "&";
            SCOPED_TRACE(std::string(members.method) + " " + members.path + " without " + missing.name);
            std::string answer = form(members.method, members.path, others);
            EXPECT_EQ(status(answer), 400) << answer;
            EXPECT_NE(body(answer).find("\"" + std::string(missing.name) + "\" is required"), std::string::npos)
                << answer;
        }
        ASSERT_EQ(database(), before) << members.method << " " << members.path << " changed the database";
    }
    // a JSON member of a kind its table does not take, and a JSON body sent as a form
    for (auto const& [path, text] : std::vector<std::pair<char const*, char const*>>{
             {"/v1/pauses", R"({"domain": "a.example", "cluster": {}})"},
             {"/v1/pauses", R"({"domain": ["a.example"]})"},
             {"/v1/errors", R"({"mta": "192.0.2.1", "code": true})"},
             {"/v1/errors", R"({"mta": "192.0.2.1", "code": 550.5})"},
             {"/v1/suppressions", R"({"value": "a.example", "type": "domain", "code": "550 "})"}}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(status(json("POST", path, text)), 400);
    }
    EXPECT_EQ(status(form("POST", "/v1/pauses", R"({"to": "only.test"})")), 400);
    // the name of an unknown member goes back as plain text, bounded
    std::string answer = form("POST", "/paused", "%3Cscript%3E=1");
    EXPECT_EQ(body(answer), "unknown member \"?script?\"");
    answer = form("POST", "/paused", std::string(5000, 'n') + "=1");
    EXPECT_EQ(body(answer), "unknown member \"" + std::string(64, 'n') + "...\"");
    EXPECT_EQ(database(), before);
}

// the handlers that hold mail back store what their documented members say, each on/off
// word with its meaning and each date form as its time
TEST_P(WebMembers, DocumentedMembersAreStoredAndReadBack) {
    struct Case {
        char const* method;
        char const* path;
        std::string body;  // JSON when it begins with "{"
        std::string query, expected;
    };
    std::vector<Case> cases;
    int n = 0;
    // every word of the one list, on the form and the JSON paths
    for (auto const* list : {&Tavolen::Toolbox::onWords, &Tavolen::Toolbox::offWords}) {
        bool on = list == &Tavolen::Toolbox::onWords;
        std::string server = on ? "0" : std::to_string(thisServer);
        for (char const* word : *list) {
            for (std::string spelled : {std::string(word), std::string(1, char(std::toupper(word[0]))) + (word + 1)}) {
                std::string target = "w" + std::to_string(++n) + ".example";
                std::string where = " from paused where target = '" + target + "'";
                cases.push_back({"POST", "/paused", "to=" + target + "&cluster=" + spelled, "select server" + where,
                                 server});
                target = "w" + std::to_string(++n) + ".example";
                where = " from paused where target = '" + target + "'";
                cases.push_back({"POST", "/v1/pauses", R"({"domain": ")" + target + R"(", "cluster": ")" + spelled + "\"}",
                                 "select server" + where, server});
                cases.push_back({"POST", "/v1/errors",
                                 R"({"mta": "192.0.2.8", "code": 550, "domain": ")" + target + R"(", "cluster": ")" +
                                     spelled + "\"}",
                                 "select server from errors where domain = '" + target + "'", server});
                cases.push_back({"POST", "/error", "localip=192.0.2.8&code=550&domain=e" + target + "&enabled=" + spelled,
                                 "select enabled from errors where domain = 'e" + target + "'", on ? "1" : "0"});
                cases.push_back({"POST", "/suppression",
                                 "value=a" + std::to_string(n) + "%40" + target + "&code=550&enabled=" + spelled,
                                 "select enabled from suppressions where value = 'a" + std::to_string(n) + "@" + target +
                                     "'",
                                 on ? "1" : "0"});
            }
        }
    }
    // JSON true and false and the numbers 0 and 1
    for (auto const& [given, server] : std::vector<std::pair<char const*, std::string>>{
             {"true", "0"}, {"false", std::to_string(thisServer)}, {"1", "0"}, {"0", std::to_string(thisServer)}}) {
        std::string target = "j" + std::to_string(++n) + ".example";
        cases.push_back({"POST", "/v1/pauses", R"({"domain": ")" + target + R"(", "cluster": )" + given + "}",
                         "select server from paused where target = '" + target + "'", server});
    }
    // each date form, never the number a date begins with
    for (auto const& [given, seconds] : std::vector<std::pair<char const*, char const*>>{
             {"2027-01-01", "1798761600"},
             {"2027-01-01 12:00:00", "1798804800"},
             {"Fri, 01 Jan 2027 00:00:00 GMT", "1798761600"},
             {"1798761600", "1798761600"},
             {"0", "0"}}) {
        std::string target = "d" + std::to_string(++n) + ".example";
        cases.push_back({"POST", "/paused", "to=" + target + "&expire=" + encoded(given),
                         "select expire from paused where target = '" + target + "'", seconds});
        target = "d" + std::to_string(++n) + ".example";
        cases.push_back({"POST", "/v1/pauses", R"({"domain": ")" + target + R"(", "expire": ")" + given + "\"}",
                         "select expire from paused where target = '" + target + "'", seconds});
        cases.push_back({"POST", "/rewritetrigger", "name=r" + std::to_string(n) + "&begin=" + encoded(given),
                         "select begin from rewrite_triggers where name = 'r" + std::to_string(n) + "'", seconds});
    }
    cases.push_back({"POST", "/rewritetrigger", "name=rpair&until_date=2027-01-01&until_time=12%3A00%3A00",
                     "select until from rewrite_triggers where name = 'rpair'", "1798804800"});
    // every member of a pause, an error rule, a suppression and a local rule
    cases.push_back({"POST", "/v1/pauses",
                     R"({"mta": "192.0.2.3", "ip": "198.51.100.3", "tag": "t1", "cluster": false, "expire": 4102444800})",
                     "select localip, target, tag, server, expire from paused where tag = 't1'",
                     "192.0.2.3|198.51.100.3|t1|7|4102444800"});
    cases.push_back({"POST", "/paused", "from=192.0.2.4&to=e.example&tag=t2&cluster=off&expire=4102444800",
                     "select localip, target, tag, server, expire from paused where tag = 't2'",
                     "192.0.2.4|e.example|t2|7|4102444800"});
    cases.push_back({"POST", "/v1/errors",
                     R"({"pool": "default", "domain": "f.example", "tag": "t3", "cluster": true, "code": 421,
                         "extended": "4.7.1", "description": "later"})",
                     "select pool_id, localip, domain, tag, server, code, extended, description from errors where tag = "
                     "'t3'",
                     "0||f.example|t3|0|421|4.7.1|later"});
    cases.push_back({"POST", "/v1/suppressions",
                     R"({"value": "bob@g.example", "type": "address", "code": 550, "extended": "5.1.1",
                         "description": "gone"})",
                     "select value, code, extended, description from suppressions where value = 'bob@g.example'",
                     "bob@g.example|550|5.1.1|gone"});
    cases.push_back({"POST", "/local", "type=regex&address=%5Ea.*%40h%5C.example%24&routingkey=k1&queue=yes",
                     "select type, incoming, routingkey, queue from locals where routingkey = 'k1'",
                     "regex|^a.*@h\\.example$|k1|1"});
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        std::string answer = c.body[0] == '{' ? json(c.method, c.path, c.body) : form(c.method, c.path, c.body);
        ASSERT_EQ(status(answer), 200) << answer;
        EXPECT_EQ(value(c.query), c.expected);
    }
}

// what would cover all mail, a whole pool or every sending address is made only when
// asked for; what is refused changes no row
TEST_P(WebMembers, NothingCoversEverythingUnlessAskedFor) {
    auto const before = database();
    struct Case {
        char const* method;
        char const* path;
        std::string body;
    };
    for (auto const& c : std::vector<Case>{
             // the members another document names are none of the handler's
             {"POST", "/v1/pauses", R"({"to": "only.test"})"},
             {"POST", "/v1/pauses", R"({"from": "192.0.2.1", "to": "only.test"})"},
             {"POST", "/v1/pauses", "to=only.test"},
             {"POST", "/v1/pauses", "{}"},
             {"POST", "/v1/pauses", R"({"cluster": "false"})"},
             {"POST", "/v1/pauses", R"({"domain": ""})"},
             {"DELETE", "/v1/pauses", R"({"to": "only.test"})"},
             {"DELETE", "/v1/pauses", "{}"},
             {"POST", "/paused", ""},
             {"POST", "/paused", "from=&to=&tag="},
             {"DELETE", "/v1/poolips", R"({"name": "a"})"},
             {"DELETE", "/v1/poolips", R"({"name": "a", "ip": null})"},
             {"DELETE", "/v1/poolips", R"({"name": "a", "address": "192.0.2.1"})"},
             {"DELETE", "/v1/poolips", "name=a"},
             {"POST", "/v1/errors", R"({"localip": "192.0.2.1", "code": 550})"},
             {"POST", "/v1/errors", R"({"code": 550})"},
             {"POST", "/v1/errors", R"({"mta": "192.0.2.1", "domain": "bad domain!", "code": 550})"},
             {"POST", "/v1/suppressions", R"({"value": "@example.org", "type": "address", "code": 550})"},
             {"POST", "/v1/suppressions", R"({"value": "example.org", "type": "Domain", "code": 550})"},
             {"POST", "/suppression", "value=%40example.org&code=550"},
             {"POST", "/suppression", "value=bad%20domain&code=550"},
             // a pattern or a name that no recipient has
             {"POST", "/v1/pauses", R"({"domain": "**"})"},
             {"POST", "/paused", "to=%2A%2A"},
             {"POST", "/v1/suppressions", R"({"value": ".", "type": "domain", "code": 550})"},
             {"POST", "/v1/suppressions", R"({"value": " @example.org", "type": "address", "code": 550})"},
             {"POST", "/suppression", "value=.&code=550"},
             {"POST", "/suppression", "value=+%40example.org&code=550"},
             {"POST", "/v1/externalmtas", R"({"local_ip": "", "public_ip": "", "protocol": "nat", "connect_port": 25})"},
             {"POST", "/local", "type=exact&incoming=a%40b.example&routingkey=k"},
             {"POST", "/local", "type=EXACT&address=a%40b.example&routingkey=k"},
             {"POST", "/capacityschedulestep", "schedule_id=1&capacity_id=1&transfer=x"},
             {"POST", "/capacityschedulestep", "schedule_id=1&capacity_id=1&day=&transfer=x"},
             // an error rule from the form names its sender, or asks for every one with "*"
             {"POST", "/error", "code=550"},
             {"POST", "/error", "code=550&domain=f.example&pool=&localip="},
             {"POST", "/error", "code=550&localip"},
             {"POST", "/error", "code=550&pool=-1"},
             // texts that parse but name nobody: stored, they stand for every sender or target
             {"POST", "/error", "code=550&localip=0.0.0.0"},
             {"POST", "/error", "code=550&localip=%3A%3A"},
             {"POST", "/v1/errors", R"({"mta": "0.0.0.0", "code": 550})"},
             {"POST", "/v1/errors", R"({"mta": "::", "code": 550})"},
             {"POST", "/paused", "from=-1&to=%2A"},
             {"POST", "/paused", "from=0.0.0.0&to=%2A"},
             {"POST", "/paused", "from=%2A&to=0.0.0.0"},
             {"POST", "/v1/pauses", R"({"mta": "0.0.0.0", "domain": "*"})"},
             {"POST", "/v1/pauses", R"({"pool": "*", "ip": "::"})"},
             {"DELETE", "/v1/pauses", R"({"mta": "0.0.0.0", "domain": "*"})"},
             // a member given twice: a form is read by its first value, the check and the
             // handler alike; a JSON body is refused (its parsed value keeps the last)
             {"DELETE", "/v1/poolips", "name=p1&ip=192.0.2.99&ip=%2A"},
             {"DELETE", "/v1/poolips", R"({"name": "p1", "ip": "192.0.2.99", "ip": "*"})"},
             {"DELETE", "/v1/poolips", R"({"name": "p1", "ip": "192.0.2.99", "\u0069p": "*"})"},
             {"POST", "/v1/pauses", R"({"domain": "a.example", "tag": {"x": 1, "tag": 2}, "domain": "*"})"},
             // no JSON: a vertical tab or form feed is no white space there (a member
             // given twice would hide behind it)
             {"POST", "/v1/pools", "{\"name\"\v: \"vt1\", \"name\": \"vt2\"}"},
             {"POST", "/v1/pools", "{\"name\": \"vt1\",\f\"name\": \"vt2\"}"},
             {"POST", "/error", "code=550&pool=&pool=%2A"},
             // a substring of nothing is in every recipient's address
             {"POST", "/local", "type=substr&address=&routingkey=k"},
         }) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        std::string answer = c.body.rfind("{", 0) == 0 ? json(c.method, c.path, c.body) : form(c.method, c.path, c.body);
        EXPECT_EQ(status(answer), 400) << answer;
        EXPECT_NE(body(answer), "") << "a refusal says why";
    }
    EXPECT_EQ(database(), before);
    // a suppression that is there already says so on the page
    ASSERT_EQ(status(form("POST", "/suppression", "value=c%40c.example&code=550")), 200);
    std::string again = form("POST", "/suppression", "value=c%40c.example&code=550");
    EXPECT_EQ(status(again), 400);
    EXPECT_NE(body(again).find("c@c.example"), std::string::npos) << again;
    // asked for: all mail, and an error rule for every sending address on both paths
    std::string answer = json("POST", "/v1/pauses", R"({"pool": "*", "domain": "*", "cluster": false})");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(value("select localip, target, tag, server from paused where server = 7"), "|||7");
    answer = form("POST", "/error", "code=551&pool=%2A&domain=all.example");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(value("select pool_id, localip from errors where code = 551"), "-1|");
    answer = json("POST", "/v1/errors", R"({"pool": "*", "code": 552})");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(value("select pool_id, localip from errors where code = 552"), "-1|");
    // the member given twice is named, whatever quotes or comments stand between; a
    // value that holds a member's name is no member
    for (char const* twice : {R"({"name": "p1", "ip": "192.0.2.99", "ip": "*"})",
                              R"({'name': 'p1', 'ip': '192.0.2.99', 'ip': '*'})",
                              R"({"name": "p1", "ip": "192.0.2.99", 'ip': "*"})",
                              R"({"name": "p1", "ip": "192.0.2.99", /* "c" */ "ip": "*"})",
                              "{\"name\": \"p1\", \"ip\": \"192.0.2.99\", // \"y\"\n \"ip\": \"*\"}"}) {
        std::string answer = json("DELETE", "/v1/poolips", twice);
        EXPECT_EQ(status(answer), 400) << twice;
        EXPECT_EQ(body(answer), "member \"ip\" is given twice") << twice;
    }
    answer = json("POST", "/v1/pauses", R"({"domain": "q.example", "tag": "\"domain\": \"*\", {"})");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(value("select tag from paused where target = 'q.example'"), "\"domain\": \"*\", {");
}

INSTANTIATE_TEST_SUITE_P(Engines, WebMembers, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](auto const& info) { return info.param; });

} // namespace
