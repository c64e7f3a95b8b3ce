// A fixed corpus of mutated and random templates through scanner, parser and a
// tree walk: every text gives a tree or a compile error, nothing else.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "recording_generator.h"
#include "template/errors.h"
#include "template/internal/syntaxtree.h"
#include "template/source.h"

using namespace Quillet::Internal;

namespace {

// Whole templates to be damaged. A mutated copy still has much of its structure, so it gets deeper
// into the parser than random bytes would.
const std::vector<std::string> seeds = {
    "Hello {$name}!",
    "{mode=html}<p>{$user.name|upper|truncate:20:'...'}</p>",
    "{escape}{if $a > 1 and not $b}x{elseif $c =~ '^a'}y{else}z{/if}",
    "{foreach $users as $id => $user}{$id}: {$user['name']}{foreachelse}none{/foreach}",
    "{foreach $u in $list.items}{$u|default:\"-\"}{/foreach}",
    "{assign 1.5e3 to $x}{$y = $x * -2 + 7 % 3}{$x - -5 == 1 || $y != 2}",
    "{literal}{$a}{/literal}{ldelim}{rdelim}{ color: red }",
    "a\r\nb\n{$a-1[$b.c]|m:true:false:1:'s'}",
    "{if ($a + 1) * 2 gte 10 or $b lte 1.5}big{/if}",
};

// Fragments of tags and operators, many of them unclosed. The zero byte is built with a count
// because a plain literal would end there.
const std::vector<std::string> pieces = {
    "{", "}", "{$", "$a", "$b.c", "|m", "|raw", ":", "1", "-2", "3.5", "'s'", "\"d\"", "(", ")", "[", "]", ".",
    " ", "\t", "\n", "\r", std::string(1, '\0'), "\xff", "{if ", "{elseif ", "{else}", "{/if}", "{foreach ",
    " as ", " in ", " => ", "{/foreach}", "{foreachelse}", "{assign ", " to ", "=", "==", "=~", "!=", "<", ">=",
    "+", "-", "*", "/", "%", "not ", " and ", " or ", "&&", "||", "{literal}", "{/literal}", "{mode=", "{escape}",
    "true", "false", "text", "{ ", "{ldelim}", "{rdelim}",
};

// Produces texts from one random engine, half of them damaged seeds on average. Each draw moves
// the engine on, so adding, removing or moving a pick changes the texts that follow.
class Corpus {
public:
    explicit Corpus(uint32_t seed) : _random(seed) {}

    std::string next() {
        switch (pick(4)) {
        case 0: return mutate(seeds[pick(seeds.size())], 1 + pick(4));
        case 1: return mutate(seeds[pick(seeds.size())], 5 + pick(20));
        case 2: {
            std::string text;
            for (std::size_t n = pick(40); n > 0; --n) text += pieces[pick(pieces.size())];
            return text;
        }
        default: {
            std::string text;
            for (std::size_t n = pick(64); n > 0; --n) text += static_cast<char>(pick(256));
            return text;
        }
        }
    }

private:
    // A bound of 0 gives 0 instead of a division by zero; otherwise the result lies between 0 and
    // bound - 1.
    std::size_t pick(std::size_t bound) { return bound ? _random() % bound : 0; }

    std::string mutate(std::string text, std::size_t rounds) {
        for (; rounds > 0; --rounds) {
            // May equal the size, which insert takes as an append and erase accepts as removing
            // nothing. A text that has become empty gives 0.
            std::size_t at = pick(text.size() + 1);
            switch (pick(5)) {
            case 0: text.insert(at, pieces[pick(pieces.size())]); break;
            case 1: text.insert(at, 1, static_cast<char>(pick(256))); break;
            case 2: text.erase(at, pick(6)); break;
            // substr makes a copy first, so a part of the text can be inserted into the text
            // itself.
            case 3: text.insert(at, text.substr(pick(text.size() + 1), pick(12))); break;
            default:
                // At the very end there is no byte to replace, so such a round leaves the text as
                // it is.
                if (at < text.size()) text[at] = static_cast<char>(pick(256));
                break;
            }
        }
        return text;
    }

    std::mt19937 _random;
};

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
// It expects the bare message kept by the tree, without the "Compile error at line" part that the
// exception adds.
bool knownError(const std::string& message) {
    for (const char* prefix : {"Syntax error", "Parse failure", "Stack overflow", "Unknown token"})
        if (message.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST(QuilletCorpus, EveryTextGivesATreeOrACompileError) {
    Corpus corpus(20261216);
    int trees = 0, errors = 0;
    for (int i = 0; i < 12000; ++i) {
        std::string text = corpus.next();
        // Both scanners see each text, so 12000 texts give 24000 outcomes.
        for (int version : {1, 2}) {
            SyntaxTree tree;
            try {
                // The size goes along because a text may hold zero bytes.
                parse(tree, Quillet::Buffer(text.data(), text.size(), version));
            } catch (const Quillet::CompileError& error) {
                ++errors;
                EXPECT_GE(error.line(), 1) << text;
                EXPECT_TRUE(knownError(tree.error())) << tree.error();
                // Only a finished tree is walked; after an error the tree is dropped.
                continue;
            }
            ++trees;
            EXPECT_TRUE(tree.error().empty());
            // a walk may fail on a conversion that a node does not offer
            QuilletTest::RecordingGenerator generator;
            try {
                tree.generate(&generator);
            } catch (const Quillet::CompileError& error) {
                // An error raised by the walk carries no line, which reads as -1, while the parse
                // errors above have a line of 1 or more.
                EXPECT_EQ(error.line(), -1);
            }
        }
    }
    // the corpus reaches both outcomes in good numbers
    EXPECT_GT(trees, 2000);
    EXPECT_GT(errors, 2000);
}

}  // namespace
