#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "amqp/callbacks.h"
#include "amqp/copiedbuffer.h"
#include "amqp/watchable.h"

namespace AMQP {

class Connection;
class ConnectionImpl;
class Deferred;
class DeferredConfirm;
class DeferredConsumer;
class DeferredReceiver;
class DeferredRecall;
class Envelope;
class Frame;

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

    DeferredConsumer* consumer(std::string const& tag) const;
    void install(std::string const& tag, std::shared_ptr<DeferredConsumer> const& consumer);
    void uninstall(std::string const& tag);
    void install(std::shared_ptr<DeferredReceiver> const& receiver);
    DeferredReceiver* receiver() const { return receiver_.get(); }
    DeferredRecall* recalls() const { return recall_.get(); }
    DeferredConfirm* confirm() const { return confirm_.get(); }

private:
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
};

} // namespace AMQP
