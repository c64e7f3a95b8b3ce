#pragma once
// Feeding a JSON text in two pieces, at every split point, gives the same document or
// the same error as feeding it whole.
#include <gtest/gtest.h>
#include <string>
#include "base/json/value.h"

namespace Testing::Json {

// what a tokenizer made of the pieces: the document (printed) and whether it saw an error
inline std::string outcome(std::string const& text, size_t split) {
    Tavolen::JSON::Tokenizer tokenizer;
    std::string document = "(none)";
    auto feed = [&](char const* data, size_t size) {
        if (size == 0) return;
        Tavolen::JSON::Value value = tokenizer.parse(data, size);
        if (value.type() != fjson_type_null) document = value.str();
    };
    feed(text.data(), split);
    feed(text.data() + split, text.size() - split);
    // a bare number at the end is complete once something follows
    feed(" ", 1);
    return document + (tokenizer.error() ? " / error" : "");
}

inline void expectSplitsAgree(std::string const& text) {
    std::string whole = outcome(text, text.size());
    for (size_t split = 1; split < text.size(); ++split)
        EXPECT_EQ(outcome(text, split), whole) << "text " << text << " cut at " << split;
}

// Parses strictly, as the tests' documents are read, and checks the split property of
// the text on the way.
inline Tavolen::JSON::Value parsedChecked(char const* text) {
    expectSplitsAgree(text);
    return Tavolen::JSON::Parsed(text).value();
}

} // namespace Testing::Json
