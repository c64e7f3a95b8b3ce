// The reload notices of the form POST handlers as the cluster carries them: the web
// server's host hands each notice to a cluster membership on the private broker of the
// rabbitmq fixture, as the running program does, and the member hears it back from the
// cluster exchange (every member does, the sender included). One notice per change,
// naming its part; a refused request sends none.
#include <gtest/gtest.h>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "amqp/tcp/address.h"
#include "cluster/connection.h"
#include "cluster/handler.h"
#include "database/updateflag.h"
#include "stage.h"
#include "../rabbit/support.h"

namespace {

using Database::UpdateFlag;
using WebTesting::status;

// what the membership reports, read by the test's thread
class Member : public Cluster::Handler {
public:
    void onReload(Cluster::Connection*, Database::UpdateFlag flag) override {
        std::lock_guard<std::mutex> guard(lock_);
        reloads_.push_back(flag.flags);
    }
    void onError(Cluster::Connection*, char const* message) override {
        std::lock_guard<std::mutex> guard(lock_);
        errors_.push_back(message);
    }
    void onClosed(Cluster::Connection*) override {}
    std::vector<uint32_t> reloads() {
        std::lock_guard<std::mutex> guard(lock_);
        return reloads_;
    }
    std::vector<std::string> errors() {
        std::lock_guard<std::mutex> guard(lock_);
        return errors_;
    }

private:
    std::mutex lock_;
    std::vector<uint32_t> reloads_;
    std::vector<std::string> errors_;
};

// a member without sending addresses
class NoAddresses : public Cluster::Addresses {
public:
    std::size_t operator()(Visitor const&) const override { return 0; }
};

TEST(WebBrokerNotices, PostHandlersAnnounceThroughTheCluster) {
    if (RabbitTest::broker("port").empty()) GTEST_SKIP() << "no broker fixture";
    AMQP::Address address(RabbitTest::plainAddress());
    Cluster::Profile profile;
    profile.amqp = &address;
    profile.outbox = "outbox-web-" + std::to_string(getpid());
    profile.url = "http://127.0.0.1:8485/";
    profile.database = "sqlite:///tmp/db";
    NoAddresses addresses;
    Member member;
    // the membership lives on the main loop, which starts once it is there
    WebTesting::Stage stage({}, Web::Tables(), false);
    auto cluster = std::make_unique<Cluster::Connection>(stage.main().loop(), &member, addresses, profile, address,
                                                         "cluster-web-" + std::to_string(getpid()), false);
    stage.host().forward([&cluster](UpdateFlag const& flag) { cluster->publish(flag); });
    stage.main().start();
    std::string cookie = stage.login();

    struct Case {
        char const* path;
        char const* form;
        // the notice it sends, 0 for none
        uint32_t flag;
    };
    Case const cases[] = {
        {"/suppression", "value=a%40x.example&code=550", UpdateFlag::suppressions},
        {"/suppression", "value=b%40x.example&code=450", 0},
        {"/paused", "from=*&to=*&tag=*", UpdateFlag::pauses},
        {"/paused", "from=eu", 0},
        {"/capacity", "name=warm", UpdateFlag::capacities},
        {"/capacityschedulestep", "schedule_id=1&capacity_id=1&day=3", UpdateFlag::capacities},
        {"/iprangegroups", "name=offices", UpdateFlag::iprangegroups},
        {"/dkimkeytoggle", "id=0", 0},
        {"/error", "pool=%2A&domain=a.example&code=550&description=no", UpdateFlag::errors},
    };
    std::vector<uint32_t> expected;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path + std::string("?") + c.form);
        std::string answer =
            stage.send("POST", c.path, cookie + "content-type: application/x-www-form-urlencoded\r\n", c.form);
        EXPECT_EQ(status(answer), c.flag ? 200 : 400) << answer;
        if (!c.flag) continue;
        expected.push_back(c.flag);
        // each notice is heard before the next request, so that their order is known
        ASSERT_TRUE(WebTesting::eventually([&] { return member.reloads().size() >= expected.size(); }, 60))
            << "no notice came back; errors: " << member.errors().size();
    }
    // a refusal sent nothing, neither in between nor at the end
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(member.reloads(), expected);
    EXPECT_EQ(stage.host().notices(), expected);
    EXPECT_TRUE(member.errors().empty());

    stage.main().stop();
    cluster.reset();
}

} // namespace
