#include "database/saver.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <ostream>
#include <stdexcept>
#include "amqp/tcp/address.h"
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "base/toolbox/threadproperties.h"
#include "config/sections/rabbit.h"
#include "database/connect.h"
#include "database/statements.h"
#include "sql/core/connection.h"
#include "sql/core/statement.h"
#include "status/core/clock.h"

namespace Database {

namespace Logging = Tavolen::Logging;
using Tavolen::Logging::Proxy;
using Tavolen::Sql::Statement;

namespace {

constexpr int64_t day = 86400;

// the numeric text of an address; throws with the system's text when there is none
std::string text(Tavolen::Dns::IpAddress const& address) {
    char buffer[INET6_ADDRSTRLEN] = {};
    int family = address.version() == 6 ? AF_INET6 : AF_INET;
    if (address.version() != 4 && address.version() != 6) errno = EAFNOSUPPORT;
    else if (inet_ntop(family, address.data(), buffer, sizeof buffer)) return buffer;
    throw std::runtime_error(std::strerror(errno));
}

// Runs one statement. Refused: the statement was incomplete, or a value did not fit its
// column, so it did not run.
struct Run {
    bool ok = false;
    bool refused = false;
};

Run run(Statement& statement) {
    Run result;
    result.refused = !statement.complete();
    result.ok = !result.refused && statement.execute();
    return result;
}

// one warning per step and flush for the entries the statement layer refused
class Refusals {
public:
    explicit Refusals(char const* step) : step_(step) {}
    ~Refusals() {
        if (count_ == 0) return;
        try {
            Proxy(Global::log, Logging::warning) << "database error: " << step_ << ": " << count_
                                                 << " entries not written, a value does not fit in 32 bits";
        } catch (...) {
        }
    }
    Run operator()(Statement& statement) {
        Run result = run(statement);
        if (result.refused) ++count_;
        return result;
    }
    // an entry left out before its statement
    void refuse() { ++count_; }

private:
    char const* step_;
    std::size_t count_ = 0;
};

} // namespace

bool Saver::Queues::empty() const {
    return errors.empty() && states.empty() && seen.empty() && ips.empty() && suppressions.empty() && pauses.empty();
}

Saver::Saver(Tavolen::Event::Loop* loop, Tavolen::Sql::Dsn const& dsn, Config::Rabbit const& rabbit, int32_t server,
             SaveHandler* handler, Status::Clock const* clock)
    : loop_(loop), watcher_(this), dsn_(dsn), rabbit_(rabbit), server_(server), handler_(handler), clock_(clock) {}

Saver::~Saver() {
    // the flush under way first, then one last flush for what was queued meanwhile
    if (thread_.joinable()) thread_.join();
    if (watcher_.active()) watcher_.stop();
    flush();
    if (thread_.joinable()) thread_.join();
    if (watcher_.active()) watcher_.stop();
}

// the days, times and expiries it stores are dates: the wall clock's
int64_t Saver::now() const { return clock_ ? int64_t(clock_->wall()) : static_cast<int64_t>(std::time(nullptr)); }

// --- feeding, on the main thread

void Saver::error(unsigned long id, unsigned long count) {
    if (count == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.errors[id] += count;
}

void Saver::ip(Tavolen::Dns::IpAddress const& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.ips.push_back(address);
}

void Saver::pause(std::string const& localip, std::string const& target, std::string const& tag, bool cluster,
                  long expire) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.pauses.push_back(Pause{localip, target, tag, cluster, expire});
}

void Saver::suppress(char const* value, int code, std::string const& extended, std::string const& description) {
    if (!value) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queues_.suppressed.insert(value).second) return;
    queues_.suppressions.emplace_back(value, Suppression{code, extended, description});
}

