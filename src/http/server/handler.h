#pragma once
// What the owner of an HTTP server implements: the handler of requests, and the
// collectors that receive request bodies.
#include <cstddef>
#include <cstdint>

namespace Tavolen::Httpd {

class Connection;
class Header;
class Variables;
class Collector;
class Endpoint;

// Told of what happens on a connection while its answer is pending: bytes that
// arrive meanwhile, the loss of the peer (also when the peer stops reading and the
// output stays full past the send limit), and room in the output after the handler
// asked for it with the connection's writable().
class Receiver {
public:
    virtual void onData(Connection* connection, char const* data, std::size_t size) = 0;
    virtual void onLost(Connection* connection) = 0;
    virtual void onWritable(Connection* connection) { (void)connection; }
    virtual ~Receiver() = default;
};

// Receives the requests of a server. Every operation has a default: answers 501 to
// requests, chooses a form or raw collector for bodies, and refuses upgrades with 404.
// The returned receivers may be null.
class Handler {
public:
    // a complete GET or HEAD that is no upgrade (a body it came with has been read and
    // dropped); the answer to a HEAD is written like that to a GET: the connection
    // leaves out its body
    virtual Receiver* onFetch(Connection* connection, Header const& header);
    // a form body has arrived
    virtual Receiver* onSubmit(Connection* connection, Header const& header, Variables const& variables);
    // a raw body has arrived; data may be null for an empty body
    virtual Receiver* onSubmit(Connection* connection, Header const& header, char const* data, std::size_t size);
    // the header of a request of any other method: null refuses it (404)
    virtual Collector* onHeader(Connection* connection, Header const& header);
    // the endpoint of an upgrade, or null
    virtual Endpoint* onConnect(Connection* connection, Header const& header);
    // a valid upgrade request
    virtual void onUpgrade(Connection* connection, Header const& header);

protected:
    ~Handler() = default;
    // the collector onHeader chooses by the content type (a form, else raw bytes),
    // taking at most limit bytes
    Collector* collector(Header const& header, std::uint64_t limit);
};

// Receives a request body. onCompleted and onAborted delete the collector before they
// return; nothing calls it afterwards.
class Collector {
public:
    // the largest body it takes: a longer announced length is refused (413) before the
    // body comes
    virtual std::uint64_t limit() const = 0;
    virtual void onData(Connection* connection, char const* data, std::size_t size) = 0;
    virtual Receiver* onCompleted(Connection* connection) = 0;
    virtual void onAborted(Connection* connection) = 0;
    virtual ~Collector() = default;
};

} // namespace Tavolen::Httpd
