// What a kill -9 leaves on the broker while messages move between its places: every
// message once, but for those then in a move (its copy written, the original not yet
// settled). Each such original is a delivery not yet acknowledged, so their number is
// bounded by the consumers' prefetch (`rabbitmq-qos`): the copies written and not yet
// confirmed (the confirm windows), and those confirmed whose original its last owner had
// not let go of yet. The server is killed in the middle of a steady stream of moves, the
// queues are emptied, and each message's copies counted.
#include <gtest/gtest.h>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include "fixture.h"
#include "stage.h"

using Acceptance::document;
using Acceptance::eventually;
using Acceptance::Stage;

namespace {

struct Left {
    std::size_t missing = 0, extra = 0;
};

// what the queues hold of the documents once the server is gone
Left left(Stage& stage, std::vector<std::string> const& ids) {
    std::map<std::string, int> copies;
    stage.drainQueued(&copies);
    Left out;
    for (auto const& id : ids) {
        auto found = copies.find(id);
        if (found == copies.end()) ++out.missing;
        else out.extra += std::size_t(found->second - 1);
    }
    return out;
}

} // namespace

// Messages to a peer that answers 451 to every recipient, retried every 3 s: each retry
// goes into the delay queue of 2 s, comes back a second early and hops into the one of
// 1 s, so the outbox and two delay queues see a steady stream of copies (a publish, its
// confirm, the original acknowledged). Killed in the middle of it, the server leaves
// every message at least once, and twice no more than its consumer held unacknowledged.
TEST(Kills, AKillDuringABurstOfHopsLeavesTwiceOnlyWhatWasInAMove) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer("retry-interval: 3\nmax-attempts: 1000\nmax-delivertime: 600\n"
                                  "rabbitmq-throttle: 10\nrabbitmq-publishers: 1\nrabbitmq-qos: 40\n"))
        << stage.serverErrors() << stage.log();
    std::vector<std::string> documents, ids;
    for (int i = 0; i < 600; ++i) {
        ids.push_back("h" + std::to_string(i));
        documents.push_back(document(ids.back(), "u" + std::to_string(i) + "@tempfail.test", 512));
    }
    ASSERT_TRUE(stage.publish(documents));
    // every message refused at least twice: the hops go on in a steady stream
    auto refusals = [&] {
        std::size_t n = 0;
        for (auto const& event : stage.events()) n += event.find("\"refused\"") != std::string::npos;
        return n;
    };
    ASSERT_TRUE(eventually(60, [&] { return refusals() >= 2 * ids.size(); })) << stage.queues();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stage.stopServer(SIGKILL);
    Left found = left(stage, ids);
    EXPECT_EQ(found.missing, 0u) << stage.queues();
    EXPECT_LE(found.extra, 40u) << stage.queues();
}
