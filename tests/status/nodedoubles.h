/*
 * Surrounds a real Status::MtaDomainGroup with doubles, so that a test can set what the node sees
 * and read back what it did. Sender::domaingroup() builds the node from the tree, the sender and a
 * group, and the node reaches its neighbours through their interfaces. Tests set the public fields
 * to steer the answers, and read the recorded events, calls and node lists afterwards. The tree
 * and the groups are held by plain pointers and must outlive the sender. Nothing here locks, so
 * one test thread should use a set of doubles at a time.
 */
#pragma once
// Recording neighbours of a sending-address node: routes with counts the test sets, a
// domain group, a sending address that owns its nodes, a pool node and the tree with
// snapshot parts read from a private SQLite configuration database.
#include <climits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "capacity/capacities.h"
#include "configdb.h"
#include "dns/core/ip.h"
#include "events/message.h"
#include "local/errors.h"
#include "local/pauses.h"
#include "queues.h"
#include "status/core/fanouts.h"
#include "status/node/mtadomaingroup.h"
#include "status/node/nodeowners.h"

namespace NodeTest {

using Tavolen::Dns::Hostname;
using Tavolen::Dns::IpAddress;

inline Hostname host(char const* name) { return Hostname(name, false); }

// counts what it was told and whether anyone listens
class Listeners : public Status::ExtWatcher {
public:
    void notify(Events::Message const& event) const override { events.push_back(name(event)); }
    // A tagged event is stored with its tag in front, as in "promo:paused", so a test can tell
    // which overload was used. Both overloads record even when listening is false; the flag
    // changes nothing but the answer of monitored().
    void notify(Status::Tag const& tag, Events::Message const& event) const override {
        events.push_back(std::string(tag.text()) + ":" + name(event));
    }
    bool monitored(bool) const override { return listening; }
    // Keeps just the "event" key; a test that cares about an id or an address needs a recorder
    // that stores the whole JSON.
    static std::string name(Events::Message const& event) { return event.json().get("event").str(); }

    mutable std::vector<std::string> events;
    bool listening = true;
};

// Default for routes and senders, whereas groups and the root start with someone listening. A test
// that expects events to be asked for on a route has to set listening itself.
inline Listeners quiet() {
    Listeners listeners;
    listeners.listening = false;
    return listeners;
}

// a catch-up step of a neighbour, named: {"event": name, ["ip"], ["tag"]}
inline Events::Message marker(char const* name, char const* ip, Status::Tag const* tag) {
    Events::Message event(name);
    if (ip) event.set("ip", Tavolen::JSON::Value(ip));
    if (tag) event.set("tag", tag->json());
    return event;
}

// The root as the node's watchers meet it: its count of monitors anywhere (each
// question counted) and its own monitors.
class Root : public Status::FanRoot {
public:
    uint64_t monitors() const override {
        ++asked;
        return count;
    }
    Status::ExtWatcher const* watchers() const override { return &listeners; }
    // Returns without calling the visit, so nothing is reached by fanning out from this root.
    bool fan(Status::FanVisit const&) const override { return false; }

