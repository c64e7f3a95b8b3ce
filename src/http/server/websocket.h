#pragma once
// WebSocket endpoints: a connection whose upgrade was accepted becomes a WebSocket
// that answers the handshake, reads masked client frames, reassembles messages,
// answers pings and the closing handshake and tells its endpoint.
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <string>
#include <vector>
#include "base/event/watchers.h"
#include "network/tcp/buffer.h"
#include "network/tcp/tcphandler.h"
#include "network/tcp/tcpsocket.h"

namespace Tavolen::Httpd {

class Server;
class Header;
class WebSocket;

// What a WebSocket tells its owner. Every call may send frames or close.
class Endpoint {
public:
    // the handshake answer has been sent
    virtual void onConnected(WebSocket* socket, Header const& header);
    virtual void onPong(WebSocket* socket);
    // a complete message (text and binary alike)
    virtual void onMessage(WebSocket* socket, char const* data, std::size_t size);
    // the peer broke the protocol or vanished; data may be null
    virtual void onError(WebSocket* socket, char const* message, char const* data, std::size_t size);
    // closed; the WebSocket is destroyed right after
    virtual void onClosed(WebSocket* socket) = 0;
    // the subprotocol of the handshake answer out of those the client offered, in its
    // order; empty for none. By default the first one offered.
    virtual std::string protocol(std::vector<std::string> const& offered);

protected:
    ~Endpoint() = default;
};

namespace WS {

// the bytes that the next complete frame needs, 0 while that is not known yet
struct Required {
    Required(Network::Buffer& buffer);
    std::size_t header = 0;      // length bytes included, masking key excluded
    std::uint64_t payload = 0;
    bool known = false;          // header and payload length are known
    bool masked = false;
    bool invalid = false;        // a length with its top bit set
    std::uint64_t total() const { return header + (masked ? 4 : 0) + payload; }
};

// one complete received frame
struct Fragment {
    char* data;
    std::size_t size;
};

// the header of an outgoing frame
class Command {
public:
    Command(int opcode, std::uint64_t size, bool final);
    unsigned char const* data() const { return bytes_; }
    std::size_t size() const { return size_; }

private:
    unsigned char bytes_[10];
    std::size_t size_ = 0;
};

// the value of "Sec-WebSocket-Accept" for a key
// whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF)
bool validUtf8(char const* data, std::size_t size);

class Confirmation {
public:
    explicit Confirmation(char const* key);
    std::string const& str() const { return text_; }

private:
    std::string text_;
};

// the "Sec-WebSocket-Protocol" line of the answer: the one subprotocol that the endpoint
// chose out of those offered; empty when none was offered or chosen
class Protocol {
public:
    Protocol(Header const& header, Endpoint* endpoint);
    std::string const& str() const { return text_; }

private:
    std::string text_;
};

} // namespace WS

class WebSocket : public Network::TcpHandler, public Event::TimerHandler {
public:
    enum State { open = 0, closing = 1, closed = 2 };

    // the largest frame and reassembled message taken; larger ones close with 1009
    static constexpr std::uint64_t messageLimit = 16u << 20;
    // the largest payload of a control frame (RFC 6455 5.5); larger ones close with 1002
    static constexpr std::size_t controlLimit = 125;
    // how long the peer may take to answer this side's close frame
    static constexpr double closeLimit = 5.0;

    // answers the handshake on the socket taken over and tells the endpoint; the place
    // (Server::reserve) is kept until the WebSocket goes
    WebSocket(Server* server, Network::TcpSocket&& socket, Header const& header, Endpoint* endpoint,
              std::shared_ptr<void> place = nullptr);
    WebSocket(WebSocket const&) = delete;
    WebSocket& operator=(WebSocket const&) = delete;
    virtual ~WebSocket();

    // payload bytes sent; nothing and 0 unless open
    std::size_t frame(int opcode, char const* data, std::size_t size, bool final = true);
    void ping();
    // starts the closing handshake (code 0: no code); false when closed already
    bool close(std::uint16_t code);

    int state() const { return state_; }
    Network::TcpSocket* socket() { return &socket_; }
    // the place it keeps (Server::reserve; null: none)
    std::shared_ptr<void> const& place() const { return place_; }

private:
    void onClosed(Network::TcpSocket* socket) override;
    void onLost(Network::TcpSocket* socket) override;
    void onData(Network::TcpSocket* socket, Network::Buffer* buffer) override;
    void onMoved(Network::TcpSocket* from, Network::TcpSocket* to) override;
    void onWritable(Network::TcpSocket* socket) override;
    void onExpired() override;

    std::size_t send(int opcode, char const* data, std::size_t size, bool final);
    void handle(int opcode, bool final, char* data, std::size_t size);
    // ends the connection at once: the socket closes, the endpoint hears the error
    void fail(char const* message, char const* data, std::size_t size);
    // a close frame with the code (1002 protocol error, 1007 invalid text, 1009 too
    // large), then as fail
    void refuse(std::uint16_t code, char const* message);
    // the frame header in the buffer breaks RFC 6455: the close code, else 0
    int violation(unsigned char first, std::uint64_t payload) const;
    // a close frame's payload: its code and reason are valid
    static int closeViolation(char const* data, std::size_t size);

    Network::TcpSocket socket_;
    int state_ = open;
    Endpoint* endpoint_;
    Network::Buffer message_;
    // a fragmented message is being received, and its opcode
    bool fragmented_ = false;
    int messageOpcode_ = 0;
    // the payload of a ping to answer once the output has drained: one pong at most waits
    std::string pong_;
    bool pongOwed_ = false;
    Server* server_;
    // the open WebSockets of the server, counted down at the end (it may outlive the server)
    std::shared_ptr<std::atomic<std::int64_t>> open_;
    Event::TimerWatcher timer_;
    std::shared_ptr<void> place_;
};

} // namespace Tavolen::Httpd
