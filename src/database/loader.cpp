/*
 * Turns reload requests into database loads and publishes what they read. reload() starts a thread
 * when none is joinable and otherwise adds to pending_. The thread runs update(), which stores the
 * named parts one after another, then a snapshot made from the holders, and finally wakes the
 * loop. There onSynchronize() joins the thread and either starts the follow-up load or sets the
 * pause timer and notifies the handler. thread_ and pending_ have no lock and belong to the loop's
 * thread; the loading thread hands its results over through the atomic holders.
 */
#include "database/loader.h"
#include <cmath>
#include <ostream>
#include <stdexcept>
#include "base/logging/global.h"
#include "base/toolbox/threadproperties.h"
#include "capacity/capacities.h"
#include "database/connect.h"
#include "database/rabbit.h"
#include "dkim/settings.h"
#include "amqp/tcp/tcpconnection.h"
#include "config/sections/identifier.h"
#include "config/sections/rabbit.h"
#include "local/addresses.h"
#include "local/dns.h"
#include "local/errors.h"
#include "local/externalmtas.h"
#include "local/iprangegroups.h"
#include "local/mxpatterngroups.h"
#include "local/names.h"
#include "local/pauses.h"
#include "local/pools.h"
#include "local/suppression.h"
#include "local/tokens.h"
#include "responses/settings.h"
#include "rewrites/settings.h"
#include "sql/core/connection.h"
#include "webpush/notifications.h"

