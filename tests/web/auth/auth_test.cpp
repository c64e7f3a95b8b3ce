// Login back ends on the main loop: verdict tables per back end (accept, refuse, unknown
// user, cancel), password hashes made by independent tools (mkpasswd, openssl passwd),
// commands written by the tests, system accounts in a private mount namespace, and a
// loopback HTTP login server (plain and TLS with the certificates of the tlscerts fixture).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "../../network/daemon.h"
#include "base/event/child.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "fixture.h"
#include "checks.h"
#include "web/auth/basic.h"
#include "web/auth/context.h"
#include "web/auth/exec.h"
#include "web/auth/http.h"

namespace {

namespace Auth = Tavolen::Auth;
namespace Event = Tavolen::Event;
using namespace AuthTest;

TEST(AuthContext, AddressesAndTheFixedList) {
    std::string hash = tool("mkpasswd -m yescrypt secret");
    Auth::Context context(mainLoop(), "HardCoded:// alice:pw1 , bob:p:w:2,carol:,nocolon, alice:pw3,dave:" + hash);
    expectTable(context, {
                             {"alice", "pw3", "accept"},
                             {"alice", "pw1", "refuse"},
                             {"bob", "p:w:2", "accept"},
                             {"bob", "p:w", "refuse"},
                             {"carol", "", "refuse"},
                             {"nocolon", "", "refuse"},
                             {"Alice", "pw3", "refuse"},
                             {"unknown", "x", "refuse"},
                             // a password written as a hash is checked as one, never as text
                             {"dave", "secret", "accept"},
                             {"dave", hash, "refuse"},
                         });
    expectSilentCancel(context, "alice", "pw3");
    expectSilentCancel(context, "unknown", "");

    // one account, as the password settings give it: the password is all text after the
    // first ":", commas, blanks and colons included; a text that only begins like a
    // crypt hash is a password, a hash made by crypt is checked as one
    std::string const lookalike = "$1$abcdefghijklmnopqrstuvwxyz";
    struct Account {
        std::string url;
        std::vector<Case> cases;
    } const accounts[] = {
        {"account://postvane:Secr3t,Long-Rest",
         {{"postvane", "Secr3t,Long-Rest", "accept"}, {"postvane", "Secr3t", "refuse"}, {"Long-Rest", "", "refuse"}}},
        {"account://u:Pw1,Pw2", {{"u", "Pw1,Pw2", "accept"}, {"u", "Pw1", "refuse"}, {"Pw2", "", "refuse"}}},
        {"account://u: a:b , ", {{"u", " a:b , ", "accept"}, {"u", "a:b", "refuse"}}},
        {"account://u:" + lookalike, {{"u", lookalike, "accept"}, {"u", "", "refuse"}}},
        {"account://u:" + hash, {{"u", "secret", "accept"}, {"u", hash, "refuse"}}},
        {"account://u:", {{"u", "", "refuse"}}},
        {"account://u", {{"u", "", "refuse"}}},
    };
    for (auto const& account : accounts) {
        SCOPED_TRACE(account.url);
        Auth::Context one(mainLoop(), account.url);
        expectTable(one, account.cases);
    }
    // in a list too, a lookalike is a password
    Auth::Context listed(mainLoop(), "hardcoded://u:" + lookalike);
    expectTable(listed, {{"u", lookalike, "accept"}});

    // an empty address admits nobody; unknown schemes and exec on a plain loop are refused
    Auth::Context empty(mainLoop(), "");
    EXPECT_EQ(check(empty, "postvane", ""), "refuse");
    for (char const* url : {"ftp://x", "exec:///bin/true", "nothing"}) {
        try {
            Event::ThreadLoop loop;
            Auth::Context invalid(static_cast<Event::Loop*>(&loop), url);
            ADD_FAILURE() << url;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "invalid address, cannot create authentication backend") << url;
        }
    }
}

