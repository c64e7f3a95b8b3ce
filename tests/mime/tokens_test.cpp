// Lexical tokens, the text classifier and display names. Every parser runs on an exactly
// sized heap copy of its input, so a read past the end shows under ASan.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include "mime/filter/sinks.h"
#include "mime/filter/text.h"
#include "mime/tokens.h"

using namespace Tavolen::Mime;
using Tavolen::Filter::LineTracker;
using Tavolen::Filter::WordWrap;

namespace {

// an exactly sized heap copy of a text
struct Exact {
    // No terminating NUL is copied, so a parser has to stop at size. An empty text still gets one
    // byte of storage, with size 0.
    explicit Exact(std::string const& text) : size(text.size()), data(new char[text.size() ? text.size() : 1]) {
        std::memcpy(data.get(), text.data(), text.size());
    }
    std::size_t size;
    std::unique_ptr<char[]> data;
};

// The copy is freed on return, so only what the token itself holds may be read from the result. A
// test that reads an atom's text must keep its own Exact alive.
template <typename Token, typename... Args>
Token parse(std::string const& text, Args... args) {
    Exact exact(text);
    return Token(exact.data.get(), exact.size, args...);
}

// Gives an empty text when nothing is thrown, so a comparison with a message fails if the parse
// succeeds.
template <typename Token, typename... Args>
std::string error(std::string const& text, Args... args) {
    try {
        parse<Token>(text, args...);
    } catch (std::exception const& e) {
        return e.what();
    }
    return "";
}

std::string write(DisplayName const& name, Capabilities const& capabilities, int form) {
    std::string out;
    Tavolen::Filter::String sink(&out);
    if (form == 0) {
        name.encode(&sink, capabilities, false);
    } else {
        // The prefix makes the name start after 6 characters of its line, as in a real header. The
        // erase below removes those same 6 bytes, so the two must change together.
        LineTracker tracker(&sink);
        tracker.process("From: ", true);
        name.encode(&tracker, capabilities, false);
        out.erase(0, 6);
    }
    return out;
}

} // namespace

TEST(Tokens, WhitespaceCommentAndQuotedString) {
    // Comments count as white space only when the flag is set: 2 blanks, 7 bytes of nested comment
    // and 1 blank make 10.
    EXPECT_EQ(parse<Whitespace>("  (a(b)c) x", true).size(), 10u);
    EXPECT_EQ(parse<Whitespace>("  (a(b)c) x", false).size(), 2u);
    EXPECT_EQ(parse<Comment>("(a\\)b)").size(), 6u);
    // Size 0 means that no such token starts here, which is no error; a token that is opened but
    // not closed throws.
    EXPECT_EQ(parse<Comment>("x").size(), 0u);
    EXPECT_EQ(error<Comment>("(abc"), "unfinished comment");
    EXPECT_EQ(error<Comment>("("), "unfinished comment");
    EXPECT_EQ(error<Comment>("(a\\"), "invalid comment (escaped character missing after backslash)");
    // deep nesting is counted, not recursed
    std::string deep = std::string(200000, '(') + std::string(200000, ')');
    EXPECT_EQ(parse<Comment>(deep).size(), deep.size());

    auto quoted = parse<QuotedString>("\"a\\\"b\" rest");
    EXPECT_EQ(quoted.value(), "a\"b");
    // size() counts the input used, with quotes and backslash; value() has only three characters.
    EXPECT_EQ(quoted.size(), 6u);
    EXPECT_EQ(parse<QuotedString>("\"a\r\n b\tc\"").value(), "a b c");
    EXPECT_TRUE(parse<QuotedString>("\"\xc3\xa9\"").nonascii());
    EXPECT_EQ(parse<QuotedString>("x").size(), 0u);
    EXPECT_EQ(error<QuotedString>("\"abc"), "unfinished quoted string");
    EXPECT_EQ(error<QuotedString>("\"abc\\"), "invalid quoted string (escaped character missing after backslash)");
}

