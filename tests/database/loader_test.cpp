// The loader on each engine (SQLite, PostgreSQL and MariaDB from the fixtures): chains
// of reloads, failing readers, shared parts, stop, the pause scheduler, the periodic
// reload and threads that read the holders while loads store into them.
#include <gtest/gtest.h>
#include <ev.h>
#include <unistd.h>
#include <cstdio>
#include <atomic>
#include <ctime>
#include <thread>
#include "database/connect.h"
#include "capacity/capacities.h"
#include "database/tables.h"
#include "engines.h"
#include "loaderhelpers.h"
#include "local/addresses.h"
#include "local/dns.h"
#include "local/errors.h"
#include "local/names.h"
#include "local/pauses.h"
#include "local/tokens.h"
#include "sql/core/rows.h"

namespace {

using namespace LoaderTest;
using Database::UpdateFlag;

// a names part that carries text, to show an old snapshot stays readable
struct Names : Local::Names {
    Names(Tavolen::Sql::Connection* connection, std::string text) : Local::Names(connection), text(std::move(text)) {}
    std::string const text;
};

// a pauses part that knows when its pause ends
struct Pauses : Local::Pauses {
    explicit Pauses(long end) : end(end) {}
    long const end;
};

class LoaderEngine : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        std::string text = SqlTesting::dsnFor(GetParam(), dir_);
        if (text.empty()) GTEST_SKIP() << "the " << GetParam() << " fixture is not running";
        dsn_ = std::make_unique<Tavolen::Sql::Dsn>(text);
        // the parts that are read already need their tables (on a shared server they may
        // exist already)
        Database::Tables(*dsn_).create();
        storeVapidKey(*dsn_);
        readers_ = Database::Readers::standard();
        // every load reads from the database it connects to
        readers_.dns = [this](Database::Source& source) {
            // the load's connection speaks UTF-8 (quoting on MariaDB depends on it)
            std::string query = GetParam() == "mysql"        ? "select @@character_set_client"
                                : GetParam() == "postgresql" ? "show client_encoding"
                                                             : "select 'UTF8'";
            Tavolen::Sql::Rows rows(&source.sql, query.data(), query.size());
            charset_ = rows.begin() == rows.end() ? "" : (*rows.begin())[0].str();
            return std::make_shared<Local::DNS const>(&source.sql);
        };
        readers_.addresses = [this](Database::Source& source) {
            gate_.pass();
            Local::Broker none;
            return std::make_shared<Local::Addresses const>(source.sql, none);
        };
        readers_.capacities = [this](Database::Source& source) {
            // an engine error of a real query
            if (failCapacities_) Tavolen::Sql::Rows(&source.sql, "select * from loader_no_such_table", 34);
            return std::make_shared<Capacity::Settings const>();
        };
        readers_.names = [this](Database::Source& source) {
            return std::make_shared<Names const>(&source.sql, "load " + std::to_string(++loads_));
        };
    }

    std::unique_ptr<Database::Loader> make(int64_t ttl = 600) {
        return std::make_unique<Database::Loader>(&loop_, *dsn_, ttl, identifier_, *broker_, &handler_, readers_);
    }

    static std::string names(Database::Snapshot const& snapshot) {
        return static_cast<Names const&>(*snapshot.names).text;
    }

    Testing::TempDir dir_;
    std::unique_ptr<Tavolen::Sql::Dsn> dsn_;
    Config::Identifier identifier_{7};
    std::unique_ptr<Config::Rabbit> broker_ = silentBroker();
    Tavolen::Event::ThreadLoop loop_;
    Ticker ticker_{&loop_};
    Recorder handler_;
    Gate gate_;
    LogRecorder log_;
    Database::Readers readers_;
    std::atomic<bool> failCapacities_{false};
    std::atomic<int> loads_{0};
    std::string charset_;  // written by the loads, read after them
};