TEST(AuthFile, HashesFromIndependentTools) {
    Testing::TempDir dir;
    std::string yes = tool("mkpasswd -m yescrypt secret");
    std::string bcrypt = tool("mkpasswd -m bcrypt secret");
    std::string sha = tool("openssl passwd -6 secret");
    std::string des = tool("mkpasswd -m descrypt secret");
    std::string md5 = tool("mkpasswd -m md5crypt secret");
    std::string other = tool("openssl passwd -6 other");
    std::string path = dir.file("passwords");
    {
        std::ofstream out(path, std::ios::binary);
        out << "yes:" << yes << "\n"
            << "bf:" << bcrypt << "\n"
            << "sha:" << sha << "\n"
            << "des:" << des << "\n"
            << "md5:" << md5 << "\n"
            << "empty:\n"
            << "locked:!" << sha << "\n"
            << "star:*\n"
            << "crlf:" << sha << "\r\n"
            << "dup:" << sha << "\n"
            << "dup:" << other << "\n"
            << "   sp :" << sha << "   \n"
            << "no colon here\n";
    }
    LogKeeper log;
    Auth::Context context(mainLoop(), "file://" + path);
    expectTable(context, {
                             {"yes", "secret", "accept"},
                             {"yes", "Secret", "refuse"},
                             // a bcrypt hash has no "$" before its digest
                             {"bf", "secret", "accept"},
                             {"bf", "wrong", "refuse"},
                             {"sha", "secret", "accept"},
                             {"des", "secret", "accept"},
                             {"md5", "secret", "accept"},
                             {"empty", "", "refuse"},
                             {"locked", "secret", "refuse"},
                             {"star", "*", "refuse"},
                             {"crlf", "secret", "refuse"},
                             {"dup", "secret", "accept"},
                             {"dup", "other", "refuse"},
                             {"sp ", "secret", "accept"},
                             {"sp", "secret", "refuse"},
                             {"nobody", "secret", "refuse"},
                         });
    expectSilentCancel(context, "yes", "secret");
    // one warning for each weak hash, naming line and user, never the hash
    std::vector<std::string> warnings;
    for (auto const& line : log.lines())
        if (line.rfind("warning: ", 0) == 0) warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("line 4: user des "), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("line 5: user md5 "), std::string::npos) << warnings[1];
    for (auto const& warning : warnings) {
        EXPECT_EQ(warning.find(des), std::string::npos);
        EXPECT_EQ(warning.find(md5.substr(3)), std::string::npos);
    }

    // a write reloads at once (the weak user is not warned of again)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "new:" << sha << "\ndes:" << des << "\n";
    }
    // polled from here: a check runs the main loop itself, which it must not do from
    // inside a callback of that loop
    bool reloaded = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !reloaded && std::chrono::steady_clock::now() < end;)
        reloaded = check(context, "new", "secret", 1) == "accept";
    EXPECT_TRUE(reloaded);
    EXPECT_EQ(check(context, "yes", "secret"), "refuse");
    // a file renamed over the path is not seen: the entries stay
    std::string replacement = dir.file("replacement");
    std::ofstream(replacement) << "yes:" << yes << "\n";
    ASSERT_EQ(std::rename(replacement.c_str(), path.c_str()), 0);
    runUntil([] { return false; }, 0.3);
    EXPECT_EQ(check(context, "new", "secret"), "accept");
    EXPECT_EQ(check(context, "yes", "secret"), "refuse");
    size_t count = 0;
    for (auto const& line : log.lines()) count += line.rfind("warning: ", 0) == 0;
    EXPECT_EQ(count, 2u);

    try {
        Auth::Context missing(mainLoop(), "file://" + dir.file("absent"));
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot access file/directory for reading: " + dir.file("absent"));
    }
}

// --- external commands

struct Commands {
    Commands() {
        write("ok", "#!/usr/bin/python3\n"
                    "import os, sys\n"
                    "data = sys.stdin.buffer.read()\n"
                    "fds = []\n"
                    "for fd in range(3, 1024):\n"
                    "    try:\n"
                    "        os.fstat(fd)\n"
                    "        fds.append(fd)\n"
                    "    except OSError:\n"
                    "        pass\n"
                    "out = open(sys.argv[0] + '.seen', 'wb')\n"
                    "out.write(repr((sys.argv[1:], data, fds)).encode())\n");
        write("fail", "#!/bin/sh\nexit 1\n");
        write("hang", "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 30\n");
        write("touch", "#!/bin/sh\n: > \"$0.ran\"\n");
    }
    void write(std::string const& name, std::string const& text) {
        std::string path = dir.file(name);
        std::ofstream(path) << text;
        ::chmod(path.c_str(), 0755);
    }
    std::string url(std::string const& name) const { return "exec://" + dir.file(name); }
    Testing::TempDir dir;
};

