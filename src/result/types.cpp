#include "result/types.h"
#include <cstring>

namespace Result {

char const* const types[6] = {"accepted", "timeout", "lost", "error", "invalid", nullptr};

char const* const states[29] = {
    "process",   "suppression", "storage",      "responsive",   "personalize", "dns",      "rewrite", "bind",
    "connect",   "handshake",   "intro",        "ehlo",         "helo",        "starttls", "authplain", "authlogin",
    "authusername", "authpassword", "authcram", "authresponse", "mailfrom",    "rcptto",   "data",    "message",
    "rset",      "close",       "idle",         "unknown",      nullptr};

InternalRow const internals[25] = {
    {Type::invalid, "5.0.0", "Message is not a valid JSON object"},
    {Type::invalid, "5.1.0", "Missing destination address"},
    {Type::invalid, "5.1.3", "Bad destination mailbox address syntax"},
    {Type::invalid, "5.6.6", "Missing body data in JSON"},
    {Type::invalid, "5.6.6", "Missing body data in storage"},
    {Type::invalid, "5.0.0", "Invalid responsive document"},
    {Type::invalid, "5.0.0", "Invalid mime data"},
    {Type::timeout, "5.4.7", "Message expired before delivery"},
    {Type::invalid, "5.4.7", "Message attempts exhausted before delivery"},
    {Type::error, "5.7.1", "Failed by rewrite rule"},
    {Type::error, "4.0.0", "Delayed by rewrite rule"},
    {Type::invalid, "4.4.0", "Limits for this type of delivery have been reached"},
    {Type::error, "5.0.0", "No matching pool available"},
    {Type::error, "5.0.0", "No matching source IP address available"},
    {Type::invalid, "4.4.3", "Lookup failure: temporary error"},
    {Type::error, "5.4.4", "Lookup failure: domain does not exist"},
    {Type::error, "5.4.4", "Lookup failure: no destination IP address"},
    {Type::error, "5.4.4", "Lookup failure: address protocol version mismatch"},
    {Type::timeout, "4.4.1", "Unable to connect: no response"},
    {Type::error, "4.4.1", "Unable to connect: connection refused"},
    {Type::timeout, "4.4.1", "The remote server failed to respond timely"},
    {Type::lost, "4.4.1", "Lost connection to remote server"},
    {Type::error, "5.0.0", "Personalization error"},
    {Type::error, "5.7.4", "STARTTLS not supported"},
    {Type::error, "5.7.4", "STARTTLS supported but with insufficient security"},
};

char const* text(Type type) { return types[static_cast<int32_t>(type)]; }
char const* text(State state) { return states[static_cast<int32_t>(state)]; }

Type type(char const* text) {
    if (text)
        for (int32_t i = 0; types[i]; ++i)
            if (std::strcmp(types[i], text) == 0) return static_cast<Type>(i);
    return Type::invalid;
}

State state(char const* text) {
    if (text)
        for (int32_t i = 0; states[i]; ++i)
            if (std::strcmp(states[i], text) == 0) return static_cast<State>(i);
    return State::unknown;
}

} // namespace Result
