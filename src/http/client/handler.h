#pragma once
// The callbacks of one HTTP client exchange.
#include <cstddef>

namespace Tavolen::Browse {

class Connection;
class Header;

// What a caller of the client hears about its exchange. Handlers are not owned by the
// client; a handler stays alive until it has received its last callback.
class Handler {
public:
    // the exchange could not be carried out; nothing follows
    virtual void onFailed(char const* message) = 0;
    // the connection's deadline passed; the connection is destroyed right after
    virtual void onExpired(Connection* connection) = 0;
    // the connection is ready: write the request line, headers, empty line and body now
    virtual void onAvailable(Connection* connection) = 0;
    // a response header (also an interim 1xx one, followed by the final header)
    virtual void onHeader(Connection* connection, Header const& header) = 0;
    // a piece of the response body (a chunked body arrives decoded)
    virtual void onReceived(Connection* connection, char const* data, size_t size) = 0;
    // the response body is complete
    virtual void onCompleted(Connection* connection) = 0;
    // the connection broke before the response was complete, or the response could
    // not be read; the connection is destroyed right after
    virtual void onLost(Connection* connection) = 0;
    virtual ~Handler() = default;
};

} // namespace Tavolen::Browse
