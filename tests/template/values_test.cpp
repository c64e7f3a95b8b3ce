#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include "template/values.h"

using namespace Quillet;

namespace {

struct Conversion {
    VariantValue value;
    char const* text;
    int64_t integer;
    bool boolean;
    double real;
    bool floating;
};

std::vector<std::pair<std::string, std::string>> walk(Value const& container) {
    std::vector<std::pair<std::string, std::string>> seen;
    for (auto it = container.iterator(); it && it->valid(); it->next())
        seen.emplace_back(it->key().toString(), it->value().toString());
    return seen;
}

using Members = std::initializer_list<std::pair<std::string const, VariantValue>>;

bool isNull(VariantValue const& value) { return dynamic_cast<NullValue const*>(value.held().get()) != nullptr; }

} // namespace

TEST(Values, Conversions) {
    Conversion const cases[] = {
        {VariantValue(), "", 0, false, 0.0, false},
        {VariantValue(true), "true", 1, true, 1.0, false},
        {VariantValue(false), "false", 0, false, 0.0, false},
        {VariantValue(-42), "-42", -42, true, -42.0, false},
        {VariantValue(2.5), "2.5", 2, true, 2.5, true},
        {VariantValue(3.0), "3", 3, true, 3.0, true},
        {VariantValue(0.0), "0", 0, false, 0.0, true},
        {VariantValue(100.0), "100", 100, true, 100.0, true},
        {VariantValue(1.0e-6), "0", 0, true, 1.0e-6, true},
        {VariantValue(-0.25), "-0.25", 0, true, -0.25, true},
        {VariantValue(0.5), "0.5", 0, true, 0.5, true},
        {VariantValue(-1.9), "-1.9", -1, true, -1.9, true},
        {VariantValue("12abc"), "12abc", 12, true, 12.0, false},
        {VariantValue(" 1.5x"), " 1.5x", 1, true, 1.5, false},
        {VariantValue("0"), "0", 0, false, 0.0, false},
        {VariantValue("0.0"), "0.0", 0, true, 0.0, false},
        {VariantValue(""), "", 0, false, 0.0, false},
        {VariantValue("abc"), "abc", 0, true, 0.0, false},
        {VariantValue("9223372036854775808"), "9223372036854775808", 0, true, 9223372036854775808.0, false},
        {VariantValue("-9223372036854775808"), "-9223372036854775808", INT64_MIN, true, -9223372036854775808.0, false},
        {VariantValue("1e999"), "1e999", 1, true, 0.0, false},
        {VariantValue(std::string("a\0b", 3)), nullptr, 0, true, 0.0, false},
        {VariantValue(VariantValue::Vector{}), "", 0, false, 0.0, false},
        {VariantValue({VariantValue(1)}), "", 0, true, 0.0, false},
        {VariantValue(VariantValue::Map{}), "", 0, false, 0.0, false},
        {VariantValue(std::make_shared<State>()), "", 0, false, 0.0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value.toString());
        if (c.text) {
            EXPECT_EQ(c.value.toString(), c.text);
        }
        EXPECT_EQ(c.value.toNumeric(), c.integer);
        EXPECT_EQ(c.value.toInteger(), c.integer);
        EXPECT_EQ(c.value.toBoolean(), c.boolean);
        EXPECT_EQ(c.value.toDouble(), c.real);
        EXPECT_EQ(c.value.arithmeticFloat(), c.floating);
    }
    EXPECT_EQ(VariantValue(std::string("a\0b", 3)).toString().size(), 3u);
}

TEST(Values, DoublesWithoutAnIntegerForm) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(VariantValue(nan).toString(), "nan");
    EXPECT_TRUE(VariantValue(nan).toBoolean());
    EXPECT_EQ(VariantValue(nan).toInteger(), 0);
    EXPECT_EQ(VariantValue(1e300).toInteger(), 0);
    EXPECT_EQ(VariantValue(-std::numeric_limits<double>::infinity()).toString(), "-inf");
    // a value that needs many digits still fits the text form
    EXPECT_EQ(VariantValue(1e300).toString().size(), 301u);
}

