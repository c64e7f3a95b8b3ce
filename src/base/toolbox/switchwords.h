#pragma once
// The one list of words an on/off value is written with, wherever the server reads one
// from outside (settings, form variables, JSON bodies and message documents): each word
// in any letter case, the whole text and nothing around it.
#include <optional>
#include <string_view>
#include <strings.h>

namespace Tavolen::Toolbox {

inline constexpr char const* offWords[] = {"false", "no", "off", "0"};
inline constexpr char const* onWords[] = {"true", "yes", "on", "1"};

// true or false for a word of the lists, none for any other text (the empty one too)
inline std::optional<bool> switchWord(std::string_view text) {
    auto is = [text](char const* word) {
        std::string_view listed(word);
        return text.size() == listed.size() && strncasecmp(text.data(), word, text.size()) == 0;
    };
    for (char const* word : onWords)
        if (is(word)) return true;
    for (char const* word : offWords)
        if (is(word)) return false;
    return std::nullopt;
}

} // namespace Tavolen::Toolbox
