/*
 * Fixes the exact behaviour of the CSS scanner, the stylesheet parser and the inliner. Most tests
 * are tables of input and expected text, with small helpers that turn a result into one string:
 * tokens() for the scanner, reparse() for the parser and inlined() for the full path from
 * stylesheet to rewritten HTML. The layers build on each other, so a changed token can also show
 * up as a parser or cascade failure. Expected strings contain numeric token codes and exact
 * spacing, so renumbering tokens or changing the output format means updating the tables.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "responsive/html/cssscanner.h"
#include "responsive/html/css.h"
#include "responsive/html/dom.h"
#include "responsive/html/stylesheet.h"

namespace CSS = Tavolen::CSS;
namespace Dom = Tavolen::Html::Dom;
using Sheet = CSS::Stylesheet<Dom::Document, Dom::Node>;

namespace {

// "code:text" for every token of a text
std::string tokens(std::string const& text) {
    CSS::Scanner scanner(text.data(), text.size());
    std::string result;
    // A code of 0 ends the loop. Single characters carry their own byte value, such as 123 for an
    // opening brace, and byte 0x85 must come back as the positive 133; the other tokens are
    // numbered from 1000.
    while (int code = scanner.next()) {
        if (!result.empty()) result += ' ';
        result += std::to_string(code) + ":" + scanner.token();
    }
    return result;
}

// Parses and writes straight back, so the expected text shows what the parser kept, dropped or
// normalised.
std::string reparse(std::string const& css) {
    Sheet sheet;
    sheet.append(css);
    return sheet.toString();
}

} // namespace

// Keywords and units match in any letter case, but the token keeps the original spelling, as in
// 1016:10PX. Where no longer token fits, the scanner falls back to shorter ones: @mediax gives
// @media and x, and 5.em gives 5, a dot and em. An unclosed string ends at the line break with
// code 1006 and scanning goes on from there, while an unclosed comment swallows the rest of the
// text.
TEST(CssScanner, TokenTable) {
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"a{color:red}", "1007:a 123:{ 1007:color 58:: 1007:red 125:}"},
        {"10PX", "1016:10PX"},
        {"1e3", "1019:1e3"},
        {"+5", "43:+ 1021:5"},
        {"5.em", "1021:5 46:. 1007:em"},
        {"1.5em 2ex 3% 4deg 5grad 6ms 7s 8khz 9hz", "1014:1.5em 1000:  1015:2ex 1000:  1020:3% 1000:  1028:4deg 1000:  1028:5grad 1000:  "
                                                   "1017:6ms 1000:  1017:7s 1000:  1018:8khz 1000:  1018:9hz"},
        {"!  /* x */ IMPORTANT", "1013:!  /* x */ IMPORTANT"},
        {"@import url(a.css);", "1009:@import 1000:  1022:url(a.css) 59:;"},
        {"@foo", "64:@ 1007:foo"},
        {"@-moz-x", "1026:@ 1007:-moz-x"},
        {"@mediax", "1011:@media 1007:x"},
        {"@MEDIA @page @charset \"u\";", "1011:@MEDIA 1000:  1010:@page 1000:  1012:@charset  1005:\"u\" 59:;"},
        {"url(a b)", "1023:url(a  1007:b 41:)"},
        {"url( 'x y' )", "1022:url( 'x y' )"},
        {"\"ab\ncd\"", "1006:\"ab 1000:\n 1007:cd 1006:\""},
        {"'it''s'", "1005:'it' 1005:'s'"},
        {"a /* open", "1007:a 1000: "},
        {"\xE9t\x85", "1007:\xE9t 133:\x85"},
        {"<!-- --> ~= |= ^= *=", "1001:<!-- 1000:  1002:--> 1000:  1003:~= 1000:  1004:|= 1000:  94:^ 61:= 1000:  42:* 61:="},
        {"#id #", "1008:#id 1000:  35:#"},
        {"rgb(1,2)", "1024:rgb( 1021:1 44:, 1021:2 41:)"},
        {"--x", "1026:- 1007:-x"},
        {"U+0-1 u+x", "1027:U+0 45:- 1021:1 1000:  1007:u 43:+ 1007:x"},
        {"<!x", "1026:< 33:! 1007:x"},
        {"#\\\n", "1026:# 92:\\ 1000:\n"},
        {"@media\\", "1025:@media 92:\\"},
        {"10px\\", "1019:10px 92:\\"},
        {"\\49 mportant", "1007:\\49 mportant"},
        {"!\\49mportant", "1013:!\\49mportant"},
        {"a\0b", "1007:a"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed input identifies the
    // failing row.
    for (auto const& c : cases) EXPECT_EQ(tokens(c.input), c.expected) << c.input;
}