void Saver::state(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::Hostname const& domain, unsigned long day) {
    if (domain.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.states.emplace(Pair(local, domain), day);
}

void Saver::state(Tavolen::Dns::IpAddress const& local, Tavolen::Dns::Hostname const& domain) {
    if (domain.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.seen.emplace_back(local, domain);
}

// --- flushing

void Saver::flush() {
    if (watcher_.active()) return;
    // the previous flush thread has ended (it woke the loop); join it here at the latest
    if (thread_.joinable()) thread_.join();
    int64_t current = now();
    bool daily = lastDay_ != current / day * day;
    bool expiry = current - lastExpiry_ > 60;
    bool empty;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        empty = queues_.empty();
    }
    if (empty && !daily && !expiry) return;
    collected_.clear();
    watcher_.start(loop_);
    thread_ = std::thread(&Saver::run, this, current, daily, expiry);
}

void Saver::onSynchronize() {
    if (thread_.joinable()) thread_.join();
    UpdateFlag flag = collected_;
    watcher_.stop();
    if (handler_) handler_->onSaved(flag);
}

void Saver::run(int64_t now, bool daily, bool expiry) noexcept {
    Tavolen::Toolbox::ThreadProperties().setName("database-saver");
    try {
        // the running server never makes an empty database where its file went missing
        std::unique_ptr<Tavolen::Sql::Connection> sql = connect(dsn_, Tavolen::Sql::Open::existingOnly);
        steps(sql.get(), now, daily, expiry);
    } catch (std::exception const& error) {
        try {
            Proxy(Global::log, Logging::warning) << "database error: " << error.what();
        } catch (...) {
        }
    }
    watcher_.synchronize();
}

template <typename T>
T Saver::take(T Queues::*member) {
    T taken;
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(taken, queues_.*member);
    return taken;
}

void Saver::steps(Tavolen::Sql::Connection* sql, int64_t now, bool daily, bool expiry) {
    auto has = [this](auto Queues::*member) {
        std::lock_guard<std::mutex> lock(mutex_);
        return !(queues_.*member).empty();
    };
    if (has(&Queues::errors)) collected_ |= flusherrors(sql);
    if (has(&Queues::states)) collected_ |= flushstates(sql, now);
    if (has(&Queues::seen)) collected_ |= flushseen(sql, now);
    if (has(&Queues::ips)) collected_ |= fluships(sql);
    if (has(&Queues::suppressions)) collected_ |= flushsuppressions(sql);
    if (has(&Queues::pauses)) collected_ |= flushpauses(sql);
    if (daily) collected_ |= flushjump(sql, now);
    if (expiry) collected_ |= flushexpired(sql, now);
}

UpdateFlag Saver::flusherrors(Tavolen::Sql::Connection* sql) {
    UpdateFlag flag;
    Refusals refusals("flusherrors");
    for (auto const& [id, count] : take(&Queues::errors)) {
        // the hit counter is a 32-bit column: a larger sum would fail or be cut by the engine
        if (count > uint64_t(INT32_MAX)) {
            refusals.refuse();
            continue;
        }
        Statement statement(sql, q_update_error_occurrences);
        statement << count << id;
        if (refusals(statement).ok) flag |= UpdateFlag(UpdateFlag::errors);
    }
    return flag;
}

UpdateFlag Saver::flushstates(Tavolen::Sql::Connection* sql, int64_t now) {
    UpdateFlag flag;
    Refusals refusals("flushstates");
    for (auto const& [pair, number] : take(&Queues::states)) {
        std::string local = text(pair.first), domain = pair.second.ascii();
        Statement insert(sql, q_insert_capacity_state);
        insert << number << now << local << domain;
        Run inserted = refusals(insert);
        if (inserted.ok) {
            flag |= UpdateFlag(UpdateFlag::capacities);
            continue;
        }
        if (inserted.refused) continue;
        Statement update(sql, q_update_capacity_state);
        update << number << now << local << domain;
        if (refusals(update).ok) flag |= UpdateFlag(UpdateFlag::capacities);
    }
    return flag;
}

UpdateFlag Saver::flushseen(Tavolen::Sql::Connection* sql, int64_t now) {
    UpdateFlag flag;
    Refusals refusals("flushseen");
    // a touch never stores the start of a day, which the daily step would take for its own
    int64_t stamp = now % day == 0 ? now + 1 : now;
    for (auto const& pair : take(&Queues::seen)) {
        Statement statement(sql, q_touch_capacity_state);
        statement << stamp << text(pair.first) << std::string(pair.second.ascii());
        if (refusals(statement).ok) flag |= UpdateFlag(UpdateFlag::capacities);
    }
    return flag;
}

std::string Saver::brokerAddress(Config::Rabbit const& rabbit) {
    // the masked form without the mask: "user@host", never the password
    std::string address = rabbit.address().masked();
    std::string::size_type mask = address.find(":****@");
    if (mask != std::string::npos) address.erase(mask, 5);
    return address;
}

UpdateFlag Saver::fluships(Tavolen::Sql::Connection* sql) {
    Refusals refusals("fluships");
    std::string broker = brokerAddress(rabbit_);
    std::string const& exchange = rabbit_.exchange();
    std::string const& outbox = rabbit_.outbox();
    for (auto const& address : take(&Queues::ips)) {
        std::string ip = text(address);
        Statement insert(sql, q_insert_ip);
        insert << ip << broker << exchange << outbox;
        if (refusals(insert).ok) continue;
        Statement update(sql, q_update_ip);
        update << broker << exchange << outbox << ip;
        refusals(update);
    }
    // no part of a snapshot reads this table
    return UpdateFlag();
}

UpdateFlag Saver::flushsuppressions(Tavolen::Sql::Connection* sql) {
    UpdateFlag flag;
    Refusals refusals("flushsuppressions");
    std::vector<std::pair<std::string, Suppression>> entries;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(entries, queues_.suppressions);
        queues_.suppressed.clear();
    }
    for (auto const& [value, entry] : entries) {
        Statement statement(sql, q_insert_suppression);
        statement << value << entry.code << entry.extended << entry.description << 1;
        bool ok = refusals(statement).ok;
        Proxy(Global::log, ok ? Logging::info : Logging::warning)
            << "[Suppression] Adding " << value << " to suppression list using response pattern has "
            << (ok ? "succeeded." : "failed.");
        if (ok) flag |= UpdateFlag(UpdateFlag::suppressions);
    }
    return flag;
}

UpdateFlag Saver::flushpauses(Tavolen::Sql::Connection* sql) {
    UpdateFlag flag;
    Refusals refusals("flushpauses");
    for (auto const& pause : take(&Queues::pauses)) {
        Statement statement(sql, q_insert_pause);
        statement << pause.localip << pause.target << pause.tag << (pause.cluster ? 0 : server_) << pause.expire;
        if (refusals(statement).ok) flag |= UpdateFlag(UpdateFlag::pauses);
    }
    return flag;
}

UpdateFlag Saver::flushjump(Tavolen::Sql::Connection* sql, int64_t now) {
    UpdateFlag flag;
    Refusals refusals("flushjump");
    int64_t today = now / day * day, yesterday = (now - day) / day * day;
    Statement statement(sql, q_step_capacity_states);
    statement << today << today << yesterday;
    if (refusals(statement).ok) flag |= UpdateFlag(UpdateFlag::capacities);
    lastDay_ = today;
    return flag;
}

UpdateFlag Saver::flushexpired(Tavolen::Sql::Connection* sql, int64_t now) {
    Refusals refusals("flushexpired");
    Statement statement(sql, q_delete_expired_pauses);
    statement << now;
    refusals(statement);
    lastExpiry_ = now;
    return UpdateFlag();
}

} // namespace Database
