#include "sql/core/dsn.h"
#include <cstdlib>
#include <stdexcept>

namespace Tavolen::Sql {

namespace {

// the text with everything between its first ":" and its last "@" hidden
std::string masked(std::string const& text) {
    std::size_t colon = text.find(':'), at = text.rfind('@');
    if (colon == std::string::npos || at == std::string::npos || at < colon) return text;
    return text.substr(0, colon + 1) + "***" + text.substr(at);
}

} // namespace

Dsn::Dsn(std::string text) : text_(std::move(text)) {
    std::size_t separator = text_.find("://");
    if (separator == std::string::npos) throw std::runtime_error("DSN " + masked(text_) + ": :// missing");
    scheme_ = text_.substr(0, separator);
    std::string rest = text_.substr(separator + 3);

    // the last "@" ends the credentials, the first ":" before it ends the user
    std::size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        std::size_t colon = rest.find(':');
        if (colon != std::string::npos && colon < at) {
            user_ = rest.substr(0, colon);
            password_ = rest.substr(colon + 1, at - colon - 1);
        } else {
            user_ = rest.substr(0, at);
        }
        rest.erase(0, at + 1);
    }

    std::size_t slash = rest.rfind('/');
    if (slash != std::string::npos) {
        host_ = rest.substr(0, slash);
        database_ = rest.substr(slash + 1);
    } else {
        host_ = std::move(rest);
    }

    std::size_t colon = host_.find(':');
    if (colon != std::string::npos) {
        // read as strtol does and kept modulo 65536 (-1 gives 65535)
        port_ = static_cast<std::uint16_t>(std::strtol(host_.c_str() + colon + 1, nullptr, 10));
        host_.erase(colon);
    }
}

} // namespace Tavolen::Sql
