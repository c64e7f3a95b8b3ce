/*
 * Makes a web-push key pair and turns both halves into fixed-length text, passing each through the
 * same zero-padding step before it is encoded.
 */
#include "application/startup/vapid.h"
#include <algorithm>
#include "openssl/crypto/base64.h"
#include "openssl/crypto/ecdh.h"

namespace Startup {

namespace {

// A 31-byte scalar gets one zero byte in front, which keeps its value and its 43 characters;
// longer input passes unchanged.
std::string padded(std::string bytes, std::size_t size) {
    if (bytes.size() < size) bytes.insert(0, size - bytes.size(), '\0');
    return bytes;
}

} // namespace

Vapid::Vapid() {
    Tavolen::OpenSSL::Ecdh key;
    public_ = encodePublic(key.publicKey());
    std::string scalar = key.privateKey();
    private_ = encodePrivate(scalar);
    std::fill(scalar.begin(), scalar.end(), '\0');
}

Vapid::~Vapid() { std::fill(private_.begin(), private_.end(), '\0'); }

std::string Vapid::encodePublic(std::string point) {
    return Tavolen::OpenSSL::UrlSafeBase64::encode(padded(std::move(point), 65));
}

std::string Vapid::encodePrivate(std::string scalar) {
    return Tavolen::OpenSSL::UrlSafeBase64::encode(padded(std::move(scalar), 32));
}

} // namespace Startup
