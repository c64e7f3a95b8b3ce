#pragma once
// The one vocabulary of a TLS demand ("security"), read by the messages' documents and
// by the capacity rows alike: each word, in any letter case, with its one meaning. The
// level is the least TLS the mail goes with: 0 none (a route set so uses no STARTTLS;
// a message asks nothing of its route), 1 TLS when the server offers it, 2 TLS
// demanded, 3 TLS with a certificate verified for the host.
#include <optional>
#include <string_view>
#include <strings.h>

namespace Capacity {

struct SecurityWord {
    char const* word;
    int level;
};

inline constexpr SecurityWord securityWords[] = {{"never", 0},    {"optional", 1}, {"opportunistic", 1},
                                                  {"always", 2},   {"required", 2}, {"verified", 3}};

// the level of a word of the vocabulary; none for another text (the empty one too)
inline std::optional<int> securityLevel(std::string_view text) {
    for (auto const& entry : securityWords) {
        std::string_view word(entry.word);
        if (text.size() == word.size() && strncasecmp(text.data(), entry.word, word.size()) == 0) return entry.level;
    }
    return std::nullopt;
}

// the words, joined by ", " (for the messages that name them)
inline char const* securityWordList() { return "never, optional, opportunistic, always, required, verified"; }

} // namespace Capacity
