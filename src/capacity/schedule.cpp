/*
 * Builds a schedule from its row with two more queries for its id, the rules first and then the
 * steps. A rule with an empty local IP goes into the domain set, the others into the pair list.
 * The hash covers the rule and step rows only; ScheduledSettings adds the schedule's own row.
 */
#include "capacity/schedule.h"
#include "database/statements.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"

namespace Capacity {

Schedule::Step::Step(Tavolen::Sql::Row const& row)
    : id(static_cast<std::uint32_t>(static_cast<unsigned long>(row["id"]))),
      capacity_id(static_cast<std::uint32_t>(static_cast<unsigned long>(row["capacity_id"]))),
      day(static_cast<std::uint32_t>(static_cast<unsigned long>(row["day"]))), transfer(row["transfer"].str()) {}

Schedule::Schedule(Tavolen::Sql::Row const& row, Tavolen::Sql::Connection* connection)
    : id_(static_cast<int>(row["id"])), name_(row["name"].str()) {
    {
        // The block ends the rules' result and statement before the steps are queried on the same
        // connection.
        Tavolen::Sql::Statement statement(connection, Database::q_select_capacity_schedule_rules);
        statement << id_;
        Tavolen::Sql::Rows rules(statement);
        for (auto it = rules.begin(); it != rules.end(); ++it) {
            // Hashed before it is parsed, so an edit to a rule that gets skipped still changes the
            // hash.
            hash_.add(*it);
            try {
                std::string localip = (*it)["localip"].str();
                std::string domain = (*it)["domain"].str();
                Tavolen::Dns::Hostname name(domain.c_str(), false);
                if (localip.empty()) domains_.insert(std::move(name));
                else pairs_.emplace_back(Tavolen::Dns::IpAddress(localip.c_str()), std::move(name));
            } catch (std::exception const&) {
                // a local IP that is no address, a domain that is no host name: skipped
            }
        }
    }
    Tavolen::Sql::Statement statement(connection, Database::q_select_capacity_schedule_steps);
    statement << id_;
    Tavolen::Sql::Rows steps(statement);
    for (auto it = steps.begin(); it != steps.end(); ++it) {
        hash_.add(*it);
        steps_.emplace_back(*it);
    }
}

// The stored order matters: with days 0, 10, 5 and a callback that stops beyond day 7, the walk
// ends at 10 and never reaches 5.
void Schedule::operator()(std::function<bool(Step const&)> const& callback) const {
    for (auto const& step : steps_)
        if (!callback(step)) return;
}

} // namespace Capacity
