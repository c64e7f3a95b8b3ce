// Both kinds of domain-group definitions: a group row, then the group's own rows.
#include <cstdint>
#include <stdexcept>
#include <string>
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "database/statements.h"
#include "dns/core/ip.h"
#include "dns/names/publicsuffixes.h"
#include "local/iprangegroups.h"
#include "local/mxpatterngroups.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"

namespace Local {

namespace {

// the rows of a group's own table
Tavolen::Sql::Rows members(Tavolen::Sql::Connection* connection, char const* query, uint64_t id) {
    // The id is bound as a parameter, so the query text must hold one placeholder for it.
    Tavolen::Sql::Statement statement(connection, query);
    statement << id;
    return Tavolen::Sql::Rows(statement);
}

// the group rows in order: each row hashed, then its group built and its hash folded in
template <typename Group>
void load(Tavolen::Sql::Connection* connection, char const* query, std::size_t size, std::vector<Group>& groups, Hash& hash) {
    Tavolen::Sql::Rows rows(connection, query, size);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        Tavolen::Sql::Row const& row = *it;
        // The row is hashed before its group is built, so an edit to a group that is then dropped
        // still changes the hash.
        hash.add(row);
        try {
            // The group's constructor runs its own query on the same connection while these outer
            // rows are still being walked.
            groups.emplace_back(connection, row);
        } catch (...) {
            // Skipping here also skips the fold below. Without it, back() would give the previous
            // group's hash a second time, or be undefined on an empty vector.
            continue;
        }
        hash.add(groups.back().hash());
    }
}

} // namespace

std::string IpRangeGroup::normalise(std::string const& text) {
    std::size_t slash = text.find('/');
    std::string address = text.substr(0, slash);
    DNS::Ip ip(address.c_str());
    unsigned width = ip.version() == 4 ? 32 : 128;
    unsigned length = width;
    if (slash != std::string::npos && slash + 1 < text.size()) {
        // only a decimal number: a word or a negative length would otherwise turn into
        // /0 and take in every address of the family
        std::string digits = text.substr(slash + 1);
        if (digits.find_first_not_of("0123456789") != std::string::npos)
            throw std::runtime_error("invalid prefix length \"" + digits + "\"");
        // Leading zeros are not counted, so "/08" gives 8 and "/000" gives 0. With at most three
        // significant digits stoul cannot overflow. "/999" on an IPv4 address is cut to 32, and
        // "/1000" is not converted at all and keeps the full width.
        std::size_t first = digits.find_first_not_of('0');
        if (first == std::string::npos) length = 0;
        else if (digits.size() - first <= 3) length = std::min<unsigned>(width, static_cast<unsigned>(std::stoul(digits)));
    }
    std::string result(DNS::Printable(ip).data());
    if (length != width) result += "/" + std::to_string(length);
    return result;
}

IpRangeGroup::IpRangeGroup(Tavolen::Sql::Connection* connection, Tavolen::Sql::Row const& row)
    : id_(static_cast<unsigned long>(row["id"])), name_(row["name"].str()) {
    Tavolen::Sql::Rows rows = members(connection, Database::q_select_ip_ranges, id_);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        // Hashed before parsing, so a correction to a refused range is noticed as a change.
        hash_.add(*it);
        try {
            ranges_.insert(normalise((*it)["iprange"].str()));
        } catch (std::exception const& error) {
            Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
                << "Failed to load IP range in IP range group " << name_ << ": " << error.what();
        }
    }
}

IpRangeGroups::IpRangeGroups(Tavolen::Sql::Connection* connection) {
    // The sizeof gives the text length without its terminating NUL only while the query is
    // declared as a character array; for a pointer it would be the pointer's size.
    load(connection, Database::q_select_ip_range_groups, sizeof(Database::q_select_ip_range_groups) - 1, groups_, hash_);
}

MxPatternGroup::MxPatternGroup(Tavolen::Sql::Connection* connection, Tavolen::Sql::Row const& row)
    : id_(static_cast<unsigned long>(row["id"])), name_(row["name"].str()) {
    Tavolen::Sql::Rows rows = members(connection, Database::q_select_mx_patterns, id_);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        hash_.add(*it);
        std::string pattern = (*it)["pattern"].str();
        try {
            // Built only to see whether it throws; the object is dropped and the pattern is stored
            // as read. The row is already in the hash by then.
            Tavolen::Dns::Organization organization(pattern.c_str());
        } catch (std::exception const&) {
            continue;
        }
        patterns_.insert(pattern);
    }
}

MxPatternGroups::MxPatternGroups(Tavolen::Sql::Connection* connection) {
    load(connection, Database::q_select_mx_pattern_groups, sizeof(Database::q_select_mx_pattern_groups) - 1, groups_, hash_);
}

} // namespace Local
