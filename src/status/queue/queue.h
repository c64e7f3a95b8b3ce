#pragma once
// The queue of one place of the delivery tree (a sending-address node, a pool node, the
// main queue or a sub-queue of a domain group's fractured queue). It keeps about ten
// seconds of its recent throughput in memory, never more than its limit, and parks
// the rest in its overflow queue on the broker, from which messages flow back as room
// frees up. When run it makes one pass per idle call of the main loop and hands its
// messages, front to back, to the route decision until the decision takes one.
// Main loop only.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include "base/event/watchers.h"
#include "dns/resolver/ipaddress.h"
#include "email/message/deliverable.h"
#include "email/message/ips.h"
#include "rabbit/common/interfaces.h"
#include "status/queue/overflow.h"

namespace Email {
class Message;
}

namespace Status {

class Clock;
class Ip;
class Mta;
class Tag;

// What a queue needs of the tree; the root implements it.
class QueueTree {
public:
    // the clock of the tree; its loop (if any) runs the queue's watchers
    virtual Clock const* clock() const = 0;
    // a holder of a temporary broker queue of that name, whose messages flow back to the
    // handler; the broker queue itself is made by the first park
    virtual std::unique_ptr<Overflow> overflow(Rabbit::Handler* handler, std::string const& name) = 0;
    // the active sending address with that IP, null when there is none
    virtual Mta* mta(Tavolen::Dns::IpAddress const& address) = 0;
    // the node of a remote server IP (made when missing)
    virtual Ip* ip(Tavolen::Dns::IpAddress const& address) = 0;
    // the route decision for one message, with the sending address and remote IP that a
    // repeated (greylisted) attempt must use (each may be null); whether it took the message
    virtual bool decide(Email::Deliverable const& message, Mta* from, Ip* to) = 0;
    // files a message that came back from a temporary queue like a new arrival; false
    // when the tree does not take it
    virtual bool add(std::shared_ptr<Email::Message> const& message) = 0;
    // gives a message whose deadline passed while it waited its final result; false
    // (the queue keeps it) when the tree cannot
    virtual bool expire(Email::Deliverable const& message) {
        (void)message;
        return false;
    }

protected:
    ~QueueTree() = default;
};

// What a queue needs of the domain group it delivers to.
class QueueGroup {
public:
    // the group's display name as text (may be empty)
    virtual std::string display() const = 0;
    // whether the address is one of the group's remote server IPs
    virtual bool serves(Tavolen::Dns::IpAddress const& address) const = 0;

protected:
    ~QueueGroup() = default;
};

// The smoothed number of messages taken out per second over about N seconds.
template <unsigned N>
class Throughput {
public:
    explicit Throughput(int64_t since) : since(since) {}
    virtual ~Throughput() = default;

    // Starts the given second when it is not the current one, folding the finished
    // second's count into the rate; false when more than N seconds passed (or the clock
    // went back), which resets the rate.
    bool fold(int64_t now) {
        if (now == second) return true;
        uint64_t gap = static_cast<uint64_t>(now - second);
        uint64_t finished = count;
        second = now;
        count = 0;
        if (gap > N) {
            rate = 0.0f;
            return false;
        }
        float f = static_cast<float>(gap) / static_cast<float>(N);
        float kept = rate * (1.0f - f);
        float added = static_cast<float>(finished) * f;
        rate = static_cast<float>(static_cast<double>(kept) + static_cast<double>(added));
        return true;
    }

    float rate = 0.0f;
    uint64_t count = 0;
    int64_t second = 0;
    int64_t since;
};

class Queue : public Rabbit::Handler, public Tavolen::Event::IdleHandler, public Tavolen::Event::TimerHandler {
public:
    // What the owner of a queue hears.
    class Handler {
    public:
        virtual ~Handler() = default;
        // the overflow queue is about to take its first message
        virtual void onOverflow(Queue* queue) { (void)queue; }
        // the overflow queue was given up or handed to another queue
        virtual void onFlushed(Queue* queue) { (void)queue; }
        // a run ended with a pass that took nothing
        virtual void onStopped(Queue* queue) { (void)queue; }
    };

    using Condition = std::function<bool(Email::Deliverable const&)>;

    // the main queue of a group's fractured queue: "to:" + group
    Queue(QueueTree* root, Handler* handler, QueueGroup* group, uint64_t limit);
    // the queue of a sending address towards a group: "from:" + address + " to:" + group;
    // throws std::runtime_error when the address has no text form
    Queue(QueueTree* root, Handler* handler, Tavolen::Dns::IpAddress const& address, QueueGroup* group,
          uint64_t limit);
    // a sub-queue of a fractured queue: "from:" + the set's JSON + " to:" + group
    Queue(QueueTree* root, Handler* handler, Email::Ips const& ips, QueueGroup* group, uint64_t limit);
    // the queue of a pool towards a group: "from:" + pool + " to:" + group
    Queue(QueueTree* root, Handler* handler, std::string const& pool, QueueGroup* group, uint64_t limit);
    Queue(Queue const&) = delete;
    Queue& operator=(Queue const&) = delete;
    // gives up the overflow queue, stops the watchers and lets the messages go (those
    // nobody handed on are rejected back to their sources)
    virtual ~Queue();

