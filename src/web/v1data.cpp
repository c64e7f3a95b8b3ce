/*
 * Turns rows of SQL selects into the JSON arrays of the version 1 interface. A constructor passes
 * its rows to eachRow, which builds a JSON object from a row and gives both to a lambda. The
 * lambda renames, converts or removes members and then appends the object, or returns early to
 * leave the row out. Pauses and errors also take a snapshot of the pools, which may be null, to
 * turn a pool number into a name. An exception from the bounds in eachRow leaves the constructor,
 * so no shortened array is answered.
 */
#include <cstring>
#include <stdexcept>
#include "database/statements.h"
#include "dns/hostname.h"
#include "dns/ipaddress.h"
#include "local/pauses.h"
#include "local/pools.h"
#include "sql/rows.h"
#include "sql/statement.h"
#include "web/databasejson.h"
#include "web/v1.h"

namespace Web::V1 {

namespace {

using Database::Json;

// each row as Database::Json, within the bounds of a view
template <typename Function>
void eachRow(Tavolen::Sql::Rows const& rows, Function function) {
    std::size_t count = 0, total = 0;
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        Tavolen::Sql::Row row = *it;
        total += Json::bytes(row);
        // Counted before the callback runs, so rows that a callback leaves out use up the bounds
        // too. Exactly maxRows rows still pass; the next one throws.
        if (++count > Json::maxRows) throw std::length_error("more rows than a view shows");
        if (total > Json::maxBytes) throw std::length_error("more text than a view shows");
        Json object(row);
        function(row, object);
    }
}

// The text is copied into the returned string before the temporary Printable is gone.
std::string printable(Tavolen::Dns::IpAddress const& address) { return DNS::Printable(address).data(); }

// "mta" or "pool" for a sending source; false when the pool is unknown to the snapshot
bool source(Value& object, Local::Source const& from, Local::Pools const* pools) {
    if (from.namesPool()) {
        // Pool 0 is named here without asking the snapshot, so it works with a null pools as well.
        if (from.pool() == 0) {
            object.set("pool", Value("default"));
            return true;
        }
        std::string const& name = pools ? pools->name(from.pool()) : std::string();
        if (name.empty()) return false;
        object.set("pool", Value(name));
    } else if (from.namesAddress()) {
        object.set("mta", Value(printable(from.address())));
    }
    // A source that names neither a pool nor an address is accepted too, and the object then gets
    // neither member.
    return true;
}

void removeEmpty(Value& object, std::initializer_list<char const*> names) {
    for (char const* name : names) {
        if (object.contains(name) && object.get(name).size() == 0) object.unset(name);
    }
}

// Reads the leading digits of a text column so that the client gets a JSON number: "550" gives
// 550, and a text without digits gives 0.
long long number(Value const& text) { return std::strtoll(text.str().c_str(), nullptr, 10); }

// an enabled text: not empty and not beginning with "0"
bool enabled(Tavolen::Sql::Row const& row) {
    // The first character decides: "1" is enabled, while "0", "01" and an empty text are not.
    std::string text = row["enabled"].str();
    return !text.empty() && text[0] != '0';
}

} // namespace

PausesData::PausesData(Tavolen::Sql::Rows const& rows, Local::Pools const* pools) : Value(fjson_type_array) {
    eachRow(rows, [&](Tavolen::Sql::Row const& row, Json& object) {
        std::unique_ptr<Local::Source> from;
        try {
            from = std::make_unique<Local::Source>(row["localip"].str());
        } catch (...) {
            // A row whose source cannot be parsed is left out; the rest of the view is still
            // answered.
            return;
        }
        std::string target = row["target"].str();
        if (!source(object, *from, pools)) return;
        if (!target.empty()) {
            std::optional<Tavolen::Dns::IpAddress> address;
            try {
                // The target is tried as an address first. A failure here is no error yet: it
                // leaves the optional empty, and the text is then checked as a host name.
                address.emplace(target.c_str());
            } catch (...) {
            }
            if (!address) {
                try {
                    // Built for its check alone: a throw means the target is neither an address
                    // nor a host name, and the row is dropped.
                    Tavolen::Dns::Hostname checked(target.c_str(), false);
                } catch (...) {
                    return;
                }
                object.set("domain", Value(target));
            } else if (!Local::unspecified(*address)) {
                // An unspecified address adds no member, just as an empty target does, so the
                // pause shows its source without "ip" or "domain".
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
    eachRow(rows, [&](Tavolen::Sql::Row const& row, Json& object) {
        if (!enabled(row)) return;
        std::unique_ptr<Local::Source> from;
        try {
            // Here the source comes from two columns, the pool and the local address, where a
            // pause has a single text for both.
            from = std::make_unique<Local::Source>(row["pool_id"].str(), row["localip"].str());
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
    eachRow(rows, [&](Tavolen::Sql::Row const&, Json& object) {
        // The values are copied to their new names before the loop below removes the old ones; the
        // other order would lose them.
        object.set("public_ip", object.get("ip"));
        object.set("local_ip", object.get("bind_ip"));
        for (char const* name : {"id", "enabled", "ip", "bind_ip"}) object.unset(name);
        append(object);
    });
}

ExternalMtasData::~ExternalMtasData() = default;

PoolsData::PoolsData(Tavolen::Sql::Rows const& rows) : Value(fjson_type_array) {
    eachRow(rows, [&](Tavolen::Sql::Row const&, Json& object) {
        object.unset("id");
        append(object);
    });
}

PoolsData::~PoolsData() = default;

PoolIpsData::PoolIpsData(Tavolen::Sql::Connection& connection, Tavolen::Sql::Rows const& rows)
    : Value(fjson_type_array) {
    eachRow(rows, [&](Tavolen::Sql::Row const& row, Json& object) {
        // One select per row looks up the pool's name. If it finds no pool, name stays a default
        // Value and the row is still shown.
        Tavolen::Sql::Statement select(&connection, Database::q_select_pool);
        select << static_cast<long>(row["pool_id"]);
        Tavolen::Sql::Rows pools(select);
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
    eachRow(rows, [&](Tavolen::Sql::Row const& row, Json& object) {
        if (!enabled(row)) return;
        object.set("code", Value(number(object.get("code"))));
        object.unset("enabled");
        object.unset("id");
        removeEmpty(object, {"extended", "description"});
        std::string value = row["value"].str();
        object.set("type", Value(value.rfind('@') != std::string::npos ? "address" : "domain"));
        append(object);
    });
}

SuppressionsData::~SuppressionsData() = default;

} // namespace Web::V1
