#pragma once
// Which sender domains a key signs: every key its own domain, and the rows of
// dkim_patterns further domains by exact name, regular expression, shell wildcard,
// substring, or every message ("global").
#include <memory>
#include <string>
#include <vector>
#include <boost/regex_fwd.hpp>

namespace Tavolen::Dns {
class Hostname;
}
namespace Tavolen::Sql {
class Connection;
class Row;
} // namespace Tavolen::Sql

namespace DKIM {

class Key;
class Keys;

class Pattern {
public:
    enum Type { exact = 1, regex = 2, fnmatch = 3, substr = 4, global = 5 };

    // the implicit pattern of a key: its own domain, exactly
    explicit Pattern(Key const& key);
    // one table row; throws when it names no usable key or its expression is invalid
    Pattern(Keys const& keys, Tavolen::Sql::Row const& row);
    Pattern(Pattern const&) = default;
    Pattern& operator=(Pattern const&) = default;
    virtual ~Pattern() = default;

    Key const* key() const { return key_; }
    Type type() const { return type_; }
    std::string const& text() const { return text_; }
    // whether the domain (its Unicode form) matches; a matcher that throws is no match
    bool matches(Tavolen::Dns::Hostname const& domain) const;

private:
    Key const* key_ = nullptr;
    Type type_ = exact;
    std::string text_;
    // shared between copies
    std::shared_ptr<boost::regex const> regex_;
};

class Patterns {
public:
    // the implicit patterns of the keys in id order, then the table rows in result
    // order; unusable rows are left out silently, a failing statement throws
    Patterns(Keys const& keys, Tavolen::Sql::Connection* connection);
    // no patterns
    Patterns() = default;
    Patterns(Patterns const&) = delete;
    Patterns& operator=(Patterns const&) = delete;
    virtual ~Patterns() = default;

    std::vector<Pattern> const& list() const { return list_; }

private:
    std::vector<Pattern> list_;
};

} // namespace DKIM
