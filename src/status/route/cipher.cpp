/*
 * Reads the cipher from the socket's TLS session, or takes a given one, and describes it once as
 * JSON during construction.
 */
#include "status/route/cipher.h"
#include "network/tcp/tcpsocket.h"
#include "openssl/library/functions.h"

namespace Status {

namespace {

// Null without a socket or TLS; the library also gives null while no cipher is negotiated.
ssl_cipher_st const* current(Tavolen::Network::TcpSocket const* socket) {
    if (socket == nullptr || socket->ssl() == nullptr) return nullptr;
    return Tavolen::OpenSSL::SSL_get_current_cipher(socket->ssl());
}

Tavolen::JSON::Value text(char const* value) { return value ? Tavolen::JSON::Value(value) : Tavolen::JSON::Value(); }

} // namespace

Cipher::Cipher(Tavolen::Network::TcpSocket const* socket) : cipher_(current(socket)) { describe(); }

Cipher::Cipher(Tavolen::OpenSSL::SslCipher const& cipher) : cipher_(cipher) { describe(); }

void Cipher::describe() {
    // The strength is asked only when a cipher exists; without one the result is false.
    secure_ = cipher_.cipher() != nullptr && cipher_.secure();
    json_ = Tavolen::JSON::Value(fjson_type_object);
    json_.set("name", text(cipher_.name()));
    json_.set("bits", Tavolen::JSON::Value(cipher_.bits()));
    json_.set("algbits", Tavolen::JSON::Value(cipher_.algbits()));
    json_.set("version", text(cipher_.version()));
    // Keeps the low 24 bits: 0x03001301 becomes 0x1301.
    json_.set("id", Tavolen::JSON::Value(cipher_.cipher() ? (cipher_.id() & 0xffffffu) : 0u));
    json_.set("secure", Tavolen::JSON::Value(secure_));
}

} // namespace Status
