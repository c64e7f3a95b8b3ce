// Outsiders on thousands of addresses against the management interface, in a network
// namespace of the test's own (thousands of loopback addresses, and IPv6 /64s routed to
// the loopback): guessing a user's password from more addresses than any table holds,
// waiting for the answers or not; filling every connection place with bodies that
// trickle in, or with log-ons that wait for their delay; user names of megabytes; and a
// copied browser's mark through a flood of log-ons that fills the tables.
// WebGuessers runs this binary again under "unshare --net" (root only), where
// WebGuessersInside does the work; the guessers and the operator of its first case run
// in a process of their own (WebGuessersClients).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include "heap.h"
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "fixture.h"
#include "stage.h"
#include "web/context/context.h"

using WebTesting::Stage;
using WebTesting::status;


namespace {

#ifndef IPV6_FREEBIND
#define IPV6_FREEBIND 78
#endif

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Web::GetMethod const gets[] = {
    {"/loggedon", &Web::handle_get_loggedon, false},
    {nullptr, nullptr, false},
};
Web::FormMethod const posts[] = {
    {"/login", &Web::handle_post_login, false},
    {nullptr, nullptr, false},
};

Web::Tables tables() {
    Web::Tables out;
    out.get = gets;
    out.post = posts;
    return out;
}

std::string const form = "content-type: application/x-www-form-urlencoded\r\n";

// a connection from the source address (any one of a range routed to the loopback) to
// the server's address and port; -1 when it cannot be had
int dial(std::string const& from, std::string const& to, int port) {
    bool six = to.find(':') != std::string::npos;
    int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    bool ok = false;
    if (six) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
        sockaddr_in6 local{}, remote{};
        local.sin6_family = remote.sin6_family = AF_INET6;
        remote.sin6_port = htons(std::uint16_t(port));
        ok = ::inet_pton(AF_INET6, from.c_str(), &local.sin6_addr) == 1 &&
             ::inet_pton(AF_INET6, to.c_str(), &remote.sin6_addr) == 1 &&
             ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
             ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    } else {
        sockaddr_in local{}, remote{};
        local.sin_family = remote.sin_family = AF_INET;
        remote.sin_port = htons(std::uint16_t(port));
        ok = ::inet_pton(AF_INET, from.c_str(), &local.sin_addr) == 1 &&
             ::inet_pton(AF_INET, to.c_str(), &remote.sin_addr) == 1 &&
             ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
             ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, std::string const& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += std::size_t(n);
    }
    return true;
}

// what comes until the peer closes or the seconds pass
std::string receive(int fd, double seconds) {
    std::string answer;
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd polled{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&polled, 1, int(left)) <= 0) break;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, std::size_t(n));
    }
    return answer;
}

// one request on a connection of its own from the address: the answer (empty when none
// came within the seconds)
std::string request(std::string const& from, std::string const& to, int port, std::string const& text,
                    double seconds) {
    int fd = dial(from, to, port);
    if (fd < 0) return std::string();
    std::string answer = sendAll(fd, text) ? receive(fd, seconds) : std::string();
    ::close(fd);
    return answer;
}

std::string login(std::string const& password, std::string const& lines = std::string(),
                  std::string const& user = "admin") {
    std::string body = "username=" + user + "&password=" + password;
    return "POST /login HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + form + lines +
           "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// the cookie line of the browser's mark that an answer sets (empty: none)
std::string markOf(std::string const& answer) {
    std::size_t at = answer.find("\r\nset-cookie: browser=");
    if (at == std::string::npos) return std::string();
    at += 14;
    return "cookie: " + answer.substr(at, answer.find(';', at) - at) + "\r\n";
}

// this test program
std::string self() {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return std::string();
    path[length] = '\0';
    return path;
}

// runs the job in the clients' process (WebGuessersClients.Run): what they saw, empty
// when they said nothing
std::string runClients(std::string const& job) {
    std::string output = Testing::capture("PV_WEB_GUESSERS_CLIENTS='" + job + "' " + self() +
                                          " --gtest_filter=WebGuessersClients.Run 2>&1");
    std::size_t from = output.find("CLIENTS\n"), to = output.find("CLIENTS END\n");
    if (from == std::string::npos || to == std::string::npos || to < from) return std::string();
    return output.substr(from + 8, to - from - 8);
}

// one iproute2 command in the namespace
void ip(std::string const& arguments) {
    int code = 0;
    std::string output = Testing::capture("ip " + arguments + " 2>&1", &code);
    ASSERT_EQ(code, 0) << "ip " << arguments << ": " << output;
}

// as many descriptors as the hard limit allows; false when fewer than wanted
bool descriptors(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

class WebGuessersInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PV_WEB_GUESSERS")) GTEST_SKIP() << "runs inside the namespace of WebGuessers only";
        ip("link set lo up");
        // every address of 2001:db8::/32 is the loopback's: a /64 for each guesser
        ip("-6 route replace local 2001:db8::/32 dev lo");
        ASSERT_TRUE(descriptors(8192)) << "the test needs 8192 descriptors";
    }
};