TEST(Tokens, AtomAndDigit) {
    struct Row {
        std::string input;
        std::string text;
        std::size_t before, after, size;
    } rows[] = {
        {"  john.doe", "john", 2, 0, 6},
        {"abc (c) def", "abc", 0, 5, 8},
        {"<x>", "", 0, 0, 0},
        {"a\x01", "a", 0, 0, 1},
        {std::string("ab\0c", 4), "ab", 0, 0, 2},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", 0, 0, 5},
    };
    // size() is before + text + after: 2 + 4 + 0 for "  john.doe", where the dot ends the atom,
    // and 0 + 3 + 5 for "abc (c) def", where the comment and the blanks around it are the 5. A
    // control character or NUL also ends an atom.
    for (auto const& row : rows) {
        Exact exact(row.input);  // the atom points into it
        Atom atom(exact.data.get(), exact.size, true);
        EXPECT_EQ(std::string(atom.text(), atom.length()), row.text) << row.input;
        EXPECT_EQ(atom.before(), row.before) << row.input;
        EXPECT_EQ(atom.after(), row.after) << row.input;
        EXPECT_EQ(atom.size(), row.size) << row.input;
    }
    EXPECT_FALSE(parse<Atom>("\xc3\xa9", false).ascii());
    EXPECT_TRUE(parse<Atom>("abc", false).ascii());
    EXPECT_EQ(error<Atom>("a (unfinished", true), "unfinished comment");

    EXPECT_EQ(parse<Digit>("0042x").value(), 42);
    EXPECT_EQ(parse<Digit>("0042x").size(), 4u);
    EXPECT_EQ(parse<Digit>("x").size(), 0u);
    // The largest 32-bit int still parses; one more has to throw rather than wrap round.
    EXPECT_EQ(parse<Digit>("2147483647").value(), 2147483647);
    EXPECT_THROW(parse<Digit>("2147483648"), std::out_of_range);
    EXPECT_THROW(parse<Digit>("99999999999"), std::out_of_range);
}

TEST(Tokens, FormattingClasses) {
    // ascii is false for a tab as well as for bytes above 127. A dotted atom needs text on both
    // sides of each dot. An empty text passes every class, so code that needs a non-empty one must
    // check that separately.
    struct Row {
        std::string text;
        bool ascii, atom, phrase, param, dotted;
    } rows[] = {
        {"abc", true, true, true, true, true},
        {"a.b", true, false, false, true, true},
        {".a", true, false, false, true, false},
        {"a.", true, false, false, true, false},
        {"a..b", true, false, false, true, false},
        {"a,b", true, false, false, true, false},
        {"a b", true, false, true, false, false},
        {"a/b=c?", true, true, true, false, true},
        {"a@b", true, false, false, false, false},
        {"\xc3\xa9t\xc3\xa9", false, true, true, true, true},
        {"a\tb", false, false, false, false, false},
        {"", true, true, true, true, true},
        {"!#$%&'*+-^_{}|~`", true, true, true, true, true},
    };
    for (auto const& row : rows) {
        auto f = parse<Formatting>(row.text);
        EXPECT_EQ(f.ascii(), row.ascii) << row.text;
        EXPECT_EQ(f.atom(), row.atom) << row.text;
        EXPECT_EQ(f.phrase(), row.phrase) << row.text;
        EXPECT_EQ(f.param(), row.param) << row.text;
        EXPECT_EQ(f.dottedatom(), row.dotted) << row.text;
    }
}

TEST(DisplayName, ParsesWordsQuotedStringsAndComments) {
    // size() includes the blank after the name: 11 + 1 for the quoted "Doe, John". After a leading
    // quoted string a second one is left unread, but one that follows a word is joined on. The
    // blank between two encoded words is dropped, the one next to a plain word kept. With an x
    // right behind its "?=", an encoded word stays literal.
    struct Row {
        std::string input, value;
        std::size_t size;
    } rows[] = {
        {"\"Doe, John\" <jd@example.org>", "Doe, John", 12},
        {"John  Smith <js@x>", "John Smith", 12},
        {"John (the boss) Smith", "John Smith", 21},
        {"J. Smith", "J. Smith", 8},
        {"\"a\" \"b\" <x>", "a", 4},
        {"Jo \"Q\" Public <x>", "Jo Q Public", 14},
        {"=?utf-8?q?Gr=C3=BC=C3=9Fe?= =?utf-8?b?Z3V0?= <x>", "Gr\xc3\xbc\xc3\x9f" "egut", 45},
        {"=?iso-8859-1?q?Andr=E9?= Pirard <x>", "Andr\xc3\xa9 Pirard", 32},
        {"Plain =?utf-8?q?=C3=A9?= <x>", "Plain \xc3\xa9", 25},
        {"=?utf-8?q?a?=x <x>", "=?utf-8?q?a?=x", 15},
        // a word in a charset nothing converts is kept as it stood
        {"=?x-unknown?q?abc?= Smith <x>", "=?x-unknown?q?abc?= Smith", 26},
        {"", "", 0},
    };
    for (auto const& row : rows) {
        auto name = parse<DisplayName>(row.input);
        EXPECT_EQ(name.value(), row.value) << row.input;
        EXPECT_EQ(name.size(), row.size) << row.input;
    }
    EXPECT_EQ(error<DisplayName>("\"open"), "unfinished quoted string");
    EXPECT_EQ(error<DisplayName>("a (open"), "unfinished comment");
}

