#pragma once
#include "amqp/frames/extframe.h"

namespace AMQP {

// A method frame: class id and method id, then the method's arguments.
class MethodFrame : public ExtFrame {
protected:
    // size: of the arguments; the class and method ids add 4
    MethodFrame(uint16_t channel, uint32_t size) : ExtFrame(channel, size + 4) {}
    // the decoder has read the class and method ids already
    explicit MethodFrame(const ReceivedFrame &frame) : ExtFrame(frame) {}

public:
    uint8_t type() const override { return 1; }
    bool synchronous() const override { return true; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;

    virtual uint16_t classID() const = 0;
    virtual uint16_t methodID() const = 0;
};

// The bases of the method frames of each class.

class ConnectionFrame : public MethodFrame {
protected:
    explicit ConnectionFrame(uint32_t size) : MethodFrame(0, size) {}
    explicit ConnectionFrame(const ReceivedFrame &frame) : MethodFrame(frame) {}

public:
    uint16_t classID() const override { return 10; }
};

class ChannelFrame : public MethodFrame {
protected:
    ChannelFrame(uint16_t channel, uint32_t size) : MethodFrame(channel, size) {}
    explicit ChannelFrame(const ReceivedFrame &frame) : MethodFrame(frame) {}

public:
    uint16_t classID() const override { return 20; }
};

class ExchangeFrame : public MethodFrame {
protected:
    ExchangeFrame(uint16_t channel, uint32_t size) : MethodFrame(channel, size) {}
    explicit ExchangeFrame(const ReceivedFrame &frame) : MethodFrame(frame) {}

public:
    uint16_t classID() const override { return 40; }
};

class QueueFrame : public MethodFrame {
protected:
    QueueFrame(uint16_t channel, uint32_t size) : MethodFrame(channel, size) {}
    explicit QueueFrame(const ReceivedFrame &frame) : MethodFrame(frame) {}

public:
    uint16_t classID() const override { return 50; }
};

class BasicFrame : public MethodFrame {
protected:
    BasicFrame(uint16_t channel, uint32_t size) : MethodFrame(channel, size) {}
    explicit BasicFrame(const ReceivedFrame &frame) : MethodFrame(frame) {}

public:
    uint16_t classID() const override { return 60; }
};

class ConfirmFrame : public MethodFrame {
protected:
    ConfirmFrame(uint16_t channel, uint32_t size) : MethodFrame(channel, size) {}
    explicit ConfirmFrame(const ReceivedFrame &frame) : MethodFrame(frame) {}

public:
    uint16_t classID() const override { return 85; }
};

class TransactionFrame : public MethodFrame {
protected:
    TransactionFrame(uint16_t channel, uint32_t size) : MethodFrame(channel, size) {}
    explicit TransactionFrame(const ReceivedFrame &frame) : MethodFrame(frame) {}

public:
    uint16_t classID() const override { return 90; }
};

} // namespace AMQP
