#pragma once
// The saver: takes run-time facts of the delivery state on the main thread (error-rule
// hits, sending IPs, pauses and suppressions decided by response rules, capacity
// schedule states) into queues, and writes them on a short-lived "database-saver"
// thread, so that the main loop never waits for the database.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>
#include "base/event/watchers.h"
#include "database/updateflag.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"

namespace Tavolen::Sql {
class Connection;
class Dsn;
} // namespace Tavolen::Sql
namespace Config {
class Rabbit;
}
namespace Status {
class Clock;
}

namespace Database {

// Told, on the main thread, after every flush which configuration parts it changed.
class SaveHandler {
public:
    virtual ~SaveHandler() = default;
    virtual void onSaved(UpdateFlag const& flag) = 0;
};

class Saver : public Tavolen::Event::SyncHandler {
public:
    // Nothing is written at construction. The clock gives the current time (the
    // delivery tree's clock; wall time when null); the references must outlive the
    // saver.
    Saver(Tavolen::Event::Loop* loop, Tavolen::Sql::Dsn const& dsn, Config::Rabbit const& rabbit, int32_t server,
          SaveHandler* handler, Status::Clock const* clock = nullptr);
    Saver(Saver const&) = delete;
    Saver& operator=(Saver const&) = delete;
    // waits for a flush under way, then writes what is still queued (the handler is not
    // told)
    virtual ~Saver();

    // hits of an error rule (0 queues nothing; counts of one rule add up)
    void error(unsigned long id, unsigned long count);
    // a sending address of this server
    void ip(Tavolen::Dns::IpAddress const& address);
    // a pause decided by a response rule; expire 0: no end
    void pause(std::string const& localip, std::string const& target, std::string const& tag, bool cluster, long expire);
    // a suppression decided by a response rule; the first per value stays
    void suppress(char const* value, int code, std::string const& extended, std::string const& description);
    // a new schedule state (the first day per pair stays), or a touch of a stored one
    void state(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::Hostname const& domain, unsigned long day);
    void state(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::Hostname const& domain);

    // starts a flush when none runs and something is queued or due
    void flush();

    bool busy() const { return watcher_.active(); }

    // the broker address as written into the ips table: the address in use without its
    // password
    static std::string brokerAddress(Config::Rabbit const& rabbit);

private:
    using Pair = std::pair<Tavolen::Dns::IpAddress, Tavolen::Dns::Hostname>;
    struct Suppression {
        int code;
        std::string extended;
        std::string description;
    };
    struct Pause {
        std::string localip, target, tag;
        bool cluster;
        int64_t expire;
    };
    // the queues, guarded by the mutex
    struct Queues {
        std::map<uint64_t, uint64_t> errors;
        std::map<Pair, uint64_t> states;
        std::vector<Pair> seen;
        std::vector<Tavolen::Dns::IpAddress> ips;
        // in the order queued; the set keeps the first per value
        std::vector<std::pair<std::string, Suppression>> suppressions;
        std::unordered_set<std::string> suppressed;
        std::vector<Pause> pauses;
        bool empty() const;
    };

    void onSynchronize() override;

    int64_t now() const;
    void start();
    // the flush thread
    void run(int64_t now, bool daily, bool expiry) noexcept;
    void steps(Tavolen::Sql::Connection* sql, int64_t now, bool daily, bool expiry);
    // takes one queue under the lock
    template <typename T>
    T take(T Queues::*member);

    UpdateFlag flusherrors(Tavolen::Sql::Connection* sql);
    UpdateFlag flushstates(Tavolen::Sql::Connection* sql, int64_t now);
    UpdateFlag flushseen(Tavolen::Sql::Connection* sql, int64_t now);
    UpdateFlag fluships(Tavolen::Sql::Connection* sql);
    UpdateFlag flushsuppressions(Tavolen::Sql::Connection* sql);
    UpdateFlag flushpauses(Tavolen::Sql::Connection* sql);
    UpdateFlag flushjump(Tavolen::Sql::Connection* sql, int64_t now);
    UpdateFlag flushexpired(Tavolen::Sql::Connection* sql, int64_t now);

    Tavolen::Event::Loop* loop_;
    Tavolen::Event::SyncWatcher watcher_;
    Tavolen::Sql::Dsn const& dsn_;
    Config::Rabbit const& rabbit_;
    int32_t server_;
    SaveHandler* handler_;
    Status::Clock const* clock_;

    // written by the flush thread while busy, read on the main thread when idle
    UpdateFlag collected_;
    int64_t lastDay_ = 0;
    int64_t lastExpiry_ = 0;

    std::mutex mutex_;
    Queues queues_;
    std::thread thread_;
};

} // namespace Database
