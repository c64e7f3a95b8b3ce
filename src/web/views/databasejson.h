#pragma once
// JSON made from rows of the configuration database, the base of the table views: one
// row becomes an object, a whole result an array of such objects in result order.
// The column name decides each member:
//   "server"          → "cluster": true when the value read as a number is 0
//   "begin", "until"  → a DateTime of the value read as a 64-bit number
//   "id", "…_id"      → a 64-bit integer
//   anything else     → the text exactly as the database gives it
// Numbers are read as strtol reads them (blanks and a sign, up to the first other
// character); an empty or non-numeric text is 0.
#include <cstddef>
#include "base/json/value.h"

namespace Tavolen::Sql {
class Row;
class Rows;
} // namespace Tavolen::Sql

namespace Database {

class Json : public Tavolen::JSON::Value {
public:
    // what one list may hold: rows, and bytes of cell text (its JSON text is longer
    // still); a larger result throws std::length_error, which a view answers 500
    static constexpr std::size_t maxRows = 50000;
    static constexpr std::size_t maxBytes = std::size_t(12) << 20;

    explicit Json(Tavolen::Sql::Row const& row);
    explicit Json(Tavolen::Sql::Rows const& rows);
    ~Json() override;

    // the cell bytes of a row
    static std::size_t bytes(Tavolen::Sql::Row const& row);
};

// Seconds since 1970 as JSON: null for 0 and for a time the calendar cannot hold;
// otherwise {"timestamp": t, "date": "YYYY-MM-DD", "time": "hh:mm:ss"} in UTC.
class DateTime : public Tavolen::JSON::Value {
public:
    explicit DateTime(long seconds);
    ~DateTime() override;
};

} // namespace Database
