// The DNS views against the webdns fixture's name server (dnsmasq on loopback, its
// queries logged) and a silent name server for time-outs: /dns by type, /dkimkey with
// the key check, whose outcome goes to the log only. One test runs in a private network
// and mount namespace with a bind-mounted resolv.conf, so that the system's resolver
// settings are the ones read.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include "base/json/value.h"
#include "dkim/key.h"
#include "dns/resolver/blocking.h"
#include "loglines.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"
#include "stage.h"

using WebTesting::body;
using WebTesting::Stage;
using WebTesting::status;

namespace {

std::string fixtureDir() {
    char const* dir = std::getenv("POSTVANE_FIXTURE_WEBDNS");
    return dir ? dir : "";
}

std::string canonical(std::string const& json) { return Tavolen::JSON::Parsed(json).value().str(); }

// a name server that reads every query and answers none
class Silent {
public:
    Silent() {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        inet_pton(AF_INET, "127.53.43.2", &address.sin_addr);
        bound_ = socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Silent() {
        if (socket_ >= 0) ::close(socket_);
    }
    bool bound() const { return bound_; }

private:
    int socket_ = -1;
    bool bound_ = false;
};

class DnsViews : public ::testing::Test {
protected:
    void SetUp() override {
        if (fixtureDir().empty()) GTEST_SKIP() << "the webdns fixture is not running";
        write(dir_.file("resolv.conf"), "nameserver 127.53.43.1\noptions timeout:2 attempts:2\n");
        write(dir_.file("silent.conf"), "nameserver 127.53.43.2\noptions timeout:1 attempts:1\n");
        stage_ = std::make_unique<Stage>(std::map<std::string, std::string>(), Web::Tables(), true, std::string(),
                                         [this] {
                                             return std::make_unique<Tavolen::Dns::Context>(
                                                 resolvconf_.c_str(), nullptr);
                                         });
        cookie_ = stage_->login();
        resolvconf_ = dir_.file("resolv.conf");
        db_ = std::make_unique<Tavolen::Sql::Connection>(Tavolen::Sql::Dsn(stage_->dsn()));
    }
    static void write(std::string const& path, std::string const& text) { std::ofstream(path) << text; }
    std::string get(std::string const& target) { return stage_->send("GET", target, cookie_); }
    // the queries the fixture was asked for this name
    int queries(std::string const& name) {
        std::string log = Testing::readFile(fixtureDir() + "/log");
        int count = 0;
        for (std::size_t at = log.find("query[TXT] " + name); at != std::string::npos;
             at = log.find("query[TXT] " + name, at + 1))
            ++count;
        return count;
    }
    void run(std::string const& text) {
        auto result = db_->query(text);
        ASSERT_TRUE(result.success()) << text << ": " << result.message();
    }
    // a key row of dk.web.test with the selector ("NULL": no private key) and one
    // more column when given
    void key(int id, std::string const& selector, std::string const& privateKey, char const* column = nullptr,
             std::string const& value = "") {
        bool none = privateKey == "NULL";
        std::string text = "insert into dkim_keys (id, domain, selector" + std::string(none ? "" : ", privatekey") +
                           (column ? std::string(", ") + column : "") + ") values (?, 'dk.web.test', ?" +
                           (none ? "" : ", ?") + (column ? ", ?" : "") + ")";
        Tavolen::Sql::Statement insert(db_.get(), text.c_str());
        insert << id << selector;
        if (!none) insert << privateKey;
        if (column) insert << value;
        insert.execute();
    }

