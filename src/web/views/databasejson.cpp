/*
 * Turns result rows into JSON by column name. A single row becomes an object; a whole result goes
 * through the row constructor once per row while running counts of rows and cell bytes are held
 * against the two bounds. Time columns pass through DateTime, which gets its object only after the
 * calendar conversion has succeeded.
 */
#include "web/views/databasejson.h"
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include "sql/core/rows.h"

namespace Database {

namespace {

// The length test comes first because size() - 3 would wrap around for a shorter name. "pool_id"
// matches, while a bare "id" does not and is compared separately by the caller.
bool endsWithId(std::string const& name) {
    return name.size() >= 3 && name.compare(name.size() - 3, 3, "_id") == 0;
}

} // namespace

Json::Json(Tavolen::Sql::Row const& row) : Tavolen::JSON::Value(fjson_type_object) {
    for (int column = 0; column < row.size(); ++column) {
        std::string name = row.name(column);
        Tavolen::Sql::Cell cell = row[column];
        if (name == "server") {
            set("cluster", Tavolen::JSON::Value(static_cast<int>(cell) == 0));
        } else if (name == "begin" || name == "until") {
            set(name.c_str(), DateTime(static_cast<long>(cell)));
        } else if (name == "id" || endsWithId(name)) {
            set(name.c_str(), Tavolen::JSON::Value(static_cast<long>(cell)));
        } else {
            // NULL reads as the empty text
            set(name.c_str(), Tavolen::JSON::Value(cell.data() ? cell.data() : "", cell.size()));
        }
    }
}

Json::Json(Tavolen::Sql::Rows const& rows) : Tavolen::JSON::Value(fjson_type_array) {
    std::size_t count = 0, total = 0;
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        Tavolen::Sql::Row row = *it;
        total += bytes(row);
        // Both bounds are tested before the row is converted, so the row that crosses one is
        // measured but not turned into JSON. Exactly 50000 rows still pass.
        if (++count > maxRows) throw std::length_error("more rows than a view shows");
        if (total > maxBytes) throw std::length_error("more text than a view shows");
        append(Json(row));
    }
}

Json::~Json() = default;

std::size_t Json::bytes(Tavolen::Sql::Row const& row) {
    std::size_t total = 0;
    for (int column = 0; column < row.size(); ++column) total += row[column].size();
    return total;
}

DateTime::DateTime(long seconds) {
    if (seconds == 0) return;
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // gmtime_r gives null when the year does not fit its int field; the value is then left as it
    // is for 0.
    if (!::gmtime_r(&time, &parts)) return;
    char date[32], clock[32];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
    Tavolen::JSON::Value value(fjson_type_object);
    value.set("timestamp", Tavolen::JSON::Value(static_cast<int64_t>(seconds)));
    value.set("date", Tavolen::JSON::Value(date));
    value.set("time", Tavolen::JSON::Value(clock));
    Tavolen::JSON::Value::operator=(std::move(value));
}

DateTime::~DateTime() = default;

} // namespace Database
