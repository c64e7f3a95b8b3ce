#pragma once
// The root's periodic work on the main loop: the one-second tick saves the tree's
// run-time state (at most once per 5 s), logs the memory and connection report every
// minute (the setting cleanup-interval) and starts a cleanup pass, which `Cleaner` spreads over idle moments and a
// 15-second timer, stage by stage. The tree is met through `RootTick::Tree`; the cluster
// through `RootTick::Cluster` (tests record both). Main loop only.
#include <cstdint>
#include <memory>
#include <utility>
#include "base/event/watchers.h"
#include "status/core/clock.h"

namespace Database {
class UpdateFlag;
}

namespace Status {

class RootTick;

// One cleanup pass: five stages (recipient domains, sending addresses, pools, domain
// groups, remote IPs), each given 15 s. Logs "[Cleanup] Started" when made and
// "[Cleanup] Finished" when destroyed (the pass ended, a snapshot was installed, or the
// root goes).
class Cleaner : private Tavolen::Event::IdleHandler, private Tavolen::Event::TimerHandler {
public:
    static constexpr uint64_t stages = 5;
    static constexpr double box = 15.0;

    Cleaner(Clock const* clock, RootTick* tick);
    Cleaner(Cleaner const&) = delete;
    Cleaner& operator=(Cleaner const&) = delete;
    virtual ~Cleaner();

    // both run one cleanup step; the step may destroy the cleaner
    void onIdle() override;
    void onExpired() override;

    // false for a stage already done; true for the current one; a later stage becomes
    // the current one (its 15 s start now and the timer restarts)
    bool level(uint64_t stage);
    // the current stage has run for 15 s or more
    bool lagging() const;

    uint64_t stage() const { return stage_; }

private:
    Clock const* clock_;
    RootTick* tick_;
    uint64_t stage_ = 0;
    double started_;
    Tavolen::Event::TimerWatcher timer_;
    Tavolen::Event::IdleWatcher idle_;
};

class RootTick : private Tavolen::Event::TimerHandler {
public:
    // What the tick needs of the tree.
    class Tree {
    public:
        // the root's blocks, the sending addresses and the domain groups hand their
        // run-time facts to the saver; then the saver flushes
        virtual void save() = 0;
        virtual void flush() = 0;
        // node counts for the "[Memory] " line: sending addresses, pools (with the
        // default pool), domain groups, sending-address x group nodes, recipient
        // domains, remote IPs
        struct Memory {
            uint64_t mtas = 0, pools = 0, groups = 0, nodes = 0, domains = 0, ips = 0;
        };
        virtual Memory memory() const = 0;
        // the SMTP connections now: outgoing, incoming
        virtual std::pair<uint64_t, uint64_t> connections() const = 0;
        // one sweep of a cleanup stage over at most `cap` entries of each registry it
        // visits; whether it removed anything
        virtual bool sweep(uint64_t stage, uint64_t cap) = 0;
        // the root's per-tag counters drop their silent tags
        virtual void tidy() = 0;

    protected:
        ~Tree() = default;
    };

    // The cluster: other members reload the named tables.
    class Cluster {
    public:
        virtual void publish(uint32_t flags) = 0;

    protected:
        ~Cluster() = default;
    };

    static constexpr double interval = 1.0;
    static constexpr double saveEvery = 5.0;
    static constexpr double reportEvery = 60.0;
    static constexpr uint64_t sweepCap = 100000;

    // starts the one-second timer on the clock's loop (none without a loop: tests call
    // the handlers); `cluster` may be null; `every`: the seconds from the end of one
    // pass to the next report and pass
    RootTick(Clock const* clock, Tree* tree, Cluster* cluster, double every = reportEvery);
    RootTick(RootTick const&) = delete;
    RootTick& operator=(RootTick const&) = delete;
    // ends a running pass without the end-of-pass work, then saves (subject to the 5 s
    // rule)
    virtual ~RootTick();

    // the tick: save, then every 60 s (`every`) the report and a cleanup pass
    void onExpired() override;
    // feeds the saver when more than 5 s passed since the last save
    void save();
    // one step of the running pass (called by the cleaner)
    void cleanup();
    // a snapshot was installed: a running pass ends without the end-of-pass work
    void interrupt();
    // the saver wrote tables: the pauses and suppressions bits go to the cluster
    void onSaved(Database::UpdateFlag const& flag);

    double lastsave() const { return lastsave_; }
    double lastreport() const { return lastreport_; }
    Cleaner const* cleaner() const { return cleaner_.get(); }
    Cleaner* cleaner() { return cleaner_.get(); }

private:
    void memory() const;

    Clock const* clock_;
    Tree* tree_;
    Cluster* cluster_;
    double every_;
    double lastsave_ = 0;
    double lastreport_;
    std::unique_ptr<Cleaner> cleaner_;
    Tavolen::Event::TimerWatcher timer_;
};

} // namespace Status
