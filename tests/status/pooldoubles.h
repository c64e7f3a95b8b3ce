#pragma once
// Doubles of what the pools use of the tree: one recording tree that plays the root for
// the pools, the node queues and the sending addresses (real `Status::Mta` and
// `Status::Ip` objects live in it), settings read from a private SQLite configuration
// database, parking queues that note what happens to them, and a domain group.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "capacity/capacities.h"
#include "capacity/settings.h"
#include "configdb.h"
#include "local/errors.h"
#include "local/names.h"
#include "local/pauses.h"
#include "local/pools.h"
#include "mtadoubles.h"
#include "queues.h"
#include "status/root/domain.h"
#include "status/groups/ip.h"
#include "status/mtas/mta.h"
#include "status/core/mtainfo.h"
#include "status/pools/pools.h"
#include "status/pools/pooltree.h"
#include "status/queue/queue.h"

namespace PoolTest {

using Tavolen::Dns::IpAddress;
using MtaTest::text;

// notes parks, flushes and its end in a log; its size is set by the test
class Parking : public Status::ParkingQueue {
public:
    Parking(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
    ~Parking() override { log_->push_back("gone " + name_); }
    bool park(std::shared_ptr<Email::Message> const&) override {
        ++count;
        log_->push_back("park " + name_);
        return true;
    }
    void flush() override {
        log_->push_back("flush " + name_);
        count = 0;
    }
    uint64_t size() const override { return count; }
    uint64_t loaded() const override { return 0; }
    std::string const& name() const override { return name_; }
    uint64_t count = 0;

private:
    std::string name_;
    std::vector<std::string>* log_;
};

class IpTree : public Status::Ip::Tree {
public:
    explicit IpTree(Status::Clock const* clock) : clock_(clock) {}
    Status::Clock const* clock() const override { return clock_; }
    std::shared_ptr<Local::Pauses const> pauses() const override { return pauses_; }
    void reverse(IpAddress const&, Tavolen::Dns::Handler*) override {}
    std::shared_ptr<Local::Pauses const> pauses_ = std::make_shared<Local::Pauses const>();

private:
    Status::Clock const* clock_;
};

// A domain group: names, its own capacity, its linked pool nodes; notes its queue runs.
class Group : public Status::PoolGroup, public Status::QueueGroup, public Status::MemberGroup {
public:
    explicit Group(std::string name, std::vector<std::string> domains = {}) : name_(std::move(name)) {
        for (auto const& domain : domains) names_.insert(Tavolen::Dns::Hostname(domain.c_str(), false));
        if (names_.empty()) names_.insert(Tavolen::Dns::Hostname(name_.c_str(), false));
    }

    // PoolGroup
    Status::DomainGroup* domaingroup() override { return reinterpret_cast<Status::DomainGroup*>(this); }
    Status::QueueGroup* queueGroup() override { return this; }
    Local::Domains const& names() const override { return names_; }
    Capacity::Setting const& capacity() const override { return capacity_; }
    void add(Status::PoolDomainGroup* node) override { linked.push_back(node); }
    void remove(Status::PoolDomainGroup* node) override {
        linked.erase(std::remove(linked.begin(), linked.end(), node), linked.end());
    }
    void runqueue() override { ++runs; }
    double joined() const override { return joined_; }
    bool hasDomains() const override { return domains; }
    Status::ExtWatcher const* watchers() const override { return &events; }

    // QueueGroup
    std::string display() const override { return name_; }
    bool serves(IpAddress const&) const override { return false; }

    // MemberGroup (only so that a domain's waiter can be handed this group)
    void add(Status::Domain*) override {}
    void remove(Status::Domain*, bool) override {}
    void add(Status::Domain*, std::shared_ptr<Email::Message> const&, bool) override {}
    void requeue(Status::Domain*, std::shared_ptr<Email::Message> const&, bool) override {}
    bool addresses() const override { return true; }
    uint64_t queued() const override { return 0; }
    std::set<Tavolen::Dns::Hostname> const& servers() const override { return servers_; }

    Capacity::Setting capacity_;
    std::vector<Status::PoolDomainGroup*> linked;
    int runs = 0;
    double joined_ = 0;
    bool domains = true;
    MtaTest::Events events;

private:
    std::string name_;
    Local::Domains names_;
    std::set<Tavolen::Dns::Hostname> servers_;
};

class Tree : public Status::PoolTree, public Status::QueueTree, public Status::MtaTree {
public:
    Tree() : clock_(nullptr), ipTree_(&clock_) {
        clock_.set(1700000000.0);
        load();
    }
    ~Tree() {
        // the addresses leave their pools before the pools go
        mtas.clear();
    }

