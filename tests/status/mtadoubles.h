/*
 * Lets a test play the surroundings of a Status::Mta step by step. Tree is the hub: reverse only
 * queues a lookup, and answer or fail later calls the waiting handler on the test's own stack. The
 * queues, routes and nodes it creates all write to its one log, which therefore shows their calls
 * in order across objects and has to outlive them. Events are kept apart from that log, as JSON
 * text. setNames must be called before anything asks for names().
 */
#pragma once
// Recording doubles of what the sending addresses use of the tree: a scripted resolver
// (lookups wait until the test answers them), pools, parking queues, routes and
// domain-group nodes that note what is asked of them, and a receiver of the root's
// events.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "base/event/loop.h"
#include "dns/resolver/handler.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "events/message.h"
#include "local/errors.h"
#include "local/names.h"
#include "local/pauses.h"
#include "status/core/clock.h"
#include "status/mtas/mta.h"
#include "status/mtas/mtatree.h"
#include "status/core/tag.h"
#include "status/core/watcher.h"

namespace MtaTest {

using Tavolen::Dns::IpAddress;

// The characters are copied into the string before the temporary Printable ends. The result also
// serves as key of poolOf.
inline std::string text(DNS::Ip const& ip) { return DNS::Printable(ip).data(); }

class Pool : public Status::MtaPool {
public:
    Pool(std::string name, int64_t id) : name_(std::move(name)), id_(id) {}
    void add(Status::Mta* mta) override { members.push_back(mta); }
    // The address must be a member, since find would otherwise yield end(), which erase does not
    // accept.
    void remove(Status::Mta* mta) override { members.erase(std::find(members.begin(), members.end(), mta)); }
    std::string const& name() const override { return name_; }
    int64_t id() const override { return id_; }
    std::vector<Status::Mta*> members;

private:
    std::string name_;
    int64_t id_;
};

// notes its flushes and its destruction in the tree's log
class Parking : public Status::ParkingQueue {
public:
    Parking(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
    // Tells destruction apart from flush. The log is written to even here, so it must still exist
    // when the queue goes.
    ~Parking() override { log_->push_back("gone " + name_); }
    // Accepts and counts each message but does not keep it; the count falls back to 0 at the next
    // flush.
    bool park(std::shared_ptr<Email::Message> const&) override {
        ++size_;
        return true;
    }
    void flush() override {
        log_->push_back("flush " + name_);
        size_ = 0;
    }
    uint64_t size() const override { return size_; }
    uint64_t loaded() const override { return 0; }
    std::string const& name() const override { return name_; }

private:
    std::string name_;
    std::vector<std::string>* log_;
    uint64_t size_ = 0;
};

// The name is the text of the remote address, so each log line tells which route was called.
class Route : public Status::MtaRoute {
public:
    Route(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
    void refresh(Local::Pauses const&) override { log_->push_back("route pauses " + name_); }
    void release() override { log_->push_back("route release " + name_); }
    void release(Status::Tag const& tag) override { log_->push_back("route release " + name_ + " " + tag.text()); }
    void cleanup() override {}
    bool used() const override { return busy; }
    // Set by a test to make used() true, which keeps the route from being cleaned up.
    bool busy = false;

private:
    std::string name_;
    std::vector<std::string>* log_;
};

// Its lines carry no name, so with several nodes in one tree the log cannot tell them apart.
class Node : public Status::MtaNode {
public:
    explicit Node(std::vector<std::string>* log) : log_(log) {}
    void refresh(Local::Pauses const&) override { log_->push_back("node pauses"); }
    void refresh(Local::Errors const&) override { log_->push_back("node errors"); }
    void refresh(Capacity::Settings const&) override { log_->push_back("node capacity"); }
    // The flag shows in the last word: true logs "node release all", false "node release nodes".
    void release(bool parking) override { log_->push_back(std::string("node release ") + (parking ? "all" : "nodes")); }
    void release(Status::Tag const& tag) override { log_->push_back(std::string("node release ") + tag.text()); }
    void cleanup() override {}
    bool used() const override { return busy; }
    void save(Status::MtaSaver*) override { log_->push_back("node save"); }
    bool busy = false;

private:
    std::vector<std::string>* log_;
};

// the root's receivers: every event as JSON text
class Events : public Status::ExtWatcher {
public:
    // Records whether or not watched is set, so a test can see if the sender checked for watchers
    // first.
    void notify(::Events::Message const& event) const override { seen.push_back(event.json().str()); }
    void notify(Status::Tag const& tag, ::Events::Message const& event) const override {
        // The tag is put in front of the JSON. of() still finds such an entry because it searches
        // the whole text.
        seen.push_back(std::string(tag.text()) + " " + event.json().str());
    }
    bool monitored(bool) const override { return watched; }
    // notify is const in the interface, hence mutable.
    mutable std::vector<std::string> seen;
    bool watched = false;
    // the events of one kind
    std::vector<std::string> of(std::string const& kind) const {
        // The event name is matched with and without a blank after the colon. The entries keep the
        // order in which they came.
        std::vector<std::string> found;
        for (auto const& event : seen)
            if (event.find("\"event\": \"" + kind + "\"") != std::string::npos ||
                event.find("\"event\":\"" + kind + "\"") != std::string::npos)
                found.push_back(event);
        return found;
    }
};

class Tree : public Status::MtaTree {
public:
    // The time stands still at 1700000000 unless a test sets it, so results do not depend on the
    // real clock.
    Tree() : clock_(nullptr) { clock_.set(1700000000.0); }

