#pragma once
// What the socket layer offers around TLS: the shared client context and the cipher
// of a secured socket.
#include "openssl/tls/sslcontext.h"

namespace Tavolen::Network {

class TcpSocket;

// The shared default client context (not verifying, security level 1), made on the
// first call and kept until the process ends; throws when the library cannot make it.
OpenSSL::SslContext& sslContext();

// The cipher negotiated on a secured socket (none for a socket without TLS).
class Cipher : public OpenSSL::SslCipher {
public:
    explicit Cipher(TcpSocket const* socket);
};

} // namespace Tavolen::Network
