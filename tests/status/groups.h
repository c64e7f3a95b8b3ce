/*
 * Surrounds a real DomainGroup with collaborators that answer from plain fields and write down
 * what they are asked. The group turns to GroupTree for settings, queues and nodes. The tree owns
 * the nodes and returns the same one for a repeated request, while queues go to the caller and are
 * only remembered by raw pointer. Nodes add themselves to their group when built and remove
 * themselves when destroyed, so a group has to outlive the nodes linked to it. Tree, nodes and
 * parking queues append to one log, which fixes the order of events across them.
 */
#pragma once
// Test doubles around a domain group: a tree with a settable clock, in-memory overflow
// and parking queues and the installed settings the test gives it; remote IP nodes with
// pauses of their own; sending-address and pool nodes, member domains and response
// patterns that record what the group asks of them.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "dns/resolver/ipaddress.h"
#include "dns/core/ip.h"
#include "email/message/message.h"
#include "local/errors.h"
#include "local/pauses.h"
#include "queues.h"
#include "result/error.h"
#include "status/groups/domaingroup.h"

namespace StatusTest {

// The Printable temporary ends with this statement, so its characters are copied into the returned
// string.
inline std::string text(Tavolen::Dns::IpAddress const& address) { return DNS::Printable(address).data(); }

class RemoteIp : public Status::DomainGroup::RemoteIp {
public:
    explicit RemoteIp(std::string const& address) : address_(address.c_str()) {}
    Tavolen::Dns::IpAddress const& address() const override { return address_; }
    Status::Paused const& paused() const override { return paused_; }
    // A group added twice is listed twice, whereas remove drops all its entries at once; a test
    // can therefore see a doubled link in groups.
    void add(Status::DomainGroup* group) override { groups.push_back(group); }
    void remove(Status::DomainGroup* group) override {
        groups.erase(std::remove(groups.begin(), groups.end(), group), groups.end());
    }
    void release(Status::DomainGroup*) override { calls.push_back("release"); }
    void release(Status::DomainGroup*, Status::Tag const& tag) override {
        calls.push_back(std::string("release ") + tag.text());
    }
    // pauses of this address: node-wide (empty tag) or of one tag
    void pause(std::string const& tag) {
        // Rows accumulate and paused_ is rebuilt from all of them, so a second call adds a pause
        // and does not replace the first. The first argument counts up from 900: the first row
        // gets 900, the second 901.
        rows.emplace_back(900 + rows.size(), Local::Source(), Local::Target(address_), tag);
        Local::Pauses pauses(rows, {});
        paused_ = Status::Paused(pauses, Local::Source(), address_);
    }

    std::vector<Status::DomainGroup*> groups;
    std::vector<std::string> calls;

private:
    Tavolen::Dns::IpAddress address_;
    std::vector<Local::Pause> rows;
    Status::Paused paused_;
};

// Records what reaches a node towards the group; links and unlinks itself like the real
// nodes. The log is shared so that tests see the order across nodes.
template <typename Base>
class RecordingNode : public Base, public Status::Watchable {
public:
    // The fields are set before the body runs, so anything the group asks of this node during add
    // finds its name, log and priority in place. Base decides which overload of add and remove is
    // called.
    RecordingNode(Status::DomainGroup* group, std::string name, std::vector<std::string>* log, int32_t priority = 0)
        : Status::Watchable(group->clock()), group(group), name(std::move(name)), log(log), preference(priority) {
        group->add(this);
    }
    ~RecordingNode() override {
        // A node whose group field has been set to null skips the unlinking; otherwise the group
        // must still be alive here.
        if (group) group->remove(this);
    }
    void refresh(Capacity::Settings const&) override { note("capacity"); }
    void refresh(Local::Pauses const&) override { note("pauses"); }
    void refresh(Local::Errors const&) override { note("errors"); }
    void add(Email::Deliverable const& message) override { note("add " + number(message)); }
    void prepend(Email::Deliverable const& message) override { note("prepend " + number(message)); }
    // The old group lets go first, and the field is switched before the new group's add, so the
    // node already names its new group when that add runs. The other group must not be null.
    void transfer(Status::DomainGroup* other) override {
        note("transfer");
        group->remove(this);
        group = other;
        other->add(this);
    }
    // The node is its own watcher list, through its Watchable base.
    Status::ExtWatcher const* watchers() const override { return this; }
    int32_t priority() const { return preference; }

