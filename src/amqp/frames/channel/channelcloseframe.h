/*
 * Ends one channel and gives the reason as a code and a text; the other side confirms with
 * channel.close-ok.
 */
#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// channel.close, sent by either side.
class ChannelCloseFrame : public ChannelFrame {
    int16_t _replyCode;
    ShortString _replyText;
    // Class and method of the frame that caused the close, for example 60 and 40 for
    // basic.publish; both are 0 when no method did.
    int16_t _failingClass;
    int16_t _failingMethod;

public:
    ChannelCloseFrame(uint16_t channel, int16_t replyCode, const std::string &replyText, int16_t failingClass, int16_t failingMethod);
    explicit ChannelCloseFrame(ReceivedFrame &frame);

    int16_t replyCode() const { return _replyCode; }
    const std::string &replyText() const { return _replyText.value(); }
    int16_t failingClass() const { return _failingClass; }
    int16_t failingMethod() const { return _failingMethod; }

    uint16_t methodID() const override { return 40; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
