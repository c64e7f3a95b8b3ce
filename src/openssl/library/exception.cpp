/*
 * Turns the library's per-thread error queue into exception texts, lists and single messages, and
 * wipes secrets. Reading an error removes it, so each one can be reported only once.
 */
#include "openssl/library/exception.h"
#include <cstring>
#include <string.h>
#include "openssl/library/functions.h"

namespace Tavolen::OpenSSL {

namespace {
constexpr char const* unknown = "unknown TLS library error";

std::string reason(unsigned long code) {
    if (code == 0) return "Unknown error code";
    char const* text = ERR_reason_error_string(code);
    return text ? text : "Unknown error: error strings not loaded";
}
} // namespace

Exception::Exception(unsigned long code) : std::runtime_error(reason(code)) {}

Exception::~Exception() = default;

Exception Exception::fromQueue() { return Exception(takeError(false)); }

Errors::Errors() {
    while (unsigned long code = ERR_get_error()) {
        // ERR_error_string is given no length and expects room for at least 256 bytes, so the
        // buffer must not shrink.
        char line[256] = {0};
        ERR_error_string(code, line);
        line[sizeof line - 1] = 0;
        codes_.push_back(code);
        messages_.emplace_back(line);
    }
}

Errors::~Errors() = default;

void clearErrors() { ERR_clear_error(); }

std::string takeError(bool full) {
    unsigned long code = ERR_get_error();
    if (code == 0) return unknown;
    if (full) {
        char line[256] = {0};
        ERR_error_string(code, line);
        line[sizeof line - 1] = 0;
        return line[0] ? line : unknown;
    }
    char const* text = ERR_reason_error_string(code);
    return text && *text ? text : unknown;
}

void wipe(std::string& secret) {
    // Zeroing comes before clear(), which would set the size to 0. An ordinary memset could be
    // dropped by the compiler as a dead store.
    if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

} // namespace Tavolen::OpenSSL
