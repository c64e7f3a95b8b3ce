#pragma once
// One accepted connection of the HTTP server: reads requests one after the other,
// hands them to the handler and offers the writers of the answer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include "base/event/watchable.h"
#include "base/event/watchers.h"
#include "network/netaddress.h"
#include "network/tcphandler.h"
#include "network/tcpsocket.h"

namespace Tavolen::JSON {
class Value;
}
namespace Tavolen::OpenSSL {
class SslContext;
}

namespace Tavolen::Httpd {

class Server;
class Handler;
class Collector;
class Receiver;
class Features;
class Header;
class Endpoint;

class Connection : public Network::TcpHandler, public Event::TimerHandler, public Event::Watchable {
public:
    enum State {
        handshake = 0,   // TLS handshake running
        waiting = 1,     // waiting for a request header
        chunksize = 2,   // reading a chunk-size line
        chunkdata = 3,   // reading chunk data
        body = 4,        // reading a content-length body
        closing = 5,     // closing; input is discarded
        answering = 6,   // the handler works on the answer
        unexpected = 7,  // input arrived while the answer was pending
        lost = 8,        // the peer went away while the answer was pending
    };

    static constexpr std::size_t outputSize = 2048;
    static constexpr double idleLimit = 5.0;
    static constexpr double handshakeLimit = 60.0;
    // the largest request header and chunk-size line that are read
    static constexpr std::size_t headerLimit = 65536;
    static constexpr std::size_t chunkLineLimit = 1024;

    // accepts the pending connection of the listener; throws std::runtime_error when
    // that fails or a trusted peer sends no valid PROXY header
    Connection(Server* server, Event::Loop* loop, Network::TcpSocket const& listener, OpenSSL::SslContext* context,
               Httpd::Handler* handler);
    ~Connection() override;

    // the answer writers
    void buffer(char const* data, std::size_t size);
    void flush();
    void write(char const* data, std::size_t size);
    void header(char const* line, std::size_t size);
    void header(char const* name, std::size_t namesize, char const* value, std::size_t valuesize);
    void header(char const* name, char const* value);
    void result(int major, int minor, int status);
    void result(Features const& features, int status);
    void headers(Features const& features);
    // the "date" line with the loop's time
    void date();
    void cookie(char const* name, std::size_t namesize, char const* value, std::size_t valuesize,
                char const* attributes, std::size_t attributesize);
    void chunk(char const* data, std::size_t size);
    void response(Features const& features, int status);
    void response(Features const& features, int status, char const* type, char const* data, std::size_t size);
    void response(Features const& features, JSON::Value const& value);
    bool close(int major, int minor, int status, char const* message);
    bool close(Features const& features, int status, char const* message);
    bool close();
    void finalize(Features const& features);

    // Lends the socket to a worker thread named "httpd" that runs the task with blocking
    // writes; the loop leaves the connection alone until the task has ended. The task
    // answers through the writers and ends with finalize or close, and must not throw.
    // Refused (false, the task is not run) when the socket is lent already or no answer
    // is pending.
    bool thread(std::function<void()> task);
    // answers with the file at the path, read on a worker thread (404 with the error
    // text when it cannot be served); when the hand-off is refused the connection is
    // closed unless it is lent already, and false returned
    bool filethread(Features const& features, std::string const& path);
    // turns the connection into a WebSocket served by the endpoint when the header is
    // an upgrade and the answer is pending; the connection is destroyed then
    bool accept(Header const& header, Endpoint* endpoint);
    bool detached() const { return detached_; }

    Network::NetAddress const& peer() const { return peer_; }
    bool secure() const { return secure_; }
    int state() const { return state_; }
    Network::TcpSocket* socket() { return &socket_; }

    // the reason text of a status code, "Unknown" when it has none
    static char const* description(int status);
    // the version written in the status line of an answer to the request's version
    static void answerVersion(int major, int minor, int& outmajor, int& outminor);

private:
    void onClosed(Network::TcpSocket* socket) override;
    void onLost(Network::TcpSocket* socket) override;
    void onSecured(Network::TcpSocket* socket) override;
    void onData(Network::TcpSocket* socket, Network::Buffer* buffer) override;
    void onExpired() override;

    std::size_t readHeader(Network::Buffer* buffer);
    std::size_t readChunkSize(Network::Buffer* buffer);
    std::size_t readBody(Network::Buffer* buffer);
    std::size_t readUnexpected(Network::Buffer* buffer);
    // the body is complete: the collector's result becomes the pending receiver
    void completed();
    // aborts the collector, if any
    void abort();
    // answers 400 "bad request" and closes; all buffered input counts as used
    std::size_t refuse(Network::Buffer* buffer);
    double now() const;
    // the body after a buffered header
    void writeBody(char const* data, std::size_t size);

    Network::TcpSocket socket_;
    Httpd::Handler* handler_;
    Server* server_;
    Collector* collector_ = nullptr;
    int state_ = waiting;
    Receiver* pending_ = nullptr;
    std::uint64_t remaining_ = 0;
    double activity_ = 0.0;
    Event::TimerWatcher timer_;
    char output_[outputSize];
    std::size_t filled_ = 0;
    Network::NetAddress peer_;
    bool secure_ = false;
    bool detached_ = false;
    Event::Loop* loop_;
};

} // namespace Tavolen::Httpd
