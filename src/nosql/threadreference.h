#pragma once
// The implementation behind every reference: turns calls into operations for the
// connection and delivers their results on the reference's loop.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include "base/event/watchers.h"
#include "nosql/engine.h"
#include "nosql/operation.h"
#include "nosql/reference.h"

namespace Tavolen::NoSql {

class ThreadReference : public ReferenceImpl, public Operation::Owner, public Event::SyncHandler {
public:
    // implemented by the connection templates
    class Owner {
    public:
        // takes over the operation and queues it (any caller thread)
        virtual void add(Operation* operation) = 0;
        // clears the handler of the reference's queued operations with that handler
        virtual void cancel(Operation::Owner* reference, NoSql::Handler* handler) = 0;
        virtual Encoding compression() const = 0;

    protected:
        ~Owner() = default;
    };

    ThreadReference(Reference* reference, Event::Loop* loop, Owner* owner);
    // waits for every outstanding result and delivers it on this thread
    ~ThreadReference() override;

    void get(std::string&& key, NoSql::Handler* handler) override;
    void remove(std::string&& key, NoSql::Handler* handler) override;
    void set(std::string&& key, char const* data, std::uint64_t size, std::int64_t expiry, NoSql::Handler* handler) override;
    void cancel(NoSql::Handler* handler) override;

    // the connection's thread hands over a result
    void report(Response* response) override;

    // the absolute expiry (whole seconds) of a relative one at the loop time now:
    // now plus relative, truncated towards zero, without overflow
    static std::int64_t absolute(double now, std::int64_t relative);

private:
    void onSynchronize() override;
    void deliver(std::deque<Response*>& batch);

    Reference* reference_;
    Event::Loop* loop_;
    Owner* owner_;
    Event::SyncWatcher wakeup_;
    std::mutex mutex_;
    std::deque<Response*> results_;
    std::condition_variable signal_;
    std::uint64_t pending_ = 0;
};

} // namespace Tavolen::NoSql
