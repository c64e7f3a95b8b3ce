/*
 * Turns the rows of the pause query into source and target pairs and keeps them in two lists, one
 * for this server and one for all servers. Each row is checked for its end, hashed, then parsed,
 * and a row that fails to parse is dropped after it has counted in the hash. Activation later
 * walks both lists and asks the tree for the node that each pause names.
 */
#include "local/pauses.h"
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include "database/statements.h"
#include "local/tree.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"

namespace Local {

namespace {

// a cell read as a base-10 number, 0 when it holds none
int64_t signedCell(Tavolen::Sql::Row const& row, char const* name) {
    std::string text = row[name].str();
    return std::strtoll(text.c_str(), nullptr, 10);
}

uint64_t unsignedCell(Tavolen::Sql::Row const& row, char const* name) {
    std::string text = row[name].str();
    // strtoull stops at the first non-digit, clamps values that are too large, and accepts a minus
    // sign by wrapping, so "-1" gives the largest 64-bit value.
    return std::strtoull(text.c_str(), nullptr, 10);
}

} // namespace

// --- Source

bool Source::poolId(std::string const& text, int32_t& pool) {
    if (text.empty()) return false;
    long number = std::strtol(text.c_str(), nullptr, 10);
    auto truncated = static_cast<int32_t>(number);  // modulo 2^32
    if (std::to_string(truncated) != text) return false;
    pool = truncated;
    return true;
}

Source::Source(std::string const& text) : address_(noAddress()) {
    if (text.empty()) return;
    // A plain number is taken as a pool id and never reaches the address parser. "-1" is accepted
    // too, but equals the no-pool value and leaves the source empty.
    if (poolId(text, pool_)) return;
    address_ = Tavolen::Dns::IpAddress(text.c_str());
}

Source::Source(std::string const& pool, std::string const& address) : address_(noAddress()) {
    // With an address present the pool text is not even checked, and the pool stays -1, so the two
    // are never both set.
    if (!address.empty()) {
        address_ = Tavolen::Dns::IpAddress(address.c_str());
        return;
    }
    if (pool.empty()) return;
    if (!poolId(pool, pool_)) throw std::runtime_error("source " + pool + " could not be parsed as pool ID");
}

// --- Target

Target::Target(std::string const& text) : address_(noAddress()) {
    if (text.empty()) return;
    try {
        address_ = Tavolen::Dns::IpAddress(text.c_str());
        return;
    } catch (std::exception const&) {
        // not a numeric address: a recipient domain
    }
    domain_ = Tavolen::Dns::Hostname(text.c_str(), false);
}

// --- Pause

Pause::Pause(Tavolen::Sql::Row const& row)
    : id(unsignedCell(row, "id")), source(row["localip"].str()), target(row["target"].str()), tag(row["tag"].str()),
      expire(signedCell(row, "expire")) {}

void Pause::activate(Tree* tree) const {
    if (target.namesDomain()) {
        if (source.namesAddress()) return tree->enforce(source.address(), target.domain());
        if (source.namesPool()) return tree->enforce(source.pool(), target.domain());
        return tree->configure(target.domain());
    }
    // A pause without any target needs no node of its own.
    if (!target.namesAddress()) return;
    if (source.namesPool()) {
        // The node for a remote address is requested only when the tree gives a pool for this id;
        // the sending address below is treated the same way.
        if (tree->pool(source.pool())) tree->poolIp(source.pool(), target.address());
        return;
    }
    if (source.namesAddress()) {
        if (tree->mta(source.address())) tree->mtaIp(source.address(), target.address());
        return;
    }
    tree->ip(target.address());
}

// --- Pauses

Pauses::Pauses(Tavolen::Sql::Connection* connection, int32_t server, int64_t now) {
    // the query leaves out the ended pauses; the comparison below is kept as a guard
    Tavolen::Sql::Statement statement(connection, Database::q_select_paused);
    // The binding order must follow the placeholders in the query: server, then time.
    statement << server << now;
    Tavolen::Sql::Rows rows(statement);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        Tavolen::Sql::Row const& row = *it;
        int64_t expire = signedCell(row, "expire");
        // An end of 0 means the pause has none. With now at 1000, an end of 1000 is skipped and
        // 1001 is kept. Skipping comes before hashing, so ended rows leave no trace in the hash.
        if (expire != 0 && expire <= now) continue;
        hash_.add(row);
        try {
            bool cluster = signedCell(row, "server") == 0;
            Pause pause(row);
            if (cluster) cluster_.push_back(std::move(pause));
            else own_.push_back(std::move(pause));
        } catch (std::exception const&) {
            // a source or target that cannot be read: the row pauses nothing
        }
    }
}

int64_t Pauses::expires() const {
    int64_t earliest = 0;
    auto consider = [&](Pause const& pause) {
        // Here 0 stands for nothing found yet: ends of 0, 500 and 300 give 500, then 300.
        if (pause.expire > 0 && (earliest == 0 || pause.expire < earliest)) earliest = pause.expire;
    };
    for (auto const& pause : own_) consider(pause);
    for (auto const& pause : cluster_) consider(pause);
    return earliest;
}

void Pauses::activate(Tree* tree) const {
    for (auto const& pause : own_) pause.activate(tree);
    for (auto const& pause : cluster_) pause.activate(tree);
}

} // namespace Local
