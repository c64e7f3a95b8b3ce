/*
 * Picks one login for an outgoing connection and keeps its two texts as bare pointers, with empty
 * ones turned into null.
 */
#include "smtp/shared/credentials.h"
#include "config/sections/sections.h"
#include "email/message/options.h"

namespace Smtp {

namespace {

char const* value(char const* text) { return text != nullptr && *text != '\0' ? text : nullptr; }

} // namespace

Credentials::Credentials(char const* user, char const* password) : user_(value(user)), password_(value(password)) {}

// Name and password switch together: a sink with an address but no login yields null, not the
// smarthost's.
Credentials::Credentials(Config::Sink const& sink, char const* user, char const* password)
    : Credentials(sink.ip() != nullptr ? sink.username().c_str() : user,
                  sink.ip() != nullptr ? sink.password().c_str() : password) {}

Credentials::Credentials(Config::Sink const& sink, Email::Smarthost const& smarthost)
    : Credentials(sink, smarthost.username(), smarthost.password()) {}

} // namespace Smtp