    Status::Clock const* clock() const override { return &clock_; }
    // Needs setNames first: names_ is null until then, while the other two tables start out empty.
    Local::Names const& names() const override { return *names_; }
    Local::Pauses const& pauses() const override { return *pauses_; }
    Local::Errors const& errors() const override { return *errors_; }
    Capacity::Settings const* capacity() const override { return nullptr; }
    Status::MtaPool* pool(IpAddress const& address) override {
        auto found = poolOf.find(text(address));
        // An address not listed in poolOf belongs to the fallback pool, so a pool is returned for
        // each address.
        return found != poolOf.end() ? found->second : &fallback;
    }
    void reverse(IpAddress const& address, Tavolen::Dns::Handler* handler) override {
        lookups.push_back({address, handler});
        // Never counted down, unlike the list: started tells how many lookups were begun,
        // waiting() how many are still open.
        ++started;
    }
    // Removes all lookups of the handler, whatever their address. The call is counted even if none
    // was waiting.
    void cancel(Tavolen::Dns::Handler* handler) override {
        lookups.erase(std::remove_if(lookups.begin(), lookups.end(),
                                     [handler](auto const& lookup) { return lookup.handler == handler; }),
                      lookups.end());
        ++cancelled;
    }
    std::unique_ptr<Status::ParkingQueue> parking(std::string const& name) override {
        return std::make_unique<Parking>(name, &log);
    }
    std::unique_ptr<Status::MtaRoute> route(Status::Mta*, IpAddress const& remote) override {
        // With routes set to false a test gets the case in which no route can be made.
        if (!routes) return nullptr;
        return std::make_unique<Route>(text(remote), &log);
    }
    std::unique_ptr<Status::MtaNode> node(Status::Mta*, Status::DomainGroup*) override {
        return std::make_unique<Node>(&log);
    }
    // Returned even while nobody watches; watched() tells that separately.
    Status::ExtWatcher const* watchers() const override { return &events; }
    bool watched() const override { return events.watched; }

    // answers the oldest waiting lookup of the address; false when none waits
    bool answer(std::string const& address, char const* name) {
        return respond(address, [name](IpAddress const& ip, Tavolen::Dns::Handler* handler) {
            // The handler runs inside this call, so its effects are visible once answer returns.
            handler->onResolved(ip, Tavolen::Dns::Hostname(name, false));
        });
    }
    bool fail(std::string const& address, Tavolen::Dns::Error error) {
        return respond(address, [error](IpAddress const& ip, Tavolen::Dns::Handler* handler) {
            handler->onError(ip, error, Tavolen::Dns::errorText(error));
        });
    }
    std::size_t waiting(std::string const& address) const {
        return std::count_if(lookups.begin(), lookups.end(), [&](auto const& l) { return text(l.address) == address; });
    }

    // The old table is destroyed here, so references taken from names() before end. An address
    // learns of the new one through its refresh.
    void setNames(std::unique_ptr<Local::Names> names) { names_ = std::move(names); }
    void setErrors(std::unique_ptr<Local::Errors> errors) { errors_ = std::move(errors); }
    void setPauses(std::vector<Local::Pause> own) {
        pauses_ = std::make_unique<Local::Pauses>(std::move(own), std::list<Local::Pause>());
    }

    struct Lookup {
        IpAddress address;
        // Not owned: it has to stay valid until the lookup is answered or cancelled.
        Tavolen::Dns::Handler* handler;
    };
    std::vector<Lookup> lookups;
    bool routes = true;
    int started = 0, cancelled = 0;
    std::vector<std::string> log;
    Events events;
    Pool fallback{"default", 1};
    std::map<std::string, Pool*> poolOf;
    Status::Clock clock_;

private:
    // Takes the first match, which is the oldest because reverse appends.
    template <typename F>
    bool respond(std::string const& address, F f) {
        for (auto it = lookups.begin(); it != lookups.end(); ++it) {
            if (text(it->address) != address) continue;
            // Copied and erased before the call: the handler may start or cancel lookups, which
            // changes the vector and would invalidate the iterator.
            Lookup lookup = *it;
            lookups.erase(it);
            f(lookup.address, lookup.handler);
            return true;
        }
        return false;
    }

    std::unique_ptr<Local::Names> names_;
    std::unique_ptr<Local::Pauses> pauses_ = std::make_unique<Local::Pauses>();
    std::unique_ptr<Local::Errors> errors_ = std::make_unique<Local::Errors>();
};

} // namespace MtaTest
