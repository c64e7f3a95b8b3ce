#pragma once
#include <string>
#include "amqp/frames/methodframe.h"
#include "amqp/fields/stringfield.h"
#include "amqp/fields/table.h"

namespace AMQP {

// connection.start-ok: the client's properties and its login.
class ConnectionStartOKFrame : public ConnectionFrame {
    Table _clientProperties;
    ShortString _mechanism;
    LongString _response;
    ShortString _locale;

public:
    ConnectionStartOKFrame(const Table &clientProperties, const std::string &mechanism, const std::string &response, const std::string &locale);
    explicit ConnectionStartOKFrame(ReceivedFrame &frame);

    const Table &clientProperties() const { return _clientProperties; }
    const std::string &mechanism() const { return _mechanism.value(); }
    const std::string &response() const { return _response.value(); }
    const std::string &locale() const { return _locale.value(); }

    uint16_t methodID() const override { return 11; }
    bool partOfHandshake() const override { return true; }
    void fill(OutBuffer &buffer) const override;
};

} // namespace AMQP
