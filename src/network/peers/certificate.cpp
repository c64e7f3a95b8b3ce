#include "network/peers/certificate.h"
#include "network/tcp/tcpsocket.h"

namespace Tavolen::Network {

Certificate::Certificate(TcpSocket const* socket)
    : OpenSSL::Certificate(peer(socket != nullptr ? static_cast<void const*>(socket->ssl()) : nullptr)) {}

} // namespace Tavolen::Network
