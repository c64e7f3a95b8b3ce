// The C source of precompiled template libraries, as text.
#include <gtest/gtest.h>

#include <string>

#include "template/errors.h"
#include "template/internal/ccode.h"
#include "template/internal/expressions.h"
#include "template/source.h"

using namespace Quillet;
using namespace Quillet::Internal;

namespace {

// Pointer and length go into the Buffer, so a text with a zero byte inside arrives whole. A syntax
// error leaves this call as a CompileError.
std::string source(const std::string& text, int version = 1) {
    return CCode(Buffer(text.data(), text.size(), version)).text();
}

// The search resumes one byte after each hit, so overlapping matches count: "aa" is found twice in
// "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(CSource, WritesTheFileLayout) {
    EXPECT_EQ(source(""),
              "#include <quillet/callbacks.h>\n"
              "void show_template(struct quillet_tpl_callbacks *callbacks, void *userdata) {\n"
              "}\n"
              "int personalized = 0;\n"
              "const char *mode = \"raw\";\n");
    // The numbers are byte lengths: 5 for "Hello", 1 for the name "a". With {escape} and a
    // variable in the text, both trailing lines differ from those of the empty template.
    std::string text = source("{escape}Hello{$a}");
    EXPECT_NE(text.find("callbacks->write(userdata,\"Hello\",5);\n"), std::string::npos) << text;
    EXPECT_NE(text.find("callbacks->output(userdata,callbacks->variable(userdata,\"a\",1),1);\n"), std::string::npos);
    EXPECT_NE(text.find("int personalized = 1;\nconst char *mode = \"html\";\n"), std::string::npos);
}

TEST(CSource, EscapesTextsAndCountsUnescapedBytes) {
    // The lengths count bytes before escaping: the first text has 9 bytes but more characters once
    // written. A zero byte becomes a full three-digit octal escape, because a shorter one would
    // swallow the digits 1 and 2 after it. The second question mark is escaped so that no trigraph
    // forms, and byte 0xff passes unchanged. The split literals here keep this test's own compiler
    // from the same misreadings.
    const struct {
        std::string text;
        std::string written;
    } cases[] = {
        {"a\"b\\c\td\ne", "\"a\\\"b\\\\c\\td\\ne\",9"},
        {std::string("\0" "12", 3), "\"\\00012\",3"},
        {"\a\b\v\f\r'", "\"\\a\\b\\v\\f\\r\\'\",6"},
        {"?" "?=\xff", "\"?\\?=\xff\",4"},
    };
    for (const auto& c : cases) {
        std::string text = source(c.text);
        EXPECT_NE(text.find("callbacks->write(userdata," + c.written + ");"), std::string::npos) << text;
    }
}

TEST(CSource, WritesLiterals) {
    // An empty string literal is written as NULL with length 0. Numbers normally get fifteen
    // decimals; the tiny one gets 17 significant digits, enough to read the same double back.
    std::string text = source("{$a == ''}{2.5 + 1.0e-20}{3 - -2}");
    EXPECT_NE(text.find("NULL,0"), std::string::npos) << text;
    EXPECT_NE(text.find("2.500000000000000"), std::string::npos) << text;
    // fifteen decimals would make this zero
    EXPECT_NE(text.find("9.9999999999999995e-21"), std::string::npos) << text;
    EXPECT_NE(text.find("quillet_tpl_isub(3,(-2))"), std::string::npos) << text;
}

TEST(CSource, GivesEachLoopABlockAndAnIterator) {
    std::string text = source("{foreach $a as $k => $v}{foreach $v in $b}x{/foreach}{foreachelse}e{/foreach}");
    // Both loops use the same variable name, so each needs its own declaration in its own block.
    EXPECT_EQ(occurrences(text, "void *iterator = callbacks->create_iterator("), 2u) << text;
    EXPECT_NE(text.find("if (!callbacks->valid_iterator(userdata,iterator)) {\n"
                        "callbacks->write(userdata,\"e\",1);\n"
                        "} else {\n"
                        "while (callbacks->valid_iterator(userdata,iterator)) {\n"
                        "callbacks->assign(userdata,\"k\",1,callbacks->iterator_key(userdata,iterator));\n"
                        "callbacks->assign(userdata,\"v\",1,callbacks->iterator_value(userdata,iterator));\n"),
              std::string::npos)
        << text;
    // The inner loop names no key, so only the outer one asks for it.
    EXPECT_EQ(occurrences(text, "iterator_key"), 1u);
}

TEST(CSource, NestsModifiersAndParameters) {
    std::string text = source("{$a|replace:'x':'y'|upper}");
    // The leftmost modifier is the innermost call, so "replace" runs before "upper". Parameters
    // nest the same way, with "x" appended before "y". A modifier without parameters gets NULL.
    EXPECT_NE(text.find("callbacks->modify_variable(userdata,callbacks->modify_variable(userdata,"
                        "callbacks->variable(userdata,\"a\",1),callbacks->modifier(userdata,\"replace\",7),"
                        "callbacks->params_append_string(userdata,callbacks->params_append_string(userdata,"
                        "callbacks->create_params(userdata,2),\"x\",1),\"y\",1)),"
                        "callbacks->modifier(userdata,\"upper\",5),NULL)"),
              std::string::npos)
        << text;
}

TEST(CSource, EvaluatesEachOperandOnce) {
    // Operands are calls into the host, so writing one twice, say for a zero check and again for
    // the division, would run it twice.
    const struct {
        const char* text;
        const char* once;  // appears exactly once
    } cases[] = {
        {"{$a.b == 'x'}", "callbacks->member("},
        {"{$a|upper == 'x'}", "callbacks->modify_variable("},
        {"{$a / $b}", "callbacks->divide("},
        {"{$a % $b + $c}", "callbacks->modulo("},
        {"{1 / $a.b}", "callbacks->member("},
        {"{1.5 / $a.b}", "callbacks->member("},
    };
    for (const auto& c : cases) EXPECT_EQ(occurrences(source(c.text), c.once), 1u) << source(c.text);
    // both sides of "and" and "or" run
    std::string text = source("{if $a and $b or $c}x{/if}");
    // The C operators would skip the right side when the left one decides.
    EXPECT_EQ(text.find("&&"), std::string::npos) << text;
    EXPECT_EQ(text.find("||"), std::string::npos) << text;
    EXPECT_NE(source("{1 / $a}").find("Zero division error"), std::string::npos);
}

TEST(CSource, RefusesValueTypedParametersAndBadText) {
    // Reports a type that the parameter writer has no code for.
    class ValueLiteral : public Literal {
    public:
        Type type() const override { return Type::Value; }
    };
    CCode code(Buffer("", 0));
    Parameters parameters(new ValueLiteral);
    try {
        code.parameters(&parameters);
        FAIL() << "must refuse";
    } catch (const CompileError& error) {
        EXPECT_STREQ(error.what(), "Compile error: Unknown typed values are currently unsupported");
        // This error is not tied to a place in the text, hence -1.
        EXPECT_EQ(error.line(), -1);
    }
    try {
        source("a\nb\n{$a $b}");
        FAIL() << "must refuse";
    } catch (const CompileError& error) {
        EXPECT_EQ(error.line(), 3);
    }
}

}  // namespace
