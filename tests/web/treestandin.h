#pragma once
// A small delivery tree for live monitors: watchable nodes named after what they stand
// for ("root", "pool:1", "mta:127.0.0.2", "pool:1>ip:192.0.2.1", "group:known", ...)
// that send a "state" event to every new watcher and a "counters" event per second
// asked for, on the tree's settable clock; pools 1 ("one") and 0 (the default pool),
// sending addresses 127.0.0.2 and 127.0.0.3; domains "known.example" (group "known",
// as a smart host "smart"), "later.example" (group "later" once the test installs it)
// and names with ".." refused. Main thread only, apart from the atomic count.
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>
#include "dns/core/ip.h"
#include "events/message.h"
#include "status/core/clock.h"
#include "status/core/watchable.h"
#include "web/live/livemonitor.h"

namespace WebTesting {

class TestNode : public Status::Watchable {
public:
    TestNode(Status::Clock const* clock, std::string name) : Watchable(clock), name_(std::move(name)) {}

    void onConnected(Status::Watcher* watcher) override {
        ++joined;
        watcher->notify(event("state"));
    }
    void onConnected(Status::Watcher* watcher, Status::Tag const& tag) override {
        ++joined;
        Events::Message state = event("state");
        state.set("tag", tag.json());
        watcher->notify(state);
    }
    void onOutdated(Status::Watcher* watcher, int64_t second, bool history) override {
        watcher->notify(counters(second, history));
    }
    void onOutdated(Status::Watcher* watcher, Status::Tag const& tag, int64_t second, bool history) override {
        Events::Message message = counters(second, history);
        message.set("tag", tag.json());
        watcher->notify(message);
    }

    std::string const& name() const { return name_; }
    int joined = 0;

private:
    Events::Message event(char const* kind) const {
        Events::Message message(kind);
        message.set("node", Tavolen::JSON::Value(name_));
        return message;
    }
    Events::Message counters(int64_t second, bool history) const {
        Events::Message message = event("counters");
        message.set("second", Tavolen::JSON::Value(static_cast<long long>(second)));
        message.set("history", Tavolen::JSON::Value(history));
        return message;
    }
    std::string name_;
};

class TestGroup : public Status::MemberGroup {
public:
    explicit TestGroup(std::string name) : name(std::move(name)) {}
    void add(Status::Domain*) override {}
    void remove(Status::Domain*, bool) override {}
    void add(Status::Domain*, std::shared_ptr<Email::Message> const&, bool) override {}
    void requeue(Status::Domain*, std::shared_ptr<Email::Message> const&, bool) override {}
    bool addresses() const override { return true; }
    uint64_t queued() const override { return 0; }
    std::set<Tavolen::Dns::Hostname> const& servers() const override { return servers_; }
    std::string name;

private:
    std::set<Tavolen::Dns::Hostname> servers_;
};

class TestNodes : public Web::Nodes {
public:
    // the clock stands at the second 1700000000 (half past it)
    static constexpr int64_t start = 1700000000;

    // main thread: the tree on the main loop
    void attach(Tavolen::Event::Loop* loop) {
        loop_ = loop;
        clock_ = std::make_unique<Status::Clock>(loop);
        clock_->set(double(start) + 0.5);
        for (char const* name : {"root", "pool:1", "pool:0", "mta:127.0.0.2", "mta:127.0.0.3"}) node(name);
    }
    Status::Clock& clock() { return *clock_; }
    TestNode* node(std::string const& name) {
        auto& slot = nodes_[name];
        if (!slot) slot = std::make_unique<TestNode>(clock_.get(), name);
        return slot.get();
    }
    // the monitors watching any node, plainly or for a tag
    std::size_t watchers() const {
        std::size_t total = 0;
        for (auto const& [name, node] : nodes_) total += node->subscribers().size() + node->tagSubscribers().size();
        return total;
    }
    // installs the group of "later.example": its waiters hear
    void resolve() {
        std::vector<Status::Waiter*> waiting;
        waiting.swap(waiters_);
        for (auto* waiter : waiting) waiter->onResolved(Tavolen::Dns::Hostname(), &later_);
        installed_ = true;
    }
    // "later.example" goes without a group
    void abandon() {
        std::vector<Status::Waiter*> waiting;
        waiting.swap(waiters_);
        for (auto* waiter : waiting) waiter->onAbandoned(Tavolen::Dns::Hostname());
    }
    std::size_t waiting() const { return waiters_.size(); }
    // the smart-host flags asked with, in order
    std::vector<bool> smarthosts;
    // the list of sending addresses holds one that cannot be printed
    bool brokenAddress = true;
    // sending addresses that are no longer active (texts)
    std::set<std::string> gone;

    Tavolen::Event::Loop* loop() override { return loop_; }
    std::atomic<uint64_t>& monitors() override { return monitors_; }
    Status::Watchable* root() override { return node("root"); }
    Status::Watchable* pool(long id) override {
        return id == 0 || id == 1 ? node("pool:" + std::to_string(id)) : nullptr;
    }
    Status::Watchable* mta(Tavolen::Dns::IpAddress const& address) override {
        std::string text = DNS::Printable(address).data();
        if (gone.count(text)) return nullptr;
        return text == "127.0.0.2" || text == "127.0.0.3" ? node("mta:" + text) : nullptr;
    }
    Status::Watchable* remote(Status::Watchable* mta, Status::Watchable* pool,
                              Tavolen::Dns::IpAddress const& address) override {
        return node(prefix(mta, pool) + "ip:" + DNS::Printable(address).data());
    }
    Status::MemberGroup* group(std::string const& name, bool smarthost, Status::Waiter* waiter) override {
        if (name.find("..") != std::string::npos) throw std::runtime_error("no host name");
        smarthosts.push_back(smarthost);
        if (name == "known.example") return smarthost ? &smart_ : &known_;
        if (name == "later.example" && installed_) return &later_;
        waiters_.push_back(waiter);
        return nullptr;
    }
    Status::Watchable* group(Status::Watchable* mta, Status::Watchable* pool, Status::MemberGroup* group) override {
        return node(prefix(mta, pool) + "group:" + static_cast<TestGroup*>(group)->name);
    }
    void lists(std::function<void(Build const&)> const& each) override {
        each([] { return Web::poolEvent(1, "one"); });
        each([] { return Web::poolEvent(0, "default"); });
        each([] { return Web::mtaEvent(Tavolen::Dns::IpAddress("127.0.0.2"), "mx.example", 1, 0); });
        if (brokenAddress)
            each([]() -> Events::Message { throw std::runtime_error("Address family not supported by protocol"); });
        each([] { return Web::mtaEvent(Tavolen::Dns::IpAddress("127.0.0.3"), nullptr, 0, 9); });
    }

private:
    static std::string prefix(Status::Watchable* mta, Status::Watchable* pool) {
        Status::Watchable* from = mta ? mta : pool;
        return from ? static_cast<TestNode*>(from)->name() + ">" : std::string();
    }

    Tavolen::Event::Loop* loop_ = nullptr;
    std::unique_ptr<Status::Clock> clock_;
    std::atomic<uint64_t> monitors_{0};
    std::map<std::string, std::unique_ptr<TestNode>> nodes_;
    TestGroup known_{"known"}, smart_{"smart"}, later_{"later"};
    std::vector<Status::Waiter*> waiters_;
    bool installed_ = false;
};

} // namespace WebTesting