    // Starts at 1, meaning somebody watches somewhere; set it to 0 for a tree without monitors.
    uint64_t count = 1;
    mutable int asked = 0;
    Listeners listeners;
};

class Route : public Status::NodeRoute {
public:
    explicit Route(IpAddress address) : address(std::move(address)) {}
    IpAddress const& to() const override { return address; }
    double lastConnect() const override { return connect; }
    double lastAttempt() const override { return attempt; }
    uint64_t bytes() const override { return sent; }
    uint64_t attempts() const override { return tries; }
    uint64_t connections() const override { return slots; }
    uint64_t idle() const override { return idles; }
    uint64_t connecting() const override { return pending; }
    uint64_t assigned() const override { return handed; }
    // Strictly later: with next = 100 the route is scheduled at 99 but no longer at 100. The
    // default of 0 means not scheduled for any positive time.
    bool scheduled(double now) const override { return next > now; }
    bool offline(Capacity::Setting const&) const override { return down; }
    bool paused() const override { return stopped; }
    // Looks at the tag set alone. With stopped true and stoppedTags empty, paused() says true and
    // paused(tag) says false, so a test sets both if it wants both.
    bool paused(Status::Tag const& tag) const override { return stoppedTags.count(tag.text()) != 0; }
    void abort() override { calls.push_back("abort"); }
    void release(Status::NodeGroup const*) override { calls.push_back("release"); }
    // The tag goes into the record, as in "release promo", but the group does not, so calls cannot
    // show for which group the release was made.
    void release(Status::Tag const& tag, Status::NodeGroup const*) override {
        calls.push_back(std::string("release ") + tag.text());
    }
    void add(Status::MtaDomainGroup* node) override { nodes.push_back(node); }
    // Erases every equal entry and does nothing for a node that is not listed, so the vector shows
    // which nodes are registered at the moment.
    void remove(Status::MtaDomainGroup* node) override { std::erase(nodes, node); }
    Status::ExtWatcher const* watchers() const override { return &listeners; }
    void catchup(Status::Watcher* watcher, Status::Tag const* tag, bool remote) const override {
        // Copied into a string because the Printable is a temporary that ends with this statement,
        // while the text is used for up to two markers.
        std::string text = DNS::Printable(address).data();
        watcher->notify(marker("route-catchup", text.c_str(), tag));
        if (remote) watcher->notify(marker("remote-catchup", text.c_str(), tag));
    }
    // the counted figures, the live ones unless a second is replayed; the tags' bytes
    Status::Totals figures(Status::Counters& set, int64_t, bool history, Status::Tag const* tag) const override {
        // Two separate answers. For a tag, just its bytes come back, the counter set stays
        // untouched and the history flag has no effect: with tagBytes {"t": 40} tag t gives 40 and
        // tag u gives 0. Without a tag, the bytes of each tag are added to the set, and the totals
        // are counted, plus live unless history is asked for.
        Status::Totals result;
        if (tag) {
            auto found = tagBytes.find(tag->text());
            result.bytes = found == tagBytes.end() ? 0 : found->second;
            return result;
        }
        for (auto const& [name, n] : tagBytes) set.updateBytes(Status::Tag(name), n);
        result = counted;
        if (!history) result += live;
        return result;
    }
    double nextAttempt(Status::MtaDomainGroup const*) const override { return retry; }

    IpAddress address;
    Status::Totals counted, live;
    std::map<std::string, uint64_t> tagBytes;
    double retry = 0;
    Listeners listeners = quiet();
    double connect = 0, attempt = 0, next = 0;
    uint64_t sent = 0, tries = 0, slots = 0, idles = 0, pending = 0, handed = 0;
    bool down = false, stopped = false;
    std::set<std::string> stoppedTags;
    std::vector<std::string> calls;
    std::vector<Status::MtaDomainGroup*> nodes;
};

class Pool : public Status::NodePool {
public:
    // Counts the requests to run the queue and runs nothing.
    void runqueue() override { ++runs; }
    Status::ExtWatcher const* watchers() const override { return nullptr; }
    int runs = 0;
};

class Group : public Status::NodeGroup {
public:
    // Inside the initialiser list label is the parameter, not the member. It is copied into both
    // members; moving it into label, which is initialised first, would leave queue with an emptied
    // name.
    explicit Group(std::string label = "example.com", std::vector<std::string> hosts = {"example.com"}) : label(label), queue(label) {
        for (auto const& name : hosts) domains.insert(host(name.c_str()));
        setting.ids = {90};
    }
    std::string name() const override { return label; }
    Local::Domains const& names() const override { return domains; }
    std::vector<std::pair<int, IpAddress>> remotes() const override { return ips; }
    Capacity::Setting const& capacity() const override { return setting; }
    double lastUsed() const override { return used; }
    bool members() const override { return hasMembers; }
    bool fracturedEmpty(IpAddress const&) const override { return fractured; }
    Status::QueueGroup* queueGroup() override { return &queue; }
    Status::ExtWatcher const* watchers() const override { return &listeners; }
    void add(Status::MtaDomainGroup* node) override { nodes.push_back(node); }
    void remove(Status::MtaDomainGroup* node) override { std::erase(nodes, node); }
    // The keys of expires are address texts exactly as DNS::Printable writes them; a key in
    // another spelling is not found. An address without an entry answers 0.
    double expire(IpAddress const& remote) const override {
        auto found = expires.find(DNS::Printable(remote).data());
        return found == expires.end() ? 0 : found->second;
    }
    // Belongs to no single address, so the marker has no "ip" key, unlike those of a route.
    void catchup(Status::Watcher* watcher, Status::Tag const* tag) const override {
        watcher->notify(marker("group-catchup", nullptr, tag));
    }

