// The management web server of the running program: it answers on its port, a login
// with the configured password gives a session cookie that /loggedon recognises, a
// wrong password is refused, and the access log names the requests.
#include <gtest/gtest.h>
#include <csignal>
#include <string>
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
