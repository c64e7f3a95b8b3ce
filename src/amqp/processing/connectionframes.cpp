#include "amqp/fields/booleanset.h"
#include "amqp/core/connectionimpl.h"
#include "amqp/frames/connection/connectionblockedframe.h"
#include "amqp/frames/connection/connectioncloseframe.h"
#include "amqp/frames/connection/connectioncloseokframe.h"
#include "amqp/frames/connection/connectionopenframe.h"
#include "amqp/frames/connection/connectionopenokframe.h"
#include "amqp/frames/connection/connectionsecureframe.h"
#include "amqp/frames/connection/connectionsecureokframe.h"
#include "amqp/frames/connection/connectionstartframe.h"
#include "amqp/frames/connection/connectionstartokframe.h"
#include "amqp/frames/connection/connectiontuneframe.h"
#include "amqp/frames/connection/connectiontuneokframe.h"
#include "amqp/buffers/outbuffer.h"
#include "amqp/frames/receivedframe.h"
#include "amqp/core/watchable.h"

namespace AMQP {

ConnectionStartFrame::ConnectionStartFrame(uint8_t versionMajor, uint8_t versionMinor,
                                           const Table &serverProperties, const std::string &mechanisms,
                                           const std::string &locales)
    : ConnectionFrame(serverProperties.size() + mechanisms.size() + locales.size() + 10),
      _versionMajor(versionMajor), _versionMinor(versionMinor), _serverProperties(serverProperties),
      _mechanisms(mechanisms), _locales(locales)
{
}

ConnectionStartFrame::ConnectionStartFrame(ReceivedFrame &frame)
    : ConnectionFrame(frame), _versionMajor(frame.nextUint8()), _versionMinor(frame.nextUint8()),
      _serverProperties(frame), _mechanisms(frame), _locales(frame)
{
}

void ConnectionStartFrame::fill(OutBuffer &buffer) const
{
    ConnectionFrame::fill(buffer);
    buffer.add(_versionMajor);
    buffer.add(_versionMinor);
    _serverProperties.fill(buffer);
    _mechanisms.fill(buffer);
    _locales.fill(buffer);
}

ConnectionStartOKFrame::ConnectionStartOKFrame(const Table &clientProperties, const std::string &mechanism,
                                               const std::string &response, const std::string &locale)
    : ConnectionFrame(clientProperties.size() + mechanism.size() + response.size() + locale.size() + 6),
      _clientProperties(clientProperties), _mechanism(mechanism), _response(response), _locale(locale)
{
}

ConnectionStartOKFrame::ConnectionStartOKFrame(ReceivedFrame &frame)
    : ConnectionFrame(frame), _clientProperties(frame), _mechanism(frame), _response(frame), _locale(frame)
{
}

void ConnectionStartOKFrame::fill(OutBuffer &buffer) const
{
    ConnectionFrame::fill(buffer);
    _clientProperties.fill(buffer);
    _mechanism.fill(buffer);
    _response.fill(buffer);
    _locale.fill(buffer);
}

ConnectionSecureFrame::ConnectionSecureFrame(const std::string &challenge)
    : ConnectionFrame(challenge.size() + 4), _challenge(challenge)
{
}

ConnectionSecureFrame::ConnectionSecureFrame(ReceivedFrame &frame) : ConnectionFrame(frame), _challenge(frame)
{
}

void ConnectionSecureFrame::fill(OutBuffer &buffer) const
{
    ConnectionFrame::fill(buffer);
    _challenge.fill(buffer);
}

ConnectionSecureOKFrame::ConnectionSecureOKFrame(const std::string &response)
    : ConnectionFrame(response.size() + 4), _response(response)
{
}

ConnectionSecureOKFrame::ConnectionSecureOKFrame(ReceivedFrame &frame)
    : ConnectionFrame(frame), _response(frame)
{
}

void ConnectionSecureOKFrame::fill(OutBuffer &buffer) const
{
    ConnectionFrame::fill(buffer);
    _response.fill(buffer);
}

ConnectionTuneFrame::ConnectionTuneFrame(uint16_t channelMax, uint32_t frameMax, uint16_t heartbeat)
    : ConnectionFrame(8), _channelMax(channelMax), _frameMax(frameMax), _heartbeat(heartbeat)
{
}

ConnectionTuneFrame::ConnectionTuneFrame(ReceivedFrame &frame)
    : ConnectionFrame(frame), _channelMax(frame.nextUint16()), _frameMax(frame.nextUint32()),
      _heartbeat(frame.nextUint16())
{
}

void ConnectionTuneFrame::fill(OutBuffer &buffer) const
{
    ConnectionFrame::fill(buffer);
    buffer.add(_channelMax);
    buffer.add(_frameMax);
    buffer.add(_heartbeat);
}

ConnectionTuneOKFrame::ConnectionTuneOKFrame(uint16_t channelMax, uint32_t frameMax, uint16_t heartbeat)
    : ConnectionFrame(8), _channelMax(channelMax), _frameMax(frameMax), _heartbeat(heartbeat)
{
}

ConnectionTuneOKFrame::ConnectionTuneOKFrame(ReceivedFrame &frame)
    : ConnectionFrame(frame), _channelMax(frame.nextUint16()), _frameMax(frame.nextUint32()),
      _heartbeat(frame.nextUint16())
{
}

void ConnectionTuneOKFrame::fill(OutBuffer &buffer) const
{
    ConnectionFrame::fill(buffer);
    buffer.add(_channelMax);
    buffer.add(_frameMax);
    buffer.add(_heartbeat);
}

ConnectionOpenFrame::ConnectionOpenFrame(const std::string &vhost)
    : ConnectionFrame(vhost.size() + 3), _vhost(vhost), _capabilities(), _bits(false)
{
}

ConnectionOpenFrame::ConnectionOpenFrame(ReceivedFrame &frame)
    : ConnectionFrame(frame), _vhost(frame), _capabilities(frame), _bits(frame)
{
}

void ConnectionOpenFrame::fill(OutBuffer &buffer) const
{
    ConnectionFrame::fill(buffer);
    _vhost.fill(buffer);
    _capabilities.fill(buffer);
    _bits.fill(buffer);
}

ConnectionOpenOKFrame::ConnectionOpenOKFrame() : ConnectionFrame(1), _knownHosts() {}

ConnectionOpenOKFrame::ConnectionOpenOKFrame(ReceivedFrame &frame)
    : ConnectionFrame(frame), _knownHosts(frame)
{
}

void ConnectionOpenOKFrame::fill(OutBuffer &buffer) const
{
    ConnectionFrame::fill(buffer);
    _knownHosts.fill(buffer);
}

ConnectionCloseFrame::ConnectionCloseFrame(uint16_t replyCode, const std::string &replyText,
                                           uint16_t failingClass, uint16_t failingMethod)
    : ConnectionFrame(replyText.size() + 7), _replyCode(replyCode), _replyText(replyText),
      _failingClass(failingClass), _failingMethod(failingMethod)
{
}

ConnectionCloseFrame::ConnectionCloseFrame(ReceivedFrame &frame)
    : ConnectionFrame(frame), _replyCode(frame.nextUint16()), _replyText(frame),
      _failingClass(frame.nextUint16()), _failingMethod(frame.nextUint16())
{
}

void ConnectionCloseFrame::fill(OutBuffer &buffer) const
{
    ConnectionFrame::fill(buffer);
    buffer.add(_replyCode);
    _replyText.fill(buffer);
    buffer.add(_failingClass);
    buffer.add(_failingMethod);
}

ConnectionCloseOKFrame::ConnectionCloseOKFrame() : ConnectionFrame(0) {}

ConnectionCloseOKFrame::ConnectionCloseOKFrame(ReceivedFrame &frame) : ConnectionFrame(frame) {}

ConnectionBlockedFrame::ConnectionBlockedFrame(const std::string &reason)
    : ConnectionFrame(reason.size() + 1), _reason(reason)
{
}

ConnectionBlockedFrame::ConnectionBlockedFrame(ReceivedFrame &frame) : ConnectionFrame(frame), _reason(frame) {}

void ConnectionBlockedFrame::fill(OutBuffer &buffer) const
{
    ConnectionFrame::fill(buffer);
    _reason.fill(buffer);
}

ConnectionUnblockedFrame::ConnectionUnblockedFrame() : ConnectionFrame(0) {}

ConnectionUnblockedFrame::ConnectionUnblockedFrame(ReceivedFrame &frame) : ConnectionFrame(frame) {}

bool ConnectionStartFrame::process(ConnectionImpl *connection)
{
    Table properties;
    if (!connection->setProtocolOk(_serverProperties, properties))
        return false;

    // announce only what the library handles: a refused login reported with
    // connection.close, consumers that the broker cancels (their queue was deleted)
    // reported with basic.cancel, and the broker's blocking of publishes (an alarm)
    // with connection.blocked and connection.unblocked
    Table capabilities;
    capabilities.set("authentication_failure_close", BooleanSet(true));
    capabilities.set("connection.blocked", BooleanSet(true));
    capabilities.set("consumer_cancel_notify", BooleanSet(true));

    if (!properties.contains("product"))
        properties.set("product", "Postvane AMQP client");
    if (!properties.contains("version"))
        properties.set("version", POSTVANE_VERSION);
    if (!properties.contains("platform"))
        properties.set("platform", "Postvane");
    if (!properties.contains("copyright"))
        properties.set("copyright", "Copyright the Postvane developers");
    if (!properties.contains("information"))
        properties.set("information", "Postvane mail transfer agent");
    if (!properties.contains("capabilities"))
        properties.set("capabilities", capabilities);

    return connection->send(
        ConnectionStartOKFrame(properties, "PLAIN", connection->login().saslPlain(), "en_US"));
}

bool ConnectionTuneFrame::process(ConnectionImpl *connection)
{
    connection->setCapacity(channelMax(), frameMax());
    Monitor monitor(connection);
    uint16_t interval = connection->setHeartbeat(heartbeat());
    if (!monitor.valid())
        return false;
    connection->send(ConnectionTuneOKFrame(channelMax(), frameMax(), interval));
    if (!monitor.valid())
        return false;
    return connection->send(ConnectionOpenFrame(connection->vhost()));
}

bool ConnectionOpenOKFrame::process(ConnectionImpl *connection)
{
    connection->setReady();
    return true;
}

bool ConnectionCloseFrame::process(ConnectionImpl *connection)
{
    Monitor monitor(connection);
    connection->send(ConnectionCloseOKFrame());
    if (!monitor.valid())
        return false;
    connection->reportError(replyText().c_str());
    return true;
}

bool ConnectionCloseOKFrame::process(ConnectionImpl *connection)
{
    connection->reportClosed();
    return true;
}

bool ConnectionBlockedFrame::process(ConnectionImpl *connection)
{
    connection->reportBlocked(reason().c_str());
    return true;
}

bool ConnectionUnblockedFrame::process(ConnectionImpl *connection)
{
    connection->reportUnblocked();
    return true;
}

} // namespace AMQP
