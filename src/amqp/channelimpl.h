#pragma once
#include <string>

namespace AMQP {

class DeferredConsumer;
class DeferredReceiver;

// A channel as received frames see it: the lookups that route message frames.
class ChannelImpl {
public:
    virtual ~ChannelImpl() = default;

    // the receiver of the message in progress; null when there is none
    virtual DeferredReceiver *receiver() const = 0;

    // the consumer registered under the tag; null when there is none
    virtual DeferredConsumer *consumer(const std::string &tag) const = 0;
};

} // namespace AMQP