// the networks the guessers come from: 12,000 addresses of 127/8, or 12,000 /64s (a
// fifth of one /48); more than the 10,000 clients any table of the server remembers
struct Network {
    char const* name;
    char const* server;
    std::string (*address)(int);
    char const* operatorAddress;
    char const* stranger;
};

std::string v4(int i) { return "127.10." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

std::string v6(int i) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:%x:%x::1", i / 65536, i % 65536);
    return text;
}

Network const networks[] = {
    {"IPv4", "127.0.0.1", &v4, "127.0.0.2", "127.0.0.3"},
    {"IPv6", "::1", &v6, "2001:db8:ffff:1::1", "2001:db8:ffff:2::1"},
};

constexpr int guessers = 12000;

// what the clients of one attack saw
struct Attack {
    std::string mark;
    int sent = 0;
    int granted = 0;
    double seconds = 0;
    std::vector<std::pair<int, double>> operatorTries;
    std::pair<int, double> stranger{0, 0}, token{0, 0};
};

// The clients of an attack, in a process of their own (as they would be; so no
// descriptor of theirs is ever one the server's loop knew): the operator's browser logs
// on, then 16 threads guess from 12,000 addresses in turn, half of them waiting for
// their answers and half giving up after 50 ms, while the operator's browser tries a
// typo and the right password every 0.3 s, and two seconds in a stranger logs on and a
// REST token asks who it is.
Attack attack(Network const& network, int port) {
    Attack out;
    std::string const server = network.server;
    out.mark = markOf(request(network.operatorAddress, server, port, login("secret"), 10));
    auto start = Clock::now();
    std::atomic<int> sent{0}, granted{0};
    std::atomic<bool> over{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            bool waits = t % 2 == 0;
            for (int i = sent++; i < guessers && since(start) < 60; i = sent++) {
                std::string answer = request(network.address(i), server, port, login("guess" + std::to_string(i)),
                                             waits ? 3 : 0.05);
                if (status(answer) == 200) ++granted;
            }
        });
    std::thread operatorThread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        while (!over) {
            for (char const* password : {"typo", "secret"}) {
                auto begun = Clock::now();
                int code = status(request(network.operatorAddress, server, port, login(password, out.mark), 5));
                out.operatorTries.emplace_back(code, since(begun));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto begun = Clock::now();
    out.stranger.first = status(request(network.stranger, server, port, login("secret"), 20));
    out.stranger.second = since(begun);
    begun = Clock::now();
    std::string answer = request(network.stranger, server, port,
                                 "GET /loggedon HTTP/1.1\r\nhost: x\r\nconnection: close\r\n"
                                 "authorization: Bearer good-token\r\n\r\n",
                                 5);
    out.token = {answer.find("\"authenticated\": 1") != std::string::npos ? 200 : status(answer), since(begun)};
    for (auto& thread : threads) thread.join();
    out.seconds = since(start);
    over = true;
    operatorThread.join();
    out.sent = sent.load();
    out.granted = granted.load();
    return out;
}

// the attack as lines ("mark 1", "sent 12016", "operator 401 0.012", ...) and back
std::string lines(Attack const& attack) {
    std::string text = "mark " + attack.mark.substr(0, attack.mark.find('\r')) + "\nsent " + std::to_string(attack.sent) + "\ngranted " +
                       std::to_string(attack.granted) + "\nseconds " + std::to_string(attack.seconds) + "\n";
    for (auto const& [code, seconds] : attack.operatorTries)
        text += "operator " + std::to_string(code) + " " + std::to_string(seconds) + "\n";
    text += "stranger " + std::to_string(attack.stranger.first) + " " + std::to_string(attack.stranger.second) + "\n";
    text += "token " + std::to_string(attack.token.first) + " " + std::to_string(attack.token.second) + "\n";
    return text;
}

Attack parsed(std::string const& text) {
    Attack out;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        if (word == "mark") {
            std::string rest;
            std::getline(in, rest);
            out.mark = rest.size() > 1 ? rest.substr(1) + "\r\n" : std::string();
        } else if (word == "sent") {
            in >> out.sent;
        } else if (word == "granted") {
            in >> out.granted;
        } else if (word == "seconds") {
            in >> out.seconds;
        } else if (word == "operator") {
            std::pair<int, double> entry;
            in >> entry.first >> entry.second;
            out.operatorTries.push_back(entry);
        } else if (word == "stranger") {
            in >> out.stranger.first >> out.stranger.second;
        } else if (word == "token") {
            in >> out.token.first >> out.token.second;
        }
    }
    return out;
}

