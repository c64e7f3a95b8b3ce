#pragma once
// How the domain-group registry, its matchers and the remote-IP nodes see the things
// they create, own and link: a domain group, a member domain of a group, the matcher
// that owns a group, and the tree that makes groups. The domain group, the recipient
// domain and the root implement these.
#include <cstddef>
#include <functional>
#include <memory>
#include "dns/resolver/error.h"
#include "dns/names/hostname.h"
#include "identifier/ips.h"
#include "identifier/mx.h"

namespace Capacity {
class Settings;
}
namespace Local {
class Errors;
class Pauses;
} // namespace Local
namespace Responses {
class Settings;
}

namespace Status {

class Clock;
class Errors;
class ExtWatcher;
class Tag;
class Watcher;

// A recipient domain as its group sees it: the mail servers and addresses it resolved to
// last.
class GroupMember {
public:
    virtual ~GroupMember() = default;
    virtual Identifier::MX const& mx() const = 0;
    virtual Identifier::Ips const& ips() const = 0;
};

// Which recipient domains a group holds, by name (without regard to case): what the
// group's response patterns need to know.
class GroupDomains {
public:
    virtual ~GroupDomains() = default;
    virtual bool holds(Tavolen::Dns::Hostname const& domain) const = 0;
};

class GroupNode;

// The creator of a group, asked when the group splits and when a monitor connects.
class GroupOwner {
public:
    virtual ~GroupOwner() = default;
    // whether the domain (still) belongs in the group
    virtual bool belongs(GroupNode* group, GroupMember const* domain) const = 0;
    // the owner's part of a monitor's catch-up on the group
    virtual void catchup(Watcher* watcher, GroupNode* group) const {
        (void)watcher;
        (void)group;
    }
};

// A domain group as the registry, the matchers and the remote IPs use it.
class GroupNode : public GroupDomains {
public:
    ~GroupNode() override = default;

    // the display name; its text may be empty
    virtual Tavolen::Dns::Hostname name() const = 0;
    // the servers and addresses the group was made for, with the addresses merged since
    virtual Identifier::ExpirableDomain const& identifier() const = 0;

    // installs new settings on the group and what it links
    virtual void refresh(Local::Pauses const& pauses) = 0;
    virtual void refresh(Capacity::Settings const& capacities) = 0;
    virtual void refresh(Local::Errors const& errors) = 0;
    virtual void refresh(Responses::Settings const& responses) = 0;

    // runs the group's own queue (the group's timer)
    virtual void onExpired() = 0;
    virtual void release(bool all) = 0;
    virtual void release(Tag const& tag) = 0;

    // a monitor's catch-up on the group (of one tag)
    virtual void catchup(Watcher* watcher, bool names) = 0;
    virtual void catchup(Watcher* watcher, Tag const& tag, bool names) = 0;
    // the group's monitors
    virtual ExtWatcher const* watchers() const = 0;

    // the active error rules, with their hits since the last save
    virtual Errors const& blocks() const = 0;

    // brings the per-second counters up to the current second and tidies the queue
    virtual void cleanup() = 0;
    // whether the group still holds anything
    virtual bool used() const = 0;

    // takes the addresses of a freshly resolved domain when they bring nothing new;
    // false when they do, or when the group's addresses have expired
    virtual bool update(Identifier::ExpirableDomain const& domain) = 0;
    // moves the members that the other group's owner says belong there
    virtual void split(GroupNode* other) = 0;
    // calls the function for every member domain; returns their number
    virtual std::size_t domains(std::function<void(GroupMember const*)> const& function) const = 0;
};

// What the registry needs of the tree: its clock, and the groups it makes.
class GroupsTree {
public:
    virtual ~GroupsTree() = default;
    virtual Clock const* clock() const = 0;
    // a group of a matcher, for the domain's identifier
    virtual std::unique_ptr<GroupNode> group(Tavolen::Dns::Hostname const& name,
                                             Identifier::ExpirableDomain const& domain, GroupOwner* owner) = 0;
    // the group of one domain whose lookup failed; it has no owner
    virtual std::unique_ptr<GroupNode> group(Tavolen::Dns::Hostname const& name, Tavolen::Dns::Error error) = 0;
};

} // namespace Status
