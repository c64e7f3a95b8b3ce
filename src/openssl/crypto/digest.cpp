/*
 * Computes SHA-256 as hexadecimal text and compares secrets without stopping at the first
 * difference.
 */
#include "openssl/crypto/digest.h"
#include "openssl/library/exception.h"
#include "openssl/library/functions.h"

namespace Tavolen::OpenSSL {

std::string sha256hex(void const* data, std::size_t size) {
    evp_md_ctx_st* context = EVP_MD_CTX_new();
    if (!context) throw Exception("cannot create digest context");
    unsigned char digest[64];
    unsigned int length = 0;
    // The chain stops at the first failing step; the context is freed below before the result is
    // checked, so a throw does not leak it.
    bool ok = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(context, data, size) == 1 &&
              EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    if (!ok || length > sizeof digest) throw Exception("unknown digest");
    static char const hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xa7 becomes "a7".
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    return text;
}

bool sameSecret(std::string const& a, std::string const& b) {
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    std::size_t size = a.size() < b.size() ? a.size() : b.size();
    // Differences are collected, not returned early: "abc" and "abd" leave 0x63 ^ 0x64 = 7, so not
    // equal.
    for (std::size_t i = 0; i < size; ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace Tavolen::OpenSSL
