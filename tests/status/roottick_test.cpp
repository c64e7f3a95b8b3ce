// The root's tick against a recording tree: the 5-second save rule, the cluster notice,
// the minute report (or the set period's) and the cleanup pass with its stages and
// 15-second boxes. The clock is set by the tests and the handlers are called by hand;
// the process log is captured.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "database/updateflag.h"
#include "status/core/clock.h"
#include "status/root/roottick.h"
#include "infolines.h"

namespace {

using Lines = std::vector<std::string>;

// Records what the tick asks; `removing[k]` sweeps of stage k still remove something
// (-1: every sweep does).
class Tree : public Status::RootTick::Tree, public Status::RootTick::Cluster {
public:
    void save() override { calls.push_back("save"); }
    void flush() override { calls.push_back("flush"); }
    Memory memory() const override { return counts; }
    std::pair<uint64_t, uint64_t> connections() const override { return {3, 4}; }
    bool sweep(uint64_t stage, uint64_t cap) override {
        calls.push_back("sweep " + std::to_string(stage));
        caps.push_back(cap);
        int& left = removing[stage];
        if (left == 0) return false;
        if (left > 0) --left;
        return true;
    }
    void tidy() override { calls.push_back("tidy"); }
    void publish(uint32_t flags) override { published.push_back(flags); }

    Memory counts{16, 2, 30, 40, 500, 60};
    int removing[5] = {0, 0, 0, 0, 0};
    Lines calls;
    std::vector<uint64_t> caps;
    std::vector<uint32_t> published;
};

class RootTicks : public ::testing::Test {
protected:
    RootTicks() { clock.set(1000.0); }
    void start() { tick = std::make_unique<Status::RootTick>(&clock, &tree, &tree); }
    void start(double every) { tick = std::make_unique<Status::RootTick>(&clock, &tree, &tree, every); }
    // the tick at a time, then what it asked
    Lines at(double time) {
        clock.set(time);
        tree.calls.clear();
        tick->onExpired();
        return tree.calls;
    }
    Lines step() {
        tree.calls.clear();
        tick->cleanup();
        return tree.calls;
    }

