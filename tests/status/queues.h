#pragma once
// Test doubles of the node queues: an overflow queue that keeps parked messages in
// memory and hands them back on request at its prefetch, a tree with a settable clock
// and a decision the test sets, a domain group, a source of messages of either type,
// and a factory of deliverables.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "../email/emailsettings.h"
#include "base/json/value.h"
#include "email/message/deliverable.h"
#include "email/message/message.h"
#include "status/core/clock.h"
#include "status/queue/queue.h"

namespace StatusTest {

// A temporary queue in memory: parks through Email::Message::park, reports size and
// loaded counts like the broker's, and gives back at most its prefetch at a time.
class MemoryOverflow : public Status::Overflow, public Email::Parking {
public:
    MemoryOverflow(Rabbit::Handler* handler, std::string name) : handler(handler), name(std::move(name)) {}

    bool park(std::shared_ptr<Email::Message> const& message) override { return message->park(this); }
    bool add(std::shared_ptr<Email::Message> const& message) override {
        exists_ = true;
        if (refuse) return false;
        parked.push_back(message);
        ++published;
        return true;
    }
    uint64_t size() const override { return parked.size(); }
    uint64_t loaded() const override { return loaded_; }
    bool used() const override { return exists_ && (loaded_ != 0 || !parked.empty()); }
    bool empty() const override { return !exists_ || parked.empty(); }
    bool exists() const override { return exists_; }
    void qos(unsigned long count) override {
        prefetch = count;
        qosCalls.push_back(count);
    }
    void flush() override {
        if (!exists_) return;
        ++flushes;
        flushedBack += parked.size();
        parked.clear();
        loaded_ = 0;
        exists_ = false;
    }
    bool assign(Status::Overflow& other) override {
        auto& that = dynamic_cast<MemoryOverflow&>(other);
        if (!that.exists_) return true;
        if (exists_) return false;
        parked = std::move(that.parked);
        that.parked.clear();
        loaded_ = that.loaded_;
        that.loaded_ = 0;
        exists_ = true;
        that.exists_ = false;
        ++assigned;
        return true;
    }

    // hands back up to n parked messages, within the prefetch; returns how many
    std::size_t giveBack(std::size_t n = ~std::size_t(0)) {
        std::size_t given = 0;
        while (given < n && !parked.empty() && loaded_ < prefetch) {
            auto message = parked.front();
            parked.erase(parked.begin());
            ++loaded_;
            ++given;
            handler->onReceived(nullptr, message);
        }
        return given;
    }
    // the messages handed back were settled
    void settle() { loaded_ = 0; }

    Rabbit::Handler* handler;
    std::string name;
    std::vector<std::shared_ptr<Email::Message>> parked;
    std::vector<unsigned long> qosCalls;
    unsigned long prefetch = 0;
    bool refuse = false;
    int flushes = 0;
    int assigned = 0;
    std::size_t published = 0;
    std::size_t flushedBack = 0;

private:
    bool exists_ = false;
    uint64_t loaded_ = 0;
};

class Group : public Status::QueueGroup {
public:
    explicit Group(std::string name = "example.org") : name(std::move(name)) {}
    std::string display() const override { return name; }
    bool serves(Tavolen::Dns::IpAddress const& address) const override {
        for (auto const& ip : remotes)
            if (Tavolen::Dns::IpAddress(ip.c_str()) == address) return true;
        return false;
    }
    std::string name;
    std::vector<std::string> remotes;
};

// The tree: a clock the test sets, memory overflow queues by name, and a decision the
// test sets (default: take nothing). Sending addresses and remote IPs are stand-in
// pointers that name the address asked for.
class Tree : public Status::QueueTree {
public:
    // a loop (optional) runs the queues' timer and idle watchers; the time stays set
    explicit Tree(Tavolen::Event::Loop* loop = nullptr) : clock_(loop) { clock_.set(1700000000.25); }

