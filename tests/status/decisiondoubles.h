#pragma once
// Stand-in nodes for the route decision and the next-message search: root, domain
// group, pools and pool nodes, sending addresses, sending-address nodes and routes,
// each recording what the decision asked of it. Routes hold stand-in connection slots
// (`SlotTest::StandIn`) put into any state; node, pool and group queues are real
// queues over the in-memory overflow queues of queues.h. The tree's clock is set by
// the tests; no loop runs.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "capacity/settings.h"
#include "dns/core/ip.h"
#include "local/errors.h"
#include "queues.h"
#include "responses/matches.h"
#include "result/error.h"
#include "slots.h"
#include "status/decision/decisionowners.h"
#include "status/core/errors.h"
#include "status/queue/fracturedqueue.h"
#include "status/core/mtainfo.h"
#include "status/mtas/mtatree.h"
#include "status/queue/queue.h"

namespace DecisionTest {

inline double const T0 = 1700000100.0;

inline std::string text(Tavolen::Dns::IpAddress const& address) { return DNS::Printable(address).data(); }

inline std::string joined(Status::Tags const& tags) {
    std::string out;
    for (auto const& tag : tags) out += (out.empty() ? "" : ",") + std::string(tag.text());
    return out;
}

// a block rule: node-wide for an empty tag
inline void block(Status::Errors& errors, Tavolen::JSON::Value code, std::string const& tag = "",
                  std::string const& description = "blocked by rule") {
    Local::Error rule;
    rule.id = errors.owned().size() + 1;
    rule.code = std::move(code);
    rule.extended = Tavolen::JSON::Value("4.7.1");
    rule.description = Tavolen::JSON::Value(description.c_str());
    errors.process(tag, rule);
}

// a broker-side parking place of a pool, pool node or sending address
class Parking : public Status::ParkingQueue {
public:
    explicit Parking(std::string name) : name_(std::move(name)) {}
    bool park(std::shared_ptr<Email::Message> const& message) override {
        parked.push_back(message);
        return !refuse;
    }
    void flush() override {}
    uint64_t size() const override { return parked.size(); }
    uint64_t loaded() const override { return 0; }
    std::string const& name() const override { return name_; }

    std::vector<std::shared_ptr<Email::Message>> parked;
    bool refuse = false;

private:
    std::string name_;
};

// a parking place that holds its messages for the named tags only (all when empty)
template <typename Place>
struct Paused {
    Place* place = nullptr;
    std::set<std::string> tags;
    bool all = false;
    Place* answer(Status::Tags const& carried) const {
        if (!place) return nullptr;
        if (all) return place;
        for (auto const& tag : carried)
            if (tags.count(tag.text())) return place;
        return nullptr;
    }
};

class Node;

class Route : public Status::DecisionRoute {
public:
    // slots carry messages of the smarthost setting given
    Route(std::string name, char const* from, char const* to, Status::Clock const* clock,
          Email::Smarthost const& smarthost)
        : name(std::move(name)), from_(from), to_(to), clock_(clock), smarthost_(smarthost), pipeRoute(to, from) {}
    ~Route() override {
        for (auto* pipe : std::vector<Status::Pipe*>(set.pipes())) set.close(pipe);
    }

    Tavolen::Dns::IpAddress const& from() const override { return from_; }
    Tavolen::Dns::IpAddress const& to() const override { return to_; }
    bool paused(bool all) const override { return all ? pausedAll : pausedOwn; }
    bool paused(Status::Tag const& tag, bool) const override { return pausedTags.count(tag.text()) != 0; }
    bool offline(Capacity::Connection const&) const override { return failure_ != nullptr; }
    std::shared_ptr<Result::Failure const> failure() const override { return failure_; }
    std::shared_ptr<Responses::Matches const> matches() const override { return matches_; }
    bool mayConnect(Capacity::Setting const&) const override { return connectable; }
    double nextAttempt(Status::Sender const& sender) const override { return attemptFor ? attemptFor(sender) : attempt; }
    double nextConnect(Status::Sender const&) const override { return std::max(clock_->now(), connectAt); }
    std::uint64_t connects() const override { return recent; }
    Status::MtaIp::Security const& security() const override { return tls; }
    Status::Pipes const& pipes() const override { return set; }
    void untried(Status::Tags const& tags) override { calls.push_back(name + " untried " + joined(tags)); }
    bool connect(Status::DecisionNode*, Email::Deliverable const& deliverable, Status::Tags const& tags,
                 double when) override {
        calls.push_back(name + " connect");
        taken.push_back(deliverable);
        when_ = when;
        (void)tags;
        return true;
    }
    bool reuse(Status::Pipe* pipe, Email::Deliverable const& deliverable, Status::Tags const&, double when) override {
        calls.push_back(name + " reuse " + std::to_string(slotIndex(pipe)));
        taken.push_back(deliverable);
        when_ = when;
        return true;
    }
    bool enqueue(Email::Deliverable const& deliverable, std::size_t fill) override {
        calls.push_back(name + " enqueue " + std::to_string(fill));
        taken.push_back(deliverable);
        return !set.empty();
    }

