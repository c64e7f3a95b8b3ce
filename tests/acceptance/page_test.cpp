// The operator's page (www/) served by the running program, driven in headless Chromium
// by page/page.mjs through the npm package playwright-core: a wrong password is refused,
// the right one logs on; a message published then appears in the send log's live stream
// once delivered, and the last minute's figures count it; this server heads the cluster
// table; a pause and a suppression are added through the forms and removed again (the
// database holds neither afterwards), the monitor telling the pause and its end in
// words; a pool whose name is markup is shown as
// that text and makes no element; the screenshot is not blank, the page asks nothing of
// another origin and the console shows no error; logging off ends the session. And the
// page through floods of idle and trickling connections (page/flood.mjs).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>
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

namespace {

// a connection to the port of 127.0.0.1 from the address; -1 when it cannot be had
// within the seconds
int dialFrom(std::string const& from, int port, int seconds = 10) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    remote.sin_port = htons(std::uint16_t(port));
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 || ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, std::string const& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

// one answer on the connection: its head and a body of its content-length (empty when
// none came within the seconds)
std::string answer(int fd, double seconds) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::size_t head = got.find("\r\n\r\n");
        if (head != std::string::npos) {
            std::size_t at = got.find("content-length: ");
            std::size_t length = at == std::string::npos || at > head ? 0 : std::strtoul(got.c_str() + at + 16, nullptr, 10);
            if (got.size() >= head + 4 + length) return got;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd polled{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&polled, 1, int(left)) <= 0) return std::string();
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return std::string();
        got.append(buffer, std::size_t(n));
    }
}

