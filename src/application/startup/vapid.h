#pragma once
// The server's key pair for web-push notifications (VAPID): a P-256 key pair in the
// encodings the vapid table keeps, URL-safe Base64 without padding of the uncompressed
// public point (65 bytes: 87 characters) and of the private scalar (32 bytes: 43
// characters).
#include <string>
// the statements of the vapid table
#include "webpush/statements.h"

namespace Startup {

class Vapid {
public:
    // a new key pair; throws Tavolen::OpenSSL::Exception when the library cannot make one
    Vapid();
    virtual ~Vapid();

    std::string const& publicKey() const { return public_; }
    std::string const& privateKey() const { return private_; }

    // the encodings, with the leading zero bytes the fixed lengths ask for
    static std::string encodePublic(std::string point);
    static std::string encodePrivate(std::string scalar);

private:
    std::string public_;
    std::string private_;
};

} // namespace Startup
