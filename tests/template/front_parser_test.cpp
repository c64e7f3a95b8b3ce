/*
 * Feeds template texts to the parser and compares either the compile error or a trace of the tree
 * with an expected string. One helper parses, a second turns the thrown error into text, and a
 * third walks the tree with a recording generator and returns what it saw. Syntax errors therefore
 * show up while parsing, and conversions that a node does not offer only during the walk. The last
 * tests look at the properties a tree keeps, such as its mode, and at the bound on nesting.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "recording_generator.h"
#include "template/errors.h"
#include "template/internal/syntaxtree.h"
#include "template/source.h"

using namespace Quillet::Internal;
using QuilletTest::RecordingGenerator;

namespace {

// Throws Quillet::CompileError when the text does not parse. The buffer is a temporary that ends
// with the parse call, while callers walk the tree later, so the tree must not depend on the
// buffer.
std::unique_ptr<SyntaxTree> parseText(const std::string& text, int version = 1) {
    auto tree = std::make_unique<SyntaxTree>();
    parse(*tree, Quillet::Buffer(text.data(), text.size(), version));
    return tree;
}

// the compile error of a text, or "" when it parses
std::string errorOf(const std::string& text, int version = 1) {
    try {
        parseText(text, version);
    } catch (const Quillet::CompileError& error) {
        // what() includes the "Compile error at line" part, so the tables hold the full message
        // and check the line number with it.
        return error.what();
    }
    return "";
}

// what the recording generator saw of the parsed text
std::string traceOf(const std::string& text, int version = 2) {
    auto tree = parseText(text, version);
    RecordingGenerator generator;
    tree->generate(&generator);
    // A failure here is reported with the text, but the trace is still returned and compared by
    // the caller.
    EXPECT_EQ(generator.pending(), 0u) << text;
    return generator.trace();
}

const std::string expected = "Syntax error, expected one of the following tokens ";

TEST(QuilletParser, SyntaxErrors) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The tokens that can open a statement inside a block. A closing tag is not among them, which
    // is why an empty body is an error.
    const std::string blockStart = expected + "[RAW EXPRESSION IF FOREACH ASSIGN]";
    const std::vector<Case> cases = {
        // blocks may not be empty
        {"{if $a}{/if}", "Compile error at line 1: " + blockStart},
        {"{if $a}x{else}{/if}", "Compile error at line 1: " + blockStart},
        {"{foreach $l as $v}{/foreach}", "Compile error at line 1: " + blockStart},
        {"{$a $b}", "Compile error at line 1: " + expected +
                        "[OR AND EQ NE REGEX LT LE GT GE PLUS MINUS MULTIPLY DIVIDE MOD END_BRACES]"},
        // modifier parameters are literals
        {"{$a|upper:$b}", "Compile error at line 1: " + expected + "[INTEGER DOUBLE MINUS TRUE FALSE STRING]"},
        // a minus belongs to a literal number only
        {"{-$a}", "Compile error at line 1: " + expected + "[INTEGER DOUBLE]"},
        // mode tags only as the very first token
        {"Hello {escape}x", "Compile error at line 1: " + expected + "[$ RAW EXPRESSION IF FOREACH ASSIGN]"},
        // the text ends inside a tag or before a statement
        {"{$a|}", "Compile error at line 1: Parse failure"},
        {"{$a", "Compile error at line 1: Parse failure"},
        {"{mode=html}", "Compile error at line 1: Parse failure"},
        {"{escape}", "Compile error at line 1: Parse failure"},
        {"x\n{if $a}y", "Compile error at line 2: Parse failure"},
        {"a\nb\n{if $a}{/if}", "Compile error at line 3: " + blockStart},
        {"a\n{$a ~}", "Compile error at line 2: Unknown token"},
        // only a plain variable name can be assigned to
        {"{$x.y = 1}", "Compile error at line 1: " + expected +
                           "[OR AND EQ NE REGEX LT LE GT GE PLUS MINUS MULTIPLY DIVIDE MOD END_BRACES]"},
        // a parenthesised expression cannot be filtered
        {"{($a)|upper}", "Compile error at line 1: " + expected +
                             "[OR AND EQ NE REGEX LT LE GT GE PLUS MINUS MULTIPLY DIVIDE MOD END_BRACES]"},
        {"{/if}", "Compile error at line 1: " + expected + "[MODE ESCAPE RAW EXPRESSION IF FOREACH ASSIGN]"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.error) << c.text;
}

TEST(QuilletParser, VersionOneSelectsTheFirstScannerAnyOtherTheSecond) {
    // The first scanner reads "=~" as "=" and then stops at the "~", so this error comes from
    // scanning and not from the grammar.
    EXPECT_EQ(errorOf("{$a =~ 'x'}", 1), "Compile error at line 1: Unknown token");
    for (int version : {2, 0, 7, -1}) EXPECT_EQ(errorOf("{$a =~ 'x'}", version), "") << version;
}

// In a trace, calls nest as the tree does, doubles end in "d", booleans are 1 or 0, text literals
// stand in single quotes, and statements are joined with "; ".
TEST(QuilletParser, GroupingAndConversions) {
    struct Case {
        std::string text;
        std::string trace;
    };
    // Equality takes its conversion from both sides. Two plain variables are compared as strings,
    // while "$a == 5" reads $a as an integer. In "$a == $b == $c" the left side is itself a
    // comparison, so $c is read as a boolean. A variable plus or minus an integer stays on
    // pointers, but a double operand turns both sides into doubles, as in "$a - -5.5". Where a
    // number is needed, a quoted literal gives its leading digits: '12ab' * 2 uses 12, and 'abc'
    // counts as 0.
    const std::vector<Case> cases = {
        {"Hello {$name}!", "raw(Hello ); output(var(name)); raw(!)"},
        // precedence and associativity
        {"{1 + 2 * 3}", "writeNumeric(integerPlus(1,integerMultiply(2,3)))"},
        {"{10 - 4 - 3}", "writeNumeric(integerMinus(integerMinus(10,4),3))"},
        {"{(10 - 4) / 2 % 4}", "writeNumeric(integerModulo(integerDivide(integerMinus(10,4),2),4))"},
        {"{$a == $b == $c}", "writeBoolean(equals(equals(string(var(a)),string(var(b))),bool(var(c))))"},
        {"{$x == 1 < 2}", "writeBoolean(equals(bool(var(x)),lesser(1,2)))"},
        {"{not $a and $b}", "writeBoolean(booleanAnd(negateBoolean(bool(var(a))),bool(var(b))))"},
        {"{not $a == $b}", "writeBoolean(negateBoolean(equals(string(var(a)),string(var(b)))))"},
        {"{$a or $b and $c}", "writeBoolean(booleanOr(bool(var(a)),booleanAnd(bool(var(b)),bool(var(c)))))"},
        {"{$a =~ 'x' or 1}", "writeBoolean(booleanOr(regex(string(var(a)),'x'),1))"},
        // a minus belongs to a literal number
        {"{$a - 5}", "writeValue(pointerMinus(var(a),pointerInteger(5)))"},
        {"{-5}", "writeNumeric(-5)"},
        {"{$a - -5.5}", "writeDouble(doubleMinus(double(var(a)),-5.5d))"},
        // filters bind tightest and chains nest
        {"{$a + $b|upper}", "writeValue(pointerPlus(var(a),modifiers(var(b),upper)))"},
        {"{not $a|m}", "writeBoolean(negateBoolean(modifiersBoolean(modifiers(var(a),m))))"},
        {"{$a|m1:1:-2.5:'x':true|m2}", "outputFilter(modifiers(modifiers(var(a),m1[1,-2.5d,'x',1]),m2))"},
        {"{$a|m.x}", "output(member(modifiers(var(a),m),x))"},
        {"{$a|raw}", "outputFilter(modifiers(var(a),raw))"},
        {"{5|upper}", "outputFilter(modifiers(pointerString('5'),upper))"},
        {"{true|upper}", "outputFilter(modifiers(pointerString(''),upper))"},
        {"{$a|m == 'x'}", "writeBoolean(equals(modifiersString(modifiers(var(a),m)),'x'))"},
        {"{$a|m > 1}", "writeBoolean(greater(modifiersDouble(modifiers(var(a),m)),1))"},
        // literals
        // ("{true}" alone is a brace, letters and a brace: an unknown tag)
        {"{true }{(false)}", "writeBoolean(1); writeBoolean(0)"},
        {"{'<b>'}", "writeString('<b>')"},
        {"{1.50}", "writeDouble(1.5d)"},
        {"{7 % 2.9}", "writeNumeric(integerModulo(7,2))"},
        {"{1.5 + 1}", "writeDouble(doublePlus(1.5d,1d))"},
        {"{'12ab' + 1}", "writeValue(pointerPlus(pointerString('12ab'),pointerInteger(1)))"},
        {"{'12ab' * 2 == 1}", "writeBoolean(equals(integerMultiply(12,2),1))"},
        {"{$a == ''}{$a != 0.0}{$a == true}",
         "writeBoolean(equals(string(var(a)),'')); writeBoolean(notEquals(double(var(a)),0d)); "
         "writeBoolean(equals(bool(var(a)),1))"},
        {"{'abc' < 'abd'}", "writeBoolean(lesser(0,0))"},
        {"{1 == 1.0}", "writeBoolean(equals(1d,1d))"},
        {"{'a' == 'a'}", "writeBoolean(equals('a','a'))"},
        {"{$a == 5}", "writeBoolean(equals(int(var(a)),5))"},
        {"{$a >= 1.5}{$a lte 'x'}", "writeBoolean(greaterEquals(double(var(a)),1.5d)); writeBoolean(lesser(double(var(a)),0))"},
        {"{$x = $a and $b}{$y = $a and 'x' == 'y'}",
         "assign(x,booleanAnd(bool(var(a)),bool(var(b)))); assign(y,booleanAnd(bool(var(a)),equals('x','y')))"},
        {"{$a|m == ($b and $c)}", "writeBoolean(equals(modifiersBoolean(modifiers(var(a),m)),booleanAnd(bool(var(b)),bool(var(c)))))"},
        // members
        {"{$a.b[0][$k]['x'][1.5]}",
         "output(memberByString(memberByString(memberByValue(memberAt(member(var(a),b),0),var(k)),'x'),'1.5'))"},
        {"{$a[1 + 1]}", "output(memberAt(var(a),integerPlus(1,1)))"},
        // statements
        {"{if $a}x{elseif $b}y{else}z{/if}",
         "if(bool(var(a))); raw(x); else; if(bool(var(b))); raw(y); else; raw(z); endif; endif"},
        {"{if $a}x{elseif $b}y{endif}", "if(bool(var(a))); raw(x); else; if(bool(var(b))); raw(y); endif; endif"},
        {"{foreach $users as $id => $user}{$user}{foreachelse}none{/foreach}",
         "foreach(var(users),id,user); output(var(user)); foreachelse; raw(none); endforeach"},
        {"{foreach $user in $users.list}x{/foreach}", "foreach(member(var(users),list),,user); raw(x); endforeach"},
        {"{foreach $m as $v}x{/foreach}", "foreach(var(m),,v); raw(x); endforeach"},
        {"{assign 5 to $x}{assign 'a' to $y}{assign 2.5 to $z}{assign true to $b}{assign $a to $c}",
         "assign(x,5); assign(y,'a'); assign(z,2.5d); assign(b,1); assign(c,var(a))"},
        {"{$x = '5'}{$x + 1}", "assign(x,'5'); writeValue(pointerPlus(var(x),pointerInteger(1)))"},
        {"{$x = $a.b}", "assign(x,member(var(a),b))"},
        {"{literal}{$a}{/literal}", "raw({$a})"},
        {"{mode=html}x{$a}", "raw(x); output(var(a))"},
    };
    for (const auto& c : cases) {
        // The try sits inside the loop, so a case that throws is reported with its text and the
        // remaining cases still run.
        try {
            EXPECT_EQ(traceOf(c.text), c.trace) << c.text;
        } catch (const std::exception& error) {
            ADD_FAILURE() << c.text << ": " << error.what();
        }
    }
}

// These texts parse without an error. The exception comes only when the walk asks a node for a
// type it does not provide, so a parse alone would not show it.
TEST(QuilletParser, ConversionsThatNodesDoNotOffer) {
    struct Case {
        std::string text;
        std::string conversion;
    };
    // Grouping decides which conversion is missing. "(not $a) + 1" adds to a negation, which has
    // no pointer form; "not $a + 1" negates a sum, which has no boolean form.
    const std::vector<Case> cases = {
        {"{(not $a) + 1}", "toPointer"},
        {"{not $a + 1}", "toBoolean"},
        {"{(not $a) % 2}", "toInteger"},
        {"{1.5 + ($a == 1)}", "toDouble"},
        {"{$a[not $b]}", "toString"},
        {"{$a =~ ($b < 1)}", "toString"},
    };
    for (const auto& c : cases) {
        // The "=~" case needs version 2, as the first scanner cannot read that operator.
        auto tree = parseText(c.text, 2);
        RecordingGenerator generator;
        try {
            tree->generate(&generator);
            // Reached only if generate returns; the expected exception skips it.
            ADD_FAILURE() << c.text << " generated";
        } catch (const Quillet::CompileError& error) {
            EXPECT_EQ(error.line(), -1);
            EXPECT_EQ(std::string(error.what()), "Compile error: Default internal " + c.conversion + " implementation called")
                << c.text;
        }
    }
    // a filter asked for an integer reads its result value as one
    auto tree = parseText("{if $a|m == 0}x{/if}");
    RecordingGenerator generator;
    // The filter's result stands next to an integer literal here, so it is read as an integer, a
    // conversion that filters do offer, unlike the nodes in the table above.
    EXPECT_NO_THROW(tree->generate(&generator));
}

TEST(QuilletParser, ModeAndPersonalized) {
    struct Case {
        std::string text;
        std::string mode;
        bool personalized;
    };
    // The mode keeps the case in which it was written, so "{MODE=Url}" gives "Url", and without a
    // tag it is "raw". Reading a variable makes a tree personalized, as does taking a member of a
    // filter result: "{5|m.x}" does, "{5|upper}" does not. Assigning a literal to a variable
    // leaves the flag off.
    const std::vector<Case> cases = {
        {"{mode=html}x", "html", false},
        {"{MODE=Url}{$a}", "Url", true},
        {"{escape}x", "html", false},
        {"x{$a}", "raw", true},
        {"{5|upper}", "raw", false},
        {"{assign 5 to $x}", "raw", false},
        {"{$x = 1}", "raw", false},
        {"{foreach $v in $list}x{/foreach}", "raw", true},
        {"{$a.b}", "raw", true},
        {"{5|m.x}", "raw", true},
        {"{5|m[0]}", "raw", true},
        {"{if 1}x{/if}", "raw", false},
    };
    for (const auto& c : cases) {
        auto tree = parseText(c.text);
        EXPECT_EQ(tree->mode(), c.mode) << c.text;
        EXPECT_EQ(tree->personalized(), c.personalized) << c.text;
    }
    // an empty text gives no tree at all
    auto empty = parseText("");
    // Callers that use statements() must allow for null, which is what an empty text leaves
    // behind. generate copes with that and records nothing.
    EXPECT_EQ(empty->statements(), nullptr);
    EXPECT_EQ(empty->mode(), "raw");
    EXPECT_FALSE(empty->personalized());
    RecordingGenerator generator;
    empty->generate(&generator);
    EXPECT_EQ(generator.trace(), "");
}

std::string repeat(const std::string& text, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) result += text;
    return result;
}

TEST(QuilletParser, NestingIsBounded) {
    // each level of an if holds three parser stack entries
    EXPECT_EQ(errorOf(repeat("{if $a}", 300) + "x" + repeat("{/if}", 300)), "");
    // At three entries a level, the 300 levels above need about 900 and pass, while 400 levels
    // need about 1200 and fail, so the limit lies between the two.
    EXPECT_EQ(errorOf(repeat("{if $a}", 400) + "x" + repeat("{/if}", 400)), "Compile error at line 1: Stack overflow");
    // An open parenthesis waits on the stack until its partner arrives, and a "not" waits for its
    // operand, so 1200 of either go past the same limit without any block.
    EXPECT_EQ(errorOf("{" + repeat("(", 1200) + "1" + repeat(")", 1200) + "}"), "Compile error at line 1: Stack overflow");
    EXPECT_EQ(errorOf("{" + repeat("not ", 1200) + "1}"), "Compile error at line 1: Stack overflow");

    // left-associative chains keep the parser stack flat, but the tree they
    // build is as deep as they are long: the same bound applies
    EXPECT_EQ(errorOf("{1" + repeat(" + 1", 900) + "}"), "");
    // Each repetition puts one more node on top of the tree, be it an operator, a filter, a member
    // or an index. A walk over such a tree would recurse just as deep, which is why length counts
    // as nesting here, while the 900 additions above still fit.
    EXPECT_EQ(errorOf("{1" + repeat(" + 1", 5000) + "}"), "Compile error at line 1: Stack overflow");
    EXPECT_EQ(errorOf("{$a" + repeat("|m", 5000) + "}"), "Compile error at line 1: Stack overflow");
    EXPECT_EQ(errorOf("{$a" + repeat(".b", 5000) + "}"), "Compile error at line 1: Stack overflow");
    EXPECT_EQ(errorOf("{$a" + repeat("[1]", 5000) + "}"), "Compile error at line 1: Stack overflow");

    // long flat lists are not nesting
    auto tree = parseText(repeat("x{$a}\n", 5000) + "{$a|m:" + repeat("1:", 5000) + "1}");
    // Ends the test on a null pointer, because the next check dereferences it.
    ASSERT_NE(tree->statements(), nullptr);
    // "x", then 5000 times {$a} and the raw text after it, then the filter
    EXPECT_EQ(tree->statements()->statements().size(), 10002u);
}

}  // namespace