TEST(Values, MembersByNamePositionAndKey) {
    VariantValue shared("shared");
    VariantValue map(Members{{"1", shared}, {"x", VariantValue(7)}, {"1.5", VariantValue("dotted")}});
    VariantValue vector{VariantValue("zero"), VariantValue("one"), VariantValue("two"), VariantValue("three"),
                        VariantValue("four")};

    // the map hands out the member it holds, not a copy
    EXPECT_EQ(map.member("1", 1).held(), shared.held());
    EXPECT_EQ(map.member(size_t(1)).held(), shared.held());
    EXPECT_EQ(map.member(VariantValue(1)).held(), shared.held());
    // a map always looks a key up by its text
    EXPECT_TRUE(isNull(map.member(VariantValue(true))));
    EXPECT_EQ(map.member(VariantValue(1.5)).toString(), "dotted");
    EXPECT_TRUE(isNull(map.member("missing", 7)));
    EXPECT_EQ(map.memberCount(), 3u);

    struct Lookup {
        VariantValue key;
        char const* expected;  // null: the null value
    };
    Lookup const byKey[] = {
        {VariantValue(1), "one"},
        {VariantValue(true), "one"},
        {VariantValue(false), "zero"},
        {VariantValue(1.5), "one"},  // the name "1.5", read as position 1
        {VariantValue("2"), "two"},
        {VariantValue("x"), nullptr},
        {VariantValue("-1"), nullptr},
        {VariantValue("4294967297"), nullptr},  // beyond 32 bits
        {VariantValue(5), nullptr},
        {VariantValue(-1), nullptr},
        {VariantValue(), nullptr},
        {map, nullptr},
        {vector, nullptr},
    };
    for (auto const& c : byKey) {
        SCOPED_TRACE(c.key.toString());
        VariantValue found = vector.member(c.key);
        if (c.expected) {
            EXPECT_EQ(found.toString(), c.expected);
        } else {
            EXPECT_TRUE(isNull(found));
        }
    }
    EXPECT_EQ(vector.member("1", 1).toString(), "one");
    EXPECT_TRUE(isNull(vector.member(size_t(5))));

    // scalars have no members
    for (VariantValue scalar : {VariantValue(), VariantValue(true), VariantValue(3), VariantValue(1.5), VariantValue("s")}) {
        EXPECT_EQ(scalar.memberCount(), 0u);
        EXPECT_TRUE(isNull(scalar.member("0", 1)));
        EXPECT_TRUE(isNull(scalar.member(size_t(0))));
        EXPECT_TRUE(isNull(scalar.member(VariantValue(0))));
        EXPECT_EQ(scalar.iterator(), nullptr);
    }
}

TEST(Values, IterationOrderAndSnapshot) {
    VariantValue::Map members{{"b", VariantValue(1)}, {"a", VariantValue(2)}, {"B", VariantValue(3)}};
    VariantValue map(members);
    EXPECT_EQ(walk(map), (std::vector<std::pair<std::string, std::string>>{{"B", "3"}, {"a", "2"}, {"b", "1"}}));

    VariantValue vector{VariantValue("x"), VariantValue("y"), VariantValue("z")};
    EXPECT_EQ(walk(vector), (std::vector<std::pair<std::string, std::string>>{{"0", "x"}, {"1", "y"}, {"2", "z"}}));

    // an iteration keeps working on what it started with
    VariantValue::Vector elements{VariantValue(1), VariantValue(2)};
    VectorValue container(elements);
    auto it = container.iterator();
    elements.clear();
    int count = 0;
    for (; it->valid(); it->next()) ++count;
    EXPECT_EQ(count, 2);
}

TEST(Values, VariantConstructionAndAssignment) {
    char const* none = nullptr;
    EXPECT_TRUE(isNull(VariantValue(none)));
    EXPECT_TRUE(isNull(VariantValue(none, 4)));
    EXPECT_TRUE(isNull(VariantValue(nullptr)));
    EXPECT_EQ(VariantValue("abcdef", 3).toString(), "abc");
    EXPECT_EQ(VariantValue(short(-3)).toInteger(), -3);
    EXPECT_EQ(VariantValue(-3000000000L).toInteger(), -3000000000L);
    EXPECT_TRUE(isNull(VariantValue(std::shared_ptr<Value>())));

    VariantValue repeated(Members{{"k", VariantValue("first")}, {"k", VariantValue("second")}});
    EXPECT_EQ(repeated.memberCount(), 1u);
    EXPECT_EQ(repeated.member("k", 1).toString(), "first");

    VariantValue::Vector elements{VariantValue("e")};
    VariantValue copied(elements);
    EXPECT_EQ(copied.member(size_t(0)).held(), elements[0].held());

    VariantValue original("old");
    VariantValue copy = original;
    EXPECT_EQ(copy.held(), original.held());
    original = 5;
    EXPECT_EQ(original.toInteger(), 5);
    EXPECT_EQ(copy.toString(), "old");
    copy = "new";
    EXPECT_EQ(copy.toString(), "new");
    copy = VariantValue::Map{{"a", VariantValue(1)}};
    EXPECT_EQ(copy.memberCount(), 1u);
}

TEST(Values, StateGivesTheClockAsNow) {
    State state;
    setClock(+[]() -> int64_t { return 1614834367; });
    EXPECT_EQ(state.member("now", 3).toInteger(), 1614834367);
    EXPECT_EQ(VariantValue(std::make_shared<State>()).member(VariantValue("now")).toInteger(), 1614834367);
    EXPECT_TRUE(isNull(state.member("Now", 3)));
    EXPECT_TRUE(isNull(state.member("nowx", 4)));
    setClock(nullptr);
    EXPECT_NEAR(static_cast<double>(state.member("now", 3).toInteger()), static_cast<double>(time(nullptr)), 5.0);
}
