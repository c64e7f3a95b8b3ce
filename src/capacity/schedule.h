#pragma once
// A capacity schedule: a named list of steps, each naming the day from which one
// capacity row applies, attached by its rules to recipient domains (for every local
// IP) or to pairs of local IP and recipient domain. The day a pair has reached is kept
// apart, in the schedule states (scheduledsettings.h).
//
// Built on the loader's thread while a snapshot part is assembled; read-only afterwards.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>
#include "capacity/keys.h"
#include "database/hash.h"

namespace Tavolen::Sql {
class Connection;
class Row;
} // namespace Tavolen::Sql

namespace Capacity {

class Schedule {
public:
    struct Step {
        // a row of the schedule's steps; cells that hold no number give 0, and a day
        // stored as -1 becomes 4294967295, which no pair reaches
        explicit Step(Tavolen::Sql::Row const& row);

        std::uint32_t id = 0;
        std::uint32_t capacity_id = 0;
        std::uint32_t day = 0;
        // stored and shown only; nothing here interprets it
        std::string transfer;
    };

    using Domains = std::set<Tavolen::Dns::Hostname, NameLess>;
    using Pairs = std::vector<IpName>;

    // a schedule row with its rules and steps, read over the same connection; a failing
    // query throws. Rule rows with a local IP that is no numeric address or a domain
    // that is no host name are skipped.
    Schedule(Tavolen::Sql::Row const& row, Tavolen::Sql::Connection* connection);
    Schedule(Schedule const&) = default;
    Schedule& operator=(Schedule const&) = default;
    virtual ~Schedule() = default;

    std::int32_t id() const { return id_; }
    std::string const& name() const { return name_; }
    // the domains of rules without a local IP (unique, case ignored)
    Domains const& domains() const { return domains_; }
    // the (local IP, domain) of the other rules, in row order, duplicates kept
    Pairs const& pairs() const { return pairs_; }
    // in the order the database returned them, not sorted
    std::vector<Step> const& steps() const { return steps_; }

    // the rows of its rules and steps as read, for change detection
    Database::Hash const& hash() const { return hash_; }

    // calls the callback for each step in order until it returns false
    void operator()(std::function<bool(Step const&)> const& callback) const;

private:
    std::int32_t id_ = 0;
    std::string name_;
    Domains domains_;
    Pairs pairs_;
    std::vector<Step> steps_;
    Database::Hash hash_;
};

} // namespace Capacity
