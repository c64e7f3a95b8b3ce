// "/testnotification" end to end: a browser-style subscription stored through
// "/subscription", the notifications part loaded anew, and the sender on the main loop
// pushing the payload to a private push service on loopback (tests/webpush/pushservice.py
// over HTTPS with the tlscerts certificates), which decrypts it back to the text and
// checks the sender's VAPID token.
#include <atomic>
#include <gtest/gtest.h>
#include <fstream>
#include <memory>
#include <string>
#include "tools.h"
#include "base/json/value.h"
#include "fixture.h"
#include "http/client/context.h"
#include "http/client/ipaddresses.h"
#include "openssl/crypto/base64.h"
#include "sql/core/connection.h"
#include "sql/core/dsn.h"
#include "stage.h"
#include "../webpush/support.h"
#include "webpush/notifications.h"

namespace {

using WebTesting::status;

std::string certs(char const* name) { return Testing::fixtureDir("tlscerts") + "/" + name; }

TEST(WebTestNotification, ReachesAStoredSubscriptionAndDecryptsToThePayload) {
    if (Testing::fixtureDir("tlscerts").empty()) GTEST_SKIP() << "needs the tlscerts fixture";
    if (!PushTesting::serviceAvailable()) POSTVANE_TOOL_MISSING("needs python3-cryptography");
    // the main loop starts once the sender is there
    WebTesting::Stage stage({}, Web::Tables(), false);
    Tavolen::Sql::Connection db{Tavolen::Sql::Dsn(stage.dsn())};
    ASSERT_TRUE(db.query(std::string("insert into vapid (public, private, subject) values ('") +
                         PushTesting::examplePublic + "', '" + PushTesting::examplePrivate + "', '')"));
    std::ofstream(stage.dir().file("hosts")) << "127.0.0.1 localhost\n";
    Notifications::Context::Options options;
    options.allowed = Tavolen::Browse::IpAddresses("127.0.0.0/8", 11);
    options.caFile = certs("ca.crt");
    options.hosts = stage.dir().file("hosts");
    auto load = [&db] { return std::make_shared<Notifications::Settings const>(&db); };
    auto sender = std::make_unique<Notifications::Context>(stage.main().loop(), load(), options);
    stage.host().notifications(sender.get());
    // the sender goes on the main loop's thread's terms: after the loop, also when a
    // check below ends the test early (the stop is bounded)
    struct Teardown {
        WebTesting::Stage& stage;
        std::unique_ptr<Notifications::Context>& sender;
        ~Teardown() {
            stage.main().stop();
            stage.host().notifications(nullptr);
            sender.reset();
        }
    } teardown{stage, sender};
    stage.main().start();
    std::string cookie = stage.login();
    auto post = [&](std::string const& path, std::string const& form) {
        return stage.send("POST", path, cookie + "content-type: application/x-www-form-urlencoded\r\n", form);
    };

    PushTesting::Service service(stage.dir(), "push", certs("server.crt"), certs("server.key"));
    std::string answer = post("/subscription", "name=laptop&subscription=" +
                                                   WebTesting::encoded(service.subscription("/push/201/-")));
    ASSERT_EQ(status(answer), 200) << answer;
    // the notifications part loaded anew, on the main loop as the application does it
    auto reload = stage.server().context()->application([&](Application*) { sender->update(load()); });
    ASSERT_TRUE(reload->wait(30)) << "the reload of the notifications part did not run on the main loop";

    EXPECT_EQ(status(post("/testnotification", "")), 400);
    answer = post("/testnotification", "payload=" + WebTesting::encoded("Queue \"eu\" is paused ✓"));
    ASSERT_EQ(status(answer), 200) << answer;
    ASSERT_TRUE(WebTesting::eventually([&] { return !service.records().empty(); }, 60)) << "nothing was pushed";
    auto records = service.records();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_FALSE(records[0].contains("decrypt_error")) << records[0].str();
    EXPECT_EQ(Tavolen::OpenSSL::UrlSafeBase64::decode(records[0].get("text").str()), "Queue \"eu\" is paused ✓");
    EXPECT_EQ(records[0].get("token_error").type(), fjson_type_null) << records[0].str();

    // the service records the push before it answers: the exchange ends on the main loop
    // before the loop stops (an open connection finishes on its own, and a stopped loop
    // would leave it behind)
    ASSERT_TRUE(WebTesting::eventually(
        [&] {
            auto open = std::make_shared<std::atomic<std::size_t>>(1);
            auto asked = stage.server().context()->application([sender = sender.get(), open](Application*) {
                *open = sender->client().open() + sender->client().delayed();
            });
            return asked->wait(30) && *open == 0;
        },
        60))
        << "the push exchange did not end on the main loop";
}

} // namespace