// Selectors and property names are lowercased and values keep their case. A repeated property
// keeps the later value, so color:red;color:blue leaves blue. Attribute values come out in double
// quotes with escapes decoded. Blocks such as @media are written unchanged after the ordinary
// rules, wherever they stood, and @import is dropped.
TEST(CssParser, ReadsBackInCanonicalForm) {
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"A.Foo#Bar > b, c{COLOR: red}", "a.foo#bar>b,c{color:red;}\n"},
        {"a>b{} a > b{} a >b{}", "a>b{}\na>b{}\na>b{}\n"},
        {"a b{} a+b{} a ~ b{}", "a b{}\na+b{}\na b{}\n"},
        {"DIV.Big{}#Main{}", "div.big{}\n#main{}\n"},
        {"[Lang|=EN]{}[title='a\\41 b']{}[x]{}", "[lang|=\"EN\"]{}\n[title=\"aAb\"]{}\n[x]{}\n"},
        {":First-Child{} :hover{} :not(.a){} a::after{}", ":first-child{}\n:hover{}\n:not(.a){}\na::after{}\n"},
        {"a{color:red;color:blue}", "a{color:blue;}\n"},
        {"a{COLOR:Red}", "a{color:Red;}\n"},
        {"a{margin : 0  auto ;}", "a{margin:0 auto;}\n"},
        {"a{color : Red !important ;}", "a{color:Red!important;}\n"},
        {"@media screen{a{color:red}}b{color:blue}", "b{color:blue;}\n@media screen{a{color:red}}"},
        {"@import 'x.css'; b{c:d}", "b{c:d;}\n"},
        {"@font-face{font-family:x}p{a:b}", "p{a:b;}\n@font-face{font-family:x}"},
        {"", ""},
        // misplaced statements are absorbed by the next rule's selector
        {"@charset \"x\"; p{a:b}", " p{a:b;}\n"},
        {"b{c:d} @import 'y'; e{f:g}", "b{c:d;}\n e{f:g;}\n"},
        {"} a{b:c}", " a{b:c;}\n"},
        {"[a=\"\xE9\"]{}", "[a=\"\\0000e9\"]{}\n"},
    };
    for (auto const& c : cases) EXPECT_EQ(reparse(c.input), c.expected) << c.input;
}

// The first text stops inside a rule. Its declaration must survive, and the brace that opens the
// second text must not become part of the next selector.
TEST(CssParser, OpenRuleContinuesInTheNextText) {
    Sheet sheet;
    sheet.append(std::string("a{color:red"));
    sheet.append(std::string("}b{x:y}"));
    EXPECT_EQ(sheet.toString(), "a{color:red;}\nb{x:y;}\n");
}

// Specificity is packed into one number: ids times 65536, plus classes, attributes and
// pseudo-classes times 256, plus element names. For div#a.b:first-child span that is 65536 + 2 *
// 256 + 2 = 66050. The universal selector adds nothing.
TEST(CssParser, Specificity) {
    struct Case {
        std::string selector;
        uint32_t expected;
    } cases[] = {
        {"div#a.b:first-child span", 66050}, {"*", 0}, {"a:hover", 257}, {"[x][y]", 512}, {"#a #b", 131072}, {"ul li.c", 258},
    };
    for (auto const& c : cases) {
        Sheet sheet;
        sheet.append(c.selector + "{x:y}");
        // ASSERT stops here if the selector did not produce exactly one rule, because the next
        // line indexes the first element.
        ASSERT_EQ(sheet.rules().size(), 1u) << c.selector;
        EXPECT_EQ(sheet.rules()[0]->selectors().selectors()[0]->specificity(), c.expected) << c.selector;
    }
}

TEST(CssDeclarations, StyleAttributeText) {
    CSS::Declarations list("color: red; font-size: 12px !important; margin:0;;");
    auto const& map = list.declarations();
    // The doubled semicolon at the end must not create an entry with an empty name.
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.at("color").value(), "red");
    EXPECT_TRUE(map.at("font-size").important());
    EXPECT_EQ(list.toString(), "color:red;font-size:12px!important;margin:0;");
    EXPECT_TRUE(CSS::Declarations("").declarations().empty());
}

// The second argument is the length of the raw text, including quotes and backslashes. Quotes are
// stripped and hex escapes decoded: \41 becomes A, and the space ending the escape is consumed
// with it.
TEST(CssString, Decoding) {
    EXPECT_EQ(CSS::String("'a\\41 b'", 8), "aAb");
    EXPECT_EQ(CSS::String("\"\\\"x\"", 5), "\"x");
    EXPECT_EQ(CSS::String("'\\0 a'", 6), "a");
    EXPECT_EQ(CSS::String("'a\\ b'", 6), "ab");
}

// ---- inlining ------------------------------------------------------------------------------

namespace {

// The inliner changes the document in place, so the HTML has to be written after inlinize() to
// show the new style attributes.
std::string inlined(std::string const& css, std::string const& html) {
    Dom::Document document(html.data(), html.size(), "utf-8", false);
    Sheet sheet;
    sheet.append(css);
    sheet.inlinize(document);
    return document.html(false);
}

} // namespace