// Guesses for one user from 12,000 addresses in turn, half the guessers waiting for
// their answers and half giving up after 50 ms (16 at a time): the password is checked
// a few times past the free failures, a turn of the user's schedule at a time (the
// stage's: 0.5 s, then 1 s), however many addresses ask; all the while the operator's
// browser, which logged on before, gets in at once after a typo of its own, and a
// browser never seen has its answer within the bound of the user's waiting places (429
// at once when they are full), while a REST token logs on at once.
TEST_F(WebGuessersInside, ThousandsOfAddressesGetAFewChecksAndTheOperatorsBrowserGetsIn) {
    for (Network const& network : networks) {
        SCOPED_TRACE(network.name);
        Testing::TempDir commands;
        std::string script = commands.file("check"), checks = commands.file("checks");
        std::ofstream(script) << "#!/bin/sh\nread -r password\necho \"$password\" >> " << checks
                              << "\n[ \"$1\" = admin ] && [ \"$password\" = secret ]\n";
        ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
        auto guessesChecked = [&] {
            std::ifstream in(checks);
            int count = 0;
            for (std::string line; std::getline(in, line);) count += line.rfind("guess", 0) == 0;
            return count;
        };
        Tavolen::Event::MainLoop* main = Tavolen::Event::MainLoop::instance();
        Stage stage({{"www-auth", "exec://" + script}, {"www-ip", network.server}}, tables(), false, std::string(),
                    nullptr, nullptr, main);
        struct Stopper : Tavolen::Event::SyncHandler, Tavolen::Event::TimerHandler {
            void onSynchronize() override { Tavolen::Event::MainLoop::instance()->stop(); }
            void onExpired() override { Tavolen::Event::MainLoop::instance()->stop(); }
        } stopper;
        Tavolen::Event::SyncWatcher done(main, &stopper);
        Tavolen::Event::TimerWatcher guard(main, &stopper, 150.0);
        std::string output;
        std::thread clients([&] {
            output = runClients("attack " + std::string(network.name) + " " + std::to_string(stage.port()));
            done.synchronize();
        });
        main->run();
        clients.join();
        ASSERT_NE(output, "") << "the clients' process said nothing";
        Attack seen = parsed(output);
        EXPECT_GE(seen.sent, guessers);
        EXPECT_EQ(seen.granted, 0);
        // five free, then a turn half a second on and one a second after that
        int checkedGuesses = guessesChecked();
        EXPECT_LE(checkedGuesses, 5 + int(seen.seconds) + 3) << seen.seconds << " s of guessing";
        ASSERT_NE(seen.mark, "");
        // the operator's log-ons wait for no schedule of anybody else's: what they wait
        // for is the web thread's turn among the guessers' requests (here on the same
        // machine, maybe a loaded one: a bound with room, the answers come in a few
        // milliseconds on an idle one)
        ASSERT_GE(seen.operatorTries.size(), 4u);
        for (std::size_t i = 0; i < seen.operatorTries.size(); ++i) {
            EXPECT_EQ(seen.operatorTries[i].first, i % 2 ? 200 : 401) << i;
            EXPECT_LT(seen.operatorTries[i].second, 2.5) << i;
        }
        // a stranger's log-on waits behind at most the four waiting for the user, a
        // second each at most here, or is refused at once
        EXPECT_TRUE(seen.stranger.first == 200 || seen.stranger.first == 429) << seen.stranger.first;
        EXPECT_LT(seen.stranger.second, 4 * 1.0 + 2.5) << seen.stranger.first;
        EXPECT_EQ(seen.token.first, 200);
        EXPECT_LT(seen.token.second, 2.5);
    }
}

