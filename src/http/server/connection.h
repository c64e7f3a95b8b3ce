#pragma once
// One accepted connection of the HTTP server: reads requests one after the other,
// hands them to the handler and offers the writers of the answer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include "base/event/watchable.h"
#include "base/event/watchers.h"
#include "network/peers/netaddress.h"
#include "network/tcp/tcphandler.h"
#include "network/tcp/tcpsocket.h"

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
    // runs the connection's deferred work on the next loop iteration
    class Later : public Event::TimerHandler {
    public:
        explicit Later(Connection* connection) : connection_(connection) {}
        void onExpired() override;

    private:
        Connection* connection_;
    };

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
    // the idle limit while the server is crowded (Server::crowded), for connections of
    // clients that no logged-on request vouches for (Server::vouched)
    static constexpr double crowdedLimit = 1.0;
    // the least time the first request is awaited after the connection was opened, however
    // short its round trip (the client's and this loop's turns delay it too)
    static constexpr double roundTripFloor = 0.25;
    static constexpr double handshakeLimit = 60.0;
    // the largest request header and chunk-size line that are read
    static constexpr std::size_t headerLimit = 65536;
    // the most pipelined input held while an answer is pending (sixteen headers'
    // worth), answered in order after it; beyond it the client gets 400 after the answer
    static constexpr std::size_t pipelineLimit = 16 * headerLimit;
    static constexpr std::size_t chunkLineLimit = 1024;
    // output that has not moved for this long drops the connection
    static constexpr double sendLimit = 30.0;
    // a closing connection whose peer neither reads the rest nor ends is dropped
    static constexpr double closeLimit = 10.0;
    // a request, its header and body together, arrives within this many seconds from
    // its first byte, however steadily it trickles in (else 408); settable for tests
    static double requestLimit;
    // a file is sent in pieces of this size over TLS, and at most fileTurn bytes per
    // turn of the loop
    static constexpr std::size_t filePiece = 65536;
    static constexpr std::size_t fileTurn = 1048576;

    // accepts the pending connection of the listener; throws std::runtime_error when
    // that fails or a trusted peer sends no valid PROXY header
    Connection(Server* server, Event::Loop* loop, Network::TcpSocket const& listener, OpenSSL::SslContext* context,
               Httpd::Handler* handler);
    ~Connection() override;

    // The answer writers. Output waiting for the peer is bounded by the server's output
    // limit: a write beyond it drops the connection (the pending receiver hears onLost,
    // finalize or close then releases it). Larger answers are written in pieces, each
    // after the receiver's onWritable (see writable). The body of an answer to HEAD
    // (write, chunk and the bodies of response and close) is left out.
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

    // answers the current request with the file at the path: 200 with its bytes, sent
    // from the loop in pieces as the peer takes them, or 404 "not found" and close
    bool file(Features const& features, std::string const& path);
    // answers status with the text as body of the type, sent in pieces as the peer takes
    // them (so it may pass the output limit), then finalizes
    void text(Features const& features, int status, char const* type, std::string text);
    // sends size bytes of the open file (taken over and closed) as the body, in pieces
    // as the peer takes them, then finalizes; a file that ends early drops the connection
    void sendBody(Features const& features, int fd, std::uint64_t size);
    // asks for one onWritable of the pending receiver once the output has drained;
    // false when no answer is pending
    bool writable();
    // bytes written but not yet taken by the peer
    std::size_t queued() const { return socket_.pending(); }
    // turns the connection into a WebSocket served by the endpoint when the header is
    // an upgrade and the answer is pending; the connection is destroyed then (it leaves
    // the server's count) and the WebSocket keeps the place (Server::reserve) until it goes
    bool accept(Header const& header, Endpoint* endpoint, std::shared_ptr<void> place = nullptr);
    // loop thread, while the answer is pending: the function runs once if the peer goes
    // away before the answer (at once when it is gone already); the answer forgets it
    void whenLost(std::function<void()> function);

    // loop thread, while the answer is pending: the answer waits for time alone (a
    // delay), not for work, so that the connection may give way to a newcomer like one
    // that reads a request (it ends then like a lost peer); the answer clears it
    void park(bool parked);
    bool parked() const { return parked_ && state_ == answering; }

    // what the server weighs when every slot is held (loop thread): the connection does
    // nothing with its slot (a handshake, waiting for a request, closing); it reads a
    // request (which it may trickle at any pace); its peer sends its body or takes its
    // output slower than a piece a second
    bool idle() const { return state_ == handshake || (state_ == waiting && !partial_) || state_ == closing; }
    bool reading() const {
        return (state_ == waiting && partial_) || state_ == body || state_ == chunksize || state_ == chunkdata;
    }
    bool stalled(double now) const;
    // it may give its slot to a newcomer: idle, reading, parked or stalled
    bool yields(double now) const { return idle() || reading() || parked() || stalled(now); }
    // since when it does what it does now (idle, reads its request, is parked, or its
    // output stands still)
    double since() const;
    // it waits for a request that may be on its way: it was opened less than a round
    // trip ago (the handshake's, at least roundTripFloor) and has had none yet, or bytes
    // of one have arrived that the loop has not read yet
    bool early(double now) const;
    // the handler vouches for the client: a request on this connection was logged on.
    // A client with such a connection open gives way last when every slot is held, and
    // its connections wait for the idle limit even on a crowded server
    void vouch();
    bool vouched() const { return vouched_; }
    // ends the connection for a new one: like a lost peer
    void evict();
    // the server stops: a connection that reads a request, waits for one or closes ends
    // at once; one whose answer is pending closes after it
    void shutdown();

    Network::NetAddress const& peer() const { return peer_; }
    // the client as the server counts it: its address as text, an IPv6 address as its
    // /64 (DNS::clientKey; behind a trusted proxy the address it names)
    std::string const& client() const { return client_; }
    Server* server() const { return server_; }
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
    void onWritable(Network::TcpSocket* socket) override;
    void onExpired() override;

    // the connection leaves the server's counts
    void release();
    std::size_t readHeader(Network::Buffer* buffer);
    std::size_t readChunkSize(Network::Buffer* buffer);
    std::size_t readBody(Network::Buffer* buffer);
    std::size_t readUnexpected(Network::Buffer* buffer);
    // the body is complete: the collector's result becomes the pending receiver
    void completed();
    // aborts the collector, if any
    void abort();
    // answers the status (400 "bad request" by default) and closes; all buffered input
    // counts as used
    std::size_t refuse(Network::Buffer* buffer, int status = 400, char const* message = "bad request");
    // the connection ends without an answer: like a lost peer
    void drop();
    // hands bytes to the socket within the output limit; false when that dropped it
    bool send(void const* data, std::size_t size);
    // sends more of the file or text being answered
    void pump();
    // a file or a text is being sent as the body
    bool streaming() const { return file_ >= 0 || textLeft_; }
    // deferred work: held input and requested onWritable
    void later();
    void deferred();
    double now() const;
    // the body after a buffered header
    void writeBody(char const* data, std::size_t size);

    Network::TcpSocket socket_;
    Later later_{this};
    Event::TimerWatcher resume_{&later_, 0.0};
    Httpd::Handler* handler_;
    Server* server_;
    Collector* collector_ = nullptr;
    int state_ = waiting;
    Receiver* pending_ = nullptr;
    std::function<void()> whenLost_;
    std::uint64_t remaining_ = 0;
    double activity_ = 0.0;
    Event::TimerWatcher timer_;
    char output_[outputSize];
    std::size_t filled_ = 0;
    Network::NetAddress peer_;
    // the client address as counted by the server
    std::string client_;
    bool secure_ = false;
    // the current request is a HEAD: no body goes out
    bool head_ = false;
    // version of the current request's answers (1.1 until a request line is read)
    int minor_ = 1;
    // onData is running: input held meanwhile is read by it
    bool reading_ = false;
    bool wantWritable_ = false;
    // part of a request header has arrived (an idle limit then gets 408)
    bool partial_ = false;
    // when the first byte of the request being read arrived (monotonic seconds)
    double begun_ = 0.0;
    // the CR LF after a chunk's data is due
    bool chunkEnd_ = false;
    // the file being sent as a body, and what is left of it
    int file_ = -1;
    std::uint64_t fileRemaining_ = 0;
    std::unique_ptr<Features> fileFeatures_;
    // the text being sent as a body, and what of it has gone
    std::string text_;
    std::size_t textSent_ = 0;
    bool textLeft_ = false;
    // loop time of the last output progress and the output size then; start of closing
    double progress_ = 0.0;
    std::size_t lastQueued_ = 0;
    double closing_ = 0.0;
    Event::Loop* loop_;
    // the place in the server's list while the connection holds a slot
    std::list<Connection*>::iterator place_;
    bool listed_ = false;
    // the pending answer waits for time alone (park), since when
    bool parked_ = false;
    double parkedAt_ = 0.0;
    // the round trip of the handshake (at least roundTripFloor)
    double roundTrip_ = roundTripFloor;
    // counted among the client's vouched connections (Server::vouch)
    bool vouched_ = false;
};

} // namespace Tavolen::Httpd
