#pragma once
// One-shot message digests and the comparison of secrets.
#include <cstddef>
#include <string>

namespace Tavolen::OpenSSL {

// the SHA-256 digest of the bytes as 64 lower-case hexadecimal digits; throws
// Exception when the library cannot compute it
std::string sha256hex(void const* data, std::size_t size);
inline std::string sha256hex(std::string const& data) { return sha256hex(data.data(), data.size()); }

// whether two texts are equal, in a time that depends on their lengths only
bool sameSecret(std::string const& a, std::string const& b);

} // namespace Tavolen::OpenSSL
