/*
 * Folds a list of mail servers into one 64-bit value by an exclusive or and a multiplication for
 * each priority and each name hash, so the same servers in another order generally give another
 * value.
 */
#include "identifier/hash.h"
#include "base/toolbox/murmurhash.h"
#include <cstring>
#include "identifier/mx.h"

namespace Identifier {

namespace {

// byte-wise ASCII folding, whatever the locale
struct Fold {
    // Bytes outside A to Z, including those of multibyte characters, pass unchanged.
    unsigned char operator()(unsigned char c) const {
        return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    }
};

} // namespace

std::uint64_t murmurHash64A(void const* data, std::size_t size, std::uint64_t seed) {
    return Tavolen::Toolbox::murmurHash64A(data, size, seed);
}

Hash::Hash(NormalizedMxs const& mxs) {
    for (auto const& server : mxs.servers) {
        value = (value ^ std::uint64_t(server.priority)) * prime;
        char const* unicode = server.name.unicode();
        // A null name hashes like an empty one.
        std::size_t size = unicode ? std::strlen(unicode) : 0;
        // the lower-cased name, folded while it is read
        value = (value ^ Tavolen::Toolbox::murmurHash64A(unicode ? unicode : "", size, seed, Fold())) * prime;
    }
}

} // namespace Identifier
