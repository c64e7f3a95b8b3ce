#pragma once
// A caller's handle on a store connection, bound to the caller's loop.
#include <cstdint>
#include <string>
#include "nosql/handler.h"

namespace Tavolen::Event {
class Loop;
}

namespace Tavolen::NoSql {

class Connection;

// What a reference implementation offers (see ThreadReference).
class ReferenceImpl {
public:
    virtual ~ReferenceImpl() = default;
    virtual void get(std::string&& key, Handler* handler) = 0;
    virtual void remove(std::string&& key, Handler* handler) = 0;
    virtual void set(std::string&& key, char const* data, std::uint64_t size, std::int64_t expiry,
                     Handler* handler) = 0;
    virtual void cancel(Handler* handler) = 0;
};

// Starts operations on a connection and receives their results on its loop, exactly
// once each and never inside the starting call. Used on the loop's thread only.
class Reference {
public:
    // the connection must outlive the reference
    Reference(Connection* connection, Event::Loop* loop);
    Reference(Reference const&) = delete;
    Reference& operator=(Reference const&) = delete;
    // waits for the outstanding operations and delivers their results first
    virtual ~Reference();

    // the handler may be null: the operation runs and its result goes nowhere
    void get(std::string key, Handler* handler) { impl_->get(std::move(key), handler); }
    void remove(std::string key, Handler* handler) { impl_->remove(std::move(key), handler); }
    // the bytes are not copied: they stay valid and unchanged until the result was
    // delivered; expiry in seconds from now (0: now, negative: in the past)
    void set(std::string key, char const* data, std::uint64_t size, std::int64_t expiry, Handler* handler) {
        impl_->set(std::move(key), data, size, expiry, handler);
    }
    // the handler's operations still queued run without it, its results already
    // queued are dropped; an operation being executed still reports to it
    void cancel(Handler* handler) { impl_->cancel(handler); }

    Connection* connection() const { return connection_; }

private:
    Connection* connection_;
    ReferenceImpl* impl_;
};

} // namespace Tavolen::NoSql
