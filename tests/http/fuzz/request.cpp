/*
 * Parses arbitrary bytes as an HTTP request header and traps when the parsed result breaks a
 * checked property. The input is cut to one header and parsed, its parts are checked, and then the
 * same header goes through copying, validation and the feature, cookie, variable and path
 * decoding. A Refusal is an accepted outcome if its status fits the stage. Other exceptions leave
 * the function, except a runtime_error from path decoding.
 */
#include "request.h"
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>
#include "http/server/files.h"
#include "http/server/header.h"

namespace Fuzz {

namespace {

// A trap works in NDEBUG builds too and cannot be swallowed by the catch blocks below.
void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool token(char c) {
    // strchr also matches the terminating NUL of its string, so without the c != 0 test a NUL byte
    // would pass as a token character.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

} // namespace

int request(std::uint8_t const* data, std::size_t size) {
    using namespace Tavolen::Httpd;
    // the connection passes a header up to and including its first empty line
    std::string text(reinterpret_cast<char const*>(data), size);
    auto end = text.find("\r\n\r\n");
    // Input without an empty line goes to the parser whole, so truncated headers are tried as
    // well.
    if (end != std::string::npos) text.resize(end + 4);
    std::vector<char> bytes(text.begin(), text.end());
    try {
        Header header(bytes.data(), bytes.size());
        Resource const& target = header.resource();
        check(target.length() > 0);
        check(target.data()[0] == '/' || (target.length() == 1 && target.data()[0] == '*'));
        for (std::size_t i = 0; i < target.length(); ++i) check(target.data()[i] > 0x20 && target.data()[i] < 0x7f);
        check(header.version().major() <= 9 && header.version().minor() <= 9);
        for (auto const& line : header.lines()) {
            check(line.nameLength() > 0);
            for (std::size_t i = 0; i < line.nameLength(); ++i) check(token(line.name()[i]));
            // Equal lengths show that the value is NUL-terminated and holds no NUL earlier on.
            check(std::strlen(line.value()) == line.valueLength());
            for (std::size_t i = 0; i < line.valueLength(); ++i) {
                char c = line.value()[i];
                check(c != '\r' && c != '\n' && c != 0);
            }
        }
        Header copy(header);
        check(copy.lines().size() == header.lines().size());
        try {
            header.validate();
            // a request that passes has one framing at most
            check(!(header.chunked() && header.get("content-length")));
            check(header.contentLength().kind() != BodyLength::invalid);
        } catch (Refusal const& refusal) {
            check(refusal.status() == 400 || refusal.status() == 501 || refusal.status() == 505);
        }
        Features features(header);
        Cookies cookies(header);
        Variables variables(header.resource());
        (void)features;
        (void)cookies;
        (void)variables;
        try {
            DecodedPath path(target.data(), target.length());
            // nothing decoded may climb out of the root or name a NUL
            check(path.str().find('\0') == std::string::npos);
            check(path.str().find("/../") == std::string::npos);
        } catch (std::runtime_error const&) {
        }
    } catch (Refusal const& refusal) {
        // Outside validate() only 400 is accepted; 501 and 505 may come from validation alone.
        check(refusal.status() == 400);
    }
    return 0;
}

} // namespace Fuzz
