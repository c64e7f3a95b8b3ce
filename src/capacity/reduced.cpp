/*
 * Loads reply patterns from database rows and finds the one that fits a server's reply. The
 * constructor of Reduced throws on a row it cannot use, and append turns that into a skipped row,
 * so one bad pattern does not cost the rest of the list. match walks the entries in row order and
 * stops at the first hit, so the order of the query's result decides between overlapping patterns.
 */
#include "capacity/reduced.h"
#include <fnmatch.h>
#include <string.h>
#include <boost/regex.hpp>
#include <stdexcept>
#include "database/statements.h"
#include "sql/core/connection.h"
#include "sql/core/rows.h"

namespace Capacity {

char const* const ReducedSettings::query = Database::q_select_flood_responses;

Reduced::Reduced(Tavolen::Sql::Row const& row)
    : Setting(row), id(static_cast<std::uint32_t>(static_cast<unsigned long>(row["id"]))), pattern(row["pattern"].str()),
      pause(static_cast<long>(row["pause"])), duration(static_cast<long>(row["duration"])), name(row["name"].str()) {
    std::string kind = row["type"].str();
    if (kind == "regex") type = REGEX;
    else if (kind == "fnmatch") type = FNMATCH;
    else if (kind == "substr") type = SUBSTR;
    else throw std::runtime_error("invalid pattern type");
    // Compiled once here, so a bad expression shows at load time and the matching threads share
    // one constant object.
    if (type == REGEX) regex = std::make_shared<Regex const>(pattern, boost::regex::normal | boost::regex::icase);
}

Reduced::~Reduced() = default;

bool Reduced::matches(std::string const& reply) const {
    // Only SUBSTR finds its text anywhere; the other two must cover the whole reply. For "421 too
    // many mails" the pattern "too many" hits as substr, while fnmatch needs "*too many*" and
    // regex ".*too many.*".
    switch (type) {
    case SUBSTR: return strcasestr(reply.c_str(), pattern.c_str()) != nullptr;
    case FNMATCH: return fnmatch(pattern.c_str(), reply.c_str(), FNM_CASEFOLD) == 0;
    case REGEX:
        try {
            return regex && boost::regex_match(reply, *regex);
        } catch (...) {
            // too complex for the matcher (or out of memory): not a match
            return false;
        }
    default: return false;
    }
}

ReducedSettings::ReducedSettings(Tavolen::Sql::Connection& connection) {
    Tavolen::Sql::Rows rows(&connection, query, std::char_traits<char>::length(query));
    for (auto it = rows.begin(); it != rows.end(); ++it) append(*it);
}

ReducedSettings::~ReducedSettings() = default;

bool ReducedSettings::append(Tavolen::Sql::Row const& row) {
    try {
        // Each entry has its own allocation, so the pointers that match and fetch hand out stay
        // valid when the vector grows, and end with the list.
        list_.push_back(std::make_unique<Reduced const>(row));
        return true;
    } catch (...) {
        return false;
    }
}

Reduced const* ReducedSettings::match(std::string const& reply) const {
    for (auto const& entry : list_)
        if (entry->matches(reply)) return entry.get();
    return nullptr;
}

Reduced const* ReducedSettings::fetch(std::uint32_t id) const {
    for (auto const& entry : list_)
        if (entry->id == id) return entry.get();
    return nullptr;
}

} // namespace Capacity
