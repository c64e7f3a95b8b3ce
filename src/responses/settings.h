#pragma once
// The response rules of one configuration snapshot: the patterns that remote replies are
// matched against, in their fixed order, each with its list of actions. Built on the
// loader thread, immutable afterwards and shared without locks.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <boost/regex.hpp>
#include "dns/names/hostname.h"
#include "local/pauses.h"

namespace Tavolen::Sql {
class Connection;
class Row;
} // namespace Tavolen::Sql
namespace Tavolen::Dns {
class IpAddress;
}

namespace Responses {

class Action;
class Settings;

class Pattern {
public:
    enum Type : int32_t { exact = 1, regex = 2, fnmatch = 3, substr = 4 };

    // one row of response_patterns with its links; throws for a row that cannot be built
    Pattern(Settings* settings, Tavolen::Sql::Connection* connection, Tavolen::Sql::Row const& row);
    Pattern(Pattern const&) = delete;
    Pattern& operator=(Pattern const&) = delete;
    virtual ~Pattern();

    // the reply text alone; a regular expression that gives up counts as no match
    bool match(char const* text) const;
    // the same, but a regular expression that the engine gives up on (too complex, too
    // much memory) throws the engine's std::runtime_error (the management tester's 400)
    bool matchStrictly(char const* text) const;
    // limited to the sending address when the pattern names one
    bool match(Tavolen::Dns::IpAddress const& address, char const* text) const;

    // priority ascending (signed), then id ascending (unsigned)
    bool operator<(Pattern const& that) const;

    uint32_t id() const { return id_; }
    Tavolen::Dns::Hostname const& domain() const { return domain_; }
    Local::Source const& source() const { return source_; }
    std::string const& name() const { return name_; }
    int32_t type() const { return type_; }
    std::string const& pattern() const { return pattern_; }
    int32_t priority() const { return priority_; }
    bool final() const { return final_; }
    std::vector<std::shared_ptr<Action>> const& actions() const { return actions_; }

private:
    uint32_t id_;
    Tavolen::Dns::Hostname domain_;
    Local::Source source_;
    std::string name_;
    int32_t type_ = 0;
    std::string pattern_;
    int32_t priority_;
    bool final_;
    boost::regex regex_;
    std::vector<std::shared_ptr<Action>> actions_;
};

bool less(std::shared_ptr<Pattern> const& a, std::shared_ptr<Pattern> const& b);

class Settings {
public:
    // an empty rule set
    Settings();
    // the whole rule set; throws what the two main queries throw, leaves out rows that
    // cannot be built
    explicit Settings(Tavolen::Sql::Connection* connection);
    Settings(Settings const&) = default;
    virtual ~Settings();

    // the action with that id, or none
    std::shared_ptr<Action> action(unsigned int id) const;

    // Calls the function with the domain of every pattern bound to one, in pattern order:
    // the delivery state marks those domains configured.
    void activate(std::function<void(Tavolen::Dns::Hostname const&)> const& configure) const;

    // the patterns matching a reply, in order, up to and with the first final one
    std::vector<std::shared_ptr<Pattern>> matches(Tavolen::Dns::IpAddress const& address, char const* text) const;

    std::vector<std::shared_ptr<Pattern>> const& patterns() const { return patterns_; }
    std::map<int32_t, std::shared_ptr<Action>> const& actions() const { return actions_; }

private:
    void resolveComposites();

    std::vector<std::shared_ptr<Pattern>> patterns_;
    std::map<int32_t, std::shared_ptr<Action>> actions_;
};

} // namespace Responses