TEST_P(LoaderEngine, RequestsDuringALoadMergeIntoOneFollowUp) {
    auto loader = make();
    auto first = loader->snapshot();
    ASSERT_TRUE(first);
    EXPECT_TRUE(handler_.snapshots.empty()) << "the first snapshot is not handed over";
    EXPECT_EQ(charset_.substr(0, 4), GetParam() == "mysql" ? "utf8" : "UTF8");

    gate_.arm();
    loader->reload(UpdateFlag(UpdateFlag::addresses));
    gate_.waitForReader();
    loader->reload(UpdateFlag(UpdateFlag::pauses));
    loader->reload(UpdateFlag(UpdateFlag::dns));
    loader->reload(UpdateFlag(UpdateFlag::pauses));
    auto enqueued = log_.matching("[Loader] enqueued");
    ASSERT_EQ(enqueued.size(), 3u);
    EXPECT_EQ(enqueued[0], "I:[Loader] enqueued pauses to be loaded later (all enqueued: pauses)");
    EXPECT_EQ(enqueued[1], "I:[Loader] enqueued dns to be loaded later (all enqueued: dns, pauses)");
    EXPECT_EQ(enqueued[2], "I:[Loader] enqueued pauses to be loaded later (all enqueued: dns, pauses)");
    gate_.open();

    ASSERT_TRUE(ticker_.until([&] { return !handler_.snapshots.empty() && !loader->busy(); }));
    ticker_.until([] { return false; }, 0.2);  // nothing more may follow
    ASSERT_EQ(handler_.snapshots.size(), 1u);
    EXPECT_EQ(log_.matching("[Loader] Reloading"),
              (std::vector<std::string>{"I:[Loader] Reloading addresses", "I:[Loader] Reloading dns, pauses"}));
    EXPECT_EQ(log_.matching("[Loader] Done reloading").size(), 2u);
    auto last = handler_.snapshots[0];
    EXPECT_EQ(last, loader->snapshot());
    EXPECT_NE(last->addresses, first->addresses);
    EXPECT_NE(last->dns, first->dns);
    EXPECT_NE(last->pauses, first->pauses);
    EXPECT_EQ(last->capacities, first->capacities);
}

