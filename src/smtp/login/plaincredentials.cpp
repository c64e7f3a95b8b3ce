#include "smtp/login/plaincredentials.h"
#include <algorithm>
#include <cctype>
#include "openssl/crypto/base64.h"

namespace Smtp {

PlainText::PlainText(char const* text, std::size_t size) : decoded(Tavolen::OpenSSL::Base64::decode(text, size)) {
    std::size_t const first = decoded.find('\0');
    if (first == std::string::npos) return;
    std::size_t const second = decoded.find('\0', first + 1);
    if (second == std::string::npos || second == first + 1 || second + 1 >= decoded.size()) return;
    // exactly three fields (RFC 4616 2): a NUL in the password is a fourth one
    if (decoded.find('\0', second + 1) != std::string::npos) return;
    // an authorization identity other than the user would act as someone else: only
    // the user's own (or none) is taken
    if (first != 0 && decoded.compare(0, first, decoded, first + 1, second - first - 1) != 0) return;
    name = decoded.data() + first + 1;
    secret = decoded.data() + second + 1;
}

bool base64(char const* text, std::size_t size) {
    if (!text || size == 0 || size % 4 != 0) return false;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < size; ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            // padding ends the text: at most two
            if (i + 2 < size) return false;
            ++padding;
            continue;
        }
        if (padding > 0) return false;
        if (!std::isalnum(c) && c != '+' && c != '/') return false;
    }
    return true;
}

PlainText::~PlainText() { std::fill(decoded.begin(), decoded.end(), '\0'); }

PlainCredentials::PlainCredentials(char const* text, std::size_t size)
    : PlainText(text, size), Credentials(name, secret) {}

} // namespace Smtp