    // reads pools, pauses, errors, capacity and names from the database again
    void load() {
        pools_ = std::make_shared<Local::Pools const>(db.db());
        pauses_ = std::make_shared<Local::Pauses const>(db.db(), 1, 1700000000);
        errors_ = std::make_shared<Local::Errors const>(db.db(), 1);
        capacity_ = std::make_shared<Capacity::Settings const>(db.db());
        names_ = std::make_shared<Local::Names const>(db.db());
    }
    Local::Pools const& pools() const { return *pools_; }
    // the registry over the current pools
    Status::Pools& registry() {
        if (!registry_) registry_ = std::make_unique<Status::Pools>(this, *pools_);
        return *registry_;
    }
    // a sending address with a configured name
    Status::Mta* mta(std::string const& address) {
        IpAddress ip(address.c_str());
        auto info = std::make_shared<Status::MtaInfo>(ip, "mx.example.net", true);
        mtas.push_back(std::make_unique<Status::Mta>(this, ip, info, nullptr));
        return mtas.back().get();
    }
    // the remote IP node of an address
    Status::Ip* remote(std::string const& address) { return ip(IpAddress(address.c_str())); }

    // PoolTree and MtaTree
    Status::Clock const* clock() const override { return &clock_; }
    Local::Pauses const& pauses() const override { return *pauses_; }
    Local::Errors const& errors() const override { return *errors_; }
    Capacity::Settings const* capacity() const override { return capacity_.get(); }
    std::unique_ptr<Status::ParkingQueue> parking(std::string const& name) override {
        return std::make_unique<Parking>(name, &log);
    }
    Status::ExtWatcher const* watchers() const override { return &events; }
    bool watched() const override { return events.watched; }
    bool paused() const override { return rootPaused; }
    bool paused(Status::Tag const& tag) const override { return rootTags.count(tag.text()) != 0; }
    Status::QueueTree* queues() override { return this; }
    std::size_t senders(std::function<void(Status::Mta&)> const& function) override {
        for (auto& mta : mtas) function(*mta);
        return mtas.size();
    }
    Status::MtaRoute* findRoute(Status::Mta* mta, IpAddress const& remote) override {
        auto found = routes.find({mta, text(remote)});
        return found == routes.end() ? nullptr : found->second;
    }

    // QueueTree
    std::unique_ptr<Status::Overflow> overflow(Rabbit::Handler* handler, std::string const& name) override {
        auto queue = std::make_unique<StatusTest::MemoryOverflow>(handler, name);
        overflows[name] = queue.get();
        return queue;
    }
    Status::Mta* mta(IpAddress const&) override { return nullptr; }
    Status::Ip* ip(IpAddress const& address) override {
        auto found = ips.find(text(address));
        if (found != ips.end()) return found->second.get();
        return ips.emplace(text(address), std::make_unique<Status::Ip>(&ipTree_, address)).first->second.get();
    }
    bool decide(Email::Deliverable const&, Status::Mta*, Status::Ip*) override {
        ++decisions;
        return false;
    }
    bool add(std::shared_ptr<Email::Message> const&) override { return true; }

    // MtaTree
    Local::Names const& names() const override { return *names_; }
    Status::MtaPool* pool(IpAddress const& address) override { return registry().get(address); }
    void reverse(IpAddress const&, Tavolen::Dns::Handler*) override {}
    void cancel(Tavolen::Dns::Handler*) override {}
    std::unique_ptr<Status::MtaRoute> route(Status::Mta* mta, IpAddress const& remote) override {
        auto made = std::make_unique<MtaTest::Route>(mta->text() + ">" + text(remote), &log);
        routes[{mta, text(remote)}] = made.get();
        return made;
    }
    std::unique_ptr<Status::MtaNode> node(Status::Mta* mta, Status::DomainGroup*) override {
        (void)mta;
        return std::make_unique<MtaTest::Node>(&log);
    }

    // the lines of the log that start with the prefix
    std::vector<std::string> logged(std::string const& prefix) const {
        std::vector<std::string> found;
        for (auto const& line : log)
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }

    StatusTest::ConfigDb db;
    std::vector<std::string> log;
    MtaTest::Events events;
    bool rootPaused = false;
    std::set<std::string> rootTags;
    int decisions = 0;
    std::map<std::string, StatusTest::MemoryOverflow*> overflows;
    std::map<std::pair<Status::Mta*, std::string>, Status::MtaRoute*> routes;
    std::map<std::string, std::unique_ptr<Status::Ip>> ips;
    Status::Clock clock_;

private:
    IpTree ipTree_;
    std::shared_ptr<Local::Pools const> pools_;
    std::shared_ptr<Local::Pauses const> pauses_;
    std::shared_ptr<Local::Errors const> errors_;
    std::shared_ptr<Capacity::Settings const> capacity_;
    std::shared_ptr<Local::Names const> names_;

public:
    // the groups outlive the pool nodes linked to them, the registry the addresses
    std::vector<std::unique_ptr<Group>> groups;
    Group* group(std::string name, std::vector<std::string> domains = {}) {
        groups.push_back(std::make_unique<Group>(std::move(name), std::move(domains)));
        return groups.back().get();
    }
    std::unique_ptr<Status::Pools> registry_;
    std::vector<std::unique_ptr<Status::Mta>> mtas;
};

} // namespace PoolTest
