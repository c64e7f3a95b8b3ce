// The management web server of the running program: it answers on its port, a login
// with the configured password gives a session cookie that /loggedon recognises, a
// wrong password is refused, and the access log names the requests; changes made
// through it go to the cluster as reload notices.
#include <gtest/gtest.h>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "fixture.h"
#include "stage.h"

using Acceptance::Stage;

namespace {

// curl's answer: the status line and headers (-i) and the body
std::string curl(std::string const& arguments) {
    return Testing::capture("curl -s -i --max-time 20 " + arguments + " 2>&1");
}

} // namespace

TEST(AcceptanceWeb, AnswersOnItsPortWithALogin) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_TRUE(stage.startServer("www-ip: 127.0.0.1\nwww-port: 8485\nwww-password: s3cret-pass\n"))
        << stage.serverErrors() << stage.log();
    std::string const base = "http://127.0.0.1:8485";
    EXPECT_NE(curl(base + "/loggedon").find("\r\n\r\n0"), std::string::npos);
    std::string refused = curl("-d 'username=postvane&password=wrong' " + base + "/login");
    EXPECT_EQ(refused.rfind("HTTP/1.1 401", 0), 0u) << refused;
    std::string login = curl("-c " + stage.file("cookies") + " -d 'username=postvane&password=s3cret-pass' " + base + "/login");
    ASSERT_EQ(login.rfind("HTTP/1.1 200", 0), 0u) << login;
    EXPECT_NE(login.find("HttpOnly; SameSite=Strict"), std::string::npos) << login;
    std::string loggedon = curl("-b " + stage.file("cookies") + " " + base + "/loggedon");
    EXPECT_NE(loggedon.find("\"username\": \"postvane\""), std::string::npos) << loggedon;
    std::string log = Testing::readFile(stage.file("www.log"));
    EXPECT_NE(log.find("(postvane) GET /loggedon"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret-pass"), std::string::npos);
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
}

// What an operator changes through the management API reaches the cluster as one
// reload notice per request, naming its part, and the running server reloads it: a new
// REST token logs on once its notice has come back; a refused request announces nothing.
TEST(AcceptanceWeb, ChangesGoToTheClusterAsReloadNotices) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_TRUE(stage.startServer("www-ip: 127.0.0.1\nwww-port: 8485\nwww-password: s3cret-pass\n"))
        << stage.serverErrors() << stage.log();
    std::string const base = "http://127.0.0.1:8485";
    // a queue of the test's own on the cluster exchange (there once the server has joined)
    bool bound = Acceptance::eventually(30, [&] {
        int status = -1;
        stage.client("bind notices cluster", &status);
        return status == 0;
    });
    ASSERT_TRUE(bound) << stage.log();
    // the reload notices since the last call, by their flags
    auto reloads = [&stage] {
        std::vector<int64_t> flags;
        for (auto const& line : stage.drain("notices")) {
            Tavolen::JSON::Parsed parsed(line);
            if (parsed.value().type() == fjson_type_object && parsed.value().contains("reload"))
                flags.push_back(parsed.value().get("reload").numeric());
        }
        return flags;
    };
    std::string const cookies = "-b " + stage.file("cookies") + " ";
    ASSERT_EQ(curl("-c " + stage.file("cookies") + " -d 'password=s3cret-pass' " + base + "/login").rfind(
                  "HTTP/1.1 200", 0),
              0u);
    std::string made = curl(cookies + "-d 'name=robot' " + base + "/resttoken");
    ASSERT_EQ(made.rfind("HTTP/1.1 200", 0), 0u) << made;
    std::vector<int64_t> seen;
    ASSERT_TRUE(Acceptance::eventually(30, [&] {
        for (int64_t flag : reloads()) seen.push_back(flag);
        return !seen.empty();
    }));
    EXPECT_EQ(seen, std::vector<int64_t>{0x2000});
    // the operator reads the token and uses it
    std::string list = curl(cookies + base + "/resttokens");
    std::size_t at = list.find("\"token\": \"");
    ASSERT_NE(at, std::string::npos) << list;
    std::string token = list.substr(at + 10, 255);
    bool accepted = Acceptance::eventually(30, [&] {
        return curl("-H 'Authorization: Bearer " + token + "' " + base + "/loggedon").find("\"robot\"") !=
               std::string::npos;
    });
    EXPECT_TRUE(accepted) << stage.log();
    // a pool and an address in it: the pools part each time; a refused pool: nothing
    std::string bearer = "-H 'Authorization: Bearer " + token + "' ";
    std::string pool = curl(bearer + "-d 'name=eu-west_2' " + base + "/pools");
    ASSERT_EQ(pool.rfind("HTTP/1.1 200", 0), 0u) << pool;
    EXPECT_EQ(curl(bearer + "-d 'name=eu-west_2' " + base + "/pools").rfind("HTTP/1.1 400", 0), 0u);
    std::string placed = curl(bearer + "-d 'localip=127.0.0.2&pool_id=1' " + base + "/poolips");
    EXPECT_EQ(placed.rfind("HTTP/1.1 200", 0), 0u) << placed;
    EXPECT_NE(placed.find("\"result\": "), std::string::npos) << placed;
    seen.clear();
    ASSERT_TRUE(Acceptance::eventually(30, [&] {
        for (int64_t flag : reloads()) seen.push_back(flag);
        return seen.size() >= 2;
    }));
    EXPECT_EQ(seen, (std::vector<int64_t>{0x10, 0x10}));
    EXPECT_EQ(stage.log().find(token), std::string::npos);
    EXPECT_EQ(Testing::readFile(stage.file("www.log")).find(token), std::string::npos);
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
}