    Testing::TempDir dir_;
    std::string resolvconf_;
    std::unique_ptr<Stage> stage_;
    std::string cookie_;
    std::unique_ptr<Tavolen::Sql::Connection> db_;
};

TEST_F(DnsViews, DnsAnswersByType) {
    struct Case {
        std::string query;
        std::string answer;
    };
    std::vector<Case> const cases = {
        {"/dns?type=mx&query=mx.web.test",
         R"([{"priority": 10, "server": "mx2.web.test"}, {"priority": 20, "server": "mx1.web.test"}])"},
        {"/dns?type=mx&query=nullmx.web.test", R"([{"priority": 0, "server": "."}])"},
        {"/dns?type=mx&query=alias.web.test",
         R"([{"priority": 10, "server": "mx2.web.test"}, {"priority": 20, "server": "mx1.web.test"}])"},
        // addresses only: no fallback in this view
        {"/dns?type=mx&query=host.web.test", "[]"},
        {"/dns?type=ips&query=host.web.test", R"(["192.0.2.10", "2001:db8::10"])"},
        {"/dns?type=ips&query=192.0.2.99", R"(["192.0.2.99"])"},
        {"/dns?type=mxips&query=mx.web.test",
         R"([{"priority": 10, "ip": "192.0.2.2"}, {"priority": 10, "ip": "2001:db8::2"}, {"priority": 20, "ip": "192.0.2.1"}])"},
        {"/dns?type=mxips&query=host.web.test", R"([{"priority": 0, "ip": "192.0.2.10"}])"},
        {"/dns?type=mx&query=nx.web.test", "[]"},
        {"/dns?type=MX&query=mx.web.test", "[]"},
        {"/dns?query=mx.web.test", "[]"},
        {"/dns?type=mx", "[]"},
        // names that are no host names are not looked up
        {"/dns?type=mx&query=bad_name.web.test", "[]"},
        {"/dns?type=ips&query=" + std::string(300, 'a'), "[]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.query);
        std::string answer = get(c.query);
        ASSERT_EQ(status(answer), 200) << answer;
        EXPECT_EQ(canonical(body(answer)), canonical(c.answer));
    }
    EXPECT_EQ(Testing::readFile(fixtureDir() + "/log").find("bad_name"), std::string::npos);
    EXPECT_EQ(status(stage_->send("GET", "/dns?type=mx&query=mx.web.test")), 401);
}

TEST_F(DnsViews, DnsTimesOutToAnEmptyList) {
    Silent silent;
    ASSERT_TRUE(silent.bound());
    resolvconf_ = dir_.file("silent.conf");
    auto start = std::chrono::steady_clock::now();
    std::string answer = get("/dns?type=mx&query=mx.web.test");
    EXPECT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(body(answer), "[ ]");
    // one attempt of one second, with room for a loaded machine
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(DnsViews, DkimKeyChecksTheKeyAgainstDns) {
    std::string match = Testing::readFile(fixtureDir() + "/match.pem");
    std::string other = Testing::readFile(fixtureDir() + "/other.pem");
    std::string publicMatch = Testing::capture("openssl pkey -in " + fixtureDir() + "/match.pem -pubout");
    std::string bare;
    for (char c : match)
        if (c != '\n') bare += c;
    bare = bare.substr(bare.find("-----", 5) + 5);
    bare = bare.substr(0, bare.find("-----"));
    struct Case {
        int id;
        std::string selector;
        std::string key;
        char const* canonicalization;
        std::string error;    // the answer's "error", empty for none
        std::string warning;  // the log line's end, empty for none
    };
    std::vector<Case> const cases = {
        {1, "match", match, nullptr, "", ""},
        {2, "other", match, nullptr, "", "Private key does not match public key in DNS"},
        {3, "split", match, "Simple/RELAXED", "", ""},
        {4, "empty", match, "relaxed", "", "?"},
        {5, "two", match, "", "", ""},
        {6, "missing", match, nullptr, "", "?"},
        {7, "match", "NULL", nullptr, "private key not set", ""},
        {8, "match", bare, nullptr, "", ""},
        {9, "match", match, "relaxed/", "unsupported canonicalization algorithm", ""},
        {10, "match", match, "fast", "unsupported canonicalization algorithm", ""},
        {11, "match", "not a key", nullptr, "?", ""},
    };
    for (auto const& c : cases) {
        if (c.canonicalization) key(c.id, c.selector, c.key, "canonicalization", c.canonicalization);
        else key(c.id, c.selector, c.key);
    }
    run("insert into dkim_patterns (id, key_id, sign, type) values (1, 7, 'a@dk.web.test', 'from')");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.id);
        Testing::LogLines warnings(Tavolen::Logging::warning);
        int before = queries(c.selector + "._domainkey.dk.web.test");
        std::string answer = get("/dkimkey?id=" + std::to_string(c.id));
        ASSERT_EQ(status(answer), 200) << answer;
        Tavolen::JSON::Parsed parsed(body(answer));
        Tavolen::JSON::Value value = parsed.value();
        EXPECT_FALSE(value.contains("privatekey"));
        EXPECT_EQ(body(answer).find("PRIVATE KEY"), std::string::npos);
        EXPECT_EQ(value.get("id").numeric(), c.id);
        if (c.error.empty()) {
            EXPECT_FALSE(value.contains("error")) << body(answer);
            EXPECT_EQ(std::string(value.get("publickey").c_str() ? value.get("publickey").c_str() : ""), publicMatch);
        } else if (c.error != "?") {
            EXPECT_EQ(std::string(value.get("error").c_str() ? value.get("error").c_str() : ""), c.error);
        } else {
            EXPECT_TRUE(value.contains("error")) << body(answer);
        }
        bool asked = c.error.empty();
        EXPECT_EQ(queries(c.selector + "._domainkey.dk.web.test") > before, asked);
        std::vector<std::string> lines = warnings.lines();
        std::vector<std::string> mine;
        for (auto const& line : lines)
            if (line.find("Error for DKIM key for ") == 0) mine.push_back(line);
        if (c.warning.empty()) {
            EXPECT_TRUE(mine.empty()) << (mine.empty() ? "" : mine.front());
        } else {
            ASSERT_EQ(mine.size(), 1u);
            EXPECT_EQ(mine[0].find("Error for DKIM key for dk.web.test: "), 0u) << mine[0];
            if (c.warning != "?") {
                EXPECT_NE(mine[0].find(c.warning), std::string::npos) << mine[0];
            }
        }
        for (auto const& line : lines) EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos);
    }
    // the row's own members
    std::string seven = body(get("/dkimkey?id=7"));
    EXPECT_EQ(canonical(Tavolen::JSON::Parsed(seven).value().get("patterns").str()),
              canonical(R"([{"id": 1, "sign": "a@dk.web.test", "type": "from"}])"));
    run("update dkim_keys set expire = 86400, priority = '7', enabled = '1' where id = 1");
    Tavolen::JSON::Parsed one(body(get("/dkimkey?id=1")));
    EXPECT_EQ(one.value().get("expire").type(), fjson_type_string);
    EXPECT_EQ(one.value().get("expire").str(), "1970-01-02 00:00:00");
    EXPECT_EQ(one.value().get("priority").str(), "7");
    EXPECT_EQ(one.value().get("enabled").str(), "true");
    EXPECT_FALSE(Tavolen::JSON::Parsed(body(get("/dkimkey?id=2"))).value().contains("expire"));
    EXPECT_EQ(status(get("/dkimkey?id=99")), 404);
    EXPECT_EQ(status(get("/dkimkey")), 404);
}

TEST_F(DnsViews, KeyCheckChoosesTheDigestFromMatchingRecords) {
    std::string match = Testing::readFile(fixtureDir() + "/match.pem");
    Tavolen::Dns::Context context(resolvconf_.c_str(), nullptr);
    struct Case {
        char const* selector;
        bool valid;
        char const* algorithm;
    };
    for (Case c : {Case{"match", true, "rsa-sha256"}, Case{"hsha1", true, "rsa-sha1"},
                   Case{"hsha256", true, "rsa-sha256"}, Case{"two", true, "rsa-sha256"},
                   Case{"other", false, "rsa-sha256"}}) {
        SCOPED_TRACE(c.selector);
        run("delete from dkim_keys");
        key(1, c.selector, match);
        Tavolen::Sql::Rows rows(db_.get(), "select * from dkim_keys", 23);
        DKIM::Key checked(context, *rows.begin());
        EXPECT_EQ(checked.valid(), c.valid);
        EXPECT_EQ(checked.algorithm(), c.algorithm);
    }
}

// the system's resolver settings, read from a bind-mounted resolv.conf in a private
// network and mount namespace
TEST_F(DnsViews, SystemResolverSettingsInAPrivateNamespace) {
    stage_.reset();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount(dir_.file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
        if (!ok) _exit(2);
        Tavolen::Dns::Context context;
        try {
            Tavolen::Dns::MxRecords records(context, "mx.web.test");
            _exit(records.size() == 2 && std::string(records[0].target()) == "mx2.web.test" ? 0 : 1);
        } catch (...) {
            _exit(1);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