TEST(DisplayName, LongestRunOfNonWhiteCharacters) {
    EXPECT_EQ(parse<DisplayName>("ab abcde abc").longest(), 5u);
    // The quotes do not count, and the blank inside them splits the run.
    EXPECT_EQ(parse<DisplayName>("\"x yyyyyy\" z").longest(), 6u);
    // adjacent encoded words form one run
    EXPECT_EQ(parse<DisplayName>("=?utf-8?q?abc?= =?utf-8?q?def?=").longest(), 6u);
}

TEST(DisplayName, InternalTextCollapsesWhiteSpace) {
    // Internal text is not parsed from a message, so size() and longest() stay 0. White space at
    // either end shrinks to one blank but is not trimmed away.
    DisplayName name(Internal(std::string("  John \t\r\n Smith ")));
    EXPECT_EQ(name.value(), " John Smith ");
    EXPECT_EQ(name.size(), 0u);
    EXPECT_EQ(name.longest(), 0u);
}

TEST(DisplayName, WritesBareQuotedOrEncoded) {
    auto const& standard = Capabilities::standard();
    auto const& utf8 = Capabilities::utf8();
    // A comma, quote or backslash calls for quotes, and non-ASCII characters for encoding unless
    // the capabilities take eight bits. Plain words stay bare beside an encoded one. When both
    // words need encoding they share one encoded word, with _ for the blank, since a reader drops
    // the blank between two.
    struct Row {
        std::string name;
        Capabilities const* capabilities;
        int form;  // 0 plain result, 1 line-limited
        std::string expected;
    } rows[] = {
        {"John Smith", &standard, 0, "John Smith"},
        {"Smith, John", &standard, 0, "\"Smith, John\""},
        {"say \"hi\" \\o/", &standard, 0, "\"say \\\"hi\\\" \\\\o/\""},
        {"Andr\xc3\xa9 Pirard", &standard, 0, "=?utf-8?q?Andr=C3=A9?= Pirard"},
        {"Andr\xc3\xa9 Pirard", &utf8, 0, "Andr\xc3\xa9 Pirard"},
        {"Andr\xc3\xa9 Pirard", &standard, 1, "=?utf-8?q?Andr=C3=A9?= Pirard"},
        {"Andr\xc3\xa9 Jos\xc3\xa9", &standard, 0, "=?utf-8?q?Andr=C3=A9_Jos=C3=A9?="},
        {"", &standard, 0, ""},
    };
    for (auto const& row : rows) {
        DisplayName name(Internal(row.name));
        EXPECT_EQ(write(name, *row.capabilities, row.form), row.expected) << row.name;
    }
    DisplayName empty{Internal("", 0)};
    std::string out;
    Tavolen::Filter::String sink(&out);
    EXPECT_EQ(empty.encode(&sink, standard, false), 0u);
}

TEST(DisplayName, LongWordsGoThroughTheEncoderOnlyWhenLinesAreLimited) {
    std::string word(80, 'w');
    // The name is parsed because one made from Internal text would report longest() as 0.
    auto name = parse<DisplayName>("Mr " + word);
    EXPECT_EQ(name.longest(), 80u);
    EXPECT_EQ(write(name, Capabilities::standard(), 0), "Mr " + word);
    std::string limited = write(name, Capabilities::standard(), 1);
    EXPECT_EQ(limited.substr(0, 3), "Mr ");
    EXPECT_NE(limited.find("=?utf-8?q?"), std::string::npos);
    // Measures each line up to its CR LF; the first gets back the 6 characters of the erased
    // "From: ". On the last line end becomes limited.size(), so the next start lies beyond it and
    // the loop stops.
    for (std::size_t start = 0, end; start < limited.size(); start = end + 2) {
        end = limited.find("\r\n", start);
        if (end == std::string::npos) end = limited.size();
        EXPECT_LE(end - start + (start == 0 ? 6 : 0), 78u) << limited;
    }
}
