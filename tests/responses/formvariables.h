#pragma once
// Form variables as the HTTP server hands them to a handler, built from name and value
// pairs (every byte percent-encoded, so any text arrives as written).
#include <cstdio>
#include <string>
#include <utility>
#include <vector>
#include "http/server/header.h"

namespace Testing {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

inline std::string percentEncoded(std::string const& text) {
    std::string result;
    for (unsigned char c : text) {
        char piece[4];
        std::snprintf(piece, sizeof piece, "%%%02X", c);
        result += piece;
    }
    return result;
}

inline Tavolen::Httpd::Variables formVariables(FormPairs const& pairs) {
    std::string body;
    for (auto const& [name, value] : pairs) {
        if (!body.empty()) body += '&';
        body += percentEncoded(name) + '=' + percentEncoded(value);
    }
    Tavolen::Httpd::Variables variables;
    variables.parse(body.data(), body.size());
    return variables;
}

} // namespace Testing
