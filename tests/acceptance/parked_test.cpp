// Messages parked on the broker while their sending address was paused towards their
// domain, in the whole server: once the pause is gone (its row deleted through the
// management web server or in the database, or expired) the server takes them back from
// their parking queue and delivers them, without a restart. Parked for a minute or more,
// they used to stay in the queue with no consumer until a restart or their hour on the
// broker (the sending address's queue of a group, which has no limit of its own, set no
// prefetch for its parking queue when it resumed).
#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include <csignal>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "base/json/value.h"
#include "fixture.h"
#include "parking.h"
#include "stage.h"

using Acceptance::changeConfiguration;
using Acceptance::document;
using Acceptance::eventually;
using Acceptance::Finals;
using Acceptance::parked;
using Acceptance::Stage;

namespace {

// curl's answer: the status line and headers (-i) and the body
std::string curl(std::string const& arguments) {
    return Testing::capture("curl -s -i --max-time 20 " + arguments + " 2>&1");
}

struct Lifting {
    char const* name;
    // through the management web server (else rows in the configuration database)
    bool web;
    // whether the messages stay parked past one of the server's cleanup passes (every
    // 2 s here, a minute by default) before the pause is lifted
    bool pastCleanup;
    // the pause's target: the domain, or none (the whole sending address)
    char const* target;
    // seconds from now until the pause expires (0: none), and the statements that lift it
    long expires;
    char const* statements;
};

class ParkedWhilePaused : public ::testing::TestWithParam<Lifting> {};

TEST_P(ParkedWhilePaused, TheResumedAddressTakesItsParkedMessagesBack) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer("database-ttl: 2\nwww-ip: 127.0.0.1\nwww-port: 8485\nwww-password: s3cret-pass\n" +
                                  std::string(GetParam().pastCleanup ? Acceptance::quickCleanup : "")))
        << stage.serverErrors() << stage.log();
    long expire = GetParam().expires ? long(std::time(nullptr)) + GetParam().expires : 0;
    std::string const base = "http://127.0.0.1:8485";
    std::string const cookies = "-b " + stage.file("cookies") + " ";
    std::string id;
    if (GetParam().web) {
        std::string login =
            curl("-c " + stage.file("cookies") + " -d 'username=postvane&password=s3cret-pass' " + base + "/login");
        ASSERT_EQ(login.rfind("HTTP/1.1 200", 0), 0u) << login;
        std::string made = curl(cookies + "-d 'from=127.0.0.2&to=" + std::string(GetParam().target) +
                                "&tag=*&expire=" + std::to_string(expire) + "' " + base + "/paused");
        ASSERT_EQ(made.rfind("HTTP/1.1 200", 0), 0u) << made;
        id = made.substr(made.find("\r\n\r\n") + 4);
        id.erase(std::remove_if(id.begin(), id.end(), [](char c) { return !std::isdigit((unsigned char)c); }),
                 id.end());
        ASSERT_FALSE(id.empty()) << made;
        // the server has the pause once a reload read after it has been installed
        std::size_t installed = Acceptance::count(stage.log(), "Snapshot installed");
        ASSERT_TRUE(eventually(60, [&] { return Acceptance::count(stage.log(), "Snapshot installed") >= installed + 2; }))
            << stage.log();
    } else {
        ASSERT_TRUE(changeConfiguration(stage, "insert into paused (server, localip, target, tag, expire) values "
                                               "(0, '127.0.0.2', '" +
                                                   std::string(GetParam().target) + "', '', " +
                                                   std::to_string(expire) + ");"))
            << stage.problem() << stage.log();
    }

    std::vector<std::string> documents = Acceptance::pausedDocuments("p");
    ASSERT_TRUE(stage.publish(documents));
    EXPECT_TRUE(eventually(60, [&] { return parked(stage, "from:127.0.0.2") == 5; })) << stage.queues() << stage.log();
    EXPECT_TRUE(stage.taken().empty());
    if (GetParam().pastCleanup) {
        // a whole cleanup pass that began after they were parked; they stay parked
        EXPECT_TRUE(Acceptance::cleanupPass(stage, 60)) << stage.log();
        EXPECT_EQ(parked(stage, "from:127.0.0.2"), 5) << stage.queues();
        EXPECT_TRUE(stage.taken().empty());
        // all of that while the pause still held
        if (expire) {
            EXPECT_LT(long(std::time(nullptr)), expire) << "the pause expired before the pass";
        }
    }

    if (GetParam().web && !GetParam().expires) {
        std::string removed = curl(cookies + "-X DELETE -d 'id=" + id + "' " + base + "/paused");
        ASSERT_EQ(removed.rfind("HTTP/1.1 200", 0), 0u) << id << "\n" << removed;
    } else if (*GetParam().statements) {
        ASSERT_TRUE(changeConfiguration(stage, GetParam().statements)) << stage.problem() << stage.log();
    }
    // within a minute of the pause's end, where they used to wait for their hour on the
    // broker (or a restart)
    Finals finals;
    EXPECT_TRUE(eventually(60 + double(GetParam().expires), [&] {
        finals.take(stage);
        return finals.success.size() >= documents.size();
    })) << finals.size() << "\n" << stage.queues() << stage.log();
    auto taken = stage.taken();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(taken["p" + std::to_string(i)], 1) << i;
    EXPECT_TRUE(finals.twice.empty());
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

INSTANTIATE_TEST_SUITE_P(Pauses, ParkedWhilePaused,
                         ::testing::Values(Lifting{"Deleted", false, false, "a3.test", 0, "delete from paused;"},
                                           Lifting{"LongDeleted", true, true, "a3.test", 0, ""},
                                           Lifting{"LongExpired", true, true, "a3.test", 45, ""}),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
