/*
 * Builds the arrays that answer the GET requests. Each constructor starts as an empty array and
 * hands its rows to eachRow, whose callback reshapes one row's object and appends it, or returns
 * early to leave that row out. Values are read from the raw columns before those columns are
 * unset, so the order inside a callback matters. The pool address list also runs a query of its
 * own for each row; the others need only their rows and, for pauses and errors, the pool snapshot.
 */
#include <cstring>
#include <stdexcept>
#include "database/statements.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "local/pauses.h"
#include "local/pools.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"
#include "web/views/databasejson.h"
#include "web/v1/v1.h"

namespace Web::V1 {

namespace {

using Database::Json;

// each row's object, the rows read within the bounds of a view (Database::Json)
template <typename Function>
void eachRow(Tavolen::Sql::Rows const& rows, Function function) {
    // The bounds apply before the callback runs, so rows it leaves out still count towards them
    // and an answer can be shorter than the limit.
    Json all(rows);
    for (std::size_t i = 0; i < all.size(); ++i) {
        Value object = all.get(int(i));
        function(object);
    }
}

std::string printable(Tavolen::Dns::IpAddress const& address) { return DNS::Printable(address).data(); }

// "mta" or "pool" for a sending source; false when the pool is unknown to the snapshot
bool source(Value& object, Local::Source const& from, Local::Pools const* pools) {
    // Pool 0 is answered as "default" without a lookup, so it works even when pools is null.
    if (from.namesPool()) {
        if (from.pool() == 0) {
            object.set("pool", Value("default"));
            return true;
        }
        // A null snapshot gives an empty name, the same as an unknown id, and the caller then
        // drops the row.
        std::string const& name = pools ? pools->name(from.pool()) : std::string();
        if (name.empty()) return false;
        object.set("pool", Value(name));
    } else if (from.namesAddress()) {
        object.set("mta", Value(printable(from.address())));
    }
    // A source that names neither a pool nor an address also ends here: the row stays, with
    // neither member set.
    return true;
}

void removeEmpty(Value& object, std::initializer_list<char const*> names) {
    for (char const* name : names) {
        if (object.contains(name) && object.get(name).size() == 0) object.unset(name);
    }
}

// Text without leading digits gives 0 and trailing characters are ignored: "550" gives 550, ""
// gives 0.
long long number(Value const& text) { return std::strtoll(text.str().c_str(), nullptr, 10); }

// an enabled text: not empty and not beginning with "0"
bool enabled(Value const& object) {
    // Only the first character decides: "1" and even "no" count as enabled, "0" and "" do not.
    std::string text = object.get("enabled").str();
    return !text.empty() && text[0] != '0';
}

} // namespace

PausesData::PausesData(Tavolen::Sql::Rows const& rows, Local::Pools const* pools) : Value(fjson_type_array) {
    eachRow(rows, [&](Value& object) {
        std::unique_ptr<Local::Source> from;
        try {
            from = std::make_unique<Local::Source>(object.get("localip").str());
        } catch (...) {
            // Leaves the callback only: one unreadable source costs its own row, not the whole
            // list.
            return;
        }
        std::string target = object.get("target").str();
        if (!source(object, *from, pools)) return;
        if (!target.empty()) {
            std::optional<Tavolen::Dns::IpAddress> address;
            try {
                // A failed parse is no error here; it means the target must be a host name, which
                // is tried next.
                address.emplace(target.c_str());
            } catch (...) {
            }
            if (!address) {
                try {
                    // Built only for its check, which throws on a bad name and so drops the row;
                    // the answer carries the stored text.
                    Tavolen::Dns::Hostname checked(target.c_str(), false);
                } catch (...) {
                    return;
                }
                object.set("domain", Value(target));
            } else if (!Local::unspecified(*address)) {
                // An unspecified address adds neither "ip" nor "domain", just as an empty target
                // does, and the row is still listed.
                object.set("ip", Value(printable(*address)));
            }
        }
        object.unset("localip");
        object.unset("target");
        object.unset("id");
        removeEmpty(object, {"tag"});
        object.set("expire", Value(number(object.get("expire"))));
        append(object);
    });
}

PausesData::~PausesData() = default;

ErrorsData::ErrorsData(Tavolen::Sql::Rows const& rows, Local::Pools const* pools) : Value(fjson_type_array) {
    eachRow(rows, [&](Value& object) {
        if (!enabled(object)) return;
        std::unique_ptr<Local::Source> from;
        try {
            // Here the source comes from two columns, the pool id as text and the local address,
            // where a pause keeps it in one.
            from = std::make_unique<Local::Source>(std::to_string(object.get("pool_id").numeric()), object.get("localip").str());
        } catch (...) {
            return;
        }
        if (!source(object, *from, pools)) return;
        for (char const* name : {"localip", "pool_id", "enabled", "occurrences", "id"}) object.unset(name);
        removeEmpty(object, {"domain", "tag", "extended", "description"});
        object.set("code", Value(number(object.get("code"))));
        append(object);
    });
}

ErrorsData::~ErrorsData() = default;

ExternalMtasData::ExternalMtasData(Tavolen::Sql::Rows const& rows) : Value(fjson_type_array) {
    eachRow(rows, [&](Value& object) {
        // Both addresses are copied to their new names before the old members are unset below.
        object.set("public_ip", object.get("ip"));
        object.set("local_ip", object.get("bind_ip"));
        for (char const* name : {"id", "enabled", "ip", "bind_ip"}) object.unset(name);
        append(object);
    });
}

ExternalMtasData::~ExternalMtasData() = default;

PoolsData::PoolsData(Tavolen::Sql::Rows const& rows) : Value(fjson_type_array) {
    eachRow(rows, [&](Value& object) {
        object.unset("id");
        append(object);
    });
}

PoolsData::~PoolsData() = default;

PoolIpsData::PoolIpsData(Tavolen::Sql::Connection& connection, Tavolen::Sql::Rows const& rows)
    : Value(fjson_type_array) {
    eachRow(rows, [&](Value& object) {
        // The value must be bound before Rows is built from the statement.
        Tavolen::Sql::Statement select(&connection, Database::q_select_pool);
        select << object.get("pool_id").numeric();
        Tavolen::Sql::Rows pools(select);
        // Stays a default Value when no pool has this id, so the address is still listed.
        Value name;
        for (auto it = pools.begin(); it != pools.end(); ++it) name = Value((*it)["name"].str());
        object.set("name", name);
        object.unset("id");
        object.unset("pool_id");
        append(object);
    });
}

PoolIpsData::~PoolIpsData() = default;

SuppressionsData::SuppressionsData(Tavolen::Sql::Rows const& rows) : Value(fjson_type_array) {
    eachRow(rows, [&](Value& object) {
        if (!enabled(object)) return;
        object.set("code", Value(number(object.get("code"))));
        object.unset("enabled");
        object.unset("id");
        removeEmpty(object, {"extended", "description"});
        std::string value = object.get("value").str();
        object.set("type", Value(value.rfind('@') != std::string::npos ? "address" : "domain"));
        append(object);
    });
}

SuppressionsData::~SuppressionsData() = default;

} // namespace Web::V1