    // a stand-in slot in a state: last activity, messages given, messages waiting
    SlotTest::StandIn* slot(Status::Pipe::State state, double scheduled = 0, std::uint64_t count = 0,
                            std::size_t waiting = 0, Email::Deliverable const& filler = {}) {
        auto pipe = std::make_unique<SlotTest::StandIn>(&pipeRoute, &pipeNode, smarthost_);
        pipe->put(state, scheduled, count);
        for (std::size_t i = 0; i < waiting; ++i) pipe->add(filler);
        set.add(pipe.get());
        slots.push_back(std::move(pipe));
        return slots.back().get();
    }
    int slotIndex(Status::Pipe const* pipe) const {
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (slots[i].get() == pipe) return int(i);
        return -1;
    }
    // an offline failure over the route, with its classifier overrides
    void fail(bool fatal, bool fallback) {
        auto failure = std::make_shared<Result::Failure>(Result::State::connect, Result::CONNECT_REFUSED,
                                                         slot(Status::Pipe::ENDED));
        set.close([](Status::Pipe const*) { return true; });
        failure->set("fatal", Tavolen::JSON::Value(fatal));
        failure->set("fallback", Tavolen::JSON::Value(fallback));
        failure_ = failure;
        matches_ = std::make_shared<Responses::Matches>();
    }

    std::string name;
    bool pausedOwn = false, pausedAll = false;
    std::set<std::string> pausedTags;
    bool connectable = true;
    double attempt = 0;
    std::function<double(Status::Sender const&)> attemptFor;
    double connectAt = 0;
    std::uint64_t recent = 0;
    Status::MtaIp::Security tls;
    Status::Pipes set;
    std::vector<std::string> calls;
    std::vector<Email::Deliverable> taken;
    double when_ = -1;
    std::shared_ptr<Result::Failure const> failure_;
    std::shared_ptr<Responses::Matches const> matches_;

private:
    Tavolen::Dns::IpAddress from_, to_;
    Status::Clock const* clock_;
    Email::Smarthost smarthost_;

public:
    // what the stand-in slots see: their route (which accepts every message) and node
    SlotTest::Route pipeRoute;
    SlotTest::Node pipeNode;
    std::vector<std::unique_ptr<SlotTest::StandIn>> slots;
};

class PoolNode : public Status::DecisionPoolNode {
public:
    PoolNode(StatusTest::Tree* tree, StatusTest::Group* group, std::string const& pool)
        : queue_(tree, &handler, pool, group, 0) {}
    Status::ParkingQueue* parking(Status::Tags const& tags) override { return parks.answer(tags); }
    Status::Errors const& errors() const override { return blocks; }
    Status::Queue& queue() override { return queue_; }

    Paused<Parking> parks;
    Status::Errors blocks;
    Status::Queue::Handler handler;
    Status::Queue queue_;
};

class Group : public Status::DecisionGroup {
public:
    explicit Group(StatusTest::Tree* tree) : fractured(tree, &queueGroup, &handler, 0) {
        queueGroup.remotes = {"127.0.1.1", "127.0.1.2"};
    }
    Tavolen::Dns::Error error() const override { return dns; }
    bool addresses() const override { return !queueGroup.remotes.empty(); }
    bool supports(unsigned long version) const override { return versions.count(version) != 0; }
    bool serves(Tavolen::Dns::IpAddress const& address) const override { return queueGroup.serves(address); }
    bool retryBindErrors() const override { return retry; }
    Status::Overflow* parking(Status::Tags const& tags) override { return parks.answer(tags); }
    Status::Errors const& errors() const override { return blocks; }
    Status::FracturedQueue& queue() override { return fractured; }
    void noip(Status::Tags const& tags) override { calls.push_back("noip " + joined(tags)); }
    void notsecure(Status::Tags const& tags) override { calls.push_back("notsecure " + joined(tags)); }

    Tavolen::Dns::Error dns = Tavolen::Dns::Error(0);
    std::set<unsigned long> versions{4};
    bool retry = false;
    Paused<Status::Overflow> parks;
    Status::Errors blocks;
    std::vector<std::string> calls;
    StatusTest::Group queueGroup;
    Status::FracturedQueue::Handler handler;
    Status::FracturedQueue fractured;
};

class Node : public Status::DecisionNode {
public:
    Node(StatusTest::Tree* tree, Group* group, char const* from)
        : group_(group), from_(from),
          info_(std::make_shared<Status::MtaInfo>(Tavolen::Dns::IpAddress(from), Tavolen::Dns::Error(0))),
          queue_(tree, &handler, Tavolen::Dns::IpAddress(from), &group->queueGroup, 0) {}

