#pragma once
// The address of the login back end for one account whose password is taken whole,
// commas, blanks and all: what the plain password settings become (www-password, and
// smtp-username with smtp-password). The user name ends at the first ":".
#include <string>

namespace Tavolen::Auth {

inline constexpr char accountScheme[] = "account://";

inline std::string accountAddress(std::string const& user, std::string const& password) {
    return accountScheme + user + ":" + password;
}

} // namespace Tavolen::Auth