TEST_P(LoaderEngine, FailedPartKeepsPreviousSnapshotButLaterOnesCarryWhatWasBuilt) {
    auto loader = make();
    auto before = loader->snapshot();
    failCapacities_ = true;
    loader->reload(UpdateFlag(UpdateFlag::addresses | UpdateFlag::dns | UpdateFlag::capacities | UpdateFlag::pools));
    ASSERT_TRUE(ticker_.until([&] { return !handler_.snapshots.empty(); }));
    EXPECT_EQ(handler_.snapshots[0], before) << "the previous snapshot is delivered again";
    auto warnings = log_.matching("[Loader] database error: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("W:", 0), 0u);
    EXPECT_TRUE(log_.matching("[Loader] Done reloading").empty());

    failCapacities_ = false;
    loader->reload(UpdateFlag(UpdateFlag::tokens));
    ASSERT_TRUE(ticker_.until([&] { return handler_.snapshots.size() == 2; }));
    auto after = handler_.snapshots[1];
    EXPECT_NE(after->addresses, before->addresses);
    EXPECT_NE(after->dns, before->dns);
    EXPECT_EQ(after->capacities, before->capacities) << "the failed part and those after it stay";
    EXPECT_EQ(after->pools, before->pools);
}

TEST_P(LoaderEngine, PartsNotNamedAreSharedAndOldSnapshotsStayReadable) {
    auto loader = make();
    auto first = loader->snapshot();
    loader->reload(UpdateFlag(UpdateFlag::pauses));
    ASSERT_TRUE(ticker_.until([&] { return handler_.snapshots.size() == 1; }));
    auto pauses = handler_.snapshots[0];
    EXPECT_NE(pauses->pauses, first->pauses);
    EXPECT_EQ(pauses->addresses, first->addresses);
    EXPECT_EQ(pauses->dkim, first->dkim);
    EXPECT_EQ(pauses->dns, first->dns);
    EXPECT_EQ(pauses->capacities, first->capacities);
    EXPECT_EQ(pauses->pools, first->pools);
    EXPECT_EQ(pauses->responses, first->responses);
    EXPECT_EQ(pauses->rewrites, first->rewrites);
    EXPECT_EQ(pauses->names, first->names);
    EXPECT_EQ(pauses->externalmtas, first->externalmtas);
    EXPECT_EQ(pauses->mxpatterngroups, first->mxpatterngroups);
    EXPECT_EQ(pauses->iprangegroups, first->iprangegroups);
    EXPECT_EQ(pauses->errors, first->errors);
    EXPECT_EQ(pauses->tokens, first->tokens);
    EXPECT_EQ(pauses->suppressions, first->suppressions);
    EXPECT_EQ(pauses->notifications, first->notifications);

    // the empty flag: a new snapshot, every part the same
    loader->reload(UpdateFlag());
    ASSERT_TRUE(ticker_.until([&] { return handler_.snapshots.size() == 2; }));
    auto same = handler_.snapshots[1];
    EXPECT_NE(same, pauses);
    EXPECT_EQ(same->pauses, pauses->pauses);
    EXPECT_EQ(same->names, pauses->names);

    // full reloads share nothing; the first snapshot is still whole
    std::weak_ptr<Local::Names const> firstNames = first->names;
    for (size_t n = 3; n <= 5; ++n) {
        loader->reload(UpdateFlag(UpdateFlag::all));
        ASSERT_TRUE(ticker_.until([&] { return handler_.snapshots.size() == n; }));
    }
    auto full = handler_.snapshots.back();
    EXPECT_NE(full->addresses, first->addresses);
    EXPECT_NE(full->notifications, first->notifications);
    EXPECT_EQ(names(*first), "load 1");
    EXPECT_EQ(names(*full), "load 4");
    handler_.snapshots.clear();
    pauses.reset();
    same.reset();
    first.reset();
    EXPECT_TRUE(firstNames.expired()) << "freed with the last snapshot that held it";
}

TEST_P(LoaderEngine, StoppedLoaderFinishesItsLoadSilently) {
    auto loader = make();
    gate_.arm();
    loader->reload(UpdateFlag(UpdateFlag::all));
    gate_.waitForReader();
    loader->reload(UpdateFlag(UpdateFlag::dns));
    loader->stop();
    gate_.open();
    ASSERT_TRUE(ticker_.until([&] { return log_.matching("[Loader] Done reloading").size() == 2 && !loader->busy(); }));
    EXPECT_TRUE(handler_.snapshots.empty());
    EXPECT_EQ(names(*loader->snapshot()), "load 2");
}

TEST_P(LoaderEngine, FirstLoadFailureLeavesTheConstructor) {
    failCapacities_ = true;
    EXPECT_THROW(make(), std::runtime_error);
    EXPECT_TRUE(log_.matching("[Loader]").empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, LoaderEngine, ::testing::Values("sqlite", "postgresql", "mysql"), SqlTesting::engineName);

// --- the same loader on SQLite only: timers, the loop's count, threads

class LoaderLoop : public ::testing::Test {
protected:
    void SetUp() override { storeVapidKey(dsn_); }

    std::unique_ptr<Database::Loader> make(Database::Readers readers, int64_t ttl = 600) {
        return std::make_unique<Database::Loader>(&loop_, dsn_, ttl, identifier_, *broker_, &handler_, std::move(readers));
    }

    Testing::TempDir dir_;
    Tavolen::Sql::Dsn dsn_{"sqlite://" + dir_.path() + "/config.db"};
    // the server's readers read real tables
    bool schema_ = Database::Tables(dsn_).create();
    Config::Identifier identifier_{7};
    std::unique_ptr<Config::Rabbit> broker_ = silentBroker();
    Tavolen::Event::ThreadLoop loop_;
    Ticker ticker_{&loop_};
    Recorder handler_;
    LogRecorder log_;
};

// Whether the loop's count of referenced watchers is exactly that of a probe: run()
// must return right after the probe's one-shot timer fired (a count too low returns
// before it, a count too high only when the guard breaks the loop).
struct Probe : Tavolen::Event::TimerHandler {
    explicit Probe(Tavolen::Event::Loop* loop) : loop(loop) {}
    bool settles() {
        fired = broken = false;
        struct Guard : Tavolen::Event::TimerHandler {
            explicit Guard(Probe* probe) : probe(probe) {}
            void onExpired() override {
                probe->broken = true;
                probe->loop->stop();
            }
            Probe* probe;
        } guard(this);
        Tavolen::Event::TimerWatcher shot(this, 0.02), stopper(&guard, 5.0);
        shot.start(loop);
        stopper.start(loop);
        loop->unref();
        loop->run();
        loop->ref();
        return fired && !broken;
    }
    void onExpired() override { fired = true; }
    Tavolen::Event::Loop* loop;
    bool fired = false, broken = false;
};

TEST_F(LoaderLoop, WatchersDoNotKeepTheLoopRunning) {
    Probe probe(&loop_);
    {
        auto loader = make(Database::Readers::standard(), 1);
        EXPECT_TRUE(probe.settles());
        loader->reload(UpdateFlag(UpdateFlag::dns));
        ASSERT_TRUE(ticker_.until([&] { return handler_.snapshots.size() == 1; }));
        EXPECT_TRUE(probe.settles());
        loader->stop();
        EXPECT_TRUE(probe.settles());
    }
    EXPECT_TRUE(probe.settles());
}

TEST_F(LoaderLoop, PeriodicReloadLoadsEverything) {
    auto loader = make(Database::Readers::standard(), 1);
    ASSERT_TRUE(ticker_.until([&] { return !handler_.snapshots.empty(); }));
    auto lines = log_.matching("[Loader] Reloading");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], std::string("I:[Loader] Reloading ") +
                            "addresses, dkim, dns, capacities, pools, responses, rewrites, names, externalmtas, "
                            "mxpatterngroups, iprangegroups, pauses, errors, tokens, suppressions, notifications");
    loader->stop();
}

