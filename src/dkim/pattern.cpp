/*
 * Decides which keys sign for a sender domain. Each pattern resolves its key once, when it is
 * built, and keeps a bare pointer to it. The Keys object must therefore be purged beforehand and
 * outlive the patterns.
 */
#include "dkim/pattern.h"
#include <cstdlib>
#include <fnmatch.h>
#include <stdexcept>
#include <strings.h>
#include <boost/regex.hpp>
#include "database/statements.h"
#include "dkim/key.h"
#include "sql/core/rows.h"

namespace DKIM {

Pattern::Pattern(Key const& key) : key_(&key), type_(exact), text_(key.domain().unicode()) {}

Pattern::Pattern(Keys const& keys, Tavolen::Sql::Row const& row) {
    key_ = keys.find(std::strtoull(row["key_id"].str().c_str(), nullptr, 10));
    text_ = row["sign"].str();
    if (!key_) throw std::runtime_error("pattern does not refer to a valid key");
    // Any other type text, including "exact", keeps the default exact comparison.
    std::string type = row["type"].str();
    if (type == "regex") type_ = regex;
    else if (type == "fnmatch") type_ = fnmatch;
    else if (type == "substr") type_ = substr;
    else if (type == "global") type_ = global;
    if (type_ == regex)
        regex_ = std::make_shared<boost::regex const>(text_, boost::regex::icase | boost::regex::nosubs);
}

bool Pattern::matches(Tavolen::Dns::Hostname const& domain) const {
    char const* name = domain.unicode();
    if (!name) name = "";
    try {
        switch (type_) {
        case exact: return strcasecmp(name, text_.c_str()) == 0;
        // The whole name has to match: "example" does not match "example.com", though as a substr
        // pattern it would.
        case regex: return boost::regex_match(name, *regex_);
        // Without FNM_PATHNAME or FNM_PERIOD a star also spans dots: "*.example.com" matches
        // "a.b.example.com" but not "example.com".
        case fnmatch: return ::fnmatch(text_.c_str(), name, FNM_CASEFOLD) == 0;
        case substr: return strcasestr(name, text_.c_str()) != nullptr;
        case global: return true;
        }
    } catch (...) {
        // an expression too complex for the matcher
    }
    return false;
}

Patterns::Patterns(Keys const& keys, Tavolen::Sql::Connection* connection) {
    for (auto const& entry : keys.map()) list_.emplace_back(entry.second);
    Tavolen::Sql::Rows rows(connection, Database::q_select_dkim_patterns, sizeof(Database::q_select_dkim_patterns) - 1);
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        try {
            list_.emplace_back(keys, *it);
        } catch (...) {
            // not usable: left out, the others stay
        }
    }
}

} // namespace DKIM
