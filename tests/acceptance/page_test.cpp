// The operator's page (www/) served by the running program, driven in headless Chromium
// by page/page.mjs through the npm package playwright-core: a wrong password is refused,
// the right one logs on; a message published then appears in the send log's live stream
// once delivered, and the last minute's figures count it; this server heads the cluster
// table; a pause and a suppression are added through the forms and removed again (the
// database holds neither afterwards), the monitor telling the pause and its end in
// words; a pool whose name is markup is shown as
// that text and makes no element; the screenshot is not blank, the page asks nothing of
// another origin and the console shows no error; logging off ends the session.
#include <gtest/gtest.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <future>
#include <string>
#include "fixture.h"
#include "stage.h"

using Acceptance::Stage;

namespace {

std::string const pageDir = POSTVANE_SOURCE_DIR "/tests/acceptance/page";
std::string const wwwDir = POSTVANE_SOURCE_DIR "/www";
char const markup[] = "<img src=x onerror=alert(1)>";

// where scripts/test.sh installs the npm packages, unless POSTVANE_NODE_MODULES says
std::string nodeModules() {
    char const* chosen = std::getenv("POSTVANE_NODE_MODULES");
    return chosen && *chosen ? chosen : PAGE_NODE_MODULES;
}

// why the browser cannot run here, or empty
std::string unbrowsable() {
    if (Testing::capture("command -v chromium").empty() || Testing::capture("command -v node").empty())
        return "needs chromium and node";
    for (char const* package : {"playwright-core", "pngjs"})
        if (Testing::capture("test -d '" + nodeModules() + "/" + package + "' && echo yes") != "yes\n")
            return std::string("needs the npm package ") + package + " in " + nodeModules();
    return {};
}

std::string count(Stage& stage, std::string const& table) {
    return Testing::capture("sqlite3 '" + stage.file("postvane.db") + "' 'select count(*) from " + table + "' 2>&1");
}

} // namespace

TEST(AcceptancePage, OperatorLogsOnWatchesAndActs) {
    std::string reason = unbrowsable();
    if (!reason.empty()) GTEST_SKIP() << reason;
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    // the stage's web directory gets the project's page, as the run command and the
    // install give it
    ASSERT_EQ(std::system(("cp -R '" + wwwDir + "/.' '" + stage.file("") + "'").c_str()), 0);
    ASSERT_TRUE(stage.sql(std::string("insert into pools (id, name, description) values (5, '") + markup +
                          "', 'a <b>bold</b> description')"))
        << stage.problem();
    ASSERT_TRUE(stage.startServer("www-ip: 127.0.0.1\nwww-port: 8485\nwww-password: s3cret-pass\n"))
        << stage.serverErrors() << stage.log();

    std::string ready = stage.file("page-ready");
    std::string shot = stage.file("page.png");
    auto driven = std::async(std::launch::async, [&] {
        return Testing::capture("NODE_PATH='" + nodeModules() + "' timeout 280 node '" + pageDir + "/page.mjs' 8485 s3cret-pass '" +
                                ready + "' '" + markup + "' '" + shot + "' 2>&1");
    });
    // once the page follows the send log, a message to a peer that accepts
    bool following = Acceptance::eventually(150, [&] {
        return ::access(ready.c_str(), F_OK) == 0 ||
               driven.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    if (following && ::access(ready.c_str(), F_OK) == 0) {
        EXPECT_TRUE(stage.publish({Acceptance::document("page1", "page@a1.test", 1000)})) << stage.problem();
    }
    std::string out = driven.get();
    // a copy of the screenshot for a look by hand, when asked for
    if (char const* keep = std::getenv("POSTVANE_PAGE_SCREENSHOT")) {
        EXPECT_EQ(std::system(("cp '" + shot + "' '" + keep + "'").c_str()), 0);
    }
    EXPECT_EQ(out, "page 200 Postvane\n"
                   "logon form true main false\n"
                   "wrong password: Wrong user or password.\n"
                   "logged on: logged on as postvane\n"
                   "monitor watching, send log open\n"
                   "send log: result accepted, envelope sender@accept.test, recipient page@a1.test, code 250\n"
                   "send log state following\n"
                   "last minute: deliveries 1, attempts 1\n"
                   "cluster: [[\"http://127.0.0.1:8485\",\"this server\"]]\n"
                   "pool as text true, description as text true, bold elements 0\n"
                   "images 0, dialogs 0\n"
                   "paused: [\"every sender\",\"a2.test\",\"page\",\"never\",\"yes\",\"Lift\"]\n"
                   "message: Pause 1 added.\n"
                   "event: paused delivery to a2.test, tag page is paused (pause 1, whole cluster)\n"
                   "after lifting: [[\"none\"]]\n"
                   "event: resumed delivery to a2.test, tag page goes on (pause 1 ended)\n"
                   "events with braces 0\n"
                   "suppressed: [\"blocked@a3.test\",\"550\",\"\",\"asked to be left out\",\"yes\",\"Remove\"]\n"
                   "after removing: [[\"none\"]]\n"
                   "screenshot colours many, inked true\n"
                   "logged off: Logged off., main false\n"
                   "loggedon 0\n"
                   "images 0, dialogs 0\n"
                   "outside requests 0\n"
                   "console errors 0\n")
        << stage.log();
    // what the forms did reached the database, and was undone there
    EXPECT_EQ(count(stage, "paused"), "0\n");
    EXPECT_EQ(count(stage, "suppressions"), "0\n");
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
}
