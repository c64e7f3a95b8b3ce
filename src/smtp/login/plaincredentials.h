#pragma once
// The credentials of one AUTH PLAIN line: Base64 of an authorization identity, NUL,
// the user name, NUL, the password. The identity is empty or the user name; a fourth
// field is refused.
#include <cstddef>
#include <string>
#include "smtp/shared/credentials.h"

namespace Smtp {

// the decoded text, made before the credentials point into it
struct PlainText {
    PlainText(char const* text, std::size_t size);
    ~PlainText();
    std::string decoded;
    // into decoded; null unless the text has the required form
    char const* name = nullptr;
    char const* secret = nullptr;
};

// whether the text is Base64 as RFC 4648 writes it (padded, no line breaks, not empty)
bool base64(char const* text, std::size_t size);

class PlainCredentials : private PlainText, public Credentials {
public:
    // the Base64 text as the client sent it; invalid Base64 decodes as far as it goes
    PlainCredentials(char const* text, std::size_t size);
    PlainCredentials(PlainCredentials const&) = delete;
    PlainCredentials& operator=(PlainCredentials const&) = delete;

    // a user name and a password, neither empty
    bool valid() const { return user() != nullptr && password() != nullptr; }
};

} // namespace Smtp
