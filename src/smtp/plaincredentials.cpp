#include "smtp/plaincredentials.h"
#include <algorithm>
#include "openssl/base64.h"

namespace Smtp {

PlainText::PlainText(char const* text, std::size_t size) : decoded(Tavolen::OpenSSL::Base64::decode(text, size)) {
    std::size_t const first = decoded.find('\0');
    if (first == std::string::npos) return;
    std::size_t const second = decoded.find('\0', first + 1);
    if (second == std::string::npos || second == first + 1 || second + 1 >= decoded.size()) return;
    // the user name ends at the second NUL, the password at the next one or the end
    name = decoded.data() + first + 1;
    secret = decoded.data() + second + 1;
}

PlainText::~PlainText() { std::fill(decoded.begin(), decoded.end(), '\0'); }

PlainCredentials::PlainCredentials(char const* text, std::size_t size)
    : PlainText(text, size), Credentials(name, secret) {}

} // namespace Smtp
