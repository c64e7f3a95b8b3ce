#pragma once
// Every capacity schedule of a snapshot, indexed by the recipient domain or the pair of
// local IP and recipient domain that its rules name, and the day each pair has reached
// (the schedule states).
//
// How a schedule runs: a node of the delivery engine that joins one sending address to
// one domain group takes as its day the highest day among the states of (its IP, each
// domain of the group), -1 without any; for each domain it applies the schedule of the
// domain and the schedule of (its IP, the domain), step by step in stored order up to
// the first step beyond its day (Settings::apply). Days advance only in the database
// (the saver moves each state on once a UTC day); a new day reaches the nodes with the
// next load of the capacity part.
//
// Built on the loader's thread, read-only afterwards (activation and lookups on the
// main thread); not copied, since its indexes point into its own list.
#include <cstdint>
#include <map>
#include <vector>
#include "capacity/domainregistry.h"
#include "capacity/keys.h"
#include "capacity/schedule.h"
#include "database/hash.h"

namespace Tavolen::Sql {
class Connection;
}

namespace Capacity {

class ScheduledSettings {
public:
    // no schedules
    ScheduledSettings() = default;
    // every schedule with its rules and steps, and every state; a failing query throws.
    // State rows with a local IP that is no numeric address or a domain that is no
    // host name are skipped; the first row of a pair counts.
    explicit ScheduledSettings(Tavolen::Sql::Connection* connection);
    ScheduledSettings(ScheduledSettings const&) = delete;
    ScheduledSettings& operator=(ScheduledSettings const&) = delete;
    virtual ~ScheduledSettings() = default;

    // flags every domain named by a domain rule, a pair rule or a state as configured
    // (in that order); empty names are passed over
    void activate(DomainRegistry* root) const;

    // the schedule of a domain for every local IP (the last schedule row naming it), or null
    Schedule const* get(Tavolen::Dns::Hostname const& domain) const;
    // the schedule of one local IP and domain, or null
    Schedule const* get(Tavolen::Dns::IpAddress const& ip, Tavolen::Dns::Hostname const& domain) const;
    // the day the pair has reached, -1 without a state
    std::int64_t day(Tavolen::Dns::IpAddress const& ip, Tavolen::Dns::Hostname const& domain) const;

    std::vector<Schedule> const& schedules() const { return schedules_; }
    // every row read: schedules, their rules and steps, and the states without their
    // `updated` time (which the saver touches without changing what applies)
    Database::Hash const& hash() const { return hash_; }

private:
    std::vector<Schedule> schedules_;
    std::map<Tavolen::Dns::Hostname, Schedule const*, NameLess> domains_;
    std::map<IpName, Schedule const*, IpNameLess> pairs_;
    std::map<IpName, std::int64_t, IpNameLess> states_;
    Database::Hash hash_;
};

} // namespace Capacity