bool running(int pid) {
    std::string state = Testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    // gone, or a zombie waiting to be reaped
    return !state.empty() && state.find(") Z ") == std::string::npos;
}

TEST(AuthExec, ExitCodesArgumentsAndInput) {
    Commands commands;
    Auth::Context ok(mainLoop(), commands.url("ok"));
    EXPECT_EQ(check(ok, "alice", "pa ss:word"), "accept");
    // the user as the one argument, the password without newline, only fds 0 to 2
    EXPECT_EQ(Testing::readFile(commands.dir.file("ok.seen")), "(['alice'], b'pa ss:word', [])");

    Auth::Context fail(mainLoop(), commands.url("fail"));
    EXPECT_EQ(check(fail, "alice", "x"), "refuse");
    Auth::Context missing(mainLoop(), commands.url("missing"));
    EXPECT_EQ(check(missing, "alice", "x"), "refuse");

    // names that would be options or carry control bytes, and oversized input: no process
    Auth::Context touch(mainLoop(), commands.url("touch"));
    std::vector<std::pair<std::string, std::string>> refused = {
        {"-x", "p"}, {"", "p"}, {"a\nb", "p"}, {"tab\tname", "p"}, {std::string(256, 'u'), "p"},
        {"alice", std::string(4097, 'p')},
    };
    for (auto const& [user, password] : refused) EXPECT_EQ(check(touch, user, password), "refuse") << user.size();
    EXPECT_TRUE(Testing::readFile(commands.dir.file("touch.ran")).empty());
    EXPECT_EQ(check(touch, std::string(255, 'u'), std::string(4096, 'p')), "accept");
}

TEST(AuthExec, TimeLimitAndCancel) {
    Commands commands;
    Auth::Context hang(mainLoop(), commands.url("hang"));
    auto* engine = dynamic_cast<Auth::Exec::Engine<Event::MainLoop>*>(hang.backend());
    ASSERT_TRUE(engine);
    engine->limit = 1.0;
    EXPECT_EQ(check(hang, "alice", "x", 10), "refuse");
    int pid = std::atoi(Testing::readFile(commands.dir.file("hang.pid")).c_str());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(runUntil([&] { return !running(pid); }, 5)) << "the command still runs";

    // cancelled: no verdict, the command is stopped
    std::remove(commands.dir.file("hang.pid").c_str());
    engine->limit = 20.0;
    Verdicts verdicts;
    Auth::Operation* operation = hang.authenticate("alice", "x", &verdicts);
    ASSERT_TRUE(runUntil([&] { return !Testing::readFile(commands.dir.file("hang.pid")).empty(); }, 5));
    pid = std::atoi(Testing::readFile(commands.dir.file("hang.pid")).c_str());
    operation->cancel();
    EXPECT_TRUE(runUntil([&] { return !running(pid); }, 5));
    runUntil([] { return false; }, 0.2);
    EXPECT_TRUE(verdicts.events.empty());
}

