#pragma once
// Signatures made with a private key or checked with a public key, over a digest
// named as the library names it ("sha1", "sha256", ...).
#include <cstddef>
#include <string>
#include "openssl/crypto/keys.h"

struct evp_md_st;

namespace Tavolen::OpenSSL {

class Signature {
public:
    // signs the data at once
    Signature(PrivateKey const& key, void const* data, std::size_t size, char const* digest);
    // for checking the given signature bytes with verify()
    Signature(PublicKey const& key, void const* signature, std::size_t size, char const* digest);
    Signature(Signature const&) = delete;
    Signature& operator=(Signature const&) = delete;
    virtual ~Signature();

    // true only when the signature is right for the data; never throws for a bad one
    bool verify(void const* data, std::size_t size) const;
    bool verify(std::string const& data) const { return verify(data.data(), data.size()); }

    // the signature bytes
    std::string const& signature() const { return signature_; }
    operator std::string const&() const { return signature_; }

private:
    Key key_;
    evp_md_st const* digest_;
    std::string signature_;
};

} // namespace Tavolen::OpenSSL
