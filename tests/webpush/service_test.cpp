// The web-push client against the loopback push service of pushservice.py (HTTPS with
// the certificate of the tlscerts fixture), which decrypts every body and verifies
// every token on its own, and against scripted TCP peers that break or stay silent.
#include <gtest/gtest.h>
#include <algorithm>
#include <ctime>
#include <fstream>
#include <mutex>
#include <memory>
#include <regex>
#include <string>
#include <vector>
#include "tools.h"
#include "../http/peer.h"
#include "base/event/loop.h"
#include "base/json/value.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "database/tables.h"
#include "dns/core/context.h"
#include "dns/core/loop.h"
#include "fixture.h"
#include "loglines.h"
#include "http/client/context.h"
#include "openssl/crypto/base64.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "support.h"
#include "webpush/notifications.h"
#include "webpush/webpush.h"

namespace {

namespace WebPush = Tavolen::WebPush;
using PushTesting::Outcomes;
using PushTesting::runUntil;
using PushTesting::Service;

std::string certs(char const* name) { return Testing::fixtureDir("tlscerts") + "/" + name; }

std::shared_ptr<WebPush::Subscription const> subscription(std::string const& json) {
    return std::make_shared<WebPush::Subscription const>(Tavolen::JSON::parse(json.data(), json.size()));
}

// A loop with a resolver over a private hosts file and a client that trusts the test CA.
class Client : public ::testing::Test {
protected:
    // The skips come before anything is built, so a skipped test leaves the three pointers null,
    // which TearDown can reset without harm.
    void SetUp() override {
        if (Testing::fixtureDir("tlscerts").empty()) GTEST_SKIP() << "needs the tlscerts fixture";
        if (!PushTesting::serviceAvailable()) POSTVANE_TOOL_MISSING("needs python3-cryptography");
        // The temporary stream closes at the end of the statement, so the hosts file is complete
        // before the resolver is given its path.
        std::ofstream(dir_.file("hosts")) << "127.0.0.1 localhost\n";
        resolver_ = std::make_unique<DNS::Context>(&libev_, nullptr, dir_.file("hosts").c_str());
        client_ = std::make_unique<Tavolen::Browse::Context>(&loop_, DNS::Ip("0.0.0.0"), *resolver_, nullptr,
                                                             certs("ca.crt").c_str());
    }
    // Releases in the reverse order of use: the push context holds the client and the client holds
    // the resolver. The resolver stays until the loop has run once more, as a closing exchange may
    // still refer to it.
    void TearDown() override {
        push_.reset();
        client_.reset();
        // exchanges still closing finish on the loop
        runUntil(loop_, [] { return false; }, 0.2);
        resolver_.reset();
    }
    // Built on first use, so a test can change the client's settings before the first push. After
    // a reset the next call would build a new context on the current client.
    WebPush::Context& push() {
        if (!push_) push_ = std::make_unique<WebPush::Context>(client_.get(), &key_);
        return *push_;
    }

