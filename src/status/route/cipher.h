#pragma once
// The TLS cipher in use on an outgoing connection and its JSON description, built on
// the connection's worker thread once the handshake is done and immutable afterwards
// (shared with the main loop and the results through a shared pointer).
#include "base/json/value.h"
#include "openssl/tls/sslcontext.h"

namespace Tavolen::Network {
class TcpSocket;
}

namespace Status {

class Cipher {
public:
    // the cipher negotiated on a secured socket; a socket without TLS gives a
    // description without a cipher
    explicit Cipher(Tavolen::Network::TcpSocket const* socket);
    // a cipher of the library (null: none)
    explicit Cipher(Tavolen::OpenSSL::SslCipher const& cipher);
    Cipher(Cipher const&) = delete;
    Cipher& operator=(Cipher const&) = delete;
    virtual ~Cipher() = default;

    // one of the strong ciphers
    bool secure() const { return secure_; }
    Tavolen::OpenSSL::SslCipher const& cipher() const { return cipher_; }
    // {"name", "bits", "algbits", "version", "id", "secure"}
    Tavolen::JSON::Value const& json() const { return json_; }

private:
    void describe();

    Tavolen::OpenSSL::SslCipher cipher_;
    bool secure_ = false;
    Tavolen::JSON::Value json_;
};

} // namespace Status
