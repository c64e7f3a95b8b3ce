#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// connection.secure: a further challenge (not supported).
class ConnectionSecureFrame : public ConnectionFrame {
    LongString _challenge;

public:
    explicit ConnectionSecureFrame(const std::string &challenge);
    explicit ConnectionSecureFrame(ReceivedFrame &frame);

    const std::string &challenge() const { return _challenge.value(); }

    uint16_t methodID() const override { return 20; }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