std::string oneNetwork(int i) {
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:1:1::%x", i + 1);
    return text;
}

// whether the server has closed the connection (or reset it) by now
bool closedByServer(int fd) {
    pollfd polled{fd, POLLIN, 0};
    if (::poll(&polled, 1, 0) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// the clients that take every place, and the new clients after them
struct SlowCase {
    char const* name;
    char const* server;
    int addresses;
    int each;
    // log-ons that wait for their delay; else bodies that trickle
    bool waiting;
    std::string (*address)(int);
    char const* fresh;
};

SlowCase const slowCases[] = {
    {"60 addresses trickling", "127.0.0.1", 60, 20, false, &v4, "127.0.0.3"},
    {"200 addresses trickling", "127.0.0.1", 200, 6, false, &v4, "127.0.0.3"},
    {"256 addresses with log-ons waiting for their turn", "127.0.0.1", 256, 4, true, &v4, "127.0.0.3"},
    {"60 addresses of one /64 trickling", "::1", 60, 20, false, &oneNetwork, "2001:db8:ffff:2::1"},
};

// the clients' side of a slow case: "first" the status of the log-on that fails for the
// user (waiting cases), "open" how many of their connections the server keeps after a
// second of trickling, then "fresh" status and seconds of two new clients
std::string slowClients(SlowCase const& c, int port) {
    std::string out;
    if (c.waiting) out += "first " + std::to_string(status(request("127.0.0.4", c.server, port, login("wrong"), 10))) + "\n";
    std::vector<int> held;
    std::string const trickled = "POST /login HTTP/1.1\r\nhost: x\r\n" + form + "content-length: 60000\r\n\r\nu";
    for (int a = 0; a < c.addresses; ++a) {
        std::string from = c.address(a);
        for (int k = 0; k < c.each; ++k) {
            int fd = dial(from, c.server, port);
            if (fd < 0) continue;
            sendAll(fd, c.waiting ? login("wrong") : trickled);
            held.push_back(fd);
        }
    }
    std::atomic<bool> over{false};
    std::thread ticker([&] {
        while (!over) {
            for (int fd : held) ::send(fd, "u", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::size_t open = 0;
    for (int fd : held) open += !closedByServer(fd);
    out += "open " + std::to_string(open) + "\n";
    for (int again = 0; again < 2; ++again) {
        auto begun = Clock::now();
        std::string answer =
            request(c.fresh, c.server, port, "GET /loggedon HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n", 5);
        out += "fresh " + std::to_string(status(answer)) + " " + std::to_string(since(begun)) + "\n";
    }
    over = true;
    ticker.join();
    for (int fd : held) ::close(fd);
    return out;
}

// the clients' side of the huge names: 150 log-ons with distinct user names of 5 MB,
// each from an address of its own, 15 at a time, each body sent while no answer has
// come; "granted" how many got in, "refused" how many were refused for their length
// (413: the body was not read)
std::string hugeClients(int port) {
    std::string body = "username=000" + std::string(std::size_t(5) << 20, 'n') + "&password=x";
    std::string const head = "POST /login HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + form +
                             "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::atomic<int> next{0}, granted{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 15; ++t)
        threads.emplace_back([&] {
            std::string mine = body;
            for (int i = next++; i < 150; i = next++) {
                int fd = dial(v4(i), "127.0.0.1", port);
                if (fd < 0 || !sendAll(fd, head)) {
                    if (fd >= 0) ::close(fd);
                    continue;
                }
                mine.replace(9, 4, std::to_string(1000 + i));
                std::size_t sent = 0;
                auto end = Clock::now() + std::chrono::seconds(10);
                while (sent < mine.size() && Clock::now() < end) {
                    pollfd polled{fd, POLLIN | POLLOUT, 0};
                    if (::poll(&polled, 1, 100) <= 0) continue;
                    if (polled.revents & (POLLIN | POLLERR | POLLHUP)) break;
                    ssize_t n = ::send(fd, mine.data() + sent, std::min<std::size_t>(mine.size() - sent, 65536),
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n <= 0) break;
                    sent += std::size_t(n);
                }
                int code = status(receive(fd, 5));
                if (code == 200) ++granted;
                if (code == 413) ++refused;
                ::close(fd);
            }
        });
    for (auto& thread : threads) thread.join();
    return "granted " + std::to_string(granted.load()) + "\nrefused " + std::to_string(refused.load()) + "\n";
}

// the clients' side of a copied mark: the operator's browser logs on twice (the thief
// copies the mark of the first), the thief spends the mark's free failures ("free"
// statuses), 400 addresses log on with random user names and no password ("flood" how
// many were answered 401), then the thief guesses four times at once with the copy
// ("guess" status and seconds each) while the operator's browser logs on with its own
// mark ("operator" status and seconds)
std::string replayClients(int port) {
    std::string const server = "127.0.0.1";
    std::string copied = markOf(request("127.0.0.2", server, port, login("secret"), 10));
    std::string own = markOf(request("127.0.0.2", server, port, login("secret", copied), 10));
    std::string out = "marks " + std::to_string(!copied.empty() && !own.empty() && copied != own) + "\n";
    for (int i = 0; i < 5; ++i)
        out += "free " + std::to_string(status(request("127.0.0.3", server, port, login("free", copied), 10))) + "\n";
    std::atomic<int> next{0}, refused{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 16; ++t)
        flood.emplace_back([&, t] {
            std::mt19937_64 random(std::random_device{}() + std::uint64_t(t));
            for (int i = next++; i < 400; i = next++) {
                std::string name = "n" + std::to_string(random());
                if (status(request(v4(i), server, port, login("", "", name), 5)) == 401) ++refused;
            }
        });
    for (auto& thread : flood) thread.join();
    out += "flood " + std::to_string(refused.load()) + "\n";
    std::vector<std::pair<int, double>> guesses(4);
    std::vector<std::thread> thief;
    auto begun = Clock::now();
    for (std::size_t i = 0; i < guesses.size(); ++i)
        thief.emplace_back([&, i] {
            int code = status(request("127.0.0.3", server, port, login("guess", copied), 20));
            guesses[i] = {code, since(begun)};
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto asked = Clock::now();
    int code = status(request("127.0.0.2", server, port, login("secret", own), 10));
    out += "operator " + std::to_string(code) + " " + std::to_string(since(asked)) + "\n";
    for (auto& thread : thief) thread.join();
    std::sort(guesses.begin(), guesses.end(), [](auto const& a, auto const& b) { return a.second < b.second; });
    for (auto const& [status, seconds] : guesses) out += "guess " + std::to_string(status) + " " + std::to_string(seconds) + "\n";
    return out;
}

// the value after the word on its line of the clients' output ("" for none)
std::string valueOf(std::string const& output, std::string const& word, std::size_t nth = 0) {
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(word + " ", 0) != 0) continue;
        if (nth-- == 0) return line.substr(word.size() + 1);
    }
    return std::string();
}

// Every place taken by clients that do little with it: bodies that trickle in at a byte
// every 0.5 s (never a second without one) from 60 or 200 addresses, or log-ons waiting
// for their turn from 256 addresses (four each): a new client is answered within a
// second, and another after it. Addresses of one IPv6 /64, however many, take no more
// places than one client's share (20), and no more of them are answered.
TEST_F(WebGuessersInside, SlowClientsKeepNoNewClientOut) {
    for (std::size_t k = 0; k < std::size(slowCases); ++k) {
        SlowCase const& c = slowCases[k];
        SCOPED_TRACE(c.name);
        // after a failure the user's log-ons wait a minute, as many as come
        Stage stage({{"www-ip", c.server}}, tables(), true, std::string(), nullptr, nullptr, nullptr,
                    [](Web::Server::Setup& setup) {
                        setup.delays.failures = 1;
                        setup.delays.first = 60;
                        setup.delays.cap = 60;
                        setup.delays.shared = 4096;
                    });
        std::string output = runClients("slow " + std::to_string(k) + " " + std::to_string(stage.port()));
        if (c.waiting) {
            EXPECT_EQ(valueOf(output, "first"), "401") << output;
        }
        std::size_t open = std::strtoul(valueOf(output, "open").c_str(), nullptr, 10);
        if (c.address == &oneNetwork) {
            EXPECT_LE(open, 20u) << output;
        } else {
            EXPECT_GE(open, 1000u) << output;
        }
        for (std::size_t again = 0; again < 2; ++again) {
            std::istringstream fresh(valueOf(output, "fresh", again));
            int code = 0;
            double seconds = 99;
            fresh >> code >> seconds;
            EXPECT_EQ(code, 200) << again << "\n" << output;
            EXPECT_LT(seconds, 1.0) << again;
        }
    }
}

// 150 log-ons with distinct user names of 5 MB, each from an address of its own, 15 at
// a time: a request that is not logged on sends 64 KiB at most, so each is refused (413)
// before its body comes, and a name beyond 255 bytes is refused before it is a key of
// anything: what the server holds grows by a few MB at most
TEST_F(WebGuessersInside, LogOnsWithHugeUserNamesLeaveNothingBehind) {
    Stage stage({}, tables());
    int const port = stage.port();
    EXPECT_EQ(WebTesting::body(request("127.0.0.2", "127.0.0.1", port, login("x", "", std::string(256, 'n')), 5)),
              "the user name is longer than 255 bytes");
    std::size_t before = Testing::allocatedBytes();
    std::string output = runClients("huge " + std::to_string(port));
    // the connections the server closed have ended by now
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::size_t after = Testing::allocatedBytes();
    EXPECT_EQ(valueOf(output, "granted"), "0") << output;
    EXPECT_EQ(valueOf(output, "refused"), "150") << output;
    EXPECT_LT(after, before + (std::size_t(4) << 20)) << (after - before) / 1024 << " KiB more";
}

// A thief who copied a browser's mark (of an earlier log-on of the operator's) keeps to
// the mark's schedule however many log-ons fill the tables meanwhile: past its free
// failures, 400 addresses with random user names (more than the 300 addresses the
// server here remembers) push nothing of the mark out, and its next four guesses, sent
// at once, are checked one at a time, a second apart (the stage's delays); the
// operator's browser, with the mark of its later log-on, gets in at once meanwhile.
TEST_F(WebGuessersInside, ACopiedMarkKeepsItsScheduleThroughAFloodOfNames) {
    Stage stage({}, tables(), true, std::string(), nullptr, nullptr, nullptr,
                [](Web::Server::Setup& setup) { setup.delays.addresses = 300; });
    std::string output = runClients("replay " + std::to_string(stage.port()));
    EXPECT_EQ(valueOf(output, "marks"), "1") << output;
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(valueOf(output, "free", i), "401") << i << "\n" << output;
    EXPECT_GT(std::atoi(valueOf(output, "flood").c_str()), 300) << output;
    for (std::size_t i = 0; i < 4; ++i) {
        std::istringstream guess(valueOf(output, "guess", i));
        int code = 0;
        double seconds = 0;
        guess >> code >> seconds;
        EXPECT_EQ(code, 401) << i << "\n" << output;
        // the first may be checked at once (its delay has passed during the flood), each
        // after it a second after the one before
        EXPECT_GE(seconds, 0.9 * double(i)) << i << "\n" << output;
    }
    std::istringstream operatorTry(valueOf(output, "operator"));
    int code = 0;
    double seconds = 99;
    operatorTry >> code >> seconds;
    EXPECT_EQ(code, 200) << output;
    EXPECT_LT(seconds, 2.5) << output;
}

// The clients of the tests above, in a process of their own (as they would be, and so
// that no descriptor of theirs is ever one the server's loop knew), with the job in
// PV_WEB_GUESSERS_CLIENTS: "attack NETWORK PORT", "slow CASE PORT", "huge PORT" or
// "replay PORT"; what they saw goes to standard output between markers.
TEST(WebGuessersClients, Run) {
    char const* job = std::getenv("PV_WEB_GUESSERS_CLIENTS");
    if (!job) GTEST_SKIP() << "the clients of WebGuessersInside, in a process of their own";
    std::istringstream in(job);
    std::string kind, which;
    int port = 0;
    in >> kind;
    std::string out;
    if (kind == "attack") {
        in >> which >> port;
        for (Network const& network : networks)
            if (which == network.name) out = lines(attack(network, port));
    } else if (kind == "slow") {
        std::size_t index = 0;
        in >> index >> port;
        if (index < std::size(slowCases)) out = slowClients(slowCases[index], port);
    } else if (kind == "huge") {
        in >> port;
        out = hugeClients(port);
    } else if (kind == "replay") {
        in >> port;
        out = replayClients(port);
    }
    std::printf("CLIENTS\n%sCLIENTS END\n", out.c_str());
}

} // namespace

// the tests above, in a network namespace of their own
TEST(WebGuessers, InANetworkOfTheirOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    int code = 0;
    std::string output =
        Testing::capture("PV_WEB_GUESSERS=1 unshare --net " + self() + " --gtest_filter='WebGuessersInside.*' 2>&1", &code);
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
}
