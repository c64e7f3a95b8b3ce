#pragma once
// The typed parts of a delivery attempt result: the step at which the attempt ended,
// its outcome, and the internal error codes with their type, enhanced status and
// description.
#include <cstdint>

namespace Result {

// The outcome (JSON "result").
enum class Type : int32_t { accepted = 0, timeout = 1, lost = 2, error = 3, invalid = 4 };

// The step at which the attempt ended (JSON "state").
enum class State : int32_t {
    process = 0,
    suppression,
    storage,
    responsive,
    personalize,
    dns,
    rewrite,
    bind,
    connect,
    handshake,
    intro,
    ehlo,
    helo,
    starttls,
    authplain,
    authlogin,
    authusername,
    authpassword,
    authcram,
    authresponse,
    mailfrom,
    rcptto,
    data,
    message,
    rset,
    close,
    idle,
    unknown,
};

// The internal error codes; each indexes its row in `internals`.
enum Internal : int32_t {
    INVALID_JSON = 0,
    NO_RECIPIENT,
    BAD_RECIPIENT,
    NO_BODY_JSON,
    NO_BODY_STORAGE,
    INVALID_RESPONSIVE,
    INVALID_MIME,
    EXPIRED,
    ATTEMPTS_EXHAUSTED,
    REWRITE_FAILED,
    REWRITE_DELAYED,
    LIMITS_REACHED,
    NO_POOL,
    NO_SOURCE_IP,
    LOOKUP_TEMPORARY,
    LOOKUP_NO_DOMAIN,
    LOOKUP_NO_ADDRESS,
    LOOKUP_VERSION_MISMATCH,
    CONNECT_NO_RESPONSE,
    CONNECT_REFUSED,
    TIMEOUT,
    LOST,
    PERSONALIZATION,
    STARTTLS_UNSUPPORTED,
    STARTTLS_INSECURE,
};

struct InternalRow {
    Type type;
    char const* status;
    char const* description;
};

// the texts by value, each followed by a null entry
extern char const* const types[6];
extern char const* const states[29];
// one row per internal code, in value order
extern InternalRow const internals[25];

char const* text(Type type);
char const* text(State state);
// exact, case-sensitive; a text that matches nothing (or null) is "invalid" / "unknown"
Type type(char const* text);
State state(char const* text);

} // namespace Result
