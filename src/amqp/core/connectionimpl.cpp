#include "amqp/core/connectionimpl.h"

#include <limits>
#include <vector>

#include "amqp/core/channelimpl.h"
#include "amqp/core/connectionhandler.h"
#include "amqp/buffers/exception.h"
#include "amqp/frames/connection/connectioncloseframe.h"
#include "amqp/frames/frame.h"
#include "amqp/frames/heartbeatframe.h"
#include "amqp/frames/protocolheaderframe.h"
#include "amqp/buffers/outbuffer.h"
#include "amqp/core/passthroughbuffer.h"
#include "amqp/frames/receivedframe.h"
#include "amqp/buffers/reducedbuffer.h"

namespace AMQP {

ConnectionImpl::ConnectionImpl(Connection* parent, ConnectionHandler* handler, Login const& login,
                               std::string const& vhost)
    : parent_(parent), handler_(handler), login_(login), vhost_(vhost) {
    send(ProtocolHeaderFrame());
}

namespace {

// gathered output is handed over once it reaches this size (where that is safe)
constexpr size_t handOver = 256 * 1024;
// the largest gathering block kept for the next time
constexpr size_t keep = 1024 * 1024;

// Serialises a frame behind the gathered output.
class GatherBuffer : public OutBuffer {
public:
    GatherBuffer(std::vector<char>& out, Frame const& frame) : _out(out) {
        frame.fill(*this);
        if (frame.needsSeparator()) add(uint8_t(0xCE));
    }
    void append(char const* data, uint64_t size) override { _out.insert(_out.end(), data, data + size); }

private:
    std::vector<char>& _out;
};

} // namespace

ConnectionImpl::~ConnectionImpl() {
    // what was gathered goes first; may still send connection.close on the way out
    corked_ = 0;
    flush();
    close();
    for (auto& [id, channel] : channels_) channel->detach();
}

uint64_t ConnectionImpl::parse(Buffer const& buffer) {
    if (state_ == State::closed) return 0;
    Monitor monitor(this);
    // the answers to the frames of this buffer (acks, close-oks) leave together
    cork();
    uint64_t processed = parseFrames(buffer, monitor);
    if (monitor.valid()) uncork();
    return processed;
}

uint64_t ConnectionImpl::parseFrames(Buffer const& buffer, Monitor const& monitor) {
    uint64_t processed = 0;
    try {
        while (processed < buffer.size() && monitor.valid()) {
            ReducedBuffer rest(buffer, processed);
            ReceivedFrame frame(rest, maxFrame_);
            if (!frame.complete()) {
                uint64_t need = frame.header() ? frame.totalSize() : 7;
                expected_ = static_cast<uint32_t>(
                    std::min<uint64_t>(need, std::numeric_limits<uint32_t>::max()));
                return processed;
            }
            frame.process(this);
            // counted even when a callback destroyed the connection meanwhile
            processed += frame.totalSize();
        }
    } catch (ProtocolException const& error) {
        // the stream cannot be trusted past this point: the connection fails once,
        // reports once, and takes no more bytes
        if (monitor.valid()) {
            state_ = State::closed;
            reportError(error.what());
        }
        return processed;
    }
    if (!monitor.valid()) return processed;
    expected_ = 7;
    if (closeRequested_ && state_ == State::connected && !waitingChannels()) sendClose();
    return processed;
}

bool ConnectionImpl::send(Frame const& frame) {
    if (state_ == State::closing || state_ == State::closed) return false;
    if (closeRequested_ && !frame.partOfShutdown() && !frame.partOfHandshake()) return false;
    if (maxFrame_ != 0 && frame.totalSize() > maxFrame_) return false;
    if ((state_ == State::connected && queue_.empty()) || frame.partOfHandshake()) {
        if (corked_ > 0) {
            GatherBuffer out(out_, frame);
        } else {
            // the handler may destroy this connection: nothing is touched afterwards
            PassthroughBuffer out(parent_, handler_, frame);
        }
    } else {
        queue_.emplace_back(frame);
    }
    return true;
}

bool ConnectionImpl::send(CopiedBuffer&& buffer) {
    if (state_ != State::connected) return false;
    if (queue_.empty()) {
        // a burst of held-back frames (a channel's queue released at once) is
        // handed over in pieces of a bounded size; the caller checks whether the
        // connection survived, as after any send
        if (corked_ == 0) {
            // the handler may destroy this connection: nothing is touched afterwards
            handler_->onData(parent_, buffer.data(), buffer.size());
            return true;
        }
        output(buffer.data(), buffer.size());
        if (out_.size() >= handOver) flush();
    } else {
        queue_.push_back(std::move(buffer));
    }
    return true;
}

void ConnectionImpl::output(char const* data, uint64_t size) {
    if (corked_ > 0) {
        out_.insert(out_.end(), data, data + size);
        return;
    }
    handler_->onData(parent_, data, size);
}

bool ConnectionImpl::uncork() {
    if (corked_ > 0) --corked_;
    if (corked_ > 0) return true;
    return flush();
}

bool ConnectionImpl::flush() {
    // bytes gathered while the handler takes the block are handed over next round;
    // a flush from inside that call leaves them for the outer one
    if (flushing_) return true;
    Monitor monitor(this);
    while (!out_.empty()) {
        flushing_ = true;
        out_.swap(handing_);
        handler_->onData(parent_, handing_.data(), handing_.size());
        if (!monitor.valid()) return false;
        handing_.clear();
        // a block grown by a burst is not kept for ever
        if (handing_.capacity() > keep) std::vector<char>().swap(handing_);
        flushing_ = false;
    }
    return true;
}

bool ConnectionImpl::release() { return out_.size() < handOver || flush(); }

bool ConnectionImpl::heartbeat() {
    return send(HeartbeatFrame());
}

uint16_t ConnectionImpl::add(std::shared_ptr<ChannelImpl> const& channel) {
    if (maxChannels_ != 0 && channels_.size() >= maxChannels_) return 0;
    if (channels_.size() >= std::numeric_limits<uint16_t>::max()) return 0;
    uint16_t id = nextFreeChannel_;
    while (id == 0 || channels_.count(id) != 0) ++id;
    channels_.emplace(id, channel);
    nextFreeChannel_ = static_cast<uint16_t>(id + 1);
    return id;
}

void ConnectionImpl::remove(ChannelImpl const* channel) {
    if (channel->id() == 0) return;
    auto it = channels_.find(channel->id());
    if (it != channels_.end() && it->second.get() == channel) channels_.erase(it);
}

std::shared_ptr<ChannelImpl> ConnectionImpl::channel(uint16_t id) const {
    auto it = channels_.find(id);
    if (it == channels_.end()) return {};
    return it->second;
}

bool ConnectionImpl::close() {
    if (closeRequested_ || state_ == State::closed) return false;
    closeRequested_ = true;
    Monitor monitor(this);
    // closing a channel may change the registry: work on a copy
    std::vector<std::shared_ptr<ChannelImpl>> channels;
    channels.reserve(channels_.size());
    for (auto& [id, channel] : channels_) channels.push_back(channel);
    bool waiting = false;
    for (auto& channel : channels) {
        channel->close();
        if (!monitor.valid()) return true;
        if (channel->waiting()) waiting = true;
    }
    if (!waiting && state_ == State::connected) sendClose();
    return true;
}

bool ConnectionImpl::fail(char const* message) {
    if (state_ == State::closed) return false;
    state_ = State::closed;
    Monitor monitor(this);
    failChannels(monitor, message);
    return true;
}

bool ConnectionImpl::waiting() const {
    switch (state_) {
    case State::protocol:
    case State::handshake:
    case State::closing:
        return true;
    default:
        return waitingChannels();
    }
}

bool ConnectionImpl::waitingChannels() const {
    for (auto& [id, channel] : channels_) {
        if (channel->waiting()) return true;
    }
    return false;
}

bool ConnectionImpl::failChannels(Monitor const& monitor, char const* message) {
    while (!channels_.empty()) {
        auto entry = channels_.begin();
        uint16_t id = entry->first;
        auto channel = entry->second;
        channel->reportError(message, true);
        if (!monitor.valid()) return false;
        // a failed channel leaves the registry by itself; one that was registered
        // without being attached does not know its id, so the entry goes by its key
        auto left = channels_.find(id);
        if (left != channels_.end() && left->second == channel) channels_.erase(left);
    }
    return true;
}

// Every call of the handler other than onData first hands over the gathered output:
// the handler may act on the transport (close it) and must have seen what was sent
// before.

void ConnectionImpl::reportError(char const* message) {
    Monitor monitor(this);
    if (!failChannels(monitor, message)) return;
    if (!flush()) return;
    handler_->onError(parent_, message);
}

void ConnectionImpl::reportClosed() {
    state_ = State::closed;
    if (!flush()) return;
    handler_->onClosed(parent_);
}

void ConnectionImpl::reportHeartbeat() {
    if (!flush()) return;
    handler_->onHeartbeat(parent_);
}

void ConnectionImpl::reportBlocked(char const* reason) {
    if (!flush()) return;
    handler_->onBlocked(parent_, reason);
}

void ConnectionImpl::reportUnblocked() {
    if (!flush()) return;
    handler_->onUnblocked(parent_);
}

void ConnectionImpl::setReady() {
    state_ = State::connected;
    Monitor monitor(this);
    if (!flush()) return;
    handler_->onReady(parent_);
    if (!monitor.valid()) return;
    // frames sent from inside these calls land behind the queued ones
    while (!queue_.empty() && state_ == State::connected) {
        auto& front = queue_.front();
        if (corked_ > 0) {
            output(front.data(), front.size());
            if (out_.size() >= handOver && !flush()) return;
        } else {
            handler_->onData(parent_, front.data(), front.size());
            if (!monitor.valid()) return;
        }
        queue_.pop_front();
    }
    if (closeRequested_ && state_ == State::connected && !waiting()) sendClose();
}

bool ConnectionImpl::sendClose() {
    Monitor monitor(this);
    send(ConnectionCloseFrame(0, "shutdown", 0, 0));
    if (!monitor.valid()) return false;
    state_ = State::closing;
    return true;
}

bool ConnectionImpl::setProtocolOk(Table const& server, Table& client) {
    Monitor monitor(this);
    if (!flush()) return false;
    handler_->onProperties(parent_, server, client);
    if (!monitor.valid()) return false;
    if (state_ == State::protocol) state_ = State::handshake;
    return true;
}

uint16_t ConnectionImpl::setHeartbeat(uint16_t interval) {
    // the caller sees a destroyed connection through its own monitor
    if (!flush()) return 0;
    return handler_->onNegotiate(parent_, interval);
}

} // namespace AMQP