    std::map<std::string, double> expires;
    std::string label;
    Local::Domains domains;
    std::vector<std::pair<int, IpAddress>> ips;
    Capacity::Setting setting;
    double used = 0;
    bool hasMembers = false;
    bool fractured = true;
    StatusTest::Group queue;
    Listeners listeners;
    std::vector<Status::MtaDomainGroup*> nodes;
};

class Tree : public Status::NodeTree {
public:
    // Every part starts as a default-constructed object rather than null, so the accessors can be
    // used before the first load().
    Tree() : capacities_(std::make_shared<Capacity::Settings const>()), pauses_(std::make_shared<Local::Pauses const>()),
             errors_(std::make_shared<Local::Errors const>()) {}
    Status::QueueTree* queues() override { return &queues_; }
    // This and the next two accessors return references into parts that load() replaces. Whoever
    // keeps such a reference across a load() must also hold the shared pointer, or the object is
    // gone.
    Capacity::Settings const& capacities() const override { return *capacities_; }
    Local::Pauses const& pauses() const override { return *pauses_; }
    Local::Errors const& errors() const override { return *errors_; }
    Status::FanRoot const* fanRoot() const override { return root; }
    void catchup(Status::Watcher* watcher, Status::Tag const* tag) const override {
        watcher->notify(marker("root-catchup", nullptr, tag));
    }

    // the parts read afresh from the database
    void load(StatusTest::ConfigDb& db) {
        // Swaps in three new parts and informs nobody. A node that already exists learns of the
        // change when the test passes it on, for example with refresh(tree.pauses()).
        capacities_ = std::make_shared<Capacity::Settings const>(db.db());
        pauses_ = std::make_shared<Local::Pauses const>(db.db(), 1, 1700000000);
        errors_ = std::make_shared<Local::Errors const>(db.db(), 1);
    }
    // The clock of the tree's own queues_, also when a derived tree returns other queues from
    // queues().
    Status::Clock& clock() { return queues_.clock(); }

    StatusTest::Tree queues_;
    std::shared_ptr<Capacity::Settings const> capacities_;
    std::shared_ptr<Local::Pauses const> pauses_;
    std::shared_ptr<Local::Errors const> errors_;
    Root const* root = nullptr;
};

// A sending address that owns its routes and its nodes.
class Sender : public Status::NodeSender {
public:
    Sender(Tree* tree, char const* ip, std::string name = "mta.example.net", int32_t poolId = -1)
        : tree(tree), address(ip), name(std::move(name)), poolId(poolId) {}
    // Ends the nodes while the routes, listeners and pool node still exist: a node holds a pointer
    // to this sender, and routes keep lists of nodes that have to be able to leave them.
    ~Sender() override { nodes.clear(); }
    IpAddress const& from() const override { return address; }
    std::string hostname() const override { return name; }
    int32_t pool() const override { return poolId; }
    // Made at the first request and found by address afterwards, so routeTo() gives a test the
    // very object the node works with. The unique pointers keep that object in place when the
    // vector grows.
    Status::NodeRoute* route(IpAddress const& remote) override {
        for (auto& route : routes)
            if (route->address == remote) return route.get();
        routes.push_back(std::make_unique<Route>(remote));
        return routes.back().get();
    }
    Status::MtaDomainGroup* domaingroup(Status::NodeGroup* group, bool create) override {
        auto found = nodes.find(group);
        if (found != nodes.end()) return found->second.get();
        if (!create) return nullptr;
        // The empty slot enters the map before the node is built. Should the constructor ask for
        // the same group again, it finds the slot and gets null instead of starting a second node.
        auto& node = nodes[group];
        node = std::make_unique<Status::MtaDomainGroup>(tree, this, group);
        return node.get();
    }
    // One pool node answers for all groups; with the default pool id of -1 there is none. Id 0
    // counts as a pool.
    Status::NodePool* pooldomaingroup(Status::NodeGroup*) override { return poolId == -1 ? nullptr : &poolNode; }
    Status::ExtWatcher const* watchers() const override { return &listeners; }
    Status::ExtWatcher const* poolWatchers() const override { return &poolListeners; }
    void catchup(Status::Watcher* watcher, Status::Tag const* tag) const override {
        watcher->notify(marker("mta-catchup", nullptr, tag));
    }

