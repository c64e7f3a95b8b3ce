#pragma once
// The contract between the store frame and its back ends: the engine that executes
// get, set and remove, how it answers one operation, how it reports its own state,
// and the encoding stored with every value.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Tavolen::NoSql {

// How a stored value is encoded. Back ends store the name with every value.
class Encoding {
public:
    enum Mode : int { identity = 0, gzip = 1 };

    Encoding(Mode mode = identity) : mode_(mode) {}  // NOLINT: a mode is an encoding
    // from a stored name: "identity" or "gzip" in any case, or the empty name (identity);
    // throws std::runtime_error "unknown encoding " + name for anything else
    Encoding(char const* name, std::size_t size);
    Encoding(Encoding const&) = default;
    Encoding& operator=(Encoding const&) = default;
    virtual ~Encoding() = default;

    Mode mode() const { return mode_; }
    char const* name() const { return mode_ == gzip ? "gzip" : "identity"; }
    bool operator==(Encoding const& other) const { return mode_ == other.mode_; }

private:
    Mode mode_;
};

// A back end. It runs on its connection's thread only.
class Engine {
public:
    // How the engine answers one operation: exactly once, with one of the two answers
    // that fit it; an answer that does not fit is ignored. After its answer the engine
    // no longer touches the handler.
    class Handler {
    public:
        virtual void onStored() {}
        virtual void onNotStored() {}
        virtual void onRemoved() {}
        virtual void onNotRemoved() {}
        // the encoding stored with the value and the stored bytes, not decoded
        virtual void onFound(Encoding const& encoding, std::string&& value) {
            (void)encoding;
            (void)value;
        }
        virtual void onNotFound() {}
        // a get that the store could not answer (unreachable, timed out, failed): not
        // a statement that the key is absent
        virtual void onFailed() { onNotFound(); }

    protected:
        ~Handler() = default;
    };

    // How the engine reports its own state, from its connection's thread.
    class Owner {
    public:
        // the store failed or was lost (the caller's monitor hears of it)
        virtual void onError(char const* message) = 0;
        // the store can serve operations
        virtual void onReady() = 0;
        // one operation failed and the store goes on: a warning in the process log;
        // the operation gives its negative answer as usual
        virtual void onOperationError(char const* message) = 0;

    protected:
        ~Owner() = default;
    };

    virtual void get(std::string const& key, Handler* handler) = 0;
    // data is readable only during the call; expiry is absolute (seconds since the
    // epoch, 0 for none)
    virtual void set(std::string const& key, Encoding const& encoding, char const* data, std::uint64_t size,
                     std::int64_t expiry, Handler* handler) = 0;
    virtual void remove(std::string const& key, Handler* handler) = 0;
    // gives the answers held back since the last flush; worker-thread connections call
    // it after every batch, loop-thread connections never
    virtual void flush() {}

protected:
    ~Engine() = default;
};

} // namespace Tavolen::NoSql