    Testing::TempDir dir_;
    Tavolen::Event::ThreadLoop loop_;
    // Initialised from loop_, so it has to be declared after it; destruction in reverse order then
    // takes it away while the loop still exists.
    DNS::LibEv libev_{loop_.loop(), false};
    std::unique_ptr<DNS::Context> resolver_;
    std::unique_ptr<Tavolen::Browse::Context> client_;
    WebPush::Vapid key_{PushTesting::examplePublic, PushTesting::examplePrivate};
    std::unique_ptr<WebPush::Context> push_;
};

TEST_F(Client, MessagesDecryptAndTokensVerifyInThePeer) {
    Service service(dir_, "push", certs("server.crt"), certs("server.key"));
    auto target = subscription(service.subscription("/push/201/created?id=7"));
    // The two ends of the allowed range and one byte between: 3993 bytes is the longest message
    // that fits one record, since 3993 + 86 + 17 = 4096.
    std::vector<std::string> messages = {"", "x", std::string(3993, 'm')};
    // A lone lead byte followed by 'm' is not valid UTF-8, so this message only survives if the
    // payload is handled as bytes and not as text.
    messages[2][0] = '\xc3';
    Outcomes outcomes;
    // Taken before the first push so that the expiry of every token can be bracketed between this
    // time and the time of the check.
    std::time_t before = std::time(nullptr);
    for (auto const& message : messages) push().push(target, message, &outcomes);
    ASSERT_TRUE(runUntil(loop_, [&] { return outcomes.list.size() == 3; }, 60));
    EXPECT_EQ(outcomes.list, std::vector<std::string>(3, "ok"));

    auto records = service.records();
    ASSERT_EQ(records.size(), 3u);
    std::vector<std::size_t> lengths;
    std::regex date("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
    for (auto const& record : records) {
        ASSERT_FALSE(record.contains("decrypt_error")) << record.str();
        lengths.push_back(std::size_t(record.get("length").numeric()));
        std::string text = Tavolen::OpenSSL::UrlSafeBase64::decode(record.get("text").str());
        // The aes128gcm header takes 16 bytes of salt, 4 of record size, 1 of key length and 65 of
        // key, 86 in all; the delimiter byte and the 16-byte tag add 17. A one-byte message
        // therefore gives 104.
        EXPECT_EQ(std::size_t(record.get("length").numeric()), 86 + text.size() + 17);
        EXPECT_EQ(record.get("rs").numeric(), 4096);
        EXPECT_EQ(record.get("idlen").numeric(), 65);
        EXPECT_EQ(record.get("request").str(), "POST /push/201/created?id=7 HTTP/1.1");

        std::vector<std::string> names, values;
        Tavolen::JSON::Value headers = record.get("headers");
        for (std::size_t i = 0; i < headers.size(); ++i) {
            names.push_back(headers.get(int(i)).get(0).str());
            values.push_back(headers.get(int(i)).get(1).str());
        }
        // Compares names together with their order, which is what lets the checks below address
        // the values by index.
        ASSERT_EQ(names, (std::vector<std::string>{"Host", "Date", "Content-length", "Content-type", "Content-encoding",
                                                   "TTL", "Authorization"}));
        EXPECT_EQ(values[0], "localhost:" + std::to_string(service.port()));
        EXPECT_TRUE(std::regex_match(values[1], date)) << values[1];
        EXPECT_EQ(values[2], std::to_string(record.get("length").numeric()));
        EXPECT_EQ(values[3], "application/octet-stream");
        EXPECT_EQ(values[4], "aes128gcm");
        // 28 days in seconds: 28 * 86400 = 2419200.
        EXPECT_EQ(values[5], "2419200");

        // Unlike decrypt_error, which must be absent, this member is expected in each record and
        // is null when the token verified.
        ASSERT_TRUE(record.get("token_error").type() == fjson_type_null) << record.get("token_error").str();
        Tavolen::JSON::Value token = record.get("token");
        EXPECT_EQ(token.get("header").str(), "{\"typ\":\"JWT\",\"alg\":\"ES256\"}");
        EXPECT_EQ(token.get("k").str(), PushTesting::examplePublic);
        Tavolen::JSON::Value claims = token.get("claims");
        // The audience is the origin alone: scheme, host and port, without the path and query of
        // the endpoint.
        EXPECT_EQ(claims.get("aud").str(), "https://localhost:" + std::to_string(service.port()));
        // The token is made somewhere between the two clock readings, so its expiry of one day
        // later must lie between both readings plus 86400. An exact comparison would fail whenever
        // a second ticks over.
        EXPECT_GE(claims.get("exp").numeric(), before + 86400);
        EXPECT_LE(claims.get("exp").numeric(), std::time(nullptr) + 86400);
        // The fixture's key is built from the key pair alone, with no subject to put into the
        // claims.
        EXPECT_FALSE(claims.contains("sub"));
    }
    // The three calls are in flight together and may be recorded in any order, so lengths and
    // texts are sorted before they are compared. The lengths are 86 + 0 + 17, 86 + 1 + 17 and 86 +
    // 3993 + 17.
    std::sort(lengths.begin(), lengths.end());
    EXPECT_EQ(lengths, (std::vector<std::size_t>{103, 104, 4096}));
    std::vector<std::string> texts;
    for (auto const& record : records) texts.push_back(Tavolen::OpenSSL::UrlSafeBase64::decode(record.get("text").str()));
    std::sort(texts.begin(), texts.end());
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(texts, messages);
}

TEST_F(Client, OutcomesOfThePushService) {
    Service service(dir_, "outcomes", certs("server.crt"), certs("server.key"));
    struct Case {
        char const* path;
        std::string outcome;
    };
    // The path tells the service what to answer. A failure is reported with the text of the
    // answer, as for BadKey, or with the status code as for 410; the last case expects a long
    // answer to be reported with exactly maxResponse characters.
    std::vector<Case> cases = {
        {"/push/201/accepted", "ok"},
        {"/push/204/-", "ok"},
        {"/push/410/-", "request failed with response code 410"},
        {"/push/400/BadKey", "BadKey"},
        {"/push/413/big", std::string(WebPush::Call::maxResponse, 'x')},
    };
    for (auto const& c : cases) {
        // A fresh handler for each case keeps a late second report from being counted for the next
        // one; the short extra run below gives such a report time to appear.
        Outcomes outcomes;
        push().push(subscription(service.subscription(c.path)), "hello", &outcomes);
        ASSERT_TRUE(runUntil(loop_, [&] { return !outcomes.list.empty(); }, 60)) << c.path;
        // nothing further arrives
        runUntil(loop_, [] { return false; }, 0.1);
        EXPECT_EQ(outcomes.list, std::vector<std::string>{c.outcome}) << c.path;
    }
    // a message too long for one record fails once, from the loop
    Outcomes outcomes;
    // One byte over the limit: 3994 + 86 + 17 = 4097, which no longer fits a record of 4096.
    push().push(subscription(service.subscription("/push/201/-")), std::string(3994, 'm'), &outcomes);
    // Still empty right after the push: the failure must not be reported from inside the call,
    // where a caller might not be ready for its handler to run.
    EXPECT_TRUE(outcomes.list.empty());
    ASSERT_TRUE(runUntil(loop_, [&] { return !outcomes.list.empty(); }, 60));
    runUntil(loop_, [] { return false; }, 0.1);
    EXPECT_EQ(outcomes.list, std::vector<std::string>{"payload too large, maximum is 3993"});

    // without a key there is no token: told once, from the loop
    Outcomes keyless;
    // Shares the fixture's client but has a null key. As a local it is gone before TearDown
    // releases the client.
    WebPush::Context keylessContext(client_.get(), nullptr);
    keylessContext.push(subscription(service.subscription("/push/201/-")), "m", &keyless);
    ASSERT_TRUE(runUntil(loop_, [&] { return !keyless.list.empty(); }, 60));
    runUntil(loop_, [] { return false; }, 0.1);
    EXPECT_EQ(keyless.list, std::vector<std::string>{"no vapid key found"});
}

TEST_F(Client, LostAndSilentPeersReportOnce) {
    // One peer returns as soon as it has read the request header, the other keeps reading and
    // never answers, so the first call ends by a lost connection and the second only by the
    // timeout.
    Testing::Peer lost([](Testing::Peer& peer, int fd) { peer.readHeader(fd); });
    Testing::Peer silent([](Testing::Peer& peer, int fd) { peer.drain(fd); });
    // Set before the first push and far below the 30 seconds waited for, so the silent peer's call
    // expires well within the test.
    client_->timeout = 1.0;
    // The example public key doubles as the subscriber's key. These peers never decrypt anything,
    // so it only has to be a key the message can be encrypted to.
    std::string keys = "\"keys\":{\"p256dh\":\"" + std::string(PushTesting::examplePublic) +
                       "\",\"auth\":\"BTBZMqHH6r4Tts7J_aSIgg\"}";
    Outcomes first, second, third;
    push().push(subscription("{\"endpoint\":\"http://localhost:" + std::to_string(lost.port()) + "/p\"," + keys + "}"),
                "m", &first);
    push().push(subscription("{\"endpoint\":\"http://localhost:" + std::to_string(silent.port()) + "/p\"," + keys + "}"),
                "m", &second);
    // No peer is involved here: the scheme alone makes the call fail, and it too must be told
    // through the handler exactly once.
    push().push(subscription("{\"endpoint\":\"ftp://localhost/p\"," + keys + "}"), "m", &third);
    ASSERT_TRUE(runUntil(loop_, [&] { return !first.list.empty() && !second.list.empty() && !third.list.empty(); }, 30));
    runUntil(loop_, [] { return false; }, 0.3);
    EXPECT_EQ(first.list, std::vector<std::string>{"connection lost"});
    EXPECT_EQ(second.list, std::vector<std::string>{"connection expired"});
    EXPECT_EQ(third.list, std::vector<std::string>{"Protocol not supported"});
}

// There is no expectation after the resets: the test passes when the loop runs on without touching
// what has been freed.
TEST_F(Client, TheContextGoesWhileCallsAreInFlight) {
    Testing::Peer silent([](Testing::Peer& peer, int fd) { peer.drain(fd); });
    std::string json = "{\"endpoint\":\"http://localhost:" + std::to_string(silent.port()) +
                       "/p\",\"keys\":{\"p256dh\":\"" + std::string(PushTesting::examplePublic) +
                       "\",\"auth\":\"BTBZMqHH6r4Tts7J_aSIgg\"}}";
    // On the heap so that it can be destroyed in the middle of the test, before the loop runs
    // again.
    auto outcomes = std::make_unique<Outcomes>();
    push().push(subscription(json), "m", outcomes.get());
    // Waits for the accepted connection, so the context is dropped with a call really under way
    // and not before it has started.
    ASSERT_TRUE(runUntil(loop_, [&] { return silent.accepted() == 1; }, 30));
    // the handler may go with the context: nothing reaches it afterwards
    push_.reset();
    // Only after the context: the pending call was given a plain pointer to this handler, so the
    // other order would leave the context holding a dangling one.
    outcomes.reset();
    client_->timeout = 0.5;
    client_.reset();
    // Runs for twice the timeout of 0.5 seconds, long enough for a timer left behind to fire while
    // the test is still watching.
    runUntil(loop_, [] { return false; }, 1.0);
}

// The notification sender over the tables on SQLite.
class Sender : public Client {
protected:
    void SetUp() override {
        Client::SetUp();
        // A skip inside the base SetUp only returns from that function, so it has to be asked for
        // here before going on.
        if (IsSkipped()) return;
        ASSERT_TRUE(Database::Tables(dsn_).create());
        // Settings are built from the connection alone, so the key pair must be in its table
        // before load() is called.
        ASSERT_TRUE(db_.query(std::string("insert into vapid (public, private, subject) values ('") +
                              PushTesting::examplePublic + "', '" + PushTesting::examplePrivate + "', '')"));
        // The sender is given the loop and these options, not the fixture's client or resolver, so
        // the test CA and the private hosts file have to be named again.
        options_.caFile = certs("ca.crt");
        options_.hosts = dir_.file("hosts");
    }
    void subscribe(std::string const& json) {
        ASSERT_TRUE(db_.query("insert into notification_subscriptions (name, subscription, created) values ('n', '" +
                              json + "', 0)"));
    }
    // Each call builds new settings from the tables as they are now. A row added later reaches a
    // running sender only through another load() passed to update().
    std::shared_ptr<Notifications::Settings const> load() {
        return std::make_shared<Notifications::Settings const>(&db_);
    }

    // The base class part is constructed first and destroyed last, so the directory exists before
    // the database is opened in it and outlives the connection.
    Tavolen::Sql::Dsn dsn_{"sqlite://" + dir_.path() + "/config.db"};
    Tavolen::Sql::Connection db_{dsn_};
    Notifications::Context::Options options_;
};

TEST_F(Sender, SendReachesEverySubscriberAndLaterOnesGetWhatIsHeld) {
    Service one(dir_, "one", certs("server.crt"), certs("server.key"));
    Service two(dir_, "two", certs("server.crt"), certs("server.key"));
    Service three(dir_, "three", certs("server.crt"), certs("server.key"));
    subscribe(one.subscription("/push/201/-"));
    // Valid JSON without endpoint or keys. It must be left out without spoiling its neighbours,
    // hence two subscriptions from three rows.
    subscribe("{\"broken\":true}");
    subscribe(two.subscription("/push/410/-"));
    // The services listen on loopback, which is refused unless allowed, as the next test shows.
    options_.allowed = Tavolen::Browse::IpAddresses("127.0.0.0/8", 11);
    Notifications::Context sender(&loop_, load(), options_);
    EXPECT_EQ(sender.settings()->subscriptions().list().size(), 2u);

    // Keeping the returned handle is what holds the notification for later subscribers. The second
    // send discards its handle at once, yet still has to reach both present subscribers, so each
    // service ends with two records.
    auto held = sender.send("first");
    sender.send("dropped");
    ASSERT_TRUE(runUntil(loop_, [&] { return one.records().size() == 2 && two.records().size() == 2; }, 60));
    runUntil(loop_, [] { return false; }, 0.3);

    // a new subscriber gets the notification still held, the others nothing again
    subscribe(three.subscription("/push/201/-"));
    sender.update(load());
    // Of the two notifications sent only the one with a live handle is left, so the new subscriber
    // can get "first" but not "dropped".
    EXPECT_EQ(sender.notifications(), 1u);
    ASSERT_TRUE(runUntil(loop_, [&] { return three.records().size() == 1; }, 60));
    runUntil(loop_, [] { return false; }, 0.3);
    // Still the two from before the update: reloading settings that list the same subscriber again
    // must not repeat a delivery.
    EXPECT_EQ(one.records().size(), 2u);
    EXPECT_EQ(Tavolen::OpenSSL::UrlSafeBase64::decode(three.records()[0].get("text").str()), "first");
}

// Leaves the allowed addresses at their default. One endpoint names the host and one gives the
// address itself, so the check has to work both after a lookup and without one.
TEST_F(Sender, LoopbackEndpointsAreRefusedUnlessAllowed) {
    Testing::Peer peer([](Testing::Peer& p, int fd) { p.drain(fd); });
    subscribe("{\"endpoint\":\"http://localhost:" + std::to_string(peer.port()) + "/p\",\"keys\":{\"p256dh\":\"" +
              std::string(PushTesting::examplePublic) + "\",\"auth\":\"BTBZMqHH6r4Tts7J_aSIgg\"}}");
    subscribe("{\"endpoint\":\"http://127.0.0.1:" + std::to_string(peer.port()) + "/p\",\"keys\":{\"p256dh\":\"" +
              std::string(PushTesting::examplePublic) + "\",\"auth\":\"BTBZMqHH6r4Tts7J_aSIgg\"}}");
    Notifications::Context sender(&loop_, load(), options_);
    // the web-push failures among the process log's lines (the lookup of "localhost"
    // with no name server leaves a line of its own)
    Testing::LogLines log;
    auto failures = [&] { return log.with("failure during webpush"); };
    sender.send("m");
    ASSERT_TRUE(runUntil(loop_, [&] { return failures().size() >= 2; }, 30));
    runUntil(loop_, [] { return false; }, 0.3);
    // The wait stops at two or more lines; comparing the whole list after the extra run also
    // catches a third one.
    EXPECT_EQ(failures(), std::vector<std::string>(2, "failure during webpush notification: endpoint address not allowed"));
    // No connection arrived at all, so the refusal comes before connecting and not after.
    EXPECT_EQ(peer.accepted(), 0);
}

} // namespace