// The more specific selector wins in either order, so p.a (257) beats p (1); on a tie the later
// rule wins. An important rule beats a more specific plain one, and an existing style attribute
// beats plain rules. Shorthands take part: a stronger padding removes a weaker padding-left, while
// a stronger padding-left is kept and written after padding, since the shorthand would otherwise
// reset it. An element that receives nothing keeps its style text exactly as written, and rules
// inside @media are not inlined.
TEST(CssInliner, Cascade) {
    struct Case {
        std::string css, html, expected;
    } cases[] = {
        {"p{color:red} p.a{color:blue}", "<p class=\"a\">x</p>", "<p class=\"a\" style=\"color:blue;\">x</p>"},
        {"p.a{color:blue} p{color:red}", "<p class=\"a\">x</p>", "<p class=\"a\" style=\"color:blue;\">x</p>"},
        {"p{color:red} p{color:green}", "<p>x</p>", "<p style=\"color:green;\">x</p>"},
        {"p{color:red!important} p.a{color:blue}", "<p class=\"a\">x</p>", "<p class=\"a\" style=\"color:red!important;\">x</p>"},
        {"p{color:red}", "<p style=\"color:green\">x</p>", "<p style=\"color:green;\">x</p>"},
        {"p{color:red !important}", "<p style=\"color:green !important\">x</p>", "<p style=\"color:red!important;\">x</p>"},
        {"td{padding-left:5px}", "<table><tr><td style=\"padding:0\">x</td></tr></table>",
         "<table><tr><td style=\"padding:0;\">x</td></tr></table>"},
        {"td{padding:0}", "<table><tr><td style=\"padding-left:5px\">x</td></tr></table>",
         "<table><tr><td style=\"padding:0;padding-left:5px;\">x</td></tr></table>"},
        {"td.x{padding:10px} td{padding-left:5px}", "<table><tr><td class=\"x\">x</td></tr></table>",
         "<table><tr><td class=\"x\" style=\"padding:10px;\">x</td></tr></table>"},
        {"td{padding:10px} td.x{padding-left:5px}", "<table><tr><td class=\"x\">x</td></tr></table>",
         "<table><tr><td class=\"x\" style=\"padding:10px;padding-left:5px;\">x</td></tr></table>"},
        {"*{margin:0} a:hover{color:red}", "<a style=\"color : blue\">x</a>", "<a style=\"color : blue\">x</a>"},
        {"b:first-child{color:red}", "<div><b>1</b><b>2</b></div><div> <b>3</b></div>",
         "<div><b style=\"color:red;\">1</b><b>2</b></div><div> <b>3</b></div>"},
        {"table[class=\"body\"]{width:1px}", "<table class=\"body\"></table><table class=\"body x\"></table>",
         "<table class=\"body\" style=\"width:1px;\"></table><table class=\"body x\"></table>"},
        {"[disabled]{color:red}", "<input disabled=\"\"><input disabled=\"disabled\">", "<input disabled><input disabled style=\"color:red;\">"},
        {"#Main{color:red} #main{width:1px}", "<div id=\"Main\">a</div><div id=\"main\">b</div>",
         "<div id=\"Main\">a</div><div id=\"main\" style=\"color:red;width:1px;\">b</div>"},
        {"p{color:red}", "<p style=\"color:;width:1px\">x</p>", "<p style=\"color:red;width:1px;\">x</p>"},
        {"[lang|=en]{a:1} [rel~=b]{c:2}", "<p lang=\"en-GB\" rel=\"a b\">x</p><p lang=\"english\" rel=\"ab\">y</p>",
         "<p lang=\"en-GB\" rel=\"a b\" style=\"a:1;c:2;\">x</p><p lang=\"english\" rel=\"ab\">y</p>"},
        {"div > p + p{x:1} div p i{y:2}", "<div><p>a</p><p>b<span><i>c</i></span></p></div>",
         "<div><p>a</p><p style=\"x:1;\">b<span><i style=\"y:2;\">c</i></span></p></div>"},
        {"@media screen{p{color:red}}", "<p>x</p>", "<p>x</p>"},
    };
    // The serialised document ends with a line break that the table rows leave out.
    for (auto const& c : cases) EXPECT_EQ(inlined(c.css, c.html), c.expected + "\n") << c.css << " | " << c.html;
}

TEST(CssInliner, AnswersWhetherAnythingApplied) {
    std::string html = "<p>x</p>";
    Dom::Document document(html.data(), html.size(), "utf-8", false);
    Sheet none, some;
    none.append(std::string("b{color:red}"));
    some.append(std::string("p{color:red}"));
    // Both sheets share one document. The sheet without a match runs first, so its false answer
    // comes from a document that no rule has changed yet.
    EXPECT_FALSE(none.inlinize(document));
    EXPECT_TRUE(some.inlinize(document));
}
