#include "config/values/proxy.h"

namespace Config {

std::string masked(std::string const& text) {
    auto scheme = text.find("://");
    if (scheme == std::string::npos) return text;
    size_t start = scheme + 3;
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos) end = text.size();
    // the last "@" of the authority ends the user information
    size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) return text;
    size_t colon = text.find(':', start);
    std::string result = text.substr(0, start);
    if (colon != std::string::npos && colon < at) result += text.substr(start, colon - start) + ":****";
    else result += "****";
    return result + text.substr(at);
}

} // namespace Config
