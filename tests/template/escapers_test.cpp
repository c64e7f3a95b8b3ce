/*
 * Runs small tables of byte strings through the escapers that a lookup by name returns. Two
 * helpers take the text by value, since encoding and decoding change the string they are given.
 * The lookup hands out pointers that can be compared, which shows that a name without an escaper
 * of its own shares the HTML one. Every byte value also makes a round trip through the reversible
 * escapers.
 */
#include <gtest/gtest.h>
#include "template/escapers.h"

using Quillet::Internal::Escaper;

namespace {

std::string encode(char const* name, std::string text) { return Escaper::get(name)->encode(text); }
std::string decode(char const* name, std::string text) { return Escaper::get(name)->decode(text); }

struct Case {
    char const* escaper;
    std::string input;
    std::string output;
};

} // namespace

TEST(Escapers, Encode) {
    Case const cases[] = {
        {"html", "a<b & 'c' > d", "a&lt;b &amp; &apos;c&apos; &gt; d"},
        {"html", "say \"hi\"", "say &quot;hi&quot;"},
        {"html", "&amp;", "&amp;amp;"},
        {"html", "plain", "plain"},
        {"url", "a b&c/\xc3\xa9", "a+b%26c%2F%C3%A9"},
        {"url", "a-b.c_d~", "a-b.c_d%7E"},
        {"url", std::string("\0\xff", 2), "%00%FF"},
        {"null", "<&>", "<&>"},
        {"raw", "<&>", "<&>"},
        {"HTML", "<&>", "&lt;&amp;&gt;"},
        {"", "<&>", "&lt;&amp;&gt;"},
    };
    for (auto const& c : cases) EXPECT_EQ(encode(c.escaper, c.input), c.output) << c.escaper << " " << c.input;
}

TEST(Escapers, Decode) {
    // Decoding is a single pass: "&amp;lt;" gives "&lt;" and not "<". Entities and percent
    // sequences that are not understood stay as written, so "%41%4a%2" gives "AJ%2".
    Case const cases[] = {
        {"html", "&amp;lt;", "&lt;"},
        {"html", "&lt;&#65;", "<&#65;"},
        {"html", "&lt;b&gt; &quot;x&quot; &apos;y&apos; &amp; &nbsp;", "<b> \"x\" 'y' & &nbsp;"},
        {"html", "&&lt;lt;", "&<lt;"},
        {"url", "%41%4a%2", "AJ%2"},
        {"url", "%zz+", "%zz "},
        {"url", "100%", "100%"},
        {"url", "a+b%26c%2F%C3%A9", "a b&c/\xc3\xa9"},
    };
    for (auto const& c : cases) EXPECT_EQ(decode(c.escaper, c.input), c.output) << c.escaper << " " << c.input;
}

TEST(Escapers, RoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (char const* name : {"html", "url", "base64"}) {
        std::string text = all;
        Escaper const* escaper = Escaper::get(name);
        // The return value is dropped because encode rewrites text in place; the decode below then
        // reads the encoded bytes.
        escaper->encode(text);
        EXPECT_EQ(escaper->decode(text), all) << name;
    }
}

// a typo must not write values unescaped
TEST(Escapers, UnknownNamesEscapeForHtml) {
    EXPECT_EQ(Escaper::get("HTML"), Escaper::get("html"));
    EXPECT_EQ(Escaper::get("js"), Escaper::get("html"));
    EXPECT_EQ(Escaper::get(""), Escaper::get("html"));
    EXPECT_EQ(Escaper::get("raw"), Escaper::get("null"));
    EXPECT_NE(Escaper::get("html"), Escaper::get("null"));
}

TEST(Escapers, Base64OnOneLine) {
    // This one ends the test on failure, since the sizes below mean nothing if the name gives the
    // pass-through escaper.
    ASSERT_NE(Escaper::get("base64"), Escaper::get("null")) << "the TLS library is installed here";
    std::string hundred(100, 'x');
    std::string encoded = encode("base64", hundred);
    // 100 bytes are 33 groups of three and one byte over, so 34 groups of four characters make
    // 136, the last padded with "==". 99 bytes fill 33 groups exactly and give 132.
    EXPECT_EQ(encoded.size(), 136u);
    EXPECT_EQ(encoded.substr(134), "==");
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    EXPECT_EQ(encode("base64", std::string(99, 'x')).size(), 132u);
    EXPECT_EQ(encode("base64", ""), "");
    EXPECT_EQ(encode("base64", "hello"), "aGVsbG8=");
    // larger than one read piece
    std::string big(50000, 'q');
    EXPECT_EQ(decode("base64", encode("base64", big)), big);
    // decoding stops at what it cannot read
    EXPECT_EQ(decode("base64", "aGVsbG8="), "hello");
    EXPECT_EQ(decode("base64", "!!!!"), "");
}
