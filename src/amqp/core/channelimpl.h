#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "amqp/deferred/callbacks.h"
#include "amqp/core/copiedbuffer.h"
#include "amqp/core/watchable.h"

namespace AMQP {

class Connection;
class ConnectionImpl;
class Deferred;
class DeferredConfirm;
class DeferredCancel;
class DeferredConsumer;
class DeferredDelete;
class DeferredGet;
class DeferredQueue;
class DeferredReceiver;
class DeferredRecall;
class Envelope;
class Frame;
class Table;
enum class ExchangeType;

// The machinery of one channel: its id on the connection, the chain of deferred
// results that wait for the broker's answers in the order of their requests, and
// the frames held back while a synchronous request is unanswered.
class ChannelImpl : public Watchable, public std::enable_shared_from_this<ChannelImpl> {
public:
    enum class State { opening, ready, closing, closed };

    ChannelImpl() = default;
    ~ChannelImpl() override;

    // Registers with the connection, takes an id and sends channel.open.
    bool attach(Connection* connection);
    // The connection is going away: forget it.
    void detach() { connection_ = nullptr; }

    uint16_t id() const { return id_; }
    State state() const { return state_; }
    bool usable() const { return state_ == State::opening || state_ == State::ready; }
    bool waiting() const { return synchronous_ || !queue_.empty(); }
    // Only while the channel has a connection.
    uint32_t maxPayload() const;
    ConnectionImpl* connection() const { return connection_; }

    void onReady(ReadyCallback callback) { readyCallback_ = std::move(callback); }
    // Called at once when the channel is no longer usable.
    void onError(ErrorCallback callback);

    Deferred& close();
    Deferred& pause();
    Deferred& resume();
    // Confirm mode: the new receiver replaces an earlier one and takes every
    // basic.ack and basic.nack of the broker from then on.
    DeferredConfirm& confirmSelect();

    // Frames that the broker does not answer. They report whether the frames were
    // accepted; on a channel that is closing they are refused, so that the caller
    // never takes a dropped acknowledgement for a sent one.
    bool ack(uint64_t deliveryTag, int flags = 0);
    bool reject(uint64_t deliveryTag, int flags = 0);
    bool publish(std::string const& exchange, std::string const& routingKey,
                 Envelope const& envelope, int flags = 0);

    // Operations that the broker answers; each returns a deferred result that is
    // failed when its frame could not be sent (also for a name that no frame can
    // carry: longer than 255 bytes).
    Deferred& declareExchange(std::string const& name, ExchangeType type, int flags, Table const& arguments);
    Deferred& removeExchange(std::string const& name, int flags);
    Deferred& bindExchange(std::string const& source, std::string const& target,
                           std::string const& routingKey, Table const& arguments);
    Deferred& unbindExchange(std::string const& source, std::string const& target,
                             std::string const& routingKey, Table const& arguments);
    DeferredQueue& declareQueue(std::string const& name, int flags, Table const& arguments);
    Deferred& bindQueue(std::string const& exchange, std::string const& queue,
                        std::string const& routingKey, Table const& arguments);
    Deferred& unbindQueue(std::string const& exchange, std::string const& queue,
                          std::string const& routingKey, Table const& arguments);
    DeferredDelete& purgeQueue(std::string const& name);
    DeferredDelete& removeQueue(std::string const& name, int flags);
    Deferred& setQos(uint16_t prefetchCount, bool global);
    DeferredConsumer& consume(std::string const& queue, std::string const& tag, int flags,
                              Table const& arguments);
    DeferredCancel& cancel(std::string const& tag);
    DeferredGet& get(std::string const& queue, int flags);
    Deferred& recover(int flags);
    Deferred& startTransaction();
    Deferred& commitTransaction();
    Deferred& rollbackTransaction();
    // The channel's receiver of returned messages, made on the first call.
    DeferredRecall& recall();

    // Whether a message of this body size, with these frames, can go to the
    // connection whole: every frame within the connection's frame limit.
    bool fits(Frame const& publish, Frame const& header, uint64_t bodySize) const;
    // The largest body piece per body frame.
    uint32_t bodyPiece() const;

    // Fails the channel on this side (a message that cannot be received): the
    // broker is asked to close the channel, and the channel reports the error as
    // for a broker's close.
    void fail(char const* message);

    // Appends a deferred to the chain.
    template <typename T>
    T& push(std::shared_ptr<T> const& deferred) {
        append(deferred);
        return *deferred;
    }
    // Sends the frame and appends a deferred that is failed when it was refused.
    Deferred& push(Frame const& frame);

    bool send(Frame const& frame);
    bool send(CopiedBuffer&& buffer);
    void flush();

    void reportReady();
    bool reportClosed();
    void reportError(char const* message, bool notify);
    bool reportSuccess();
    bool reportSuccess(std::string const& name, uint32_t messageCount, uint32_t consumerCount);
    bool reportSuccess(uint32_t count);
    bool reportSuccess(uint32_t messageCount, uint64_t deliveryTag, bool redelivered);
    bool reportSuccess(std::string const& consumerTag);

    // The order of a message's frames on the channel: a frame that starts a message
    // (basic.deliver, basic.get-ok, basic.return; also one that nobody receives) is
    // followed by one content header and, unless the body is empty, body frames up
    // to the announced size. A content frame out of that order throws
    // ProtocolException: the connection fails.
    // A new message also ends the current receiver's: the frame's own receiver, if
    // there is one, installs itself afterwards.
    void startContent() {
        content_ = Content::header;
        receiver_.reset();
    }
    void receiveHeader(uint64_t bodySize);
    void receiveBody(uint64_t size);

    // The broker cancelled the consumer of the tag: it leaves the consumers and its
    // error callback hears "consumer cancelled by the broker"; the channel and its
    // other consumers go on. Nothing happens for a tag without a consumer.
    void reportCancelled(std::string const& tag);

    DeferredConsumer* consumer(std::string const& tag) const;
    void install(std::string const& tag, std::shared_ptr<DeferredConsumer> const& consumer);
    void uninstall(std::string const& tag);
    void install(std::shared_ptr<DeferredReceiver> const& receiver);
    DeferredReceiver* receiver() const { return receiver_.get(); }
    DeferredRecall* recalls() const { return recall_.get(); }
    DeferredConfirm* confirm() const { return confirm_.get(); }

private:
    bool sendMessage(std::string const& exchange, std::string const& routingKey, Envelope const& envelope,
                     int flags);
    void append(std::shared_ptr<Deferred> const& deferred);
    template <typename... Values>
    bool settle(Values&&... values);

    ConnectionImpl* connection_ = nullptr;
    std::shared_ptr<DeferredRecall> recall_;
    std::shared_ptr<DeferredConfirm> confirm_;
    ReadyCallback readyCallback_;
    ErrorCallback errorCallback_;
    std::map<std::string, std::shared_ptr<DeferredConsumer>> consumers_;
    std::shared_ptr<Deferred> oldest_;
    std::shared_ptr<Deferred> newest_;
    uint16_t id_ = 0;
    State state_ = State::closed;
    std::deque<std::pair<bool, CopiedBuffer>> queue_;
    bool synchronous_ = false;
    std::shared_ptr<DeferredReceiver> receiver_;
    enum class Content : uint8_t { none, header, body };
    Content content_ = Content::none;
    // body bytes still expected after the content header
    uint64_t contentLeft_ = 0;
};

} // namespace AMQP
