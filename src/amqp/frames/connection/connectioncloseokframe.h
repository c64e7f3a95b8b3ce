#pragma once
#include "amqp/frames/methodframe.h"

namespace AMQP {

// connection.close-ok, sent by either side.
class ConnectionCloseOKFrame : public ConnectionFrame {
public:
    ConnectionCloseOKFrame();
    explicit ConnectionCloseOKFrame(ReceivedFrame &frame);

    uint16_t methodID() const override { return 51; }
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