namespace Database {

using Tavolen::Logging::Proxy;
namespace Logging = Tavolen::Logging;

// --- ReloadScheduler

ReloadScheduler::ReloadScheduler(Tavolen::Event::Loop* loop, UpdateFlag const& flag, Reloadable* reloadable)
    : loop_(loop), timer_(this, 0.0, 0.0), flag_(flag), reloadable_(reloadable) {}

ReloadScheduler::~ReloadScheduler() {
    if (!timer_.active()) return;
    // the timer was started without a loop reference: give it back before it stops
    loop_->ref();
    timer_.stop();
}

void ReloadScheduler::arm(double delay) {
    // A target that has already passed gives a negative delay; it becomes 0, so the timer is due
    // at once.
    if (delay < 0.0) delay = 0.0;
    // A running timer only gets a new delay. Its loop reference was given back when it started,
    // and a second unref() would upset the loop's count.
    if (timer_.active()) return timer_.set(delay);
    timer_.set(delay);
    timer_.start(loop_);
    loop_->unref();
}

void ReloadScheduler::schedule(long time) {
    if (time <= 0) {
        // A timer that is already running is not stopped; onExpired() finds the target 0 and asks
        // for no reload.
        target_ = 0.0;
        return;
    }
    double now = loop_->now();
    // Keeps the fraction of the current second: with now 1000.25 and time 1010 the target is
    // 1010.25, a delay of exactly 10 seconds.
    target_ = now + (static_cast<double>(time) - std::trunc(now));
    // A timer armed for the same or an earlier moment stays as it is; when it fires too early,
    // onExpired() arms it again for the rest. Only an earlier target has to move it.
    if (armed_ != 0.0 && armed_ <= target_) return;
    arm(target_ - now);
    armed_ = target_;
}

void ReloadScheduler::onExpired() {
    // libev stopped the one-shot timer, which took a loop reference we never held
    loop_->ref();
    // Cleared first, so that the next schedule() does not mistake the expired timer for one still
    // waiting.
    armed_ = 0.0;
    if (target_ == 0.0) return;
    double now = loop_->now();
    // The target was moved back while the timer ran. Armed for 1010.25 with a target of 1030.25,
    // it waits another 20 seconds here instead of reloading.
    if (now < target_) {
        arm(target_ - now);
        armed_ = target_;
        return;
    }
    reloadable_->reload(flag_);
}

// --- Readers

Readers Readers::standard() {
    Readers readers;
    // The broker connection is asked for only when declare() is true; otherwise the reader gets a
    // null connection along with the same queue settings.
    readers.addresses = [](Source& source) {
        Config::Rabbit const& settings = source.rabbit.settings();
        // with rabbitmq-declare false the operator declares the local recipients' queues
        // too (as quorum queues, with scripts/declare-quorum-queues.py)
        Local::Broker broker{settings.declare() ? source.rabbit.connection().connection() : nullptr,
                             {settings.maxPriority(), settings.durable(), settings.lazy(), settings.exchange()}};
        return std::make_shared<Local::Addresses const>(source.sql, broker);
    };
    readers.dkim = [](Source& source) {
        // unchanged rows of the keys in force keep their DNS confirmation
        std::shared_ptr<DKIM::Settings const> previous = source.loader.dkim();
        return std::make_shared<DKIM::Settings const>(&source.sql, previous.get());
    };
    readers.dns = [](Source& source) { return std::make_shared<Local::DNS const>(&source.sql); };
    readers.capacities = [](Source& source) { return std::make_shared<Capacity::Settings const>(&source.sql); };
    readers.pools = [](Source& source) { return std::make_shared<Local::Pools const>(&source.sql); };
    readers.responses = [](Source& source) { return std::make_shared<Responses::Settings const>(&source.sql); };
    readers.rewrites = [](Source& source) {
        // The pools come from the loader's holder, not from this load: the ones just stored when
        // the flag names pools, else those of an earlier load.
        auto pools = source.loader.pools();
        if (!pools) throw std::runtime_error("no pools to read the rewrite rules with");
        return std::make_shared<Rewrites::Settings const>(&source.sql, *pools);
    };
    readers.names = [](Source& source) { return std::make_shared<Local::Names const>(&source.sql); };
    readers.externalmtas = [](Source& source) {
        return std::make_shared<Local::ExternalMtas const>(&source.sql, source.identifier.value());
    };
    readers.mxpatterngroups = [](Source& source) { return std::make_shared<Local::MxPatternGroups const>(&source.sql); };
    readers.iprangegroups = [](Source& source) { return std::make_shared<Local::IpRangeGroups const>(&source.sql); };
    readers.pauses = [](Source& source) {
        return std::make_shared<Local::Pauses const>(&source.sql, source.identifier.value(), source.now);
    };
    readers.errors = [](Source& source) { return std::make_shared<Local::Errors const>(&source.sql, source.identifier.value()); };
    readers.tokens = [](Source& source) { return std::make_shared<Local::Tokens const>(&source.sql); };
    readers.suppressions = [](Source& source) { return std::make_shared<Local::Suppressions const>(&source.sql); };
    readers.notifications = [](Source& source) { return std::make_shared<Notifications::Settings const>(&source.sql); };
    readers.expires = [](Local::Pauses const& pauses) { return static_cast<long>(pauses.expires()); };
    return readers;
}

// --- Loader

Loader::Loader(Tavolen::Event::Loop* loop, Tavolen::Sql::Dsn const& dsn, int64_t ttl, Config::Identifier const& identifier,
               Config::Rabbit const& rabbit, Database::Handler* handler, Readers readers)
    : Parent(handler), loop_(loop), periodic_(this, double(ttl < 1 ? 1 : ttl), double(ttl < 1 ? 1 : ttl)),
      wakeup_(this), pauseScheduler_(loop, UpdateFlag(UpdateFlag::pauses), this), dsn_(dsn), identifier_(identifier),
      rabbit_(rabbit), readers_(std::move(readers)) {
    // Runs before any watcher starts. When it throws, the destructor does not run, and there is no
    // loop reference to give back yet.
    update(UpdateFlag(UpdateFlag::all), now(), Tavolen::Sql::Open::createMissing);
    // neither watcher keeps the loop running
    periodic_.start(loop_);
    loop_->unref();
    wakeup_.start(loop_);
    loop_->unref();
    // The first load does not pass through onSynchronize(), so the pause timer is set here.
    schedulePauses();
}

Loader::~Loader() {
    // Must come first: the running load still uses the holders and, as its last step, wakeup_.
    // Requests left in pending_ are dropped.
    if (thread_.joinable()) thread_.join();
    if (periodic_.active()) {
        loop_->ref();
        periodic_.stop();
    }
    if (wakeup_.active()) {
        loop_->ref();
        wakeup_.stop();
    }
}

int64_t Loader::now() const { return static_cast<int64_t>(loop_->now()); }

void Loader::reload(UpdateFlag const& flag) {
    // The thread stays joinable after run() has ended, until onSynchronize() joins it, so a
    // request in that gap is queued too and thread_ is not overwritten while joinable, which would
    // end the process.
    if (!thread_.joinable()) return start(flag);
    pending_ |= flag;
    Proxy(Global::log, Logging::info) << "[Loader] enqueued " << flag << " to be loaded later (all enqueued: " << pending_
                                      << ")" << std::endl;
}

void Loader::stop() {
    // Only the notification and the periodic timer end here; the pause timer and direct calls of
    // reload() can still start loads.
    handler_ = nullptr;
    if (!periodic_.active()) return;
    loop_->ref();
    periodic_.stop();
}

void Loader::start(UpdateFlag const& flag) {
    // the time is taken here, on the loop's own thread, for the pauses reader
    thread_ = std::thread(&Loader::run, this, flag, now());
}

// The flag is taken by value because the caller's object may be gone or changed while the thread
// runs.
void Loader::run(UpdateFlag flag, int64_t now) noexcept {
    Tavolen::Toolbox::ThreadProperties().setName("loader");
    try {
        Proxy(Global::log, Logging::info) << "[Loader] Reloading " << flag << std::endl;
        // a file that went missing fails the load: the last snapshot stays in force
        update(flag, now, Tavolen::Sql::Open::existingOnly);
        Proxy(Global::log, Logging::info) << "[Loader] Done reloading" << std::endl;
    } catch (std::exception const& error) {
        // Logging can throw as well, and an exception that left this noexcept function would end
        // the process before the loop is woken.
        try {
            Proxy(Global::log, Logging::warning) << "[Loader] database error: " << error.what() << std::endl;
        } catch (...) {
        }
    } catch (...) {
        try {
            Proxy(Global::log, Logging::warning) << "[Loader] database error: unknown error" << std::endl;
        } catch (...) {
        }
    }
    // always: the loop joins this thread and goes on
    wakeup_.synchronize();
}

namespace {

// builds one part when the flag names it and publishes it at once
template <typename T>
void build(UpdateFlag const& flag, uint32_t bit, char const* name, Holder<T>& holder,
           std::function<std::shared_ptr<T const>(Source&)> const& reader, Source& source) {
    // A part that is not named keeps the object of an earlier load.
    if (!flag.has(bit)) return;
    std::shared_ptr<T const> part = reader(source);
    // Checked before the store, so a reader that returns null cannot empty the holder.
    if (!part) throw std::runtime_error(std::string("no ") + name + " were read");
    holder.store(std::move(part));
}

} // namespace

// When a reader throws, the parts stored before it stay in their holders but snapshot_ is not
// replaced. Until the next successful load the single getters can therefore be newer than
// snapshot().
void Loader::update(UpdateFlag const& flag, int64_t now, Tavolen::Sql::Open open) {
    // in utf-8, as every connection to this database
    std::unique_ptr<Tavolen::Sql::Connection> sql = connect(dsn_, open);
    // closed on every path, also when a reader throws (its destructor runs the loop)
    Rabbit rabbit(rabbit_);
    Source source(*sql, rabbit, identifier_, now, *this);
    auto const& r = readers_;
    build(flag, UpdateFlag::addresses, "addresses", addresses_, r.addresses, source);
    build(flag, UpdateFlag::dns, "dns", dns_, r.dns, source);
    build(flag, UpdateFlag::capacities, "capacities", capacities_, r.capacities, source);
    build(flag, UpdateFlag::pools, "pools", pools_, r.pools, source);
    build(flag, UpdateFlag::responses, "responses", responses_, r.responses, source);
    build(flag, UpdateFlag::names, "names", names_, r.names, source);
    build(flag, UpdateFlag::externalmtas, "externalmtas", externalmtas_, r.externalmtas, source);
    build(flag, UpdateFlag::mxpatterngroups, "mxpatterngroups", mxpatterngroups_, r.mxpatterngroups, source);
    build(flag, UpdateFlag::iprangegroups, "iprangegroups", iprangegroups_, r.iprangegroups, source);
    build(flag, UpdateFlag::pauses, "pauses", pauses_, r.pauses, source);
    build(flag, UpdateFlag::errors, "errors", errors_, r.errors, source);
    build(flag, UpdateFlag::tokens, "tokens", tokens_, r.tokens, source);
    build(flag, UpdateFlag::suppressions, "suppressions", suppressions_, r.suppressions, source);
    build(flag, UpdateFlag::notifications, "notifications", notifications_, r.notifications, source);
    // last: the DKIM reader reuses the keys of the current part, the rewrite reader
    // takes the pools stored above
    build(flag, UpdateFlag::dkim, "dkim", dkim_, r.dkim, source);
    build(flag, UpdateFlag::rewrites, "rewrites", rewrites_, r.rewrites, source);
    // Built from all the holders, so a load of pauses alone still gives a complete snapshot, with
    // the other parts taken over from earlier loads.
    snapshot_.store(std::make_shared<Snapshot>(addresses_, dkim_, dns_, capacities_, pools_, responses_, rewrites_, names_,
                                               externalmtas_, mxpatterngroups_, iprangegroups_, pauses_, errors_, tokens_,
                                               suppressions_, notifications_));
    // The snapshot is already stored at this point; a failure here is reported like any other but
    // does not take it back.
    rabbit.finish();
}

void Loader::schedulePauses() {
    auto pauses = pauses_.load();
    // Without a pauses part or an expires function the time is 0, which switches the pause reload
    // off.
    pauseScheduler_.schedule(pauses && readers_.expires ? readers_.expires(*pauses) : 0);
}

void Loader::onSynchronize() {
    if (!thread_.joinable()) return;
    // Waits briefly at most, as waking the loop is the last thing run() does. The join also has to
    // precede start(), which assigns thread_.
    thread_.join();
    if (!pending_.empty()) {
        // Copied and cleared before the new load, so requests arriving during it collect afresh.
        // If dns and pools are requested while pauses load, one follow-up load reads both.
        UpdateFlag flag = pending_;
        pending_.clear();
        // the handler hears only of the last load of a chain
        return start(flag);
    }
    schedulePauses();
    // Reached after a failed load too; the handler then gets the snapshot it may already know.
    notify(snapshot_.load());
}

// If a load is running when the period ends, the request for all parts joins pending_ and absorbs
// the smaller ones there.
void Loader::onExpired() { reload(UpdateFlag(UpdateFlag::all)); }

} // namespace Database
