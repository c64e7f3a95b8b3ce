#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "amqp/core/copiedbuffer.h"
#include "amqp/core/login.h"
#include "amqp/core/watchable.h"

namespace AMQP {

class Buffer;
class ChannelImpl;
class Connection;
class ConnectionHandler;
class Frame;
class Monitor;
class Table;

// The state machine of one connection, independent of any transport: the owner
// feeds it the bytes received from the broker and sends what it hands to the
// handler's onData.
class ConnectionImpl : public Watchable {
public:
    enum class State { protocol, handshake, connected, closing, closed };

    // Sends the protocol header through the handler before it returns.
    ConnectionImpl(Connection* parent, ConnectionHandler* handler, Login const& login,
                   std::string const& vhost);
    ~ConnectionImpl() override;

    // Processes the complete frames at the front of the buffer; returns the number
    // of bytes consumed. The caller passes the rest again with more bytes.
    uint64_t parse(Buffer const& buffer);

    // Sends a frame or queues it while it must wait; false when it is refused.
    bool send(Frame const& frame);

    // Between cork and the matching uncork, what would go to the handler at once is
    // gathered and handed over in one onData when the last cork is released (and
    // before any other call of the handler), so that the frames of one message, or
    // the answers to the frames of one read, leave in one write. uncork returns
    // false when the handler destroyed the connection.
    void cork() { ++corked_; }
    bool uncork();
    // Hands over what was gathered; false when the handler destroyed the connection.
    bool flush();
    // Hands over what was gathered once it has reached the hand-over size (a large
    // message's body leaves in pieces instead of one copy of the whole); false when
    // the handler destroyed the connection.
    bool release();
    // Sends a frame that a channel serialised in advance.
    bool send(CopiedBuffer&& buffer);
    bool heartbeat();

    // The channel registry.
    uint16_t add(std::shared_ptr<ChannelImpl> const& channel);
    void remove(ChannelImpl const* channel);
    std::shared_ptr<ChannelImpl> channel(uint16_t id) const;

    // Starts the graceful close; false when a close was requested before or the
    // connection is closed.
    bool close();
    // Marks the connection closed and fails every channel; the handler is not told.
    bool fail(char const* message);

    State state() const { return state_; }
    bool usable() const {
        return !closeRequested_ &&
               (state_ == State::protocol || state_ == State::handshake || state_ == State::connected);
    }
    bool ready() const { return state_ == State::connected; }
    bool closing() const { return state_ == State::closing; }
    bool closed() const { return state_ == State::closed; }
    bool waiting() const;
    bool waitingChannels() const;

    uint32_t maxFrame() const { return maxFrame_; }
    uint32_t maxPayload() const { return maxFrame_ - 8; }
    uint32_t expected() const { return expected_; }
    uint16_t maxChannels() const { return maxChannels_; }
    Login const& login() const { return login_; }
    std::string const& vhost() const { return vhost_; }

    // Used by the connection frames and the heartbeat frame.
    void reportError(char const* message);
    void reportClosed();
    void reportHeartbeat();
    void reportBlocked(char const* reason);
    void reportUnblocked();
    void setReady();
    bool sendClose();
    bool setProtocolOk(Table const& server, Table& client);
    void setCapacity(uint16_t channelMax, uint32_t frameMax) {
        maxChannels_ = channelMax;
        maxFrame_ = frameMax;
    }
    uint16_t setHeartbeat(uint16_t interval);

private:
    bool failChannels(Monitor const& monitor, char const* message);
    uint64_t parseFrames(Buffer const& buffer, Monitor const& monitor);
    // bytes for the handler: gathered while corked, else handed over at once
    void output(char const* data, uint64_t size);

    Connection* parent_;
    ConnectionHandler* handler_;
    State state_ = State::protocol;
    bool closeRequested_ = false;
    std::unordered_map<uint16_t, std::shared_ptr<ChannelImpl>> channels_;
    uint16_t nextFreeChannel_ = 1;
    uint16_t maxChannels_ = 0;
    uint32_t maxFrame_ = 4096;
    uint32_t expected_ = 7;
    Login login_;
    std::string vhost_;
    std::deque<CopiedBuffer> queue_;
    int corked_ = 0;
    bool flushing_ = false;
    // gathered output, and the block being handed over (kept for its capacity)
    std::vector<char> out_;
    std::vector<char> handing_;
};

} // namespace AMQP
