// The prototypes under which the functions are bound, checked at compile time against
#define OPENSSL_SUPPRESS_DEPRECATED
// the TLS library's own headers (where those declare a function of the same name).
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <gtest/gtest.h>
#include <type_traits>

// The point form is an enumeration in the headers and an int in our prototype.
static_assert(sizeof(point_conversion_form_t) == sizeof(int));
size_t pointToOctets(EC_GROUP const*, EC_POINT const*, int, unsigned char*, size_t, BN_CTX*);
#define EC_POINT_point2oct pointToOctets

namespace {
using StackCompare = int (*)(void const*, void const*);

#define POSTVANE_OPENSSL(result, name, params, args) \
    static_assert(std::is_same_v<decltype(&::name), result(*) params>, "prototype of " #name);
#include "openssl/library/functions.inc"
#undef POSTVANE_OPENSSL

#define POSTVANE_OPENSSL_STACK(result, op, params, args) \
    static_assert(std::is_same_v<decltype(&::OPENSSL_sk_##op), result(*) params>, "prototype of OPENSSL_sk_" #op);
#include "openssl/library/stacks.inc"
#undef POSTVANE_OPENSSL_STACK
#undef EC_POINT_point2oct
} // namespace

TEST(OpenSSL, PrototypesMatchTheLibrary) { SUCCEED(); }
