// Publishing to the broker in the whole server: what waits for the broker holds back only
// what must stay behind it, and a stop as clients end their messages ends in its bound
// with every client answered as the broker took its message.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "base/json/value.h"
#include "smtpclient.h"
#include "stage.h"

using Acceptance::Client;
using Acceptance::eventually;
using Acceptance::queued;
using Acceptance::since;
using Acceptance::Stage;

namespace {

// the messages with that subject in the queue, by their Message-ID value (as the client
// wrote it)
std::map<std::string, int> stored(Stage& stage, std::string const& queue) {
    std::map<std::string, int> out;
    for (auto const& body : stage.drain(queue)) {
        std::string const mime = Tavolen::JSON::Parsed(body).value()["mime"].str();
        auto at = mime.find("Message-ID: <");
        if (at == std::string::npos) continue;
        at += 13;
        ++out[mime.substr(at, mime.find('>', at) - at)];
    }
    return out;
}

struct Race {
    int clients;
    // the dots arrive from `from` to `to` seconds after the signal (spread evenly)
    double from, to;
};

// SIGTERM while clients end their messages: the stop ends in its bound with status 0,
// every client is answered (a dot read before the sessions wind up, 0.25 s after the
// signal, is published and answered 250; one still to come then gets 421), every 250 is
// queued once and no message answered 4xx is queued.
TEST(Publishing, SigtermAsClientsEndTheirMessages) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    for (Race race : {Race{20, 0.0, 0.1}, Race{100, -0.5, 0.5}}) {
        SCOPED_TRACE(std::to_string(race.clients) + " clients");
        ASSERT_TRUE(stage.startServer("smtp-range: 127.0.0.0/8\nrabbitmq-inbox: inbox\nsmtp-connections-per-client: 0\n"))
            << stage.serverErrors() << stage.log();
        std::vector<std::unique_ptr<Client>> clients;
        for (int n = 0; n < race.clients; ++n) {
            clients.push_back(std::make_unique<Client>());
            ASSERT_EQ(clients.back()->data("someone" + std::to_string(n) + "@a1.test"), "") << n << stage.log();
        }
        std::vector<std::string> replies(clients.size());
        std::vector<std::thread> threads;
        auto const signal = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
        for (std::size_t n = 0; n < clients.size(); ++n) {
            double const at = race.from + (race.to - race.from) * double(n) / double(clients.size());
            threads.emplace_back([&, n, at] {
                std::this_thread::sleep_until(signal + std::chrono::microseconds(long(at * 1e6)));
                clients[n]->send("Subject: race\r\nMessage-ID: <race" + std::to_string(n) + "@accept.test>\r\n\r\nhi\r\n.\r\n");
                replies[n] = clients[n]->reply(40);
            });
        }
        std::this_thread::sleep_until(signal);
        auto start = std::chrono::steady_clock::now();
        ::kill(stage.serverPid(), SIGTERM);
        int status = stage.waitServer(40);
        double seconds = since(start);
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(status, 0) << stage.log();
        EXPECT_LT(seconds, 10) << stage.log();
        auto inbox = stored(stage, "inbox");
        for (std::size_t n = 0; n < clients.size(); ++n) {
            std::string const id = "race" + std::to_string(n) + "@accept.test";
            std::string const& reply = replies[n];
            EXPECT_FALSE(reply.empty()) << id << " not answered";
            if (queued(reply)) {
                EXPECT_EQ(inbox[id], 1) << id;
            } else if (!reply.empty() && reply[0] == '4') {
                EXPECT_EQ(inbox[id], 0) << id << ": " << reply;
            }
        }
    }
}

} // namespace