    // The cast holds because route() creates nothing but Route objects.
    Route* routeTo(char const* ip) { return static_cast<Route*>(route(IpAddress(ip))); }

    Tree* tree;
    IpAddress address;
    std::string name;
    int32_t poolId;
    Pool poolNode;
    Listeners listeners = quiet();
    Listeners poolListeners = quiet();
    std::vector<std::unique_ptr<Route>> routes;
    std::map<Status::NodeGroup*, std::unique_ptr<Status::MtaDomainGroup>> nodes;
};

// Capacity rows where only the named values are set (every other column -1).
inline void capacity(StatusTest::ConfigDb& db, char const* table, int id, std::string const& values,
                     int precedence = 0) {
    // Works in three steps whose order matters: insert the row, set all limit columns to -1, then
    // apply the caller's values. Applied earlier, the values would be overwritten with -1.
    std::string unset;
    auto add = [&](std::string const& column) { unset += (unset.empty() ? "" : ", ") + column + " = -1"; };
    for (auto const& field : Capacity::Element::fields) {
        add(std::string("domain_") + field.name);
        add(std::string("ip_") + field.name);
    }
    for (auto const& field : Capacity::Connection::limits) add(field.name);
    for (auto const& field : Capacity::Connection::times) add(field.name);
    for (auto const& field : Capacity::Connection::timeouts) add(field.name);
    add("maxqueue");
    std::string sid = std::to_string(id);
    // Any other table name inserts into flood_responses, while the updates below use the name as
    // given, so it must be one of these two. The precedence has no effect on a flood row.
    if (std::string(table) == "capacity")
        db.run("insert into capacity (id, name, precedence) values (" + sid + ", 'c" + sid + "', " +
               std::to_string(precedence) + ")");
    else
        db.run("insert into flood_responses (id, name, pattern, type) values (" + sid + ", 'flood" + sid +
               "', 'x', 'substr')");
    db.run(std::string("update ") + table + " set " + unset + " where id = " + sid);
    // Skipped for an empty list, since an update with nothing after "set" is not valid SQL.
    if (!values.empty()) db.run(std::string("update ") + table + " set " + values + " where id = " + sid);
}

// a capacity rule: pool (-1 none), local IP ('' none), domain ('' none)
inline void rule(StatusTest::ConfigDb& db, int pool, std::string const& ip, std::string const& domain, int capacity) {
    // The static of an inline function is one for the whole program, so ids run on across
    // databases and tests. The first rule in a fresh database need not have id 1, and a test
    // should not count on it.
    static int id = 0;
    db.run("insert into capacity_rules (id, pool_id, localip, domain, capacity_id) values (" + std::to_string(++id) + ", " +
           std::to_string(pool) + ", '" +
           ip + "', '" + domain + "', " + std::to_string(capacity) + ")");
}

} // namespace NodeTest
