#include "capacity/scheduledsettings.h"
#include <string>
#include "database/statements.h"
#include "sql/core/connection.h"
#include "sql/core/rows.h"

namespace Capacity {

ScheduledSettings::ScheduledSettings(Tavolen::Sql::Connection* connection) {
    using Tavolen::Sql::Rows;
    {
        Rows rows(connection, Database::q_select_capacity_schedules,
                  std::char_traits<char>::length(Database::q_select_capacity_schedules));
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            hash_.add(*it);
            schedules_.emplace_back(*it, connection);
            hash_.add(schedules_.back().hash());
        }
    }
    // indexed only now that the list no longer grows; a later schedule replaces an
    // earlier one for the same key
    for (auto const& schedule : schedules_) {
        for (auto const& name : schedule.domains()) domains_[name] = &schedule;
        for (auto const& pair : schedule.pairs()) pairs_.insert_or_assign(pair, &schedule);
    }

    Rows rows(connection, Database::q_select_capacity_schedules_states,
              std::char_traits<char>::length(Database::q_select_capacity_schedules_states));
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        auto const& row = *it;
        // `updated` is written by the saver whenever a node reports; only the day
        // changes what applies
        Database::Hash state;
        for (char const* column : {"id", "localip", "domain", "day"}) state.add(row[column]);
        hash_.add(state);
        try {
            std::string localip = row["localip"].str();
            std::string domain = row["domain"].str();
            Tavolen::Dns::IpAddress ip(localip.c_str());
            Tavolen::Dns::Hostname name(domain.c_str(), false);
            std::int64_t day = static_cast<int>(row["day"]);
            // the first row of a pair counts
            states_.emplace(IpName(ip, std::move(name)), day);
        } catch (std::exception const&) {
            // a local IP that is no address, a domain that is no host name: skipped
        }
    }
}

void ScheduledSettings::activate(DomainRegistry* root) const {
    auto configure = [root](Tavolen::Dns::Hostname const& name) {
        if (!name.empty()) root->configure(name);
    };
    for (auto const& [name, schedule] : domains_) configure(name);
    for (auto const& [pair, schedule] : pairs_) configure(pair.second);
    for (auto const& [pair, day] : states_) configure(pair.second);
}

Schedule const* ScheduledSettings::get(Tavolen::Dns::Hostname const& domain) const {
    auto found = domains_.find(domain);
    return found == domains_.end() ? nullptr : found->second;
}

Schedule const* ScheduledSettings::get(Tavolen::Dns::IpAddress const& ip, Tavolen::Dns::Hostname const& domain) const {
    auto found = pairs_.find(IpName(ip, domain));
    return found == pairs_.end() ? nullptr : found->second;
}

std::int64_t ScheduledSettings::day(Tavolen::Dns::IpAddress const& ip, Tavolen::Dns::Hostname const& domain) const {
    auto found = states_.find(IpName(ip, domain));
    return found == states_.end() ? -1 : found->second;
}

} // namespace Capacity
