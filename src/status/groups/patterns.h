#pragma once
// The response patterns of one domain group. The group rebuilds the list on the main
// loop when new response rules arrive and when a domain joins or leaves; the SMTP
// worker threads match remote answers against it at any time. The list is swapped
// whole, so a match sees either the old list or the new one, and no lock is held while
// matching.
#include <memory>
#include "database/atomicsharedpointer.h"
#include "status/groups/patternlist.h"

namespace Responses {
class Matches;
class Settings;
} // namespace Responses
namespace Tavolen::Dns {
class IpAddress;
}

namespace Status {

class GroupDomains;

class Patterns {
public:
    // the list from the rules in force (none: an empty list); the group must be able
    // to say which domains it holds already
    Patterns(std::shared_ptr<Responses::Settings const> const& settings, GroupDomains const* group);
    Patterns(Patterns const&) = delete;
    Patterns& operator=(Patterns const&) = delete;
    virtual ~Patterns() = default;

    // a new list from these rules and the group's current domains (main loop)
    void refresh(Responses::Settings const& settings);

    // The patterns that match an answer received on a connection from that local
    // address, up to and with the first final one; never null, never throws (a pattern
    // whose matching fails counts as no match). Any thread.
    std::shared_ptr<Responses::Matches const> match(Tavolen::Dns::IpAddress const& local, char const* text) const;

    // the list in force
    std::shared_ptr<PatternList const> list() const { return list_.load(); }

private:
    std::shared_ptr<PatternList const> build(Responses::Settings const* settings) const;

    GroupDomains const* group_;
    AtomicSharedPointer<PatternList const> list_;
};

} // namespace Status
