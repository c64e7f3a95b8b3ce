#pragma once
// Flood responses: a reply pattern of a remote server that asks the sender to slow
// down, with the capacity that then applies for a while and a pause before sending
// resumes. ReducedSettings is the ordered list of them.
//
// The list is built once (on the loader thread) and only read afterwards: match runs
// on the SMTP worker threads, several at once, fetch on the main thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "capacity/settings.h"

#include <boost/regex_fwd.hpp>

namespace Tavolen::Sql {
class Connection;
}

namespace Capacity {

class Reduced : public Setting {
public:
    enum Type : int { REGEX = 1, FNMATCH = 2, SUBSTR = 3 };
    using Regex = boost::regex;

    // throws std::runtime_error "invalid pattern type" for an unknown type and the
    // expression library's error for a pattern that does not compile
    explicit Reduced(Tavolen::Sql::Row const& row);
    virtual ~Reduced();

    // whether the reply as a whole matches the pattern; a match that fails inside
    // the expression library counts as no match
    bool matches(std::string const& reply) const;

    std::uint32_t id = 0;
    int type = 0;
    std::string pattern;
    std::shared_ptr<Regex const> regex;
    std::int64_t pause = 0;
    std::int64_t duration = 0;
    std::string name;
};

class ReducedSettings {
public:
    // the statement that reads every flood response
    static char const* const query;

    ReducedSettings() = default;
    // every flood response on the connection; a failing query throws
    explicit ReducedSettings(Tavolen::Sql::Connection& connection);
    ReducedSettings(ReducedSettings const&) = delete;
    ReducedSettings& operator=(ReducedSettings const&) = delete;
    virtual ~ReducedSettings();

    // appends the flood response of a row; a row that cannot be built is left out
    bool append(Tavolen::Sql::Row const& row);

    // the first flood response whose pattern matches the reply, or null
    Reduced const* match(std::string const& reply) const;
    // the first flood response with that id, or null
    Reduced const* fetch(std::uint32_t id) const;

    std::size_t size() const { return list_.size(); }

private:
    std::vector<std::unique_ptr<Reduced const>> list_;
};

} // namespace Capacity