TEST_F(LoaderLoop, PauseEndStartsAPausesReloadAfterIt) {
    long end = long(std::time(nullptr)) + 1;
    std::atomic<long> reloadedAt{0};
    auto readers = Database::Readers::standard();
    int built = 0;
    readers.pauses = [&](Database::Source& source) {
        if (built++ > 0) reloadedAt = long(std::time(nullptr));
        // only pauses that end after the load are read
        return std::make_shared<Pauses const>(end > source.now ? end : 0);
    };
    readers.expires = [](Local::Pauses const& pauses) { return static_cast<Pauses const&>(pauses).end; };
    auto loader = make(readers);
    ASSERT_TRUE(ticker_.until([&] { return !handler_.snapshots.empty(); }, 10));
    EXPECT_EQ(log_.matching("[Loader] Reloading"), std::vector<std::string>{"I:[Loader] Reloading pauses"});
    EXPECT_GE(reloadedAt.load(), end) << "not before the pause ends";
    // the new pauses part ends nothing: no further reload
    ticker_.until([] { return false; }, 1.5);
    EXPECT_EQ(handler_.snapshots.size(), 1u);
}

TEST_F(LoaderLoop, StandardPausesReloadWhenTheFirstPauseEnds) {
    long end = long(loop_.now()) + 1;
    auto sql = Database::connect(dsn_);
    sql->query("insert into paused (server, localip, target, tag, expire) values (0, '', 'a.example', '', " +
               std::to_string(end) + ")");
    auto loader = make(Database::Readers::standard());
    ASSERT_EQ(loader->pauses()->cluster().size(), 1u);
    ASSERT_TRUE(ticker_.until([&] { return !handler_.snapshots.empty(); }, 10));
    EXPECT_EQ(log_.matching("[Loader] Reloading"), std::vector<std::string>{"I:[Loader] Reloading pauses"});
    EXPECT_TRUE(handler_.snapshots[0]->pauses->cluster().empty()) << "the ended pause is left out";
    EXPECT_EQ(handler_.snapshots[0]->pauses->expires(), 0);
}

TEST_F(LoaderLoop, SchedulerKeepsTheEarlierWakeUpAndClears) {
    struct Counter : Database::Reloadable {
        void reload(UpdateFlag const& flag) override {
            ++calls;
            last = flag;
        }
        int calls = 0;
        UpdateFlag last;
    } counter;
    Database::ReloadScheduler scheduler(&loop_, UpdateFlag(UpdateFlag::pauses), &counter);
    double now = loop_.now();
    long base = long(now);
    scheduler.schedule(base + 100);
    EXPECT_DOUBLE_EQ(scheduler.target(), now + 100);
    EXPECT_DOUBLE_EQ(scheduler.armed(), now + 100);
    scheduler.schedule(base + 200);  // later: the armed wake-up stays
    EXPECT_DOUBLE_EQ(scheduler.armed(), now + 100);
    scheduler.schedule(0);  // cleared: the armed wake-up does nothing
    EXPECT_EQ(scheduler.target(), 0.0);
    scheduler.schedule(base);  // due now
    ASSERT_TRUE(ticker_.until([&] { return counter.calls == 1; }, 5));
    EXPECT_EQ(counter.last, UpdateFlag(UpdateFlag::pauses));
    scheduler.schedule(-1);
    ticker_.until([] { return false; }, 0.1);
    EXPECT_EQ(counter.calls, 1);
}

