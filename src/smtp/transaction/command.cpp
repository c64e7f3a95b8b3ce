/*
 * Splits a command line in one forward pass during construction and afterwards only answers
 * questions about it. parse() cuts off the verb, finds the address behind the first colon and
 * hands what follows the bracket to parameters(); email() builds the address and turns a failure
 * into a flag. Verb and argument point into the caller's line, which must therefore outlive the
 * object.
 */
#include "smtp/transaction/command.h"
#include <strings.h>
#include <cstring>
#include "email/message/address.h"

namespace Smtp {

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

Command::Command(char* line, std::size_t size, bool strict) : line_(line), size_(size), strict_(strict) {
    parse(line + size);
}

void Command::parse(char* end) {
    // the verb ends at the first space only: a tab keeps the whole line the verb
    auto* space = static_cast<char*>(std::memchr(line_, ' ', size_));
    if (!space) return;
    char* p = space;
    while (p < end && blank(*p)) *p++ = '\0';
    // Only blanks followed the verb, so argument() stays null.
    if (p == end) return;
    argument_ = p;

    auto const* colon = static_cast<char const*>(std::memchr(p, ':', static_cast<std::size_t>(end - p)));
    if (!colon || colon + 1 == end) return;
    char const* q = colon + 1;
    while (q < end && blank(*q)) ++q;

    if (q < end && *q == '<') {
        ++q;
        auto const* close = static_cast<char const*>(std::memchr(q, '>', static_cast<std::size_t>(end - q)));
        // a source route ("@relay,@other:" before the mailbox) is read and ignored
        // (RFC 5321 4.1.1.3 and appendix C)
        if (q < end && *q == '@') {
            // The search stops at the closing bracket, so a colon in a later parameter is not
            // taken for the end of the route.
            char const* stop = close ? close : end;
            auto const* colon = static_cast<char const*>(std::memchr(q, ':', static_cast<std::size_t>(stop - q)));
            if (colon) q = colon + 1;
        }
        if (!close) {
            if (q < end) email(q, static_cast<std::size_t>(end - q), strict_);
            return;
        }
        // "<>" is the null address, not an invalid one
        if (close > q) email(q, static_cast<std::size_t>(close - q), strict_);
        parameters(close + 1, end);
        return;
    }
    // no angle brackets: everything is the address, parameters and all
    email(q, static_cast<std::size_t>(end - q), strict_);
}

void Command::parameters(char const* from, char const* end) {
    while (from < end) {
        auto const* space = static_cast<char const*>(std::memchr(from, ' ', static_cast<std::size_t>(end - from)));
        char const* stop = space ? space : end;
        if (stop > from) {
            std::string piece(from, stop);
            std::size_t equals = piece.find('=');
            // A keyword without "=" is its own value; with several "=" only the first one splits,
            // and a repeated name keeps its last value.
            if (equals == std::string::npos) parameters_[piece] = piece;
            else parameters_[piece.substr(0, equals)] = piece.substr(equals + 1);
        }
        from = stop + 1;
    }
}

void Command::email(char const* text, std::size_t size, bool strict) {
    try {
        if (strict) address_ = std::make_shared<Email::StrictAddress>(text, size);
        else address_ = std::make_shared<Email::LooseAddress>(text, size);
    } catch (...) {
        address_.reset();
        invalid_ = true;
    }
}

// The pointer leads into the stored map and lasts as long as the command; "SIZE=" gives an empty
// text, not null.
char const* Command::operator[](std::string const& name) const {
    auto found = parameters_.find(name);
    if (found != parameters_.end()) return found->second.c_str();
    // ESMTP keywords are case-insensitive
    for (auto const& [key, value] : parameters_)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value.c_str();
    return nullptr;
}

} // namespace Smtp