    Status::Clock const* clock() const override { return &clock_; }
    std::unique_ptr<Status::Overflow> overflow(Rabbit::Handler* handler, std::string const& name) override {
        auto queue = std::make_unique<MemoryOverflow>(handler, name);
        overflows[name] = queue.get();
        names.push_back(name);
        return queue;
    }
    Status::Mta* mta(Tavolen::Dns::IpAddress const& address) override {
        asked.push_back("mta " + std::string(DNS::Printable(address).data()));
        return reinterpret_cast<Status::Mta*>(&marker);
    }
    Status::Ip* ip(Tavolen::Dns::IpAddress const& address) override {
        asked.push_back("ip " + std::string(DNS::Printable(address).data()));
        return reinterpret_cast<Status::Ip*>(&marker + 1);
    }
    bool decide(Email::Deliverable const& message, Status::Mta* from, Status::Ip* to) override {
        ++decisions;
        greylisted.emplace_back(from != nullptr, to != nullptr);
        return decision ? decision(message) : false;
    }
    bool add(std::shared_ptr<Email::Message> const& message) override {
        added.push_back(message);
        if (accept && filing) filing(message);
        return accept;
    }
    bool expire(Email::Deliverable const& message) override {
        if (expiring) expired.push_back(message->document().get("n").numeric());
        return expiring;
    }

    Status::Clock& clock() { return clock_; }

    std::map<std::string, MemoryOverflow*> overflows;
    std::vector<std::string> names;
    std::vector<std::string> asked;
    std::function<bool(Email::Deliverable const&)> decision;
    std::vector<std::pair<bool, bool>> greylisted;
    int decisions = 0;
    std::vector<std::shared_ptr<Email::Message>> added;
    bool accept = true;
    // whether messages past their deadline are ended (their numbers)
    bool expiring = true;
    std::vector<long long> expired;
    // where a taken message is filed (nowhere that a test sees by default)
    std::function<void(std::shared_ptr<Email::Message> const&)> filing;

private:
    Status::Clock clock_;
    char marker[2] = {0, 0};
};

// A source of messages: the outbox consumer (type 0) or a temporary queue (type 1).
class Source : public EmailTest::RecordingHandler {
public:
    explicit Source(int type = 0) : type_(type) {}
    int type() const override { return type_; }
    int count(std::string const& prefix) const {
        int n = 0;
        for (auto const& call : calls) n += call.rfind(prefix, 0) == 0;
        return n;
    }

private:
    int type_;
};

// Messages numbered by "n" (also their delivery tag), with optional "ips", "tags" and
// greylisting preference, addressed to one in-flight domain.
struct Messages {
    Email::Deliverable make(int n, std::string const& extra = "", Source* source = nullptr) {
        std::string json = R"({"recipient": "x@example.com", "n": )" + std::to_string(n) +
                           (extra.empty() ? "" : ", " + extra) + "}";
        auto message = std::make_shared<Email::Message>(source ? source : &outbox, settings.rabbit(),
                                                        settings.email(), 1700000000.0,
                                                        Tavolen::JSON::Parsed(json.c_str()).value(), n, 0);
        return Email::Deliverable(message, &domain);
    }
    static long long number(Email::Message const& message) { return message.document().get("n").numeric(); }
    static long long number(Email::Deliverable const& message) { return message ? number(*message) : 0; }
    static long long number(std::shared_ptr<Email::Message> const& message) { return message ? number(*message) : 0; }
    template <typename List>
    static std::vector<long long> numbers(List const& list) {
        std::vector<long long> out;
        for (auto const& message : list) out.push_back(number(message));
        return out;
    }

    EmailTest::Settings settings;
    Source outbox{0};
    Source temporary{1};
    Email::InFlight domain;
};

// Records what a queue's owner hears.
class Owner : public Status::Queue::Handler {
public:
    void onOverflow(Status::Queue*) override { calls.push_back("overflow"); }
    void onFlushed(Status::Queue*) override { calls.push_back("flushed"); }
    void onStopped(Status::Queue*) override { calls.push_back("stopped"); }
    std::vector<std::string> calls;
};

} // namespace StatusTest
