// The broker restarted in the middle of a run: the server does not reconnect, it ends
// with "RabbitMQ error: …" for its supervisor, and started again it completes the run.
// Delivery is at least once: a message delivered but not yet acknowledged when the
// broker went away comes back and is delivered again; the test counts and reports those.
// What the first server had parked in its temporary queues (durable, their messages
// persistent) is taken up by the second: every message is delivered within the test.
#include <gtest/gtest.h>
#include <chrono>
#include <iostream>
#include <map>
#include <fstream>
#include "stage.h"

using Acceptance::eventually;
using Acceptance::Stage;

TEST(Faults, BrokerRestartedMidRun) {
    // the broker is restarted: one of the stage's own
    Stage stage(Acceptance::Broker::own);
    ASSERT_TRUE(stage.ready()) << stage.problem();
    // The messages go to the slow peer (half a second for each) over one connection from
    // each sending address: the run lasts some 20 s, and the restart falls in its middle.
    ASSERT_TRUE(stage.createDatabase()) << stage.problem();
    ASSERT_TRUE(stage.sql("insert into capacity (name, domain_maxconnections) values ('slow', 1);"
                          "insert into capacity_rules (pool_id, localip, domain, capacity_id) "
                          "values (-1, '', 'capa.test', last_insert_rowid());"))
        << stage.problem();
    // a message deferred on the way (its connection to the broker lost) comes back soon
    std::string const settings = "retry-interval: 2\n";
    ASSERT_TRUE(stage.startServer(settings)) << stage.serverErrors() << stage.log();
    int const count = 300;
    std::vector<std::string> documents;
    for (int i = 0; i < count; ++i)
        documents.push_back(
            Acceptance::document("b" + std::to_string(i), "user" + std::to_string(i) + "@capa.test", 2048));
    ASSERT_TRUE(stage.publish(documents));
    EXPECT_TRUE(eventually(120, [&] { return stage.received().size() >= 20; })) << stage.log();

    std::string output;
    ASSERT_EQ(stage.brokerScript("restart", &output), 0) << output;
    // nothing can be confirmed or settled once the broker has gone: the server ends soon
    // (not after the bounds it waits for its publishers and SMTP sessions), and its
    // teardown leaves nothing behind for the leak checker
    EXPECT_EQ(stage.waitServer(30), 1) << stage.serverErrors();
    EXPECT_NE(stage.log().find("RabbitMQ error: "), std::string::npos) << stage.log();
    std::size_t before = stage.received().size();

    ASSERT_TRUE(stage.startServer(settings)) << stage.serverErrors() << stage.log();
    Acceptance::Finals finals;
    std::map<std::string, int> taken;
    // until every message is delivered with its result, or nothing moves for 20 s
    std::size_t last = 0;
    auto moved = std::chrono::steady_clock::now();
    eventually(240, [&] {
        finals.take(stage);
        taken = stage.taken();
        if (taken.size() + finals.size() != last) {
            last = taken.size() + finals.size();
            moved = std::chrono::steady_clock::now();
        }
        return (taken.size() >= std::size_t(count) && finals.size() >= std::size_t(count)) ||
               std::chrono::steady_clock::now() - moved > std::chrono::seconds(20);
    });
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
    finals.take(stage);
    std::map<std::string, std::string> queued = stage.drainQueued();  // id → queue
    int duplicates = 0, stranded = 0;
    for (auto const& [id, times] : taken) duplicates += times - 1;
    for (int i = 0; i < count; ++i) {
        std::string id = "b" + std::to_string(i);
        bool delivered = taken.count(id) && finals.success.count(id);
        EXPECT_TRUE(delivered) << id << (queued.count(id) ? " still in " + queued[id] : " lost");
        if (!delivered && queued.count(id) && queued[id] != "outbox") ++stranded;
    }
    EXPECT_EQ(stranded, 0);
    EXPECT_TRUE(finals.failure.empty());
    RecordProperty("taken before the restart", int(before));
    RecordProperty("delivered twice", duplicates);
    RecordProperty("results twice", int(finals.twice.size()));
    RecordProperty("stranded", stranded);
    std::cout << "taken before the broker restart: " << before << ", delivered: " << taken.size()
              << ", twice: " << duplicates << " (results twice: " << finals.twice.size()
              << "), stranded in parking queues: " << stranded << std::endl;
}
