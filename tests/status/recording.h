/*
 * Stands in for both ends of a subscription, so that a test can compare what a node sent with what
 * a monitor got. Subscribing stores the node, registers the monitor with it and then sets the
 * position that position() reports. The node answers through the watcher passed to it, and the
 * monitor keeps each event as JSON text in arrival order. Connections and changes of the monitored
 * state are also logged on the node's side, while requests for counters show only in the events
 * sent back.
 */
#pragma once
// Test doubles for watchable nodes: a monitor that records what it receives and
// subscribes the way the web server's monitors do, and a node that answers with small
// events naming what was asked of it.
#include <cstdint>
#include <string>
#include <vector>
#include "events/message.h"
#include "status/core/watchable.h"
#include "status/core/monitor.h"

namespace StatusTest {

// Holds a plain pointer to one node at a time and uses it again on the next subscribe and on
// destruction, so a subscribed node must outlive the monitor.
class RecordingMonitor : public Web::Monitor {
public:
    explicit RecordingMonitor(std::string name = "m") : name_(std::move(name)) {}
    ~RecordingMonitor() override {
        if (node_) node_->unsubscribe(this);
    }

    // The method is const, which is why the events vector is mutable.
    void notify(Events::Message const& event) const override { events.push_back(event.json().str()); }

    // Leaves the earlier node first, even when it is the same one, so a monitor is never left
    // registered through two subscriptions. The position changes only after node->subscribe
    // returns; whatever runs inside that call still sees the previous one.
    void subscribe(Status::Watchable* node, bool history) override {
        if (node_) node_->unsubscribe(this);
        node_ = node;
        node->subscribe(this);
        replay(history);
    }
    void subscribe(Status::Watchable* node, Status::Tag const& tag, bool history) override {
        if (node_) node_->unsubscribe(this);
        node_ = node;
        node->subscribe(tag, this);
        replay(history);
    }
    int64_t position() const override { return position_; }

    void setPosition(int64_t position) { position_ = position; }
    Status::Watchable* node() const { return node_; }
    std::string const& name() const { return name_; }

    mutable std::vector<std::string> events;

private:
    // Without history the position is 0. With it, the position lies 60 before the ticker's next
    // second: a next() of 1000 gives 940. A node without a ticker gives -60, as if next() were 0.
    void replay(bool history) {
        if (!history) {
            position_ = 0;
            return;
        }
        auto* ticker = node_->ticker();
        position_ = ticker ? ticker->next() - 60 : -60;
    }

    std::string name_;
    Status::Watchable* node_ = nullptr;
    int64_t position_ = 0;
};

// A node whose answers name the request: {"event":"state"} on connect,
// {"event":"counters","second":S,"history":H} per second (with "tag" for a tag).
class TestNode : public Status::Watchable {
public:
    explicit TestNode(Status::Clock const* clock, std::string name = "node") : Watchable(clock), name_(std::move(name)) {}

    void describe(Events::Message& event) const { event.set("node", Tavolen::JSON::Value(name_)); }

    void onMonitored(bool monitored) override { calls.push_back(monitored ? "monitored" : "unmonitored"); }
    void onConnected(Status::Watcher* watcher) override {
        calls.push_back("connected");
        watcher->notify(Events::Message("state", this));
    }
    void onConnected(Status::Watcher* watcher, Status::Tag const& tag) override {
        calls.push_back(std::string("connected ") + tag.text());
        Events::Message event("state", this);
        event.set("tag", tag.json());
        watcher->notify(event);
    }
    // Echoes the second and the history flag back, so the recorded event proves which arguments
    // arrived; nothing is added to calls.
    void onOutdated(Status::Watcher* watcher, int64_t second, bool history) override {
        watcher->notify(counters(second, history, nullptr));
    }
    void onOutdated(Status::Watcher* watcher, Status::Tag const& tag, int64_t second, bool history) override {
        watcher->notify(counters(second, history, &tag));
    }

    std::vector<std::string> calls;

private:
    // A null tag stands for a request about the whole node and leaves the "tag" member out of the
    // event.
    Events::Message counters(int64_t second, bool history, Status::Tag const* tag) const {
        Events::Message event("counters", this);
        if (tag) event.set("tag", tag->json());
        event.set("second", Tavolen::JSON::Value(static_cast<long>(second)));
        event.set("history", Tavolen::JSON::Value(history));
        return event;
    }

    std::string name_;
};

} // namespace StatusTest
