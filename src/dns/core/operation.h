#pragma once
#include <functional>
#include "dns/core/query.h"

namespace DNS {

class Core;
class Operation;
class Response;

// Receives the outcome of a query. Exactly one final callback is made per
// started operation: onReceived (by default turned into onResolved or
// onFailure), onTimeout or onCancelled.
class Handler {
public:
    virtual void onResolved(Operation const* operation, Response const& response);
    virtual void onFailure(Operation const* operation, int rcode);
    // by default a failure with SERVFAIL (2)
    virtual void onTimeout(Operation const* operation);
    // by default: a response code other than 0 (extended code included) is a
    // failure with that code, a truncated answer a failure with 2, anything
    // else is resolved
    virtual void onReceived(Operation const* operation, Response const& response);
    virtual void onCancelled(Operation const* operation);

protected:
    ~Handler() = default;
};

// A handler made of two functions; it deletes itself after its final call.
class Callbacks : public Handler {
public:
    using Success = std::function<void(Operation const*, Response const&)>;
    using Failure = std::function<void(Operation const*, int)>;

    Callbacks(Success success, Failure failure) : success_(std::move(success)), failure_(std::move(failure)) {}

    void onResolved(Operation const* operation, Response const& response) override;
    void onFailure(Operation const* operation, int rcode) override;
    void onCancelled(Operation const* operation) override;

    virtual ~Callbacks() = default;

private:
    Success success_;
    Failure failure_;
};

// One query in progress. Owned by the core; valid at least until its final
// callback has returned.
class Operation {
public:
    Operation(Core* core, Handler* handler, int opcode, char const* name, int type, Bits const& bits,
              unsigned char const* data)
        : core_(core), handler_(handler), query_(opcode, name, type, bits, data) {}
    Operation(Operation const&) = delete;
    Operation& operator=(Operation const&) = delete;
    virtual ~Operation() = default;

    // ends the operation with onCancelled, synchronously; nothing once finished
    virtual void cancel() = 0;

    Query const& query() const { return query_; }

protected:
    // takes the handler: the operation is finished from now on
    Handler* take() {
        Handler* handler = handler_;
        handler_ = nullptr;
        return handler;
    }

    Core* core_;
    Handler* handler_;
    Query query_;
};

// The base of the lookups that the core drives.
class Lookup : public Operation {
public:
    using Operation::Operation;

    void cancel() override;
    // waits to be started and holds no in-flight slot
    virtual bool scheduled() const = 0;
    // the handler has been taken
    virtual bool finished() const { return handler_ == nullptr; }
    // no further attempt will be started; only the final deadline remains
    virtual bool exhausted() const = 0;
    // seconds until the next execute is wanted (0: at once)
    virtual double delay(double now) const = 0;
    // does the next step; true when the lookup has finished
    virtual bool execute(double now) = 0;

protected:
    // withdraws from sockets and connections before a final callback
    virtual void cleanup() {}
};

} // namespace DNS