// Outsiders on 200 addresses, 20 connections each, that send nothing or trickle a body
// (a byte every half second), each re-opened as soon as the server ends it (four
// threads, 50 addresses each)
class Flood {
public:
    Flood(int port, bool trickle) : port_(port), trickle_(trickle) {
        for (int t = 0; t < 4; ++t) threads_.emplace_back([this, t] { run(t * 50, t * 50 + 50); });
    }
    ~Flood() {
        over_ = true;
        for (auto& thread : threads_) thread.join();
    }
    // the connections the server holds of theirs now
    int open() const { return open_; }

private:
    // the outsiders of the addresses [from, to)
    void run(int from, int to) {
        struct Slot {
            std::string address;
            int fd = -1;
        };
        std::vector<Slot> slots;
        for (int a = from; a < to; ++a)
            for (int k = 0; k < 20; ++k) slots.push_back({"127.20." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1)});
        std::string const body = "POST /login HTTP/1.1\r\nhost: x\r\ncontent-type: application/x-www-form-urlencoded\r\n"
                                 "content-length: 60000\r\n\r\nu";
        auto ticked = std::chrono::steady_clock::now();
        int counted = 0;
        while (!over_) {
            for (Slot& slot : slots) {
                if (slot.fd >= 0 || over_) continue;
                slot.fd = dialFrom(slot.address, port_, 1);
                if (slot.fd >= 0 && trickle_) sendAll(slot.fd, body);
            }
            std::vector<pollfd> polled;
            std::vector<Slot*> which;
            for (Slot& slot : slots)
                if (slot.fd >= 0) {
                    polled.push_back(pollfd{slot.fd, POLLIN, 0});
                    which.push_back(&slot);
                }
            ::poll(polled.data(), polled.size(), 100);
            int held = 0;
            for (std::size_t i = 0; i < polled.size(); ++i) {
                // whatever the server says (a 408, a close) ends it: a new one comes
                if (!polled[i].revents) {
                    ++held;
                    continue;
                }
                ::close(which[i]->fd);
                which[i]->fd = -1;
            }
            open_ += held - counted;
            counted = held;
            if (trickle_ && std::chrono::steady_clock::now() - ticked > std::chrono::milliseconds(500)) {
                ticked = std::chrono::steady_clock::now();
                for (Slot const& slot : slots)
                    if (slot.fd >= 0) ::send(slot.fd, "u", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
        for (Slot const& slot : slots)
            if (slot.fd >= 0) ::close(slot.fd);
    }

    int port_;
    bool trickle_;
    std::atomic<bool> over_{false};
    std::atomic<int> open_{0};
    std::vector<std::thread> threads_;
};

} // namespace

// Outsiders hold every connection place of the management server from 200 addresses,
// with connections that send nothing (or trickle a body in), re-opened as the server
// ends them: the operator's page loads whole all the same, three times (styled, every
// table filled, no request failed); a logged-on client that reuses its connection every
// 2 s gets every answer; and a new browser's four parallel connections are all answered
// (none takes the place of another).
TEST(AcceptancePage, FloodsOfIdleConnectionsKeepNoPageOut) {
    std::string reason = unbrowsable();
    if (!reason.empty()) GTEST_SKIP() << reason;
    // the outsiders' connections and the server's places
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 8192) GTEST_SKIP() << "needs 8192 descriptors";
    limit.rlim_cur = 8192;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_EQ(std::system(("cp -R '" + wwwDir + "/.' '" + stage.file("") + "'").c_str()), 0);
    int const port = 8486;
    ASSERT_TRUE(stage.startServer("www-ip: 127.0.0.1\nwww-port: " + std::to_string(port) + "\nwww-password: s3cret-pass\n"))
        << stage.serverErrors() << stage.log();
    std::string const logon = "username=postvane&password=s3cret-pass";
    for (bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "trickling" : "idle");
        Flood flood(port, trickle);
        // the flood holds the server's places (1024 of them)
        EXPECT_TRUE(Acceptance::eventually(30, [&] { return flood.open() >= 1000; })) << flood.open();
        auto driven = std::async(std::launch::async, [&] {
            return Testing::capture("NODE_PATH='" + nodeModules() + "' timeout 200 node '" + pageDir + "/flood.mjs' " +
                                    std::to_string(port) + " s3cret-pass 2>&1");
        });
        // a logged-on client's kept connection, a request every 2 s
        int kept = dialFrom("127.0.0.2", port);
        ASSERT_GE(kept, 0);
        ASSERT_TRUE(sendAll(kept, "POST /login HTTP/1.1\r\nhost: x\r\ncontent-type: application/x-www-form-urlencoded\r\n"
                                  "content-length: " + std::to_string(logon.size()) + "\r\n\r\n" + logon));
        std::string in = answer(kept, 30);
        std::size_t at = in.find("set-cookie: session=");
        ASSERT_NE(at, std::string::npos) << in;
        std::string cookie = "cookie: " + in.substr(at + 12, in.find(';', at) - at - 12) + "\r\n";
        int answered = 0;
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            if (sendAll(kept, "GET /loggedon HTTP/1.1\r\nhost: x\r\n" + cookie + "\r\n") &&
                answer(kept, 30).find("\"authenticated\": 1") != std::string::npos)
                ++answered;
        }
        ::close(kept);
        EXPECT_EQ(answered, 5);
        // a new browser opens four connections at once, then sends their requests
        std::vector<int> parallel;
        for (int i = 0; i < 4; ++i) parallel.push_back(dialFrom("127.0.0.3", port));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int styles = 0;
        for (int fd : parallel)
            styles += fd >= 0 && sendAll(fd, "GET /style.css HTTP/1.1\r\nhost: x\r\n\r\n") &&
                      answer(fd, 30).rfind("HTTP/1.1 200 ", 0) == 0;
        for (int fd : parallel)
            if (fd >= 0) ::close(fd);
        EXPECT_EQ(styles, 4);
        std::string out = driven.get();
        EXPECT_EQ(out, "run 1: styled true, tables filled 7 of 7, failed requests 0\n"
                       "run 2: styled true, tables filled 7 of 7, failed requests 0\n"
                       "run 3: styled true, tables filled 7 of 7, failed requests 0\n");
    }
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.log();
}
