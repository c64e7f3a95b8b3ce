#pragma once
// One request on its way from a reference to the engine, and its result on the way back.
#include <cstdint>
#include <string>
#include "nosql/engine.h"

namespace Tavolen::NoSql {

class Handler;
class Reference;

// One result, created on the connection's thread and reported on the reference's loop.
class Response {
public:
    Response(NoSql::Handler* handler, std::string&& key) : handler_(handler), key_(std::move(key)) {}
    Response(Response const&) = delete;
    Response& operator=(Response const&) = delete;
    virtual ~Response() = default;

    // calls the handler's callback, unless the handler was cleared
    virtual void report(Reference* reference) = 0;

    NoSql::Handler* handler() const { return handler_; }
    void clear() { handler_ = nullptr; }

protected:
    NoSql::Handler* handler_;
    std::string key_;
};

class FoundResponse : public Response {
public:
    FoundResponse(NoSql::Handler* handler, std::string&& key, std::string&& value)
        : Response(handler, std::move(key)), value_(std::move(value)) {}
    void report(Reference* reference) override;

private:
    std::string value_;
};

#define POSTVANE_NOSQL_RESPONSE(Name)                                                      \
    class Name : public Response {                                                         \
    public:                                                                                \
        using Response::Response;                                                          \
        void report(Reference* reference) override;                                        \
    };
POSTVANE_NOSQL_RESPONSE(NotFoundResponse)
POSTVANE_NOSQL_RESPONSE(FailedResponse)
POSTVANE_NOSQL_RESPONSE(StoredResponse)
POSTVANE_NOSQL_RESPONSE(NotStoredResponse)
POSTVANE_NOSQL_RESPONSE(RemovedResponse)
POSTVANE_NOSQL_RESPONSE(NotRemovedResponse)
#undef POSTVANE_NOSQL_RESPONSE

// One queued request. It is the engine's handler of its own request, turns the answer
// into a response for its owner and deletes itself: exactly once, by an answer or by
// fail().
class Operation : public Engine::Handler {
public:
    // receives the responses (the reference implementation)
    class Owner {
    public:
        // takes over the response; called on the connection's thread
        virtual void report(Response* response) = 0;

    protected:
        ~Owner() = default;
    };

    // learns which operations have answered, so that the connection can fail exactly
    // those that have not when its engine breaks down
    class Tracker {
    public:
        virtual void answered(std::uint64_t slot) = 0;

    protected:
        ~Tracker() = default;
    };

    Operation(Owner* owner, std::string&& key, NoSql::Handler* handler)
        : owner_(owner), key_(std::move(key)), handler_(handler) {}
    Operation(Operation const&) = delete;
    Operation& operator=(Operation const&) = delete;
    virtual ~Operation() = default;

    // hands the request to the engine, on the connection's thread
    virtual void execute(Engine* engine) = 0;
    // the negative answer without an engine
    virtual void fail() = 0;

    Owner* owner() const { return owner_; }
    NoSql::Handler* handler() const { return handler_; }
    void clear() { handler_ = nullptr; }
    std::string const& key() const { return key_; }
    void track(Tracker* tracker, std::uint64_t slot) {
        tracker_ = tracker;
        slot_ = slot;
    }

protected:
    // reports the response and deletes this operation
    void answer(Response* response);

    Owner* owner_;
    std::string key_;
    NoSql::Handler* handler_;
    Tracker* tracker_ = nullptr;
    std::uint64_t slot_ = 0;
};

class GetOperation : public Operation {
public:
    using Operation::Operation;
    void execute(Engine* engine) override;
    void fail() override;
    void onFound(Encoding const& encoding, std::string&& value) override;
    void onNotFound() override;
    void onFailed() override;

private:
    // the store answered, and there is no usable value
    void missing();
};

class SetOperation : public Operation {
public:
    SetOperation(Owner* owner, std::string&& key, NoSql::Handler* handler, char const* data, std::uint64_t size,
                 std::int64_t expiry, Encoding const& encoding)
        : Operation(owner, std::move(key), handler), data_(data), size_(size), expiry_(expiry), encoding_(encoding) {}
    void execute(Engine* engine) override;
    void fail() override;
    void onStored() override;
    void onNotStored() override;

private:
    char const* data_;
    std::uint64_t size_;
    std::int64_t expiry_;
    Encoding encoding_;
};

class RemoveOperation : public Operation {
public:
    using Operation::Operation;
    void execute(Engine* engine) override;
    void fail() override;
    void onRemoved() override;
    void onNotRemoved() override;
};

// The whole value through the gzip filter: one complete gzip stream.
std::string compress(char const* data, std::uint64_t size);
// The value of a gzip stream. False (with the bytes decoded so far in the output)
// when the stream is cut short, damaged, followed by other bytes or would decode to
// more than limit bytes; throws std::runtime_error when zlib cannot be set up.
bool decompress(std::string const& stored, std::string& output, std::uint64_t limit);

// the largest value a gzip value may decode to (memory stays bounded on a bad value)
inline constexpr std::uint64_t maxDecodedSize = std::uint64_t(1) << 30;

} // namespace Tavolen::NoSql
