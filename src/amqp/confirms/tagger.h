#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "amqp/deferred/callbacks.h"
#include "amqp/core/watchable.h"

namespace AMQP {

class Channel;
class ChannelImpl;
class Deferred;
class Envelope;
class Frame;

// Publishes on one channel with publisher confirms: switches the channel to
// confirm mode, gives every message the delivery tag by which the broker
// confirms it, and turns the broker's acks and nacks and the channel's errors
// into calls of its own hooks. It must be the only publisher on its channel.
class Tagger : public Watchable {
public:
    // Throws std::runtime_error "could not enable publisher confirms" when
    // confirm mode cannot be requested.
    explicit Tagger(Channel& channel);
    ~Tagger() override;

    // The delivery tag of the message, or 0 when it was not handed over. Only the
    // flags mandatory and immediate count. The body is read during the call only.
    uint64_t publish(std::string const& exchange, std::string const& routingKey, Envelope const& envelope,
                     int flags = 0);

    // Closes the channel once nothing is unconfirmed; every call returns the
    // same result, owned by the tagger. Takes no new messages from then on.
    Deferred& close();

    // Errors of the wrapped channel (the channel's own error callback is taken).
    void onError(ErrorCallback callback);

    // Messages published and not yet confirmed.
    virtual uint64_t unacknowledged() const { return 0; }

protected:
    // Hands one frame of the message with this tag on.
    virtual bool send(uint64_t tag, Frame const& frame);
    // The channel failed.
    virtual void reportError(char const* message);
    // The broker confirmed (or refused) the message, or with multiple every
    // message up to and including the tag.
    virtual void onAck(uint64_t tag, bool multiple);
    virtual void onNack(uint64_t tag, bool multiple);
    // A publish failed after frames of it were handed on: forget them.
    virtual void discard(uint64_t tag);

    std::shared_ptr<ChannelImpl> channel_;
    // the bytes of all frames of the message being published (for send)
    uint64_t messageBytes_ = 0;

private:
    uint64_t sendMessage(std::string const& exchange, std::string const& routingKey, Envelope const& envelope,
                         int flags);
    void requestClose();
    uint64_t failed(uint64_t tag);

    uint64_t next_ = 1;
    std::shared_ptr<Deferred> close_;
    bool closeSent_ = false;
    ErrorCallback error_;
    // what the callbacks installed on the channel reach; emptied when the
    // tagger goes, so that they reach nothing
    std::shared_ptr<Tagger*> self_;
};

} // namespace AMQP
