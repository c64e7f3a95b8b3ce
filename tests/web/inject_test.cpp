// "/v1/inject" against the private broker of the rabbitmq fixture: the caller's document
// with "http" arrives in the inbox queue (read back with tests/rabbit/queues.py), and a
// document the broker does not confirm, or one with no inbox queue to go to, is never
// answered as accepted.
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "base/json/value.h"
#include "rabbit/clients/connection.h"
#include "rabbit/clients/publisher.h"
#include "rabbit/clients/publishers.h"
#include "emailsettings.h"
#include "stage.h"
#include "support.h"

namespace {

using namespace RabbitTest;
using Tavolen::JSON::Value;
using WebTesting::body;
using WebTesting::status;

std::string unique(std::string const& base) {
    static std::atomic<int> counter{0};
    return base + "-web-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

std::string tool(std::string const& arguments, int* status = nullptr) {
    return Testing::capture("/usr/bin/python3 '" + std::string(RABBIT_TESTS) + "/queues.py' '" + plainAddress() +
                                "' " + arguments + " 2>&1",
                            status);
}

struct Owner : Rabbit::ExtendedHandler {
    void onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const&) override {}
    void onError(Rabbit::Connection*, char const*) override {}
    void onClosed(Rabbit::Connection*) override {}
};

// a management server whose injected documents go to a broker connection with its own
// inbox queue (declared with the arguments; none at all when `inbox` is false)
class Injector {
public:
    explicit Injector(std::string const& arguments = "{}", bool inbox = true)
        : outbox(unique("outbox")),
          inbox(inbox ? unique("inbox") : std::string()),
          settings({{"rabbitmq-address", plainAddress()}, {"rabbitmq-outbox", outbox}, {"rabbitmq-inbox", this->inbox}}),
          stage({}) {
        int status = -1;
        auto out = tool("declare '" + outbox + "'", &status);
        if (inbox) out += tool("declare '" + this->inbox + "' '" + arguments + "'", &status);
        EXPECT_EQ(status, 0) << out;
        connection = std::make_unique<Rabbit::Connection>(&loop, &owner, nullptr, nullptr, settings.rabbit(),
                                                          settings.email());
        stage.host().publishers(&connection->publishers());
        cookie = stage.login("injector");
    }
    ~Injector() {
        stage.stop();
        connection.reset();
        tool("delete '" + outbox + "'" + (inbox.empty() ? "" : " '" + inbox + "'"));
    }

    std::string inject(std::string const& json) {
        return stage.send("POST", "/v1/inject", cookie + "content-type: application/json\r\n", json);
    }
    // the documents in the inbox queue now (taken from it)
    std::vector<Value> documents() {
        std::vector<Value> out;
        std::istringstream in(tool("get '" + inbox + "'"));
        for (std::string line; std::getline(in, line);) {
            Value entry = Tavolen::JSON::Parsed(line).value();
            out.push_back(Tavolen::JSON::Parsed(entry.get("body").str()).value());
        }
        return out;
    }

