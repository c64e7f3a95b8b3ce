/*
 * Lets a test drive the code that sorts domains into groups and then read back what happened. Tree
 * makes a Group on request and hands ownership to the caller, keeping only a raw pointer in made.
 * A Domain and its Group point at each other, and join keeps both sides in step, also when split
 * moves members. Requests that need no real behaviour just leave a string in calls, in the order
 * they arrive.
 */
#pragma once
// Doubles for the domain-group side of the tree: a recipient domain that only knows
// what it resolved to, a domain group that records what it is asked and keeps its
// members and addresses the way a real group does, and a tree that makes such groups
// on a clock of the test's own.
#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <vector>
#include "dns/resolver/resources.h"
#include "events/message.h"
#include "local/errors.h"
#include "status/core/clock.h"
#include "status/core/errors.h"
#include "status/groups/groupnode.h"
#include "status/core/tag.h"
#include "status/core/watcher.h"

namespace GroupsTest {

inline Tavolen::Dns::Hostname host(char const* name) { return Tavolen::Dns::Hostname(name, false); }

// MX records as an answer would bring them: (preference, host) pairs
Tavolen::Dns::MxRecords mxrecords(std::vector<std::pair<int, std::string>> const& records);

// an address list: each address brought by the named host, ttl seconds from now
Identifier::Ips ips(std::vector<std::string> const& addresses, double now, std::uint32_t ttl = 300,
                    char const* server = "mx.example.test");

class Domain : public Status::GroupMember {
public:
    Domain(std::string name, Identifier::MX mx, Identifier::Ips ips)
        : name(std::move(name)), mx_(std::move(mx)), ips_(std::move(ips)) {}
    Identifier::MX const& mx() const override { return mx_; }
    Identifier::Ips const& ips() const override { return ips_; }

    std::string name;
    Identifier::MX mx_;
    Identifier::Ips ips_;
    // Null until the first join, which is what sets it. The pointer is not owning, and joining
    // another group edits the old group's list, so the old group must still exist then.
    class Group* group = nullptr;
};

// counts what it was told and whether anyone listens
class Listeners : public Status::ExtWatcher {
public:
    // Tagged and untagged events share one list, so their relative order is kept; tagged ones
    // start with the tag text and a colon.
    void notify(Events::Message const& event) const override { events.push_back(event.json().str()); }
    void notify(Status::Tag const& tag, Events::Message const& event) const override {
        events.push_back(std::string(tag.text()) + ":" + event.json().str());
    }
    // plain counts whatever the caller asks, but tagged counts only when the caller also asks
    // about tags: tagged set and tags false gives false.
    bool monitored(bool tags) const override { return plain || (tags && tagged); }

    // Mutable because notify is const in the interface yet has to record.
    mutable std::vector<std::string> events;
    bool plain = false;
    bool tagged = false;
};

class Group : public Status::GroupNode {
public:
    Group(Status::Clock const* clock, std::string name, Identifier::ExpirableDomain domain, Status::GroupOwner* owner,
          int error = 0)
        : clock(clock), label(std::move(name)), domain(std::move(domain)), owner(owner), error(error) {}

    Tavolen::Dns::Hostname name() const override { return host(label.c_str()); }
    Identifier::ExpirableDomain const& identifier() const override { return domain; }
    bool holds(Tavolen::Dns::Hostname const& name) const override {
        // Both sides are compared as Hostname values, so equality follows that class's rules and
        // not a raw string comparison.
        for (auto* member : members)
            if (host(member->name.c_str()) == name) return true;
        return false;
    }

