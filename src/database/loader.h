#pragma once
// The configuration loader: reads every part of the configuration database once when
// it is made, and afterwards rebuilds the parts an update flag names on a short-lived
// "loader" thread, assembles a new snapshot and hands it to its handler on the loop
// of its owner. Requests during a load merge into one follow-up load; every part is
// reloaded each ttl seconds, and the pauses when the earliest of them ends.
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include "base/event/watchers.h"
#include "database/atomicsharedpointer.h"
#include "database/parts.h"
#include "database/snapshot.h"
#include "database/updateflag.h"
#include "sql/core/connection.h"

namespace Tavolen::Sql {
class Connection;
class Dsn;
} // namespace Tavolen::Sql
namespace Config {
class Identifier;
class Rabbit;
} // namespace Config

namespace Database {

class Loader;
class Rabbit;

// The receiver of new snapshots, called on the loader's loop.
class Handler {
public:
    virtual ~Handler() = default;
    virtual void onLoaded(std::shared_ptr<Snapshot> const& snapshot) = 0;
};

// What takes reload requests.
class Reloadable {
public:
    virtual ~Reloadable() = default;
    virtual void reload(UpdateFlag const& flag) = 0;
};

// Holds the (not owned, possibly null) handler and passes snapshots to it.
class Parent {
public:
    explicit Parent(Database::Handler* handler) : handler_(handler) {}
    virtual ~Parent() = default;

    void notify(std::shared_ptr<Snapshot> const& snapshot) {
        if (handler_) handler_->onLoaded(snapshot);
    }

protected:
    Database::Handler* handler_;
};

// Asks for a reload at an absolute Unix time. Its timer never keeps the loop running.
class ReloadScheduler : private Tavolen::Event::TimerHandler {
public:
    ReloadScheduler(Tavolen::Event::Loop* loop, UpdateFlag const& flag, Reloadable* reloadable);
    ReloadScheduler(ReloadScheduler const&) = delete;
    ReloadScheduler& operator=(ReloadScheduler const&) = delete;
    virtual ~ReloadScheduler();

    // the reload is due at this Unix time plus the fraction of the current second;
    // 0 or less: never
    void schedule(long time);

    // the target in loop time (0: none) and the time the timer is armed for (0: not armed)
    double target() const { return target_; }
    double armed() const { return armed_; }

private:
    void onExpired() override;
    void arm(double delay);

    Tavolen::Event::Loop* loop_;
    Tavolen::Event::TimerWatcher timer_;
    UpdateFlag flag_;
    Reloadable* reloadable_;
    double target_ = 0.0;
    double armed_ = 0.0;
};

// What one load offers the part readers. Runs on the thread of the load.
class Source {
public:
    Source(Tavolen::Sql::Connection& sql, Rabbit& rabbit, Config::Identifier const& identifier, int64_t now,
           Loader const& loader)
        : sql(sql), rabbit(rabbit), identifier(identifier), now(now), loader(loader) {}

    Tavolen::Sql::Connection& sql;
    // declarations for the broker go on its connection
    Rabbit& rabbit;
    Config::Identifier const& identifier;
    // the time of the load, whole seconds since 1970
    int64_t const now;
    // the current parts (the DKIM reader reuses keys, the rewrite reader the new pools)
    Loader const& loader;
};

// The reader of each part and the earliest end of the pauses of a pauses part. The
// defaults build the parts that are there so far; a reader that throws ends the load.
struct Readers {
    template <typename T>
    using Reader = std::function<std::shared_ptr<T const>(Source&)>;

    Reader<Local::Addresses> addresses;
    Reader<DKIM::Settings> dkim;
    Reader<Local::DNS> dns;
    Reader<Capacity::Settings> capacities;
    Reader<Local::Pools> pools;
    Reader<Responses::Settings> responses;
    Reader<Rewrites::Settings> rewrites;
    Reader<Local::Names> names;
    Reader<Local::ExternalMtas> externalmtas;
    Reader<Local::MxPatternGroups> mxpatterngroups;
    Reader<Local::IpRangeGroups> iprangegroups;
    Reader<Local::Pauses> pauses;
    Reader<Local::Errors> errors;
    Reader<Local::Tokens> tokens;
    Reader<Local::Suppressions> suppressions;
    Reader<Notifications::Settings> notifications;
    // the earliest end time above 0 of the pauses, 0 when none ends
    std::function<long(Local::Pauses const&)> expires;

