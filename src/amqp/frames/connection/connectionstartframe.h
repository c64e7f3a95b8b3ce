#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/stringfield.h"
#include "amqp/fields/table.h"

namespace AMQP {

// connection.start: the broker opens the handshake with its properties.
class ConnectionStartFrame : public ConnectionFrame {
    uint8_t _versionMajor;
    uint8_t _versionMinor;
    Table _serverProperties;
    LongString _mechanisms;
    LongString _locales;

public:
    ConnectionStartFrame(uint8_t versionMajor, uint8_t versionMinor, const Table &serverProperties, const std::string &mechanisms, const std::string &locales);
    explicit ConnectionStartFrame(ReceivedFrame &frame);

    uint8_t versionMajor() const { return _versionMajor; }
    uint8_t versionMinor() const { return _versionMinor; }
    const Table &serverProperties() const { return _serverProperties; }
    const std::string &mechanisms() const { return _mechanisms.value(); }
    const std::string &locales() const { return _locales.value(); }

    uint16_t methodID() const override { return 10; }
    void fill(OutBuffer &buffer) const override;
    bool process(ConnectionImpl *connection) override;
};

} // namespace AMQP