    StatusTest::InfoLines log;
    Status::Clock clock{nullptr};
    Tree tree;
    std::unique_ptr<Status::RootTick> tick;
};

std::string const memory = "[Memory] 16 MTA IPs, 2 pools, 30 domaingroups, 40 MTA domaingroups, 500 domains, and 60 Remote IPs";

TEST_F(RootTicks, SavesAtMostOncePerFiveSeconds) {
    clock.set(100.0);
    start();
    clock.set(100.7);
    tick->save();
    EXPECT_EQ(tick->lastsave(), 100.0);
    EXPECT_EQ(tree.calls, (Lines{"save", "flush"}));
    tree.calls.clear();
    clock.set(105.0);
    tick->save();
    EXPECT_TRUE(tree.calls.empty());
    clock.set(105.01);
    tick->save();
    EXPECT_EQ(tree.calls, (Lines{"save", "flush"}));
    EXPECT_EQ(tick->lastsave(), 105.0);
    // the tick saves too, under the same rule
    EXPECT_EQ(at(108.0), Lines{});
    EXPECT_EQ(at(110.5), (Lines{"save", "flush"}));
    // the destructor saves, under the same rule
    tree.calls.clear();
    clock.set(115.0);
    tick.reset();
    EXPECT_TRUE(tree.calls.empty());
    start();
    clock.set(120.0);
    tick.reset();
    EXPECT_EQ(tree.calls, (Lines{"save", "flush"}));
}

TEST_F(RootTicks, ClusterHearsOnlyPausesAndSuppressions) {
    start();
    tick->onSaved(Database::UpdateFlag(Database::UpdateFlag::addresses));
    EXPECT_TRUE(tree.published.empty());
    tick->onSaved(Database::UpdateFlag(Database::UpdateFlag::all));
    tick->onSaved(Database::UpdateFlag(Database::UpdateFlag::pauses | Database::UpdateFlag::capacities));
    EXPECT_EQ(tree.published, (std::vector<uint32_t>{0x4800, 0x800}));
}

// with nothing to remove one step runs every stage and ends the pass
TEST_F(RootTicks, MinuteReportAndAPassOverEmptyRegistries) {
    start();
    log.take();
    EXPECT_EQ(at(1059.9), (Lines{"save", "flush"}));
    EXPECT_TRUE(log.take().empty());
    at(1060.2);
    EXPECT_EQ(log.take(), (Lines{memory, "[Connections] 3 outgoing, and 4 incoming", "[Cleanup] Started"}));
    ASSERT_NE(tick->cleaner(), nullptr);
    EXPECT_EQ(tick->lastreport(), 1060.0);
    clock.set(1070.6);
    EXPECT_EQ(step(), (Lines{"sweep 0", "sweep 1", "sweep 2", "sweep 3", "sweep 4", "tidy"}));
    EXPECT_EQ(tree.caps, (std::vector<uint64_t>(5, 100000)));
    EXPECT_EQ(tick->cleaner(), nullptr);
    EXPECT_EQ(log.take(), (Lines{"[Cleanup] Finished", memory}));
    // the next report comes 60 s after the end of the pass
    EXPECT_EQ(tick->lastreport(), 1070.0);
    at(1129.9);
    EXPECT_TRUE(log.take().empty());
    at(1130.0);
    EXPECT_EQ(log.take().size(), 3u);
}

// the setting cleanup-interval: the report and the pass come that many seconds after the
// start and after the end of each pass
TEST_F(RootTicks, ThePeriodOfTheReportIsTheSetting) {
    start(5.0);
    log.take();
    at(1004.9);
    EXPECT_TRUE(log.take().empty());
    at(1005.0);
    EXPECT_EQ(log.take(), (Lines{memory, "[Connections] 3 outgoing, and 4 incoming", "[Cleanup] Started"}));
    clock.set(1007.3);
    step();
    EXPECT_EQ(tick->cleaner(), nullptr);
    EXPECT_EQ(log.take(), (Lines{"[Cleanup] Finished", memory}));
    at(1011.9);
    EXPECT_TRUE(log.take().empty());
    at(1012.0);
    EXPECT_EQ(log.take().size(), 3u);
    ASSERT_NE(tick->cleaner(), nullptr);
}

TEST_F(RootTicks, StagesRepeatWhileTheyRemoveWithinTheirBox) {
    start();
    at(1060.0);
    tree.removing[0] = 1;   // one more sweep of the domains removes something
    tree.removing[1] = -1;  // the sending addresses keep removing
    EXPECT_EQ(step(), (Lines{"sweep 0"}));
    EXPECT_EQ(step(), (Lines{"sweep 0", "sweep 1"}));
    clock.advance(14.9);
    EXPECT_EQ(step(), (Lines{"sweep 1"}));
    // 15 s in its stage: it gives way in the same step
    clock.advance(0.1);
    EXPECT_EQ(step(), (Lines{"sweep 1", "sweep 2", "sweep 3", "sweep 4", "tidy"}));
    EXPECT_EQ(tick->cleaner(), nullptr);
}

TEST_F(RootTicks, AnInstallEndsThePassWithoutTheEndOfPassWork) {
    start();
    at(1060.0);
    tree.removing[2] = -1;
    step();
    EXPECT_EQ(tick->cleaner()->stage(), 2u);
    log.take();
    tick->interrupt();
    EXPECT_EQ(tick->cleaner(), nullptr);
    EXPECT_EQ(log.take(), (Lines{"[Cleanup] Finished"}));
    EXPECT_EQ(step(), Lines{});  // nothing runs without a pass
    // the next pass comes with the next minute report and starts with stage 0
    tree.removing[2] = 0;
    at(1120.0);
    EXPECT_EQ(tick->cleaner()->stage(), 0u);
    EXPECT_EQ(step().front(), "sweep 0");
}

} // namespace
