#pragma once
// The registry of all domain groups of the delivery tree. A resolved recipient domain
// asks it for its group; the matchers decide (MX patterns, then IP ranges, then
// identical servers or addresses), creating a group when none fits. A domain whose
// lookup failed gets an error group of its own, keyed by its name. Everything else is
// fan-out to the groups, and a budgeted round-robin cleanup. Main loop only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include "local/remoteips.h"
#include "status/groups/domaingroupmatchers.h"
#include "status/core/watcher.h"

namespace Database {
class Saver;
}
namespace Local {
class IpRangeGroups;
class MxPatternGroups;
} // namespace Local

namespace Status {

// Where the hit counts of error rules go when the tree saves (the database saver).
class ErrorSink {
public:
    virtual ~ErrorSink() = default;
    virtual void error(uint64_t id, uint64_t hits) = 0;
};

class DomainGroups : public ExtWatcher {
public:
    explicit DomainGroups(GroupsTree* tree) : tree_(tree), matchers_(tree), position_(errors_.end()) {}
    DomainGroups(DomainGroups const&) = delete;
    DomainGroups& operator=(DomainGroups const&) = delete;
    // the error groups first, then the matchers
    ~DomainGroups() override;

    // the group of a domain resolved through DNS; never null
    GroupNode* get(Tavolen::Dns::Hostname const& name, Identifier::MX const& mx, Identifier::Ips const& ips);
    // the group of a domain whose addresses are configured overrides
    GroupNode* get(Tavolen::Dns::Hostname const& name, Local::RemoteIps const& addresses);
    // the error group of a domain whose lookup failed; an existing one stays as it was
    GroupNode* get(Tavolen::Dns::Hostname const& name, Tavolen::Dns::Error error);

    // every error group, then the groups of each matcher; returns how many there are
    std::size_t operator()(std::function<void(GroupNode const&)> const& function) const;

    // hands the hits of every active error rule of every group to the saver (also 0)
    void save(Database::Saver* saver);
    void save(ErrorSink* sink);

    // settings that reach every group (matcher groups first)
    void refresh(Local::Pauses const& pauses);
    void refresh(Capacity::Settings const& capacities);
    void refresh(Local::Errors const& errors);
    // response rules reach the matcher groups only
    void refresh(Responses::Settings const& responses);
    void refresh(Local::IpRangeGroups const& groups) { matchers_.iprange.refresh(groups); }
    void refresh(Local::MxPatternGroups const& groups) { matchers_.mxpattern.refresh(groups); }

    // queue runs and releases reach the matcher groups only
    void runqueues();
    void release(bool all);
    void release(Tag const& tag);

    // a new monitor's catch-up on every group (matcher groups first)
    void catchup(Watcher* watcher, bool names);
    void catchup(Watcher* watcher, Tag const& tag, bool names);

    // events to the monitors of every group (matcher groups first)
    void notify(Events::Message const& event) const override;
    void notify(Tag const& tag, Events::Message const& event) const override;
    bool monitored(bool tags) const override;

    // removes up to `chunk` unused groups, the matchers first; returns how many went
    std::size_t cleanup(unsigned long chunk);

    DomainGroupMatchers const& matchers() const { return matchers_; }
    std::map<Tavolen::Dns::Hostname, std::unique_ptr<GroupNode>> const& errorgroups() const { return errors_; }

private:
    GroupNode* get(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain& domain);
    // the function for every group: matcher groups, then (unless skipped) error groups
    void each(std::function<void(GroupNode*)> const& function, bool errors) const;

    GroupsTree* tree_;
    DomainGroupMatchers matchers_;
    std::map<Tavolen::Dns::Hostname, std::unique_ptr<GroupNode>> errors_;
    std::map<Tavolen::Dns::Hostname, std::unique_ptr<GroupNode>>::iterator position_;
};

} // namespace Status