    // the readers of the server
    static Readers standard();
};

class Loader : public Tavolen::Event::TimerHandler,
               public Tavolen::Event::SyncHandler,
               public Parent,
               public Reloadable {
public:
    // loads every part on the calling thread; what that first load throws leaves the
    // constructor (there is no server without a first snapshot). The handler hears of
    // later snapshots only. The references must outlive the loader.
    Loader(Tavolen::Event::Loop* loop, Tavolen::Sql::Dsn const& dsn, int64_t ttl, Config::Identifier const& identifier,
           Config::Rabbit const& rabbit, Database::Handler* handler, Readers readers = Readers::standard());
    Loader(Loader const&) = delete;
    Loader& operator=(Loader const&) = delete;
    // waits for a running load
    ~Loader() override;

    // requests the named parts; merged into one follow-up load while a load runs
    void reload(UpdateFlag const& flag) override;
    // forgets the handler and ends the periodic reload; running loads finish silently
    void stop();

    bool busy() const { return thread_.joinable(); }

    std::shared_ptr<Snapshot> snapshot() const { return snapshot_.load(); }
    std::shared_ptr<Local::Addresses const> addresses() const { return addresses_.load(); }
    std::shared_ptr<DKIM::Settings const> dkim() const { return dkim_.load(); }
    std::shared_ptr<Local::DNS const> dns() const { return dns_.load(); }
    std::shared_ptr<Capacity::Settings const> capacities() const { return capacities_.load(); }
    std::shared_ptr<Local::Pools const> pools() const { return pools_.load(); }
    std::shared_ptr<Responses::Settings const> responses() const { return responses_.load(); }
    std::shared_ptr<Rewrites::Settings const> rewrites() const { return rewrites_.load(); }
    std::shared_ptr<Local::Names const> names() const { return names_.load(); }
    std::shared_ptr<Local::ExternalMtas const> externalmtas() const { return externalmtas_.load(); }
    std::shared_ptr<Local::MxPatternGroups const> mxpatterngroups() const { return mxpatterngroups_.load(); }
    std::shared_ptr<Local::IpRangeGroups const> iprangegroups() const { return iprangegroups_.load(); }
    std::shared_ptr<Local::Pauses const> pauses() const { return pauses_.load(); }
    std::shared_ptr<Local::Errors const> errors() const { return errors_.load(); }
    std::shared_ptr<Local::Tokens const> tokens() const { return tokens_.load(); }
    std::shared_ptr<Local::Suppressions const> suppressions() const { return suppressions_.load(); }
    std::shared_ptr<Notifications::Settings const> notifications() const { return notifications_.load(); }

private:
    void onExpired() override;
    void onSynchronize() override;

    void start(UpdateFlag const& flag);
    void run(UpdateFlag flag, int64_t now) noexcept;
    // open: the first load (at the start) may make a missing SQLite file, a reload
    // never does
    void update(UpdateFlag const& flag, int64_t now, Tavolen::Sql::Open open);
    void schedulePauses();
    // the loop's time in whole seconds
    int64_t now() const;

    Tavolen::Event::Loop* loop_;
    Tavolen::Event::TimerWatcher periodic_;
    Tavolen::Event::SyncWatcher wakeup_;
    ReloadScheduler pauseScheduler_;
    Tavolen::Sql::Dsn const& dsn_;
    Config::Identifier const& identifier_;
    Config::Rabbit const& rabbit_;
    Readers readers_;
    UpdateFlag pending_;

    Holder<Local::Addresses> addresses_;
    Holder<DKIM::Settings> dkim_;
    Holder<Local::DNS> dns_;
    Holder<Capacity::Settings> capacities_;
    Holder<Local::Pools> pools_;
    Holder<Responses::Settings> responses_;
    Holder<Rewrites::Settings> rewrites_;
    Holder<Local::Names> names_;
    Holder<Local::ExternalMtas> externalmtas_;
    Holder<Local::MxPatternGroups> mxpatterngroups_;
    Holder<Local::IpRangeGroups> iprangegroups_;
    Holder<Local::Pauses> pauses_;
    Holder<Local::Errors> errors_;
    Holder<Local::Tokens> tokens_;
    Holder<Local::Suppressions> suppressions_;
    Holder<Notifications::Settings> notifications_;
    AtomicSharedPointer<Snapshot> snapshot_;

    std::thread thread_;
};

} // namespace Database