TEST(AuthExec, ACheckThatCannotStartFails) {
    Commands commands;
    // a program that cannot be run (not executable) is refused
    commands.write("plain", "not a program\n");
    ::chmod(commands.dir.file("plain").c_str(), 0644);
    Auth::Context plain(mainLoop(), commands.url("plain"));
    EXPECT_EQ(check(plain, "alice", "x"), "refuse");
    // No process can be made: the check is a failure decided at once (reported from
    // the loop like any verdict), never a throw. Done in a child process of the test
    // under a process limit of 0.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // the super-user is never held to the process limit: the child becomes nobody
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(2);
        Verdicts verdicts;
        Auth::Operation* operation = nullptr;
        try {
            operation = plain.authenticate("alice", "x", &verdicts);
        } catch (...) {
            ::_exit(3);
        }
        bool failed = dynamic_cast<Auth::ResolvedOperation*>(operation) != nullptr && verdicts.events.empty();
        if (operation) operation->cancel();
        ::_exit(failed ? 0 : 4);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 3: the back end threw; 4: something else than a failure decided at once
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The variant of worker threads: the child loop hears the exit that the main loop reaps.
TEST(AuthExec, OnAChildLoop) {
    Commands commands;
    Event::ChildLoop childLoop(mainLoop(), 0);
    struct Stopper : Event::SyncHandler {
        void onSynchronize() override { mainLoop()->stop(); }
    } stopper;
    Event::SyncWatcher done(mainLoop(), &stopper);
    std::vector<std::string> verdicts;
    std::thread worker([&] {
        struct Recorder : Auth::Handler {
            void onSuccess(Auth::Operation const*) override { add("accept"); }
            void onFailed(Auth::Operation const*) override { add("refuse"); }
            void add(char const* what) {
                verdicts->push_back(what);
                if (verdicts->size() == 2) loop->stop();
            }
            std::vector<std::string>* verdicts;
            Event::Loop* loop;
        } recorder;
        recorder.verdicts = &verdicts;
        recorder.loop = &childLoop;
        struct Guard : Event::TimerHandler {
            explicit Guard(Event::Loop* loop) : loop(loop), timer(loop, this, 10.0) {}
            void onExpired() override { loop->stop(); }
            Event::Loop* loop;
            Event::TimerWatcher timer;
        } guard(&childLoop);
        Auth::Context ok(&childLoop, commands.url("ok"));
        Auth::Context fail(&childLoop, commands.url("fail"));
        ok.authenticate("alice", "pw", &recorder);
        fail.authenticate("alice", "pw", &recorder);
        childLoop.run();
        done.synchronize();
    });
    struct Guard : Event::TimerHandler {
        Guard() : timer(mainLoop(), this, 15.0) {}
        void onExpired() override { mainLoop()->stop(); }
        Event::TimerWatcher timer;
    } guard;
    mainLoop()->run();
    worker.join();
    std::sort(verdicts.begin(), verdicts.end());
    EXPECT_EQ(verdicts, (std::vector<std::string>{"accept", "refuse"}));
}

// --- system accounts, in a private mount namespace with passwd and shadow of its own

TEST(AuthUsers, ThrowawayAccountsInAPrivateNamespace) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
    char self[4096];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    Testing::TempDir dir;
    std::string hash = tool("mkpasswd -m yescrypt secret");
    std::string shadowHash = tool("mkpasswd -m yescrypt shadowed");
    std::ofstream(dir.file("passwd")) << "root:x:0:0:root:/root:/bin/sh\n"
                                      << "throwaway:x:4242:4242::/nonexistent:/bin/false\n"
                                      << "inline:" << hash << ":4243:4243::/nonexistent:/bin/false\n"
                                      << "locked:x:4244:4244::/nonexistent:/bin/false\n"
                                      << "outside:x:4245:4245::/nonexistent:/bin/false\n";
    std::ofstream(dir.file("shadow")) << "root:*:19000:0:99999:7:::\n"
                                      << "throwaway:" << shadowHash << ":19000:0:99999:7:::\n"
                                      << "locked:!" << shadowHash << ":19000:0:99999:7:::\n"
                                      << "outside:" << shadowHash << ":19000:0:99999:7:::\n";
    int status = 0;
    std::string output = Testing::capture("PV_AUTH_NAMESPACE=" + dir.path() +
                                              " unshare --mount --propagation private " + self +
                                              " --gtest_filter=AuthUsersInside.* 2>&1",
                                          &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(AuthUsersInside, Checks) {
    char const* dir = std::getenv("PV_AUTH_NAMESPACE");
    if (!dir) GTEST_SKIP() << "runs inside the namespace of AuthUsers only";
    ASSERT_EQ(::mount((std::string(dir) + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount((std::string(dir) + "/shadow").c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr), 0);
    Auth::Context context(mainLoop(), "users://throw*, inline,locked ,nobody");
    expectTable(context, {
                             {"throwaway", "shadowed", "accept"},
                             {"throwaway", "secret", "refuse"},
                             // the pattern folds case, the account name does not
                             {"THROWAWAY", "shadowed", "refuse"},
                             {"inline", "secret", "accept"},
                             {"locked", "shadowed", "refuse"},
                             {"nobody", "x", "refuse"},
                             // no pattern: never looked up
                             {"outside", "shadowed", "refuse"},
                             {"root", "", "refuse"},
                         });
    expectSilentCancel(context, "throwaway", "shadowed");
}

// --- HTTP login server

struct LoginServer {
    LoginServer() {
        std::string certs = Testing::fixtureDir("tlscerts");
        present = !certs.empty();
        if (!present) return;
        ca = certs + "/ca.crt";
        plain = Daemon::freePort();
        tls = Daemon::freePort();
        wildcard = Daemon::freePort();
        log = dir.file("requests");
        process = std::make_unique<Daemon::Process>(std::vector<std::string>{
            "/usr/bin/python3", std::string(POSTVANE_SOURCE_DIR) + "/tests/web/auth/loginpeer.py", log,
            std::to_string(plain), std::to_string(tls), certs + "/server-chain.crt", certs + "/server.key",
            std::to_string(wildcard), certs + "/wildcard.crt", certs + "/server.key"});
        ready = process->waitPort(plain) && process->waitPort(tls) && process->waitPort(wildcard);
    }
    std::string url(char const* scheme, uint16_t port, char const* path) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
    }
    bool present = false, ready = false;
    std::string ca, log;
    uint16_t plain = 0, tls = 0, wildcard = 0;
    Testing::TempDir dir;
    std::unique_ptr<Daemon::Process> process;
};

TEST(AuthHttp, StatusesCertificatesAndTheRequest) {
    LoginServer server;
    ASSERT_TRUE(server.present) << "the tlscerts fixture is not running";
    ASSERT_TRUE(server.ready) << "the login server did not start";
    struct Row {
        std::string url;
        bool trusted;
        char const* verdict;
    };
    std::vector<Row> rows = {
        {server.url("http", server.plain, "/204"), false, "accept"},
        {server.url("http", server.plain, "/401"), false, "refuse"},
        {server.url("http", server.plain, "/301"), false, "refuse"},
        {server.url("http", server.plain, "/lost"), false, "refuse"},
        {"http://127.0.0.1:" + std::to_string(Daemon::freePort()) + "/204", false, "refuse"},
        {server.url("https", server.tls, "/204"), true, "accept"},
        // a CA nobody trusts, and a certificate for other names
        {server.url("https", server.tls, "/204"), false, "refuse"},
        {server.url("https", server.wildcard, "/204"), true, "refuse"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.url + (row.trusted ? " trusted" : ""));
        Auth::Context context(mainLoop(), row.url);
        auto* engine = dynamic_cast<Auth::Http::Engine*>(context.backend());
        ASSERT_TRUE(engine);
        engine->timeout(20);
        if (row.trusted) engine->trust(server.ca.c_str());
        EXPECT_EQ(check(context, "alice", "pa:ss"), row.verdict);
    }
    // the request as sent: the Basic credentials exactly, the port in Host, a Date
    std::string requests = Testing::readFile(server.log);
    std::string first = requests.substr(0, requests.find("\r\n\r\n") + 4);
    EXPECT_EQ(first.substr(0, first.find("Date: ")),
              "GET /204 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.plain) + "\r\n");
    EXPECT_NE(first.find("\r\nAuthorization: Basic YWxpY2U6cGE6c3M=\r\n\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find(" GMT\r\n"), std::string::npos) << first;

    // cancelled while the server thinks: nothing is reported
    Auth::Context slow(mainLoop(), server.url("http", server.plain, "/slow"));
    expectSilentCancel(slow, "alice", "pa:ss", 1.5);
}

TEST(AuthHttp, PlainTextToAnotherMachineIsWarnedOf) {
    LogKeeper log;
    { Auth::Context local(mainLoop(), "http://127.0.0.1:1/login"); }
    { Auth::Context loopback(mainLoop(), "http://localhost/login"); }
    { Auth::Context secure(mainLoop(), "https://192.0.2.1/login"); }
    EXPECT_TRUE(log.lines().empty());
    { Auth::Context remote(mainLoop(), "http://192.0.2.1/login"); }
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("warning: the HTTP login back end sends passwords unencrypted to 192.0.2.1"),
              std::string::npos);
}

} // namespace
