/*
 * Holds P-256 keys and points and derives shared secrets from them. Each Ecdh starts from an empty
 * key on the curve and then generates a pair or loads a point, with or without its scalar.
 * compute() combines its own private scalar with the peer's public point, which travels as an
 * EcPoint copy. Library failures become exceptions.
 */
#include "openssl/crypto/ecdh.h"
#include "openssl/library/exception.h"
#include "openssl/library/extrafunctions.h"
#include "openssl/library/functions.h"
#include "openssl/crypto/keys.h"

namespace Tavolen::OpenSSL {

namespace {

// the library's number of the curve P-256 (prime256v1)
constexpr int curve = 415;
// the octet form of a point with both coordinates
constexpr int uncompressed = 4;

// The caller owns the key and must free it.
ec_key_st* newKey() {
    ec_key_st* key = EC_KEY_new_by_curve_name(curve);
    if (!key) throw Exception(ERR_get_error());
    return key;
}

// stores the point given in octet form as the public key
void setPoint(ec_key_st* key, std::string const& octets) {
    ec_point_st* point = EC_POINT_new(EC_KEY_get0_group(key));
    if (!point) throw Exception(ERR_get_error());
    int decoded = EC_POINT_oct2point(EC_KEY_get0_group(key), point,
                                     reinterpret_cast<unsigned char const*>(octets.data()), octets.size(), nullptr);
    // The key stores a copy of the point, so the local one is freed whether or not this worked.
    int stored = decoded == 1 ? EC_KEY_set_public_key(key, point) : 0;
    EC_POINT_free(point);
    if (stored != 1) throw Exception(ERR_get_error());
}

std::string pointOctets(ec_group_st const* group, ec_point_st const* point) {
    if (!group || !point) return std::string();
    // The call without a buffer only asks for the length: 1 form byte and two 32-byte coordinates
    // make 65.
    std::size_t length = EC_POINT_point2oct(group, point, uncompressed, nullptr, 0, nullptr);
    if (!length) throw Exception(ERR_get_error());
    std::string out(length, '\0');
    EC_POINT_point2oct(group, point, uncompressed, reinterpret_cast<unsigned char*>(out.data()), length, nullptr);
    return out;
}

} // namespace

Ecdh::Ecdh() : key_(newKey()) {
    if (EC_KEY_generate_key(key_) != 1) {
        EC_KEY_free(key_);
        throw Exception(ERR_get_error());
    }
}

Ecdh::Ecdh(std::string const& point) : key_(newKey()) {
    try {
        setPoint(key_, point);
    } catch (...) {
        // A constructor that throws never reaches the destructor, so the key is freed here.
        EC_KEY_free(key_);
        throw;
    }
}

Ecdh::Ecdh(std::string const& point, std::string const& scalar) : key_(newKey()) {
    try {
        setPoint(key_, point);
        BigNum number(scalar.data(), scalar.size());
        if (EC_KEY_set_private_key(key_, number.handle()) != 1) throw Exception(ERR_get_error());
        // Setting the two halves does not relate them; this check rejects a scalar that does not
        // belong to the point.
        if (EC_KEY_check_key(key_) != 1) throw Exception(ERR_get_error());
    } catch (...) {
        EC_KEY_free(key_);
        throw;
    }
}

Ecdh::~Ecdh() {
    if (key_) EC_KEY_free(key_);
}

std::string Ecdh::publicKey() const { return pointOctets(EC_KEY_get0_group(key_), EC_KEY_get0_public_key(key_)); }

std::string Ecdh::privateKey() const {
    // The scalar still belongs to the key and must not be freed here.
    bignum_st const* scalar = EC_KEY_get0_private_key(key_);
    if (!scalar) return std::string();
    std::size_t length = std::size_t(BN_num_bits(scalar) + 7) / 8;
    std::string out(length < 32 ? 32 : length, '\0');
    // The library writes no leading zeros, so the number is placed at the right end: a 240-bit
    // scalar takes 30 bytes and leaves 2 zero bytes in front.
    if (length) BN_bn2bin(scalar, reinterpret_cast<unsigned char*>(out.data()) + (out.size() - length));
    return out;
}

std::string Ecdh::compute(EcPoint const& peer) const {
    std::string secret(32, '\0');
    // Without a derivation function the library returns the bare x coordinate of the shared point.
    // This key needs its private scalar; with a public key only, the call fails and this throws.
    int length = ECDH_compute_key(secret.data(), secret.size(), peer.point(), key_, nullptr);
    if (length <= 0) throw Exception(ERR_get_error());
    secret.resize(std::size_t(length));
    return secret;
}

std::string Ecdh::compute(Ecdh const& peer) const { return compute(EcPoint(peer)); }

// The key only lends its point, so a duplicate is taken that can outlive the key.
EcPoint::EcPoint(Ecdh const& key)
    : point_(EC_POINT_dup(EC_KEY_get0_public_key(key.key()), EC_KEY_get0_group(key.key()))) {
    if (!point_) throw Exception(ERR_get_error());
}

EcPoint::~EcPoint() {
    if (point_) EC_POINT_free(point_);
}

std::string EcPoint::octets() const {
    // An EcPoint keeps no group, so one is made for the conversion; it fits because newKey() puts
    // every Ecdh on this same curve.
    ec_group_st* group = EC_GROUP_new_by_curve_name(curve);
    if (!group) throw Exception(ERR_get_error());
    try {
        std::string out = pointOctets(group, point_);
        EC_GROUP_free(group);
        return out;
    } catch (...) {
        EC_GROUP_free(group);
        throw;
    }
}

} // namespace Tavolen::OpenSSL
