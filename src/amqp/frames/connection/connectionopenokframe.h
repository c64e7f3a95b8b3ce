#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// connection.open-ok: the connection is ready.
class ConnectionOpenOKFrame : public ConnectionFrame {
    ShortString _knownHosts;

public:
    ConnectionOpenOKFrame();
    explicit ConnectionOpenOKFrame(ReceivedFrame &frame);


    uint16_t methodID() const override { return 41; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
