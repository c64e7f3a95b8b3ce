#pragma once
// Elliptic-curve key pairs on the curve P-256 and their public points, for key
// agreement (ECDH).
#include <string>

struct ec_key_st;
struct ec_point_st;
struct ec_group_st;

namespace Tavolen::OpenSSL {

class EcPoint;

class Ecdh {
public:
    // a new key pair
    Ecdh();
    // a public key from its octet form (uncompressed: 65 bytes)
    explicit Ecdh(std::string const& point);
    // a key pair from the public point and the private scalar (big-endian)
    Ecdh(std::string const& point, std::string const& scalar);
    Ecdh(Ecdh const&) = delete;
    Ecdh& operator=(Ecdh const&) = delete;
    virtual ~Ecdh();

    ec_key_st* key() const { return key_; }
    // the public point, uncompressed (65 bytes)
    std::string publicKey() const;
    // the private scalar, 32 big-endian bytes; empty for a public key only
    std::string privateKey() const;
    // the shared secret with the holder of the peer's point (32 bytes)
    std::string compute(EcPoint const& peer) const;
    std::string compute(Ecdh const& peer) const;

private:
    ec_key_st* key_ = nullptr;
};

// A copy of a public point of a key pair.
class EcPoint {
public:
    explicit EcPoint(Ecdh const& key);
    EcPoint(EcPoint const&) = delete;
    EcPoint& operator=(EcPoint const&) = delete;
    virtual ~EcPoint();

    ec_point_st* point() const { return point_; }
    // the point, uncompressed (65 bytes)
    std::string octets() const;

private:
    ec_point_st* point_ = nullptr;
};

} // namespace Tavolen::OpenSSL
