#pragma once
// A list of sending-address nodes (not owned) that passes one operation on to each
// node in list order: a domain group keeps the nodes of all sending addresses towards
// it, a route the nodes it serves. Main loop only.
#include <vector>
#include "status/core/watcher.h"

namespace Capacity {
class Settings;
}
namespace Local {
class Errors;
class Pauses;
}

namespace Status {

class MtaDomainGroup;
class NodeGroup;
class NodeRoute;

class MtaDomainGroups : public ExtWatcher {
public:
    MtaDomainGroups() = default;
    MtaDomainGroups(MtaDomainGroups const&) = delete;
    MtaDomainGroups& operator=(MtaDomainGroups const&) = delete;
    ~MtaDomainGroups() override = default;

    // the owner adds and removes nodes
    void add(MtaDomainGroup* node) { nodes_.push_back(node); }
    void remove(MtaDomainGroup* node);

    // the smallest priority of the nodes; the largest int for an empty list
    int priority() const;
    void refresh(Capacity::Settings const& settings);
    void refresh(Local::Pauses const& pauses);
    void refresh(Local::Errors const& errors);
    void blocked(NodeRoute const* route);
    void unblocked(NodeRoute const* route);
    // each node hands over to its sending address's node for the group (made when missing)
    void transfer(NodeGroup* group);

    // every node's own state (with `routes` also each node's routes), for a new monitor
    // of a level above the nodes
    void catchup(Watcher* watcher, bool routes) const;
    void catchup(Watcher* watcher, Tag const& tag, bool routes) const;

    // to every node's watchers
    void notify(Events::Message const& event) const override;
    void notify(Tag const& tag, Events::Message const& event) const override;
    bool monitored(bool tags) const override;

    std::vector<MtaDomainGroup*> const& nodes() const { return nodes_; }
    bool empty() const { return nodes_.empty(); }

private:
    std::vector<MtaDomainGroup*> nodes_;
};

} // namespace Status
