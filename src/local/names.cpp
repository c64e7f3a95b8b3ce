/*
 * Loads a map from local IP address to host name once, in the constructor, and answers exact
 * lookups from it.
 */
#include "local/names.h"
#include <string>
#include "database/statements.h"
#include "sql/core/rows.h"

namespace Local {

Names::Names(Tavolen::Sql::Connection* connection) {
    Tavolen::Sql::Rows rows(connection, Database::q_select_mtanames, sizeof(Database::q_select_mtanames) - 1);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        Tavolen::Sql::Row const& row = *it;
        // Hashed first, so rows skipped below still count.
        hash_.add(row);
        try {
            Tavolen::Dns::IpAddress address(row["ip"].str().c_str());
            std::string name = row["name"].str();
            Tavolen::Mime::DomainPart domain(name.data(), name.size());
            // emplace leaves an existing entry alone, so a later row for the same address changes
            // only the hash.
            names_.emplace(address, std::move(domain));
        } catch (std::exception const&) {
            // not an address or not a domain: the sending address keeps its reverse name
        }
    }
}

Tavolen::Mime::DomainPart const* Names::find(Tavolen::Dns::IpAddress const& address) const {
    auto found = names_.find(address);
    // The pointer leads into the map and must not outlive this object.
    return found == names_.end() ? nullptr : &found->second;
}

} // namespace Local
