#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// connection.close, sent by either side.
class ConnectionCloseFrame : public ConnectionFrame {
    uint16_t _replyCode;
    ShortString _replyText;
    uint16_t _failingClass;
    uint16_t _failingMethod;

public:
    ConnectionCloseFrame(uint16_t replyCode, const std::string &replyText, uint16_t failingClass, uint16_t failingMethod);
    explicit ConnectionCloseFrame(ReceivedFrame &frame);

    uint16_t replyCode() const { return _replyCode; }
    const std::string &replyText() const { return _replyText.value(); }
    uint16_t failingClass() const { return _failingClass; }
    uint16_t failingMethod() const { return _failingMethod; }

    uint16_t methodID() const override { return 50; }
    bool partOfShutdown() const override { return true; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
