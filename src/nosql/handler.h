#pragma once
// The caller's side of the store: the receiver of operation results and of the
// connection's state.
#include <string>

namespace Tavolen::NoSql {

class Connection;
class Reference;

// Receives results on the loop of the reference that started the operation, exactly
// once per operation and never inside the call that started it.
class Handler {
public:
    virtual ~Handler() = default;
    // the value after decoding; the handler may take it over
    virtual void onFound(Reference* reference, std::string const& key, std::string&& value) {
        (void)reference, (void)key, (void)value;
    }
    // the store answered that the key is absent (or its value cannot be decoded)
    virtual void onNotFound(Reference* reference, std::string const& key) { (void)reference, (void)key; }
    // the store could not answer a get (unreachable, failed, no engine): the value may
    // well be there; a handler that does not tell the two apart hears onNotFound
    virtual void onFailed(Reference* reference, std::string const& key) { onNotFound(reference, key); }
    virtual void onRemoved(Reference* reference, std::string const& key) { (void)reference, (void)key; }
    virtual void onNotRemoved(Reference* reference, std::string const& key) { (void)reference, (void)key; }
    virtual void onStored(Reference* reference, std::string const& key) { (void)reference, (void)key; }
    virtual void onNotStored(Reference* reference, std::string const& key) { (void)reference, (void)key; }
};

// Receives the connection's state on the loop given to the connection. It may destroy
// the connection inside either callback.
class Monitor {
public:
    virtual ~Monitor() = default;
    // the back end is ready
    virtual void onConnected(Connection* connection) = 0;
    // the connection failed or was lost; the message is valid during the call only.
    // It may come more than once, also after onConnected.
    virtual void onError(Connection* connection, char const* message) = 0;
};

} // namespace Tavolen::NoSql
