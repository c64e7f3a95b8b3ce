#include "capacity/capacities.h"
#include "capacity/securitywords.h"
#include <optional>
#include <ostream>
#include <string>
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "database/statements.h"
#include "dns/resolver/error.h"
#include "sql/core/connection.h"
#include "sql/core/rows.h"

namespace Capacity {

namespace {

Tavolen::Sql::Rows select(Tavolen::Sql::Connection* connection, char const* query) {
    return Tavolen::Sql::Rows(connection, query, std::char_traits<char>::length(query));
}

} // namespace

Stored::Stored(Tavolen::Sql::Row const& row)
    : Setting(row), id(static_cast<std::uint32_t>(static_cast<unsigned long>(row["id"]))),
      precedence(static_cast<std::uint32_t>(static_cast<unsigned long>(row["precedence"]))), name(row["name"].str()) {
}

Settings::Settings(Tavolen::Sql::Connection* connection) : scheduled_(flood(connection)) {
    hash_.add(scheduled_.hash());
    {
        auto rows = select(connection, Database::q_select_capacities);
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            hash_.add(*it);
            stored_.emplace_back(*it);
            Stored const& stored = stored_.back();
            if (stored.connection.security.unknown())
                Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
                    << "capacity " << stored.id << " (" << stored.name << "): security \"" << (*it)["security"].str()
                    << "\" is none of " << securityWordList() << "; its routes demand TLS" << std::endl;
        }
    }
    auto rules = select(connection, Database::q_select_capacity_all_rules);
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        hash_.add(*it);
        place(*it);
    }
}

Tavolen::Sql::Connection* Settings::flood(Tavolen::Sql::Connection* connection) {
    auto rows = select(connection, Database::q_select_flood_responses);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        hash_.add(*it);
        // a row of an unknown type or with an expression that does not compile is left out
        reduced_.append(*it);
        std::string security = (*it)["security"].str();
        if (!security.empty() && !securityLevel(security))
            Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
                << "flood response " << (*it)["id"].str() << " (" << (*it)["name"].str() << "): security \""
                << security << "\" is none of " << securityWordList() << "; its routes demand TLS" << std::endl;
    }
    return connection;
}

void Settings::place(Tavolen::Sql::Row const& rule) {
    Stored const* capacity = find(static_cast<std::uint32_t>(static_cast<long>(rule["capacity_id"])));
    if (!capacity) return;

    std::int32_t pool = -1;
    std::optional<Tavolen::Dns::IpAddress> ip;
    std::string localip = rule["localip"].str();
    if (localip.empty()) {
        pool = static_cast<int>(rule["pool_id"]);
    } else {
        // Kept as it has always been: a local IP that is no numeric address throws the
        // resolver's address error, and the whole capacity part fails to load (the
        // previous one stays; a first load stops start-up).
        Tavolen::Dns::IpAddress address(localip.c_str());
        bool zero = true;
        for (std::size_t i = 0; i < address.size(); ++i) zero = zero && address.data()[i] == 0;
        // 0.0.0.0 and :: stand for no address
        if (!zero) ip = address;
    }

    std::string domain = rule["domain"].str();
    std::optional<Tavolen::Dns::Hostname> name;
    if (!domain.empty()) {
        try {
            name.emplace(domain.c_str(), false);
        } catch (Tavolen::Dns::Exception const&) {
            Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
                << "failed to load capacity: " << domain << " is not a valid hostname" << std::endl;
            return;
        }
    }

    // a later rule with the same key replaces an earlier one
    if (ip) {
        if (name) ipdomains_.insert_or_assign(IpName(*ip, *name), capacity);
        else ips_.insert_or_assign(*ip, capacity);
    } else if (pool == -1) {
        if (name) domains_.insert_or_assign(*name, capacity);
        else global_ = capacity;
    } else {
        if (name) pooldomains_.insert_or_assign(PoolName(key(pool), *name), capacity);
        else pools_[key(pool)] = capacity;
    }
}

void Settings::activate(DomainRegistry* root) const {
    for (auto const& [name, capacity] : domains_) root->configure(name);
    for (auto const& [pair, capacity] : ipdomains_) root->configure(pair.second);
    for (auto const& [pair, capacity] : pooldomains_) root->configure(pair.second);
    scheduled_.activate(root);
}

namespace {

template <typename Map, typename Key>
Stored const* lookup(Map const& map, Key const& key) {
    auto found = map.find(key);
    return found == map.end() ? nullptr : found->second;
}

} // namespace

Stored const* Settings::get(std::int32_t pool) const { return lookup(pools_, key(pool)); }

Stored const* Settings::get(Tavolen::Dns::IpAddress const& ip) const { return lookup(ips_, ip); }

Stored const* Settings::get(Tavolen::Dns::Hostname const& domain) const { return lookup(domains_, domain); }

Stored const* Settings::get(std::int32_t pool, Tavolen::Dns::Hostname const& domain) const {
    return lookup(pooldomains_, PoolName(key(pool), domain));
}

Stored const* Settings::get(Tavolen::Dns::IpAddress const& ip, Tavolen::Dns::Hostname const& domain) const {
    return lookup(ipdomains_, IpName(ip, domain));
}

Stored const* Settings::find(std::uint32_t id) const {
    for (auto const& capacity : stored_)
        if (capacity.id == id) return &capacity;
    return nullptr;
}

Stored const* Settings::preferred(Stored const* a, Stored const* b) {
    if (!a) return b;
    if (!b) return a;
    return b->preferred(*a) ? b : a;
}

bool Settings::apply(Schedule const& schedule, std::int64_t day, Setting& target) const {
    bool applied = false;
    schedule([&](Schedule::Step const& step) {
        if (static_cast<std::int64_t>(step.day) > day) return false;
        applied = true;
        target.assign(find(step.capacity_id), true);
        return true;
    });
    return applied;
}

} // namespace Capacity