    // at the back, or parked
    void append(Email::Deliverable const& message);
    // back at the front (also while paused); true
    bool prepend(Email::Deliverable const& message);
    // starts the passes when there are messages; false when there is nothing to do
    bool run();
    // the route decision for one message; one at or past its deadline gets its final
    // result instead (taken, when the tree can end it)
    bool process(Email::Deliverable const& message);
    void limit(uint64_t limit);
    void paused(bool paused);
    // drops what is in memory; with true also gives up the overflow queue
    void release(bool flush);
    // drops the messages that carry the tag
    void release(Tag const& tag);
    // hands the overflow queue and the throughput to the other queue, then releases
    void transfer(Queue& other);
    // gives up the overflow queue when nothing is in memory or on the broker
    void cleanup();
    // gives up the overflow queue (if any) and tells the handler
    void flush();

    Email::Deliverable extract_one(Condition const& condition);
    Email::Deliverable extract_back();
    Email::Deliverable extract_front();
    bool remove_one(Condition const& condition);
    uint64_t remove_if(Condition const& condition);
    uint64_t remove_count(Condition const& condition, uint64_t n);
    uint64_t remove_until(Condition const& condition);

    // no message in memory may leave from that sending IP
    bool empty(Tavolen::Dns::IpAddress const& address) const;
    // (tag, 1) for every tag of every message in memory; the number in memory
    uint64_t inmemory(std::function<void(Tag const&, unsigned long)> const& function) const;
    uint64_t inmemory(Tag const& tag) const;

    void onReceived(Rabbit::Connection* connection, std::shared_ptr<Email::Message> const& message) override;
    void onIdle() override;
    // every second: the size step, and the messages whose deadline passed while they
    // waited (a route that stays offline longer, or a queue that does not run) end then
    void onExpired() override;
    // ends the waiting messages whose deadline is before the time
    void expire(double now);

    // the owner and group, changed when a fractured queue hands its parts on
    void handler(Handler* handler) { handler_ = handler; }
    void group(QueueGroup* group) { group_ = group; }
    QueueGroup* group() const { return group_; }

    uint64_t size() const { return messages_.size(); }
    uint64_t limit() const { return limit_; }
    bool paused() const { return paused_; }
    // the in-memory limit (high mark) and the low mark
    uint64_t high() const { return high_; }
    uint64_t low() const { return low_; }
    // a run is going
    bool running() const { return running_; }
    Overflow& overflow() { return *overflow_; }
    Overflow const& overflow() const { return *overflow_; }
    Throughput<10> const& throughput() const { return throughput_; }
    std::deque<Email::Deliverable> const& messages() const { return messages_; }

private:
    Queue(QueueTree* root, Handler* handler, QueueGroup* group, uint64_t limit, std::string const& name);
    static std::string to(QueueGroup* group);
    int64_t now() const;
    // the size step: marks from the throughput, prefetch, excess parked from the back
    void update();
    // a message taken out counts towards the throughput
    void count();
    void park(Email::Deliverable const& message);
    // how many parked messages must come back for all whose deadline comes within
    // parkedLead to be among them (of the first mostBackForDeadlines parked)
    uint64_t due() const;
    // the message's deadline comes before it could be back from the overflow queue
    bool nearDeadline(Email::Deliverable const& message) const;
    // the overflow queue's prefetch: the high mark (0 while paused), or as many as `due`
    void prefetch();
    // flushes when nothing is in memory and the broker reports the queue empty
    void flushIdle();
    void stop();

    QueueTree* root_;
    QueueGroup* group_;
    Handler* handler_;
    std::deque<Email::Deliverable> messages_;
    Tavolen::Event::IdleWatcher idle_;
    Tavolen::Event::TimerWatcher timer_;
    bool running_ = false;
    bool paused_ = false;
    // while a message back from the overflow queue is filed; whether it came back here
    bool returning_ = false;
    bool kept_ = false;
    uint64_t limit_;
    uint64_t high_;
    uint64_t low_ = 0;
    Throughput<10> throughput_;
    std::unique_ptr<Overflow> overflow_;
    // no message in memory has an earlier deadline (0: none known)
    double earliest_ = 0;
    // the deadlines of the messages parked in the overflow queue, in the order they were
    // parked (each one back takes the first off)
    std::deque<double> parked_;
    static constexpr uint64_t mostBackForDeadlines = 1000;
    // how long before its deadline a parked message is brought back (the time the way
    // back from the broker takes, on a loaded machine) and kept in memory
    static constexpr double parkedLead = 2.0;
    void note(Email::Deliverable const& message);
};

} // namespace Status