    // These hooks are empty, so watchers that connect or fall behind leave no line in the log.
    void onConnected(Status::Watcher*) override {}
    void onConnected(Status::Watcher*, Status::Tag const&) override {}
    void onOutdated(Status::Watcher*, int64_t, bool) override {}
    void onOutdated(Status::Watcher*, Status::Tag const&, int64_t, bool) override {}
    void describe(Events::Message& event) const { event.set("node", Tavolen::JSON::Value(name)); }

    // A node called "pool a" that is given message 7 writes "pool a add 7"; tests compare such
    // lines literally, so the wording is part of what they rely on.
    void note(std::string const& what) { log->push_back(name + " " + what); }
    static std::string number(Email::Deliverable const& message) { return std::to_string(Messages::number(message)); }

    Status::DomainGroup* group;
    std::string name;
    // Borrowed: the vector must live as long as the node can still be called.
    std::vector<std::string>* log;
    int32_t preference;
};

class MtaNode : public RecordingNode<Status::DomainGroup::MtaNode> {
public:
    using RecordingNode::RecordingNode;
    // The override keyword ties this to the interface: if the signature there changes, compilation
    // fails.
    int32_t priority() const override { return preference; }
};
using PoolNode = RecordingNode<Status::DomainGroup::PoolNode>;

class Member : public Status::DomainGroup::Member {
public:
    Member(std::string const& name, bool configured = false, bool smarthost = false)
        : name_(name.c_str(), false), configured_(configured), smarthost_(smarthost) {}
    Tavolen::Dns::Hostname const& hostname() const override { return name_; }
    bool smarthost() const override { return smarthost_; }
    bool configured() const override { return configured_; }
    // Leaves the current group before entering the new one, and group_ already names the new group
    // when its add runs. The argument must not be null.
    void install(Status::DomainGroup* group) override {
        if (group_) group_->remove(this, false);
        group_ = group;
        group->add(this);
    }
    // joins without leaving an earlier group (the first install)
    void join(Status::DomainGroup* group) {
        // The earlier group is not told, so this suits only a member that has none yet; use
        // install to move.
        group_ = group;
        group->add(this);
    }
    Status::DomainGroup* group() const { return group_; }

private:
    Tavolen::Dns::Hostname name_;
    bool configured_;
    bool smarthost_;
    Status::DomainGroup* group_ = nullptr;
};

class Patterns : public Status::DomainGroup::ResponsePatterns {
public:
    // The count lives outside this object because the group owns the Patterns, so the total
    // survives when they are destroyed or replaced. The counter must outlive them.
    explicit Patterns(int* refreshes) : refreshes(refreshes) {}
    void refresh(Responses::Settings const&) override { ++*refreshes; }
    int* refreshes;
};

// A parking queue whose flush (its messages coming back) the log notes.
class ParkingQueue : public MemoryOverflow {
public:
    ParkingQueue(Rabbit::Handler* handler, std::string const& name, std::vector<std::string>* log)
        : MemoryOverflow(handler, name), log(log) {}
    void flush() override {
        // The size is read before the base flush, so it is the number about to come back: three
        // parked messages in queue q give "flush q 3". A queue that does not exist logs nothing,
        // though the base flush is still called.
        if (exists()) log->push_back("flush " + name + " " + std::to_string(parked.size()));
        MemoryOverflow::flush();
    }
    std::vector<std::string>* log;
};

// The tree. Sending-address and pool nodes are made on request for the addresses and
// pools the test declares active; the log records the root's part of the road.
class GroupTree : public Status::DomainGroup::Tree {
public:
    // Starts 3599.75 seconds before the default expiry used by identity(), so such addresses are
    // still valid until a test moves the clock past it.
    explicit GroupTree(Tavolen::Event::Loop* loop = nullptr) : clock_(loop) { clock_.set(1700000000.25); }
    // Members are destroyed in reverse order of declaration, so without these calls clock_ and the
    // settings would go before the nodes, whose destructors still call into their groups. Groups
    // linked to a node must still exist at this point.
    ~GroupTree() {
        mtanodes.clear();
        poolnodes.clear();
    }