    void refresh(Local::Pauses const&) override { calls.push_back("pauses"); }
    void refresh(Capacity::Settings const&) override { calls.push_back("capacities"); }
    void refresh(Local::Errors const&) override { calls.push_back("errors"); }
    void refresh(Responses::Settings const&) override { calls.push_back("responses"); }
    void onExpired() override { calls.push_back("runqueue"); }
    void release(bool all) override { calls.push_back(all ? "release all" : "release"); }
    void release(Status::Tag const& tag) override { calls.push_back(std::string("release ") + tag.text()); }
    void catchup(Status::Watcher*, bool names) override { calls.push_back(names ? "catchup names" : "catchup"); }
    void catchup(Status::Watcher*, Status::Tag const& tag, bool) override {
        calls.push_back(std::string("catchup ") + tag.text());
    }
    Status::ExtWatcher const* watchers() const override { return &listeners; }
    Status::Errors const& blocks() const override { return blocks_; }
    void cleanup() override { ++cleanups; }
    // Members alone make a group used; inuse lets a test keep an empty group in use.
    bool used() const override { return inuse || !members.empty(); }

    // as a real group: no new address, and the earliest expiry not yet past
    bool update(Identifier::ExpirableDomain const& other) override {
        // The clock is read once, so the merge and the expiry check see the same instant. An
        // earliest expiry exactly equal to now still passes.
        double now = clock->now();
        if (!domain.ips.update(other.ips, now)) return false;
        return domain.ips.expire() >= now;
    }
    void split(Status::GroupNode* other) override {
        // The cast holds only for nodes that were created as Group, as Tree does.
        auto* target = static_cast<Group*>(other);
        // A group made for a DNS error has no owner to ask, so nothing moves into it.
        if (!target->owner) return;
        // Members are picked first and moved afterwards, because erasing inside the first loop
        // would invalidate its iterator. With members A, B and C, of which A and C belong to the
        // target, moving holds A and C, and B stays.
        std::vector<Domain*> moving;
        for (auto* member : members)
            if (target->owner->belongs(target, member)) moving.push_back(member);
        for (auto* member : moving) {
            members.erase(std::find(members.begin(), members.end(), member));
            target->join(member);
        }
    }
    std::size_t domains(std::function<void(Status::GroupMember const*)> const& function) const override {
        for (auto* member : members) function(member);
        return members.size();
    }

    // Takes the member out of its earlier group first, so it is listed in one group at a time.
    // Joining the same group again changes nothing.
    void join(Domain* member) {
        if (member->group && member->group != this) {
            auto& old = member->group->members;
            old.erase(std::remove(old.begin(), old.end(), member), old.end());
        }
        member->group = this;
        if (std::find(members.begin(), members.end(), member) == members.end()) members.push_back(member);
    }

    // adds an active error rule with hits
    void block(uint64_t id, uint64_t hits);

    Status::Clock const* clock;
    std::string label;
    Identifier::ExpirableDomain domain;
    Status::GroupOwner* owner;
    int error;
    std::vector<Domain*> members;
    std::vector<std::string> calls;
    Listeners listeners;
    Status::Errors blocks_;
    int cleanups = 0;
    bool inuse = false;
};

class Tree : public Status::GroupsTree {
public:
    // The fixed start makes expiries predictable: an address with a ttl of 300 taken now lasts
    // until 1000300.
    Tree() : clock_(nullptr) { clock_.set(1000000.0); }
    Status::Clock const* clock() const override { return &clock_; }
    std::unique_ptr<Status::GroupNode> group(Tavolen::Dns::Hostname const& name, Identifier::ExpirableDomain const& domain,
                                             Status::GroupOwner* owner) override {
        auto group = std::make_unique<Group>(&clock_, name.ascii(), domain, owner);
        // Noted before ownership passes to the caller; the pointer is usable only while that owner
        // keeps the group.
        made.push_back(group.get());
        return group;
    }
    // A group for a failed lookup has an empty identifier, no owner and a stored error code.
    std::unique_ptr<Status::GroupNode> group(Tavolen::Dns::Hostname const& name, Tavolen::Dns::Error error) override {
        auto group = std::make_unique<Group>(&clock_, name.ascii(), Identifier::ExpirableDomain(), nullptr, int(error));
        made.push_back(group.get());
        return group;
    }

    Status::Clock clock_;
    std::vector<Group*> made;
};

} // namespace GroupsTest
