#pragma once
// The peer certificate of a secured socket.
#include "openssl/tls/certificate.h"

namespace Tavolen::Network {

class TcpSocket;

class Certificate : public OpenSSL::Certificate {
public:
    // std::invalid_argument "nullptr is not allowed" for a socket without TLS or
    // without a peer certificate
    explicit Certificate(TcpSocket const* socket);
};

} // namespace Tavolen::Network