    // QueueTree
    Status::Clock const* clock() const override { return &clock_; }
    std::unique_ptr<Status::Overflow> overflow(Rabbit::Handler* handler, std::string const& name) override {
        auto queue = std::make_unique<MemoryOverflow>(handler, name);
        // The caller owns the queue, so the pointer is good only while the caller keeps it. A
        // second queue of the same name takes over the entry.
        overflows[name] = queue.get();
        return queue;
    }
    Status::Mta* mta(Tavolen::Dns::IpAddress const&) override { return nullptr; }
    Status::Ip* ip(Tavolen::Dns::IpAddress const&) override { return nullptr; }
    // Every message gets the answer in take, whatever sending address is offered.
    bool decide(Email::Deliverable const& message, Status::Mta*, Status::Ip*) override {
        log.push_back("decide " + std::to_string(Messages::number(message)));
        return take;
    }
    bool add(std::shared_ptr<Email::Message> const& message) override {
        log.push_back("back " + std::to_string(Messages::number(message)));
        return true;
    }

    // DomainGroup::Tree
    Capacity::Settings const* capacities() const override { return capacities_; }
    Local::Pauses const* pauses() const override { return pauses_.get(); }
    Local::Errors const* errors() const override { return errors_.get(); }
    Responses::Settings const* responses() const override { return nullptr; }
    bool stopped() const override { return stopped_; }
    Status::Overflow* parking(Status::Tags const& tags) override {
        // The first tag in order that has a queue wins: with tags a and b and a queue only for b,
        // b's queue is returned; with none, null.
        for (auto const& tag : tags)
            if (auto found = rootParkings.find(tag.text()); found != rootParkings.end()) return found->second.get();
        return nullptr;
    }
    std::unique_ptr<Status::Overflow> temporary(std::string const& name) override {
        // With back as its handler, a message the queue returns reaches add and is logged as
        // "back" with its number.
        auto queue = std::make_unique<ParkingQueue>(&back, name, &log);
        temporaries[name] = queue.get();
        return queue;
    }
    void proceed(Status::DomainGroup*, Email::Deliverable const& message) override {
        log.push_back("proceed " + std::to_string(Messages::number(message)));
    }
    void fail(Email::Deliverable const& message, Result::Untried const& result) override {
        log.push_back("fail " + std::to_string(Messages::number(message)) + " " + result.get("state").str() + " " +
                      result.get("description").str());
    }
    Status::DomainGroup::RemoteIp* remote(Tavolen::Dns::IpAddress const& address) override {
        // The lookup creates an empty slot for a new address, which the next line fills; later
        // calls return the same node, so pauses set on it beforehand are seen by the group.
        auto& node = remotes[text(address)];
        if (!node) node = std::make_unique<RemoteIp>(text(address));
        return node.get();
    }
    Status::DomainGroup::MtaNode* mtanode(Tavolen::Dns::IpAddress const& address, Status::DomainGroup* group) override {
        std::string name = "mta " + text(address);
        // Checked before the existing nodes, so an address taken out of active yields null even if
        // its node is still there.
        if (std::find(active.begin(), active.end(), text(address)) == active.end()) return nullptr;
        // The node's current group is compared, so after a transfer the node is found for its new
        // group, and a request from the old one makes a fresh node.
        for (auto const& node : mtanodes)
            if (node->name == name && node->group == group) return node.get();
        // The node links itself to the group while being built, before it is in mtanodes. Growing
        // the vector moves only the owning pointers, so node addresses stay valid.
        mtanodes.push_back(std::make_unique<MtaNode>(group, name, &log));
        return mtanodes.back().get();
    }
    // Follows the same rules as mtanode, with pools as the list of what is active; pool must not
    // be null.
    Status::DomainGroup::PoolNode* poolnode(char const* pool, Status::DomainGroup* group) override {
        std::string name = std::string("pool ") + pool;
        if (std::find(pools.begin(), pools.end(), pool) == pools.end()) return nullptr;
        for (auto const& node : poolnodes)
            if (node->name == name && node->group == group) return node.get();
        poolnodes.push_back(std::make_unique<PoolNode>(group, name, &log));
        return poolnodes.back().get();
    }
    std::unique_ptr<Status::DomainGroup::ResponsePatterns> patterns(Status::DomainGroup*) override {
        return std::make_unique<Patterns>(&patternRefreshes);
    }
    Status::ExtWatcher const* watchers() const override { return nullptr; }
    int64_t maxattempts() const override { return defaultAttempts; }

