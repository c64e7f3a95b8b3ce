#include "local/dns.h"
#include <string>
#include "database/statements.h"
#include "sql/core/rows.h"

namespace Local {

DNS::DNS(Tavolen::Sql::Connection* connection) {
    Tavolen::Sql::Rows rows(connection, Database::q_select_dns, sizeof(Database::q_select_dns) - 1);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        Tavolen::Sql::Row const& row = *it;
        hash_.add(row);
        try {
            Tavolen::Dns::Hostname name(row["hostname"].str().c_str(), false);
            if (name.empty()) continue;
            Tavolen::Dns::IpAddress address(row["ip"].str().c_str());
            // after the equal names already there: result order within a domain
            overrides_.emplace_hint(overrides_.upper_bound(name), std::move(name), address);
        } catch (std::exception const&) {
            // not a name or not a numeric address
        }
    }
}

DNS::Range DNS::find(Tavolen::Dns::Hostname const& name) const {
    if (name.empty()) return {overrides_.end(), overrides_.end()};
    return overrides_.equal_range(name);
}

RemoteIps DNS::addresses(Tavolen::Dns::Hostname const& name) const {
    RemoteIps result;
    auto range = find(name);
    for (auto it = range.first; it != range.second; ++it) result.push_back(it->second);
    return result;
}

} // namespace Local
