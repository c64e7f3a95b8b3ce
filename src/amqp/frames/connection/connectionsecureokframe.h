#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// connection.secure-ok (never sent).
class ConnectionSecureOKFrame : public ConnectionFrame {
    LongString _response;

public:
    explicit ConnectionSecureOKFrame(const std::string &response);
    explicit ConnectionSecureOKFrame(ReceivedFrame &frame);

    const std::string &response() const { return _response.value(); }

    uint16_t methodID() const override { return 21; }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