    // the tree's own handler of returning messages (what parking queues give back)
    struct Back : Rabbit::Handler {
        explicit Back(GroupTree* tree) : tree(tree) {}
        void onReceived(Rabbit::Connection*, std::shared_ptr<Email::Message> const& message) override {
            tree->add(message);
        }
        GroupTree* tree;
    } back{this};

    void pauses(std::vector<Local::Pause> own, std::list<Local::Pause> cluster = {}) {
        // Replaces the whole set and destroys the old one, so a pointer fetched earlier from
        // pauses() must not be used again. The group is not notified; a test that expects a
        // reaction has to trigger it.
        pauses_ = std::make_unique<Local::Pauses>(std::move(own), std::move(cluster));
    }
    void errors(std::unique_ptr<Local::Errors> errors) { errors_ = std::move(errors); }
    // Borrowed, unlike pauses and errors: the settings must outlive their use by the tree.
    void capacities(Capacity::Settings const* settings) { capacities_ = settings; }
    void stopped(bool value) { stopped_ = value; }
    Status::Clock& clock() { return clock_; }

    std::vector<std::string> log;
    std::map<std::string, MemoryOverflow*> overflows;
    std::map<std::string, MemoryOverflow*> temporaries;
    // Filled by the test and keyed by tag text; parking looks here.
    std::map<std::string, std::unique_ptr<Status::Overflow>> rootParkings;
    std::map<std::string, std::unique_ptr<RemoteIp>> remotes;
    std::vector<std::unique_ptr<MtaNode>> mtanodes;
    std::vector<std::unique_ptr<PoolNode>> poolnodes;
    std::vector<std::string> active;
    std::vector<std::string> pools;
    int patternRefreshes = 0;
    int64_t defaultAttempts = 0;
    bool take = false;

private:
    Status::Clock clock_;
    Capacity::Settings const* capacities_ = nullptr;
    std::unique_ptr<Local::Pauses> pauses_;
    std::unique_ptr<Local::Errors> errors_;
    bool stopped_ = false;
};

// An identity of remote addresses, each with its weight (MX preference).
inline Identifier::ExpirableDomain identity(std::vector<std::pair<std::string, int>> const& addresses,
                                            double expires = 1700003600.0) {
    Identifier::ExpirableDomain domain;
    // Entries go straight into the list, so they keep the given order and duplicates stay. The
    // 3600 is fixed and does not follow a different expires value.
    for (auto const& [address, weight] : addresses)
        domain.ips.entries.emplace_back(Tavolen::Dns::IpAddress(address.c_str()),
                                        Tavolen::Dns::Hostname("mx.example.net", false), weight, weight, 3600,
                                        expires);
    return domain;
}

inline Tavolen::Dns::Hostname host(char const* name) { return Tavolen::Dns::Hostname(name, false); }

} // namespace StatusTest
