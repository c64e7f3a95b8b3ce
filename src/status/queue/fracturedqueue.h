#pragma once
// The queue of a domain group for messages that no sending-address or pool node has
// taken yet: a main queue for messages that may leave from any sending address, and one
// sub-queue per set of sending IPs that messages require. An idle connection of a
// sending address looks only at the sub-queues whose set holds its IP, and at the main
// queue. Settings go to every part; the parts' handler calls become the group's, once.
// Main loop only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include "dns/resolver/ipaddress.h"
#include "email/message/deliverable.h"
#include "email/message/ips.h"
#include "status/queue/queue.h"

namespace Status {

class Tag;

class FracturedQueue : public Queue::Handler {
public:
    // What the domain group hears.
    class Handler {
    public:
        virtual ~Handler() = default;
        // the first part started using its overflow queue
        virtual void onOverflow(FracturedQueue* queue) { (void)queue; }
        // the last part stopped using its overflow queue
        virtual void onFlushed(FracturedQueue* queue) { (void)queue; }
        // the last running part ended its run
        virtual void onStopped(FracturedQueue* queue) { (void)queue; }
    };

    // the group (may be null) names the overflow queues; the handler is the group's
    FracturedQueue(QueueTree* root, QueueGroup* group, Handler* handler, uint64_t limit);
    FracturedQueue(FracturedQueue const&) = delete;
    FracturedQueue& operator=(FracturedQueue const&) = delete;
    ~FracturedQueue() override = default;

    void append(Email::Deliverable const& message);
    void prepend(Email::Deliverable const& message);
    bool process(Email::Deliverable const& message) { return main_->process(message); }
    bool run();
    void limit(uint64_t limit);
    void paused(bool paused);
    void release(bool all);
    void release(Tag const& tag);
    // a message that may leave from that sending IP, for which the condition holds
    Email::Deliverable extract_one(Tavolen::Dns::IpAddress const& address, Queue::Condition const& condition);
    bool empty() const;
    bool empty(Tavolen::Dns::IpAddress const& address) const;
    uint64_t inmemory() const;
    uint64_t inmemory(Tag const& tag) const;
    uint64_t inmemory(std::function<void(Tag const&, unsigned long)> const& function) const;
    // what the broker reports for the parts' overflow queues
    uint64_t inrabbit() const;
    uint64_t total() const;
    // drops the sub-queues that hold nothing and whose overflow queue is not in use
    void cleanup();
    // hands everything to the other fractured queue (when groups are rebuilt)
    void transfer(FracturedQueue& other);
    Handler* handler() const { return handler_; }
    // the sub-queue of a set, made when missing
    Queue* subqueue(Email::Ips const& ips);
    // erases the first index entry of the address that names the queue
    void remove(Tavolen::Dns::IpAddress const& address, Queue const* queue);
    // drops every sub-queue and the index
    void clear();

    // Queue::Handler
    void onOverflow(Queue* queue) override;
    void onFlushed(Queue* queue) override;
    void onStopped(Queue* queue) override;

    Queue& main() { return *main_; }
    std::map<Email::Ips, std::unique_ptr<Queue>> const& subqueues() const { return subqueues_; }
    std::multimap<Tavolen::Dns::IpAddress, Queue*> const& index() const { return index_; }
    uint64_t running() const { return running_; }
    uint64_t overflowing() const { return overflowing_; }
    bool paused() const { return paused_; }
    uint64_t limit() const { return limit_; }

private:
    template <typename F>
    void parts(F&& f) const {
        for (auto const& [ips, queue] : subqueues_) f(*queue);
        f(*main_);
    }
    void unindex(Queue const* queue);

    QueueTree* root_;
    QueueGroup* group_;
    Handler* handler_;
    std::unique_ptr<Queue> main_;
    std::map<Email::Ips, std::unique_ptr<Queue>> subqueues_;
    std::multimap<Tavolen::Dns::IpAddress, Queue*> index_;
    bool paused_ = false;
    uint64_t limit_;
    uint64_t running_ = 0;
    uint64_t overflowing_ = 0;
};

} // namespace Status
