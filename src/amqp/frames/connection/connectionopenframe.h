#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/booleanset.h"
#include "amqp/fields/stringfield.h"

namespace AMQP {

// connection.open: the virtual host to open.
class ConnectionOpenFrame : public ConnectionFrame {
    ShortString _vhost;
    ShortString _capabilities;
    BooleanSet _bits;

public:
    explicit ConnectionOpenFrame(const std::string &vhost);
    explicit ConnectionOpenFrame(ReceivedFrame &frame);

    const std::string &vhost() const { return _vhost.value(); }

    uint16_t methodID() const override { return 40; }
    bool partOfHandshake() const override { return true; }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