    Capacity::Setting const& capacity() const override { return setting; }
    double lastConnect() const override { return 0; }
    double lastAttempt() const override { return 0; }
    bool mayConnect() const override { return connectable; }
    std::uint64_t bytes() const override { return 0; }
    Tavolen::Dns::IpAddress const& from() const override { return from_; }
    std::shared_ptr<Status::MtaInfo> info() const override { return info_; }
    Status::Overflow* parking(Status::Tags const& tags) override { return parks.answer(tags); }
    bool paused() const override { return held; }
    Status::Errors const& errors() const override { return blocks; }
    void routes(std::function<bool(int, Status::DecisionRoute*)> const& visit) override {
        for (auto& [preference, route] : list)
            if (!visit(preference, route)) return;
    }
    Status::DecisionPoolNode* pooldomaingroup() override { return pool; }
    Status::DecisionGroup* domaingroup() override { return group_; }
    Status::Queue& queue() override { return queue_; }
    void forced(Status::Tags const& tags, bool greylisted) override {
        calls.push_back(std::string(greylisted ? "forced greylisted " : "forced error ") + joined(tags));
    }

    Capacity::Setting setting;
    bool connectable = true;
    bool held = false;
    Paused<Status::Overflow> parks;
    Status::Errors blocks;
    std::vector<std::pair<int, Route*>> list;
    PoolNode* pool = nullptr;
    std::vector<std::string> calls;

private:
    Group* group_;
    Tavolen::Dns::IpAddress from_;
    std::shared_ptr<Status::MtaInfo> info_;

public:
    Status::Queue::Handler handler;
    Status::Queue queue_;
};

class Pool;

class Sender : public Status::DecisionSender {
public:
    explicit Sender(char const* address) : address_(address) {}
    Tavolen::Dns::IpAddress const& address() const override { return address_; }
    bool usable(Email::Deliverable const&, bool) const override { return accepts; }
    Status::ParkingQueue* parking(Status::Tags const& tags) override { return parks.answer(tags); }
    Status::Errors const& errors() const override { return blocks; }
    Status::DecisionPool* pool() override;
    Status::DecisionNode* domaingroup(Status::DecisionGroup*) override { return node; }

    bool accepts = true;
    Paused<Parking> parks;
    Status::Errors blocks;
    Pool* pool_ = nullptr;
    Node* node = nullptr;

private:
    Tavolen::Dns::IpAddress address_;
};

class Pool : public Status::DecisionPool {
public:
    Status::ParkingQueue* parking(Status::Tags const& tags) override { return parks.answer(tags); }
    Status::Errors const& errors() const override { return blocks; }
    Status::DecisionPoolNode* domaingroup(Status::DecisionGroup*) override { return node; }
    void mtas(std::function<void(Status::DecisionSender*)> const& visit) override {
        for (auto* sender : members) visit(sender);
    }

    Paused<Parking> parks;
    Status::Errors blocks;
    PoolNode* node = nullptr;
    std::vector<Sender*> members;
};

inline Status::DecisionPool* Sender::pool() { return pool_; }

// applies nothing, records that it was asked
class Patterns : public Status::PipePatterns {
public:
    void apply(Responses::Matches const&, Result::Failure& failure, Email::Message&) const override {
        applied.push_back(failure.get("state").c_str());
    }
    std::vector<std::uint32_t> ids(Responses::Matches const&) const override { return {}; }
    mutable std::vector<std::string> applied;
};

class Tree : public Status::DecisionTree {
public:
    explicit Tree(StatusTest::Tree* queues) : queues_(queues) {}
    Status::Clock const* clock() const override { return &queues_->clock(); }
    Status::Overflow* parking(Status::Tags const& tags) override { return parks.answer(tags); }
    Status::Errors const* errors() const override { return &blocks; }
    Status::DecisionGroup* domaingroup(Email::Deliverable const&) override { return group; }
    Status::DecisionSender* mta(Tavolen::Dns::IpAddress const& address) override {
        auto found = senders.find(text(address));
        return found == senders.end() ? nullptr : found->second;
    }
    Status::DecisionPool* pool(char const* name) override {
        auto found = pools.find(name ? name : "");
        return found == pools.end() ? nullptr : found->second;
    }
    std::shared_ptr<Status::MtaInfo> info(Email::Message const&) const override { return info_; }
    std::int64_t maxattempts() const override { return defaultAttempts; }
    Status::PipePatterns const* patterns() const override { return &applier; }

    Paused<Status::Overflow> parks;
    Status::Errors blocks;
    Group* group = nullptr;
    std::map<std::string, Sender*> senders;
    std::map<std::string, Pool*> pools;
    std::shared_ptr<Status::MtaInfo> info_ =
        std::make_shared<Status::MtaInfo>(Tavolen::Dns::IpAddress("127.0.0.9"), Tavolen::Dns::Error(0));
    std::int64_t defaultAttempts = 0;
    Patterns applier;

private:
    StatusTest::Tree* queues_;
};

} // namespace DecisionTest
