#pragma once
// The address of the login back end for one account whose password is taken whole,
// commas, blanks and all: what the plain password settings become (www-password, and
// smtp-username with smtp-password). The user name ends at the first ":"; in it "%"
// and ":" are written "%25" and "%3A" (an SMTP user name may hold ":"), so that the
// whole user name and the whole password come back.
#include <string>
#include <utility>

namespace Tavolen::Auth {

inline constexpr char accountScheme[] = "account://";

inline std::string accountAddress(std::string const& user, std::string const& password) {
    std::string out = accountScheme;
    for (char c : user) {
        if (c == '%') out += "%25";
        else if (c == ':') out += "%3A";
        else out += c;
    }
    return out + ":" + password;
}

// the user name and the password of an address without its scheme: "%25" and "%3A" (any
// case) in the user name are "%" and ":", another "%" is itself; no ":" is no password
inline std::pair<std::string, std::string> accountOf(std::string const& address) {
    std::size_t colon = address.find(':');
    std::string written = address.substr(0, colon), user;
    for (std::size_t i = 0; i < written.size(); ++i) {
        std::string code = written.substr(i + 1, 2);
        if (written[i] == '%' && (code == "25" || code == "3A" || code == "3a")) {
            user += code == "25" ? '%' : ':';
            i += 2;
        } else {
            user += written[i];
        }
    }
    return {user, colon == std::string::npos ? std::string() : address.substr(colon + 1)};
}

} // namespace Tavolen::Auth