TEST_F(LoaderLoop, WorkersReadHoldersWhileLoadsStore) {
    auto readers = Database::Readers::standard();
    readers.names = [n = std::make_shared<std::atomic<int>>(0)](Database::Source& source) {
        return std::make_shared<Names const>(&source.sql, "load " + std::to_string(++*n));
    };
    auto loader = make(readers);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&] {
            while (!done) {
                auto snapshot = loader->snapshot();
                auto names = loader->names();
                if (!snapshot || !snapshot->pauses || !names) ++bad;
                else if (static_cast<Names const&>(*snapshot->names).text.rfind("load ", 0) != 0) ++bad;
            }
        });
    for (size_t n = 1; n <= 10; ++n) {
        loader->reload(UpdateFlag(n % 2 ? UpdateFlag::all : UpdateFlag::names | UpdateFlag::pauses));
        ASSERT_TRUE(ticker_.until([&] { return handler_.snapshots.size() == n; }));
    }
    done = true;
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(bad, 0);
}

// A database file that goes missing while the server runs (moved away for a moment):
// the reload fails with a warning, the last snapshot stays in force and no empty
// database appears in its place; with the file back, reloads read it again.
TEST_F(LoaderLoop, AMissingDatabaseFileKeepsTheSnapshotAndIsNotMadeAnew) {
    auto loader = make(Database::Readers::standard());
    auto before = loader->snapshot();
    std::string const path = dir_.path() + "/config.db", away = dir_.path() + "/moved.db";
    ASSERT_EQ(std::rename(path.c_str(), away.c_str()), 0);
    loader->reload(UpdateFlag(UpdateFlag::dns));
    ASSERT_TRUE(ticker_.until([&] { return handler_.snapshots.size() == 1; }));
    EXPECT_EQ(handler_.snapshots[0], before);
    EXPECT_EQ(log_.matching("database error"),
              std::vector<std::string>{"W:[Loader] database error: database file " + path + " does not exist"});
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "an empty database was made in its place";

    ASSERT_EQ(std::rename(away.c_str(), path.c_str()), 0);
    loader->reload(UpdateFlag(UpdateFlag::dns));
    ASSERT_TRUE(ticker_.until([&] { return handler_.snapshots.size() == 2; }));
    EXPECT_NE(handler_.snapshots[1]->dns, before->dns);
    EXPECT_EQ(log_.matching("database error").size(), 1u);
}

// anything a reader throws is logged and wakes the loop, not only runtime errors
TEST_F(LoaderLoop, AnyExceptionOfALoadIsLoggedAndWakesTheLoop) {
    std::atomic<int> mode{0};
    auto readers = Database::Readers::standard();
    readers.tokens = [&](Database::Source&) -> std::shared_ptr<Local::Tokens const> {
        if (mode == 1) throw std::logic_error("broken invariant");
        if (mode == 2) throw 42;
        if (mode == 3) return nullptr;
        return std::make_shared<Local::Tokens const>();
    };
    auto loader = make(readers);
    auto before = loader->snapshot();
    struct Case {
        int mode;
        std::string line;
    } cases[] = {{1, "W:[Loader] database error: broken invariant"},
                 {2, "W:[Loader] database error: unknown error"},
                 {3, "W:[Loader] database error: no tokens were read"}};
    size_t n = 0;
    for (auto const& c : cases) {
        log_.clear();
        mode = c.mode;
        loader->reload(UpdateFlag(UpdateFlag::tokens));
        ASSERT_TRUE(ticker_.until([&] { return handler_.snapshots.size() == n + 1; })) << c.line;
        EXPECT_EQ(handler_.snapshots[n++], before);
        EXPECT_EQ(log_.matching("database error"), std::vector<std::string>{c.line});
    }
    EXPECT_TRUE(loader->tokens()) << "a null part is never stored";
}

} // namespace
