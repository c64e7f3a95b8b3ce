/*
 * Turns template texts into a readable list of tokens and compares it with the expected one, for
 * both scanners. A recording processor takes the place of the parser: the scanner hands it each
 * token, and it appends the name and any text to a string. Two further tests use the real syntax
 * tree, to show that a refusal by the parser ends the scan and that a scanner short of memory
 * throws instead of crashing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "template/errors.h"
#include "template/internal/syntaxtree.h"
#include "template/internal/tokenizer.h"
#include "template/internal/tokennames.h"

using namespace Quillet::Internal;

namespace {

// Records the token stream instead of parsing it.
class Recorder : public TokenProcessor {
public:
    // A null token means a kind without text, which is written as the bare name. Returning true
    // asks the scanner to go on; this recorder accepts everything, so only a token error can end
    // its scan early.
    bool process(int kind, Token* token) override {
        // The receiver owns the token. Taking it over at once frees it on every way out, even if
        // building the string throws.
        std::unique_ptr<Token> owned(token);
        if (!stream.empty()) stream += ' ';
        stream += tokenName(kind);
        if (token) stream += "(" + *token + ")";
        return true;
    }
    std::string stream;
};

struct Scan {
    std::string stream;  // the tokens, then "!" for a token error
    int line;
};

Scan scan(int version, const std::string& text) {
    Recorder recorder;
    std::unique_ptr<Scanner> scanner;
    if (version == 1) scanner = std::make_unique<v1::Tokenizer>();
    else scanner = std::make_unique<v2::Tokenizer>();
    // Data and size are passed, because some texts hold a zero byte that would end a C string.
    bool ok = scanner->process(recorder, text.data(), text.size());
    std::string stream = recorder.stream;
    // Tokens read before the error stay in front of the mark: "{$a b}" gives "EXPRESSION
    // VARIABLE(a) !", while "{if}" fails at once and gives "!".
    if (!ok) {
        EXPECT_EQ(recorder.error(), "Unknown token") << text;
        stream += stream.empty() ? "!" : " !";
    }
    // The line is read after the scan, so it tells where scanning ended and not where a token
    // began.
    return {stream, scanner->line()};
}

struct Case {
    int version;  // 0: both versions
    std::string text;
    std::string stream;
    // Stands last with a default, so that rows which stay on the first line can leave it out.
    int line = 1;
};

// The "$" at the end is the end-of-text token; an empty text does not even give that. After a dot
// or a bar the scanner looks for a name and skips what does not fit, so in "{$a|}" it swallows the
// brace and runs to the end. An unclosed string or literal block also ends in "$" without an
// error, and the parser has to refuse it. Texts with a zero byte are built with their length:
// "a\0b{$a}" is 7 bytes, and its expected stream is 44.
const std::vector<Case> cases = {
    {0, "Hello {$name}!", "RAW(Hello ) EXPRESSION VARIABLE(name) END_BRACES RAW(!) $"},
    {0, "a{ldelim}b{rdelim}c", "RAW(a{b}c) $"},
    {0, "{ldelim}x{rdelim}", "RAW({x}) $"},
    {0, "", ""},
    // bare booleans are expressions
    {0, "{true}", "EXPRESSION TRUE END_BRACES $"},
    {0, "{false}", "EXPRESSION FALSE END_BRACES $"},
    // tags that are not known
    {0, "{if}", "!"},
    {0, "{foo}", "!"},
    {0, "{}", "!"},
    {0, "{null}", "!"},
    {0, "{foo1}", "EXPRESSION !"},
    {0, "{if\n$a}", "EXPRESSION !"},
    // no comment tag; "note" is the word operator "not" and an unknown "e"
    {0, "{* note *}", "EXPRESSION MULTIPLY NOT !"},
    {0, "{$a andy}", "EXPRESSION VARIABLE(a) AND !"},
    {0, "{$a b}", "EXPRESSION VARIABLE(a) !"},
    {0, "{$\xc3\xa9}", "EXPRESSION !"},
    {0, "caf\xc3\xa9 {$a}", "RAW(caf\xc3\xa9 ) EXPRESSION VARIABLE(a) END_BRACES $"},
    // carriage return: text outside tags, unknown inside
    {0, "a\r\nb", "RAW(a\r\nb) $", 2},
    {0, "{$a\r}", "EXPRESSION VARIABLE(a) !"},
    // zero byte: text outside tags, unknown inside
    {0, std::string("a\0b{$a}", 7), std::string("RAW(a\0b) EXPRESSION VARIABLE(a) END_BRACES $", 44)},
    {0, std::string("{$a \0}", 6), "EXPRESSION VARIABLE(a) !"},
    // the two versions differ on a brace before white space and on "=~"
    {1, "{ color: red }", "RAW({ color: red }) $"},
    {2, "{ color: red }", "RAW({ ) RAW(color: red }) $"},
    {1, "{ a\nb }x", "RAW({ a\nb }) RAW(x) $"},
    {1, "{ x", "EXPRESSION !"},
    {2, "{ x", "RAW({ ) RAW(x) $"},
    {1, "{\t$a}", "EXPRESSION VARIABLE(a) END_BRACES $"},
    {2, "{\tx", "RAW({\t) RAW(x) $"},
    {2, "{\n", "RAW({\n) $", 2},
    {2, "p {\n}\n{$a ~}", "RAW(p ) RAW({\n) RAW(}\n) EXPRESSION VARIABLE(a) !", 3},
    {1, "{$a =~ 'x'}", "EXPRESSION VARIABLE(a) IS !"},
    {2, "{$a =~ 'x'}", "EXPRESSION VARIABLE(a) REGEX STRING(x) END_BRACES $"},
    // keywords and operator words in any case; names keep theirs
    {0, "{IF $A}x{ElseIf $b}y{ELSE}z{/If}{EndIf}",
     "IF VARIABLE(A) END_BRACES RAW(x) ELSEIF VARIABLE(b) END_BRACES RAW(y) ELSE RAW(z) ENDIF ENDIF $"},
    {0, "{if\t $a}", "IF VARIABLE(a) END_BRACES $"},
    {0, "{foreach $u in $users}{foreachelse}{/foreach}",
     "FOREACH VARIABLE(u) IN VARIABLE(users) END_BRACES FOREACH_ELSE ENDFOREACH $"},
    {0, "{foreach $m AS $k => $v}", "FOREACH VARIABLE(m) AS VARIABLE(k) ASSIGN_FOREACH VARIABLE(v) END_BRACES $"},
    {0, "{mode=html}x", "MODE IDENTIFIER(html) END_BRACES RAW(x) $"},
    {0, "{mode= 1html}", "MODE IDENTIFIER(html) END_BRACES $"},
    {0, "{escape}{assign 5 to $x}", "ESCAPE ASSIGN INTEGER(5) TO VARIABLE(x) END_BRACES $"},
    {0, "{$x = TRUE or False}", "EXPRESSION VARIABLE(x) IS TRUE OR FALSE END_BRACES $"},
    {0, "{$a-1 - 1}", "EXPRESSION VARIABLE(a-1) MINUS INTEGER(1) END_BRACES $"},
    {0, "{$a gte 1 lte 2 ge le gt lt eq ne}",
     "EXPRESSION VARIABLE(a) GT INTEGER(1) LT INTEGER(2) GE LE GT LT EQ NE END_BRACES $"},
    {0, "{<> != == >= <= > < not ! && || and or in to}",
     "EXPRESSION NE NE EQ GE LE GT LT NOT NOT AND OR AND OR IN TO END_BRACES $"},
    {0, "{( ) [ ] + - * / % : =}",
     "EXPRESSION LPAREN RPAREN LBRACK RBRACK PLUS MINUS MULTIPLY DIVIDE MOD COLON IS END_BRACES $"},
    // numbers
    {0, "{1.5e3 2.5E-1 7}", "EXPRESSION DOUBLE(1.5e3) DOUBLE(2.5E-1) INTEGER(7) END_BRACES $"},
    {0, "{1.}", "EXPRESSION INTEGER(1) DOT $"},
    {0, "{.5}", "EXPRESSION DOT $"},
    // names after a dot or bar: other characters are skipped
    {0, "{$a.b[0]|upper:1:'x'}",
     "EXPRESSION VARIABLE(a) DOT IDENTIFIER(b) LBRACK INTEGER(0) RBRACK PIPE IDENTIFIER(upper) COLON INTEGER(1) "
     "COLON STRING(x) END_BRACES $"},
    {0, "{$a. 1_b}", "EXPRESSION VARIABLE(a) DOT IDENTIFIER(b) END_BRACES $"},
    {0, "{$a|}", "EXPRESSION VARIABLE(a) PIPE $"},
    // strings
    {0, "{\"a\\\"b\\c'\"}", "EXPRESSION STRING(a\"b\\c') END_BRACES $"},
    {0, "{'a\\'b\"\\n'}", "EXPRESSION STRING(a'b\"\\n) END_BRACES $"},
    {0, "{'a\nb' ~}", "EXPRESSION STRING(a\nb) !"},
    {0, "{'open", "EXPRESSION $"},
    // literal blocks
    {0, "{literal}{$a}{/literal}", "RAW({$a}) $"},
    {0, "{literal}a\n{b}{/literal}\n{$a ~}", "RAW(a\n{b}) RAW(\n) EXPRESSION VARIABLE(a) !", 3},
    {0, "x{literal}{$a}", "RAW(x) $"},
    // lines: only newlines of text and literal blocks count
    {0, "a\nb\n{$a ~}", "RAW(a\nb\n) EXPRESSION VARIABLE(a) !", 3},
    {0, "{$a\n\n~}", "EXPRESSION VARIABLE(a) !", 1},
    {1, "{ a\nb }\n{$a ~}", "RAW({ a\nb }) RAW(\n) EXPRESSION VARIABLE(a) !", 2},
};

TEST(QuilletScanner, TokenStreams) {
    for (const auto& c : cases) {
        for (int version : {1, 2}) {
            // Rows marked 0 run twice and the others only for their own scanner.
            if (c.version != 0 && c.version != version) continue;
            Scan result = scan(version, c.text);
            EXPECT_EQ(result.stream, c.stream) << "version " << version << ": " << c.text;
            EXPECT_EQ(result.line, c.line) << "version " << version << ": " << c.text;
        }
    }
}

TEST(QuilletScanner, ParserErrorStopsScanning) {
    // the parser rejects the first token: nothing after it is scanned
    SyntaxTree tree;
    v1::Tokenizer tokenizer;
    std::string text = "{/if}\n\n{$a ~}";
    EXPECT_FALSE(tokenizer.process(tree, text.data(), text.size()));
    EXPECT_EQ(tokenizer.line(), 1);
    EXPECT_EQ(tree.error().rfind("Syntax error", 0), 0u) << tree.error();
}

TEST(QuilletScanner, ExhaustedMemoryThrowsAndLeaksNothing) {
    // every limit below what the scanner needs fails with a compile error at
    // construction or while scanning; none crashes, exits or leaks
    std::string text = "Hello {$name}\n{literal}x{/literal}";
    bool failed = false, passed = false;
    // Tries 0, 8, 16 and so on, and ends at the first limit that is enough, so the point of
    // failure moves through the whole scan.
    for (std::size_t limit = 0; limit < 4096 && !passed; limit += 8) {
        try {
            // Tree and tokenizer are made anew for each limit, and a throw destroys whatever was
            // already built before the next round starts.
            SyntaxTree tree;
            v2::Tokenizer tokenizer(limit);
            EXPECT_TRUE(tokenizer.process(tree, text.data(), text.size()));
            passed = true;
        } catch (const Quillet::CompileError& error) {
            EXPECT_EQ(std::string(error.what()).find("Compile error: scanner failure"), 0u) << error.what();
            failed = true;
        }
    }
    // Both flags matter: without a failure the limit would have had no effect, and without a
    // success the loop would have ended below what the scan needs.
    EXPECT_TRUE(failed);
    EXPECT_TRUE(passed);
}

}  // namespace