    std::string outbox, inbox;
    EmailTest::Settings settings;
    WebTesting::Stage stage;
    Tavolen::Event::ThreadLoop loop;
    Owner owner;
    std::unique_ptr<Rabbit::Connection> connection;
    std::string cookie;
};

TEST(WebInject, TheDocumentArrivesWithItsHttpMemberOnceConfirmed) {
    Injector injector;
    // the caller's own "http" is replaced; everything else goes as sent, unchecked
    std::string answer = injector.inject(R"({"mime": "Subject: x\r\n\r\nhi", "http": {"forged": 1}, "n": [1, 2]})");
    ASSERT_EQ(status(answer), 200) << answer;
    EXPECT_EQ(body(answer), "");
    // answered only after the confirm: the document is in the queue already
    auto documents = injector.documents();
    ASSERT_EQ(documents.size(), 1u);
    Value document = documents[0];
    EXPECT_EQ(document.get("mime").str(), "Subject: x\r\n\r\nhi");
    EXPECT_EQ(document.get("n").str(), "[ 1, 2 ]");
    Value http = document.get("http");
    EXPECT_FALSE(http.contains("forged"));
    EXPECT_EQ(http.get("autentication").str(), "injector");
    EXPECT_EQ(http.get("remote-ip").str(), "127.0.0.1");
    EXPECT_EQ(http.get("remote-port").type(), fjson_type_int);
    EXPECT_GT(http.get("remote-port").numeric(), 0);
    EXPECT_EQ(http.size(), 3u);
    // a body that is not an object is refused and nothing is sent
    EXPECT_EQ(status(injector.inject("[1]")), 400);
    EXPECT_TRUE(injector.documents().empty());
}

TEST(WebInject, ANackedDocumentIsNotAccepted) {
    // the queue holds one document and refuses the next
    Injector injector(R"({"x-max-length": 1, "x-overflow": "reject-publish"})");
    EXPECT_EQ(status(injector.inject(R"({"n": 1})")), 200);
    std::string answer = injector.inject(R"({"n": 2})");
    EXPECT_EQ(status(answer), 503) << answer;
    EXPECT_EQ(body(answer), "");
    auto documents = injector.documents();
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].get("n").numeric(), 1);
    // room again: accepted again
    EXPECT_EQ(status(injector.inject(R"({"n": 3})")), 200);
}

TEST(WebInject, WithoutAnInboxQueueNothingIsAccepted) {
    Injector injector("{}", false);
    ASSERT_TRUE(injector.settings.rabbit().inbox().empty());
    std::string answer = injector.inject(R"({"n": 1})");
    EXPECT_EQ(status(answer), 503) << answer;
    EXPECT_EQ(body(answer), "");
}

// A client that goes away while the broker blocks publishing (a memory alarm) takes its
// document back: the publisher holds it unwritten once it knows of the block, so no copy
// is queued when the alarm lifts, for each of several clients that give up at once. The
// document that met the alarm first was written before the broker's notice: its client
// waits and gets 200, and its document is queued once. The lost connections, answered to
// nobody, go.
TEST(WebInject, ClientsThatGiveUpWhileTheBrokerBlocksLeaveNoCopy) {
    setenv("POSTVANE_BUILD_DIR", BUILD_DIR, 0);
    PrivateBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.problem();
    Injector injector;
    ASSERT_EQ(status(injector.inject(R"({"n": 0})")), 200);
    ASSERT_EQ(injector.documents().size(), 1u);
    LogRecorder log;
    Alarm alarm;
    ASSERT_EQ(alarm.status, 0) << alarm.out;
    auto waiting = std::async(std::launch::async, [&] { return injector.inject(R"({"n": 1})"); });
    ASSERT_TRUE(heardBlocked(log));
    // each gives up after a second, unanswered
    std::vector<std::future<std::string>> gone;
    for (int n : {2, 4, 5})
        gone.push_back(std::async(std::launch::async, [&injector, n] {
            std::string const body = R"({"n": )" + std::to_string(n) + "}";
            return injector.stage.request("POST /v1/inject HTTP/1.1\r\nhost: 127.0.0.1\r\n" + injector.cookie +
                                              "content-type: application/json\r\nconnection: close\r\n"
                                              "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                          1.0);
        }));
    for (auto& client : gone) EXPECT_EQ(client.get(), "");
    bool const early = waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    // the web loop hears of the closed connections, their documents are taken back and
    // end while the alarm lasts: the written one alone is left with the publisher
    Rabbit::Publisher& publisher = injector.connection->publishers().current();
    for (int i = 0; i < 300 && publisher.inflight() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(publisher.inflight(), 1u);
    alarm.lift();
    EXPECT_FALSE(early);
    std::string answer = waiting.get();
    EXPECT_EQ(status(answer), 200) << answer;
    // a later document goes behind anything the publisher still held
    EXPECT_EQ(status(injector.inject(R"({"n": 3})")), 200);
    std::vector<double> found;
    for (auto const& document : injector.documents()) found.push_back(document.get("n").numeric());
    EXPECT_EQ(found, (std::vector<double>{1, 3}));
}

} // namespace
