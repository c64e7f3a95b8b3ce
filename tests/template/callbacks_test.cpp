// The run-time callbacks driven directly through the table that precompiled
// libraries receive.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "template/data.h"
#include "template/errors.h"
#include "template/escapers.h"
#include "template/internal/callbacks.h"
#include "template/internal/handler.h"
#include "template/modifiers.h"

using namespace Quillet;
using namespace Quillet::Internal;

namespace {

const quillet_tpl_callbacks& table = Quillet::Internal::callbacks;

class Run : public ::testing::Test {
protected:
    Run() : handler(data, Escaper::get("html")) {}
    // The callbacks hand values around as untyped pointers. This casts one back, so it must be
    // given a non-null pointer to a Value; tests that expect null check for it first.
    const Value& at(const void* value) { return *static_cast<const Value*>(value); }
    const void* number(int64_t value) { return table.transfer_integer(&handler, value); }
    const void* real(double value) { return table.transfer_double(&handler, value); }

    // Declared before `handler`, which is constructed from it, so that it exists first and is
    // destroyed last.
    Data data;
    Handler handler;
};

TEST(CallbackTable, KeepsTheLayoutThatLibrariesRelyOn) {
    // Offsets are counted in pointers, so slot 22 lies at byte 176 where a pointer has 8 bytes. A
    // member inserted, removed or moved ahead of a checked slot shifts it, and a library compiled
    // against the old order would then call the wrong function.
    static_assert(sizeof(quillet_tpl_callbacks) == 44 * sizeof(void*));
    EXPECT_EQ(offsetof(quillet_tpl_callbacks, write), 0u);
    EXPECT_EQ(offsetof(quillet_tpl_callbacks, variable), 22 * sizeof(void*));
    EXPECT_EQ(offsetof(quillet_tpl_callbacks, strcmp), 35 * sizeof(void*));
    EXPECT_EQ(offsetof(quillet_tpl_callbacks, throw_exception), 42 * sizeof(void*));
    EXPECT_EQ(offsetof(quillet_tpl_callbacks, regex), 43 * sizeof(void*));
    // With the size fixed at 44 pointers the table can be walked as an array; an entry left unset
    // fails with its index.
    const void* const* members = reinterpret_cast<const void* const*>(&table);
    for (std::size_t i = 0; i < 44; ++i) EXPECT_NE(members[i], nullptr) << i;
}

TEST_F(Run, FormatsNumbersAndBooleans) {
    // The sum 0.1 + 0.2 is slightly above 0.3 in binary and must still print as "0.3". The sixth
    // decimal of 1.000001 is dropped, 0.0000001 becomes "0" and not an exponent form, and negative
    // zero keeps its sign.
    const struct {
        double value;
        const char* text;
    } doubles[] = {{3.0, "3"},  {2.5, "2.5"}, {0.1 + 0.2, "0.3"}, {0.0000001, "0"}, {-0.0, "-0"},
                   {100.0, "100"}, {1.000001, "1"}, {-2.25, "-2.25"}, {INFINITY, "inf"}};
    for (const auto& c : doubles) {
        // Each output call appends to the same string, so it is emptied between cases.
        handler.output.clear();
        table.output_double(&handler, c.value);
        EXPECT_EQ(handler.output, c.text) << c.value;
    }
    handler.output.clear();
    // Any non-zero int prints as true. INT64_MIN is the edge case for integers, since its
    // magnitude does not fit into int64_t.
    table.output_boolean(&handler, 7);
    table.output_boolean(&handler, 0);
    table.output_integer(&handler, INT64_MIN);
    EXPECT_EQ(handler.output, "truefalse-9223372036854775808");
}

TEST_F(Run, EscapesOnlyWhenAsked) {
    const void* text = table.transfer_string(&handler, "<a&b>", 5);
    // The last argument chooses escaping: 0 writes the text as it is, 1 sends it through the html
    // escaper that the fixture gave the handler.
    table.output(&handler, text, 0);
    table.output(&handler, text, 1);
    EXPECT_EQ(handler.output, "<a&b>&lt;a&amp;b&gt;");
}

TEST_F(Run, ComparesTextsByCommonPartThenSize) {
    // The sizes are passed explicitly, yet "a\0x" and "a\0y" compare equal: the comparison of the
    // common part stops at a zero byte. A null text of size 0 equals another one and sorts before
    // "a".
    const struct {
        const char* left;
        std::size_t leftSize;
        const char* right;
        std::size_t rightSize;
        int sign;
    } cases[] = {
        {"ab", 2, "abc", 3, -1},      {"abc", 3, "ab", 2, 1},   {"abc", 3, "abc", 3, 0}, {"b", 1, "abc", 3, 1},
        {"a\0x", 3, "a\0y", 3, 0},    {nullptr, 0, nullptr, 0, 0}, {nullptr, 0, "a", 1, -1},
    };
    for (const auto& c : cases) {
        int result = table.strcmp(&handler, c.left, c.leftSize, c.right, c.rightSize);
        // Only the sign of the result is promised, so it is reduced to -1, 0 or 1 before the
        // comparison.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.left << " " << c.right;
    }
}

TEST_F(Run, ComputesOnValues) {
    const int64_t big = std::numeric_limits<int64_t>::max();
    struct Case {
        const void* (*operation)(void*, const void*, const void*);
        const void* left;
        const void* right;
        const char* text;  // null: no result
    };
    // Two integers stay integers: -7 / 2 is cut towards zero to -3 with remainder -1. A double on
    // either side makes the quotient a double, but modulo works on whole numbers, so 7.5 modulo 2
    // is 1 and not 1.5. Overflow wraps: the largest integer plus 1 gives the smallest, and the
    // smallest divided by -1 gives itself, where plain signed arithmetic in C++ would be
    // undefined. A zero divisor of either type, negative zero included, gives null.
    const Case cases[] = {
        {table.divide, number(7), number(2), "3"},
        {table.divide, number(-7), number(2), "-3"},
        {table.modulo, number(-7), number(2), "-1"},
        {table.divide, number(7), number(0), nullptr},
        {table.modulo, number(7), number(0), nullptr},
        {table.divide, real(7.0), number(0), nullptr},
        {table.divide, number(7), real(-0.0), nullptr},
        {table.divide, number(7), real(2), "3.5"},
        {table.modulo, real(7.5), number(2), "1"},
        {table.divide, number(INT64_MIN), number(-1), "-9223372036854775808"},
        {table.modulo, number(INT64_MIN), number(-1), "0"},
        {table.plus, number(big), number(1), "-9223372036854775808"},
        {table.minus, number(3), real(0.5), "2.5"},
        {table.multiply, table.transfer_string(&handler, "6", 1), number(7), "42"},
        {table.plus, table.transfer_boolean(&handler, 1), number(1), "2"},
    };
    for (const auto& c : cases) {
        const void* result = c.operation(&handler, c.left, c.right);
        if (!c.text) {
            EXPECT_EQ(result, nullptr) << at(c.left).toString() << " " << at(c.right).toString();
            continue;
        }
        ASSERT_NE(result, nullptr) << c.text;
        EXPECT_EQ(at(result).toString(), c.text);
    }
    // a NaN divisor is not zero
    const void* nan = table.divide(&handler, number(1), real(NAN));
    // The result must be a value that holds NaN, as opposed to the null that marks a division by
    // zero.
    ASSERT_NE(nan, nullptr);
    EXPECT_TRUE(std::isnan(at(nan).toDouble()));
}

TEST_F(Run, LocalsHideTheDataSetForTheRunOnly) {
    data.assign("name", "data");
    // This pointer is taken before the local of the same name exists, and it is bound to another
    // name further down.
    const void* before = table.variable(&handler, "name", 4);
    EXPECT_EQ(at(before).toString(), "data");
    table.assign_string(&handler, "name", 4, "local", 5);
    EXPECT_EQ(at(table.variable(&handler, "name", 4)).toString(), "local");
    // a name that exists nowhere gives the shared empty value, which can be bound too
    const void* missing = table.variable(&handler, "missing", 7);
    // The address is compared, not the text: a failed lookup gives this one object and never null,
    // so its result can be passed on unchecked.
    EXPECT_EQ(missing, &_empty);
    EXPECT_STREQ(table.to_string(&handler, missing), "");
    table.assign(&handler, "other", 5, missing);
    table.assign(&handler, "again", 5, before);
    table.assign_integer(&handler, "number", 6, 4);
    table.assign_double(&handler, "real", 4, 0.5);
    table.assign_boolean(&handler, "flag", 4, 9);
    EXPECT_EQ(at(table.variable(&handler, "number", 6)).toString(), "4");
    EXPECT_EQ(at(table.variable(&handler, "real", 4)).toString(), "0.5");
    EXPECT_EQ(at(table.variable(&handler, "flag", 4)).toString(), "true");
    // Binding a value keeps the pointer itself, so the lookup gives back the same address and not
    // a copy.
    EXPECT_EQ(table.variable(&handler, "again", 5), before);
    // Read from the data set directly, past the handler: the assignments above must have left it
    // untouched.
    EXPECT_EQ(data.value("name", 4)->toString(), "data");
    EXPECT_EQ(data.value("other", 5), nullptr);
}

TEST_F(Run, KeepsTheFirstStringFormOfAValue) {
    int calls = 0;
    // The text grows by one x per call, so its length tells which call produced it.
    data.callback("counter", [&calls]() { return VariantValue(std::string(static_cast<std::size_t>(++calls), 'x')); },
                  false);
    const void* value = table.variable(&handler, "counter", 7);
    const char* first = table.to_string(&handler, value);
    // Equal pointers show that the second request returns the stored text. The size of 1 comes
    // from that text too, as another call would have made it 2.
    EXPECT_EQ(table.to_string(&handler, value), first);
    EXPECT_EQ(table.size(&handler, value), 1u);
    EXPECT_EQ(calls, 1);
    // conversions other than the string form read the value again
    EXPECT_EQ(table.to_integer(&handler, value), 0);
    EXPECT_EQ(calls, 2);
}

TEST_F(Run, IteratesAndReadsMembers) {
    // The keys are given as b, a but come out as a, b: iteration follows the key order, not the
    // order of insertion.
    data.assign("map", VariantValue(VariantValue::Map{{"b", 2}, {"a", 1}}));
    data.assign("list", VariantValue(VariantValue::Vector{"x", "y"}));
    const void* map = table.variable(&handler, "map", 3);
    void* iterator = table.create_iterator(&handler, map);
    std::string seen;
    while (table.valid_iterator(&handler, iterator)) {
        seen += at(table.iterator_key(&handler, iterator)).toString();
        seen += at(table.iterator_value(&handler, iterator)).toString();
        table.iterator_next(&handler, iterator);
    }
    EXPECT_EQ(seen, "a1b2");
    // a scalar has no iterator
    EXPECT_FALSE(table.valid_iterator(&handler, table.create_iterator(&handler, number(5))));
    const void* list = table.variable(&handler, "list", 4);
    EXPECT_EQ(at(table.member_at(&handler, list, 1)).toString(), "y");
    EXPECT_EQ(at(table.member(&handler, map, "b", 1)).toString(), "2");
    EXPECT_EQ(at(table.member_at_value(&handler, map, table.transfer_string(&handler, "a", 1))).toString(), "1");
    // The list has two elements, so "9" names none. The result is an empty value and not null,
    // otherwise `at` could not read it.
    EXPECT_EQ(at(table.member(&handler, list, "9", 1)).toString(), "");
}

class Throwing : public Modifier {
public:
    // The parameters choose among three outcomes: none throws an ordinary error, a true first one
    // declines the change, and otherwise the result is the number of parameters.
    VariantValue modify(const Value&, const std::vector<VariantValue>& parameters) override {
        if (parameters.empty()) throw std::logic_error("modifier failed");
        if (parameters.front().toBoolean()) throw NoModification();
        return VariantValue(static_cast<long>(parameters.size()));
    }
};

TEST_F(Run, AppliesModifiers) {
    Throwing throwing;
    data.modifier("throwing", &throwing);
    const void* input = table.transfer_string(&handler, "abc", 3);
    void* upper = table.modifier(&handler, "upper", 5);
    ASSERT_NE(upper, nullptr);
    EXPECT_EQ(at(table.modify_variable(&handler, input, upper, nullptr)).toString(), "ABC");
    // a name the data set does not know leaves the value itself
    void* unknown = table.modifier(&handler, "nosuch", 6);
    EXPECT_EQ(unknown, nullptr);
    // A null modifier is accepted and gives back the input pointer itself, so a template with an
    // unknown modifier goes on with the unchanged value.
    EXPECT_EQ(table.modify_variable(&handler, input, unknown, nullptr), input);

    void* modifier = table.modifier(&handler, "throwing", 8);
    // The append call returns the list it was given, which lets it be nested. The true parameter
    // makes the modifier throw NoModification, which the callback turns into the input pointer.
    void* keep = table.params_append_boolean(&handler, table.create_params(&handler, 1), 1);
    EXPECT_EQ(table.modify_variable(&handler, input, modifier, keep), input);
    void* three = table.create_params(&handler, 0);  // appends beyond the announced count
    // The first parameter is 0 and so false, which leads the modifier to return the count, 3.
    table.params_append_integer(&handler, three, 0);
    table.params_append_double(&handler, three, 1.5);
    table.params_append_string(&handler, three, nullptr, 0);
    EXPECT_EQ(at(table.modify_variable(&handler, input, modifier, three)).toString(), "3");
    // The opaque parameter list is a vector of values, and a null string of size 0 arrives in it
    // as an empty text.
    EXPECT_EQ(static_cast<std::vector<VariantValue>*>(three)->size(), 3u);
    EXPECT_TRUE(static_cast<std::vector<VariantValue>*>(three)->at(2).toString().empty());
    // A null list reaches the modifier as an empty one. Its logic_error passes through the table
    // unchanged; only NoModification is absorbed.
    EXPECT_THROW(table.modify_variable(&handler, input, modifier, nullptr), std::logic_error);
}

TEST_F(Run, MatchesPatternsAnywhere) {
    // Zero means a match here, the reverse of a truth value. "o w" is found in the middle, while
    // "^e" stays tied to the start of "hello".
    EXPECT_EQ(table.regex(&handler, "hello world", 11, "o w", 3), 0);
    EXPECT_NE(table.regex(&handler, "hello", 5, "^e", 2), 0);
    EXPECT_EQ(table.regex(&handler, nullptr, 0, "^$", 2), 0);
    try {
        table.regex(&handler, "x", 1, "(", 1);
        FAIL() << "a bad pattern must fail";
    } catch (const RunTimeError& error) {
        EXPECT_STREQ(error.what(), "RunTimeError: Invalid regular expression");
    }
    // Unlike the one-step call above, which throws, compiling a bad pattern returns null, and
    // releasing null is allowed.
    EXPECT_EQ(quillet_tpl_regex_compile(&handler, "[", 1), nullptr);
    quillet_tpl_regex_release(&handler, nullptr);
    void* regex = quillet_tpl_regex_compile(&handler, "b+", 2);
    ASSERT_NE(regex, nullptr);
    // This function returns true on a match, the opposite sense of the table's regex entry.
    EXPECT_TRUE(quillet_tpl_regex_match(&handler, regex, "abbc", 4));
    EXPECT_FALSE(quillet_tpl_regex_match(&handler, regex, "ac", 2));
    quillet_tpl_regex_release(&handler, regex);
    // The handler keeps the compiled patterns, and a release takes the pattern out of its
    // collection.
    EXPECT_TRUE(handler.regexes.empty());
    // one left unreleased goes with the run
    quillet_tpl_regex_compile(&handler, "x", 1);
}

TEST_F(Run, ReportsFailures) {
    // Marking a failure does not throw; the message is only stored, and a later one replaces it.
    table.mark_failed(&handler, "first");
    table.mark_failed(&handler, "second");
    EXPECT_EQ(handler.error, "second");
    try {
        table.throw_exception(&handler, "Zero division error");
        FAIL() << "must throw";
    } catch (const RunTimeError& error) {
        EXPECT_STREQ(error.what(), "RunTimeError: Zero division error");
    }
}

TEST(RunOutput, RefusesOutputBeyondTheLimit) {
    std::size_t previous = Handler::outputLimit();
    EXPECT_EQ(previous, std::size_t{64} << 20);
    Handler::setOutputLimit(8);
    Data data;
    Handler handler(data, Escaper::get("raw"));
    // A handler takes its limit when it is constructed, so the process-wide value can be put back
    // at once. This handler keeps 8, and later tests see the former limit even if a check below
    // fails.
    Handler::setOutputLimit(previous);
    // Exactly 8 bytes still fit. The next single digit would make 9, so it is refused as a whole
    // and the earlier output stays as it was.
    table.write(&handler, "12345678", 8);
    try {
        table.output_integer(&handler, 9);
        FAIL() << "must refuse";
    } catch (const RunTimeError& error) {
        EXPECT_STREQ(error.what(), "RunTimeError: output limit exceeded");
    }
    EXPECT_EQ(handler.output, "12345678");
}

}  // namespace
