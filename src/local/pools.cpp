/*
 * Reads the pools in result order, each pool fetching its own addresses during construction, and
 * folds the hash of each one built into the total. Lookups walk the vector from the front, so the
 * first match wins. The pointers they return lead into that vector and are valid only as long as
 * it is.
 */
#include "local/pools.h"
#include <cctype>
#include <stdexcept>
#include "database/statements.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"

namespace Local {

Pool::Pool(Tavolen::Sql::Connection* connection, unsigned long id, std::string name)
    : id_(static_cast<int32_t>(id)), name_(std::move(name)) {
    // The name is checked before the query, so a refused pool never reads its addresses.
    if (name_.empty()) throw std::runtime_error("pool name cannot be empty");
    // The unsigned type keeps isalnum defined for bytes above 127, and the 0x80 test stops a
    // locale from admitting them as letters.
    for (unsigned char c : name_)
        if (!(c < 0x80 && (std::isalnum(c) || c == '_' || c == '-')))
            throw std::runtime_error("invalid character in pool name");
    Tavolen::Sql::Statement statement(connection, Database::q_select_pool_ips);
    statement << std::to_string(id_);
    Tavolen::Sql::Rows rows(statement);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        hash_.add(*it);
        try {
            ips_.emplace_back((*it)["localip"].str().c_str());
        } catch (std::exception const&) {
            // not a numeric address
        }
    }
}

Pools::Pools(Tavolen::Sql::Connection* connection) {
    Tavolen::Sql::Rows rows(connection, Database::q_select_pools, sizeof(Database::q_select_pools) - 1);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        Tavolen::Sql::Row const& row = *it;
        hash_.add(row);
        try {
            pools_.emplace_back(connection, static_cast<unsigned long>(static_cast<long>(row["id"])), row["name"].str());
        } catch (std::exception const&) {
            // Leaves out the fold as well, since back() would not be this row's pool.
            continue;
        }
        hash_.add(pools_.back().hash());
    }
}

Pool const* Pools::pool(int id) const {
    if (id <= 0) return nullptr;
    for (auto const& pool : pools_)
        if (pool.id() == id) return &pool;
    return nullptr;
}

Pool const* Pools::pool(std::string const& name) const {
    for (auto const& pool : pools_)
        if (pool.name() == name) return &pool;
    return nullptr;
}

std::string const& Pools::name(int id) const {
    // Static, because the function returns a reference that must outlive the call.
    static std::string const none;
    Pool const* found = pool(id);
    return found ? found->name() : none;
}

int Pools::id(char const* name) const {
    if (!name) return -1;
    Pool const* found = pool(std::string(name));
    return found ? found->id() : -1;
}

} // namespace Local
