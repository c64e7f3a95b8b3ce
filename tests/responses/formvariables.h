#pragma once
// Form variables as the HTTP server hands them to a handler, built from name and value
// pairs (every byte percent-encoded, so any text arrives as written), and the table
// cases of the posted-rule tests: the message an input throws or the JSON it stores.
#include <gtest/gtest.h>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include "base/json/value.h"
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

struct FormCase {
    char const* name;
    FormPairs form;
    char const* error;  // the message, or null when the input passes
    char const* stored; // the stored JSON (members in order) when it passes
};

inline void PrintTo(FormCase const& c, std::ostream* out) { *out << c.name; }

inline std::string formCaseName(::testing::TestParamInfo<FormCase> const& info) { return info.param.name; }

// Builds the input object from the case's variables: the message it throws, or the text
// it stores as the value's own printer writes it (so that member order counts).
template <typename Input>
void checkFormCase(FormCase const& c) {
    Tavolen::Httpd::Variables variables = formVariables(c.form);
    if (c.error) {
        try {
            Input input(variables);
            ADD_FAILURE() << "accepted: " << input.text();
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        return;
    }
    Input input(variables);
    EXPECT_EQ(input.text(), Tavolen::JSON::Parsed(c.stored).value().str());
}

} // namespace Testing
