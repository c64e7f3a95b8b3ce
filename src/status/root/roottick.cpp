/*
 * Drives saving, reporting and cleanup from a repeating timer. RootTick creates a Cleaner when a
 * report is due; the Cleaner's idle and timer handlers call back into RootTick::cleanup(), which
 * sweeps the tree and destroys the Cleaner after the last stage. Each watcher is unreferenced on
 * the loop after its start and referenced again before its stop, and these calls must stay paired.
 */
#include "status/root/roottick.h"
#include <algorithm>
#include <cmath>
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "database/updateflag.h"

namespace Status {

namespace {

void info(char const* text) { Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::info) << text; }

// Whole seconds absorb timer jitter: a report at 100.9 is stored as 100, so with 60 seconds
// between reports a tick at 160.2 is already due.
double whole(double time) { return std::trunc(time); }

} // namespace

// --- Cleaner

Cleaner::Cleaner(Clock const* clock, RootTick* tick)
    : clock_(clock), tick_(tick), started_(clock->now()), timer_(this, box, box), idle_(this) {
    info("[Cleanup] Started");
    if (auto* loop = clock->loop()) {
        // a pass does not keep the loop running (a stopping process does not wait for it)
        timer_.start(loop);
        idle_.start(loop);
        loop->unref();
        loop->unref();
    }
}

Cleaner::~Cleaner() {
    info("[Cleanup] Finished");
    if (auto* loop = clock_->loop()) {
        if (idle_.active()) {
            loop->ref();
            idle_.stop();
        }
        if (timer_.active()) {
            loop->ref();
            timer_.stop();
        }
    }
}

// the step may destroy this cleaner: nothing is touched after it
void Cleaner::onIdle() { tick_->cleanup(); }

// Keeps the pass moving when the loop finds no idle moment.
void Cleaner::onExpired() { tick_->cleanup(); }

// Stages only move forward: with stage 2 current, 0 and 1 give false, 2 gives true, and 3 becomes
// current with a fresh start time.
bool Cleaner::level(uint64_t stage) {
    if (stage < stage_) return false;
    if (stage == stage_) return true;
    stage_ = stage;
    started_ = clock_->now();
    if (auto* loop = clock_->loop()) {
        loop->ref();
        timer_.stop();
        timer_.set(box, box);
        timer_.start(loop);
        loop->unref();
    }
    return true;
}

bool Cleaner::lagging() const { return clock_->now() >= started_ + box; }

// --- RootTick

RootTick::RootTick(Clock const* clock, Tree* tree, Cluster* cluster, double every)
    : clock_(clock), tree_(tree), cluster_(cluster), every_(every), lastreport_(whole(clock->now())), timer_(this, interval, interval) {
    if (auto* loop = clock->loop()) {
        timer_.start(loop);
        // the tick alone does not keep the loop running
        loop->unref();
    }
}

RootTick::~RootTick() {
    if (timer_.active()) {
        clock_->loop()->ref();
        timer_.stop();
    }
    cleaner_.reset();
    save();
}

void RootTick::onExpired() {
    save();
    double now = whole(clock_->now());
    if (now - lastreport_ < every_) return;
    lastreport_ = now;
    memory();
    auto [outgoing, incoming] = tree_->connections();
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::info)
        << "[Connections] " << outgoing << " outgoing, and " << incoming << " incoming";
    // A pass still running at the next report is kept, not restarted.
    if (!cleaner_) cleaner_ = std::make_unique<Cleaner>(clock_, this);
}

void RootTick::save() {
    double now = clock_->now();
    // Since the stored time is a whole second, a save at 10.7 allows the next one just after 15.0.
    if (now - lastsave_ <= saveEvery) return;
    tree_->save();
    lastsave_ = whole(now);
    tree_->flush();
}

void RootTick::cleanup() {
    if (!cleaner_) return;
    for (uint64_t stage = 0; stage < Cleaner::stages; ++stage) {
        if (!cleaner_->level(stage)) continue;
        bool removed = tree_->sweep(stage, sweepCap);
        // While a stage still removes entries and has time left, the step ends here and the next
        // step sweeps the same stage again. A sweep that removes nothing, or a stage out of time,
        // lets the loop go on to the next stage at once.
        if (removed && !cleaner_->lagging()) return;
    }
    tree_->tidy();
    cleaner_.reset();
    // Counts the wait for the next pass from the end of this one.
    lastreport_ = whole(clock_->now());
    memory();
}

void RootTick::interrupt() { cleaner_.reset(); }

void RootTick::onSaved(Database::UpdateFlag const& flag) {
    uint32_t kept = flag.flags & (Database::UpdateFlag::pauses | Database::UpdateFlag::suppressions);
    if (kept != 0 && cluster_) cluster_->publish(kept);
}

void RootTick::memory() const {
    Tree::Memory counts = tree_->memory();
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::info)
        << "[Memory] " << counts.mtas << " MTA IPs, " << counts.pools << " pools, " << counts.groups
        << " domaingroups, " << counts.nodes << " MTA domaingroups, " << counts.domains << " domains, and "
        << counts.ips << " Remote IPs";
}

} // namespace Status
