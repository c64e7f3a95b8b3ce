#pragma once
// Owning wrappers of the library's key objects: RSA private and public keys read
// from PEM text or generated, a shared reference to either, RSA keys and big numbers
// on their own, and random bytes.
#include <cstddef>
#include <string>

struct evp_pkey_st;
struct rsa_st;
struct bignum_st;

namespace Tavolen::OpenSSL {

class PrivateKey;

// An RSA public key.
class PublicKey {
public:
    // PEM "PUBLIC KEY" text, or its bare Base64 body with or without line breaks
    PublicKey(char const* data, std::size_t size);
    explicit PublicKey(std::string const& text) : PublicKey(text.data(), text.size()) {}
    // the public half of a private key
    explicit PublicKey(PrivateKey const& key);
    PublicKey(PublicKey const&) = delete;
    PublicKey& operator=(PublicKey const&) = delete;
    virtual ~PublicKey();

    evp_pkey_st* key() const { return key_; }
    // the key as PEM text, written once and cached
    std::string const& pem() const;

protected:
    evp_pkey_st* key_ = nullptr;
    mutable std::string pem_;
};

// An RSA private key. The PEM text that pem() caches is a secret: it is wiped when
// the object goes, and nothing here writes it to a log or into an exception.
class PrivateKey {
public:
    // PEM text, or the bare Base64 body of an "RSA PRIVATE KEY" with or without
    // line breaks
    PrivateKey(char const* data, std::size_t size);
    explicit PrivateKey(std::string const& text) : PrivateKey(text.data(), text.size()) {}
    // a new key of the given size with public exponent 65537
    explicit PrivateKey(int bits);
    // a second object for the same library key (one more reference)
    PrivateKey(PrivateKey const& that);
    PrivateKey& operator=(PrivateKey const&) = delete;
    virtual ~PrivateKey();

    evp_pkey_st* key() const { return key_; }
    // the key as unencrypted PEM text, written once and cached
    std::string const& pem() const;

protected:
    evp_pkey_st* key_ = nullptr;
    mutable std::string pem_;
};

// One more reference to the library key of a public or private key, so that the
// key lives as long as this object does.
class Key {
public:
    explicit Key(PublicKey const& key);
    explicit Key(PrivateKey const& key);
    Key(Key const&) = delete;
    Key& operator=(Key const&) = delete;
    virtual ~Key();

    evp_pkey_st* key() const { return key_; }

private:
    evp_pkey_st* key_ = nullptr;
    std::string pem_;
};

// The RSA key inside a public or private key (one reference of its own).
class Rsa {
public:
    explicit Rsa(PublicKey const& key);
    explicit Rsa(PrivateKey const& key);
    // takes over a reference the caller holds
    explicit Rsa(rsa_st* rsa);
    Rsa(Rsa&& that) noexcept : rsa_(that.rsa_) { that.rsa_ = nullptr; }
    Rsa(Rsa const&) = delete;
    Rsa& operator=(Rsa const&) = delete;
    virtual ~Rsa();

    rsa_st* handle() const { return rsa_; }
    // the modulus size in bytes
    int size() const;

private:
    rsa_st* rsa_ = nullptr;
};

// A big number of the library, cleared when freed.
class BigNum {
public:
    BigNum();
    explicit BigNum(unsigned long word);
    // from big-endian bytes
    BigNum(void const* data, std::size_t size);
    BigNum(BigNum&& that) noexcept : number_(that.number_) { that.number_ = nullptr; }
    BigNum(BigNum const&) = delete;
    BigNum& operator=(BigNum const&) = delete;
    virtual ~BigNum();

    bignum_st* handle() const { return number_; }
    int bits() const;
    // big-endian bytes, at least size of them (zeros in front)
    std::string bytes(std::size_t size = 0) const;

private:
    bignum_st* number_ = nullptr;
};

// Bytes from the library's secure random generator; wiped when the object goes.
class RandomBytes {
public:
    explicit RandomBytes(std::size_t size);
    RandomBytes(RandomBytes const&) = delete;
    RandomBytes& operator=(RandomBytes const&) = delete;
    virtual ~RandomBytes();

    char const* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    std::string const& str() const { return bytes_; }

private:
    std::string bytes_;
};

} // namespace Tavolen::OpenSSL
