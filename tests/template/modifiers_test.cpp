/*
 * Applies the global modifier objects to values and compares the resulting text, kind, keys or
 * exception. A large table covers ordinary and edge inputs through one helper, which turns the
 * exception for "leave the input alone" into a marker string. Further tests check the type of a
 * result, the selection of ranges and the limit on result size, using a counter of the largest
 * allocation. The clock, the result limit and the locale are shared by the whole process, so each
 * test that changes one puts it back at its end.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include "tools.h"
#include "template/modifiers.h"

using namespace Quillet;

// the largest single allocation since it was last reset (allocations.cpp)
extern std::atomic<size_t> largestAllocation;

namespace {

using Parameters = std::vector<VariantValue>;

// One row of the table. The pointer refers to a global modifier object and owns nothing. A null
// expected text is different from an empty one: the first means that the modifier refused, the
// second that it returned an empty result.
struct Case {
    Modifier* modifier;
    VariantValue input;
    Parameters parameters;
    char const* expected;  // null: the input is kept
};

// Gives the null pointer a name, so that a row says what it expects.
constexpr char const* keeps = nullptr;

// the result text, or "<kept>"
std::string apply(Modifier& modifier, Value const& input, Parameters const& parameters = {}) {
    // A modifier throws NoModification to say that its input should stand. Other exceptions pass
    // through, so a result that is too large is not mistaken for a kept input.
    try {
        return modifier.modify(input, parameters).toString();
    } catch (Modifier::NoModification const&) {
        return "<kept>";
    }
}

// Element i holds i * 10, so from the second element on a key cannot be confused with its value:
// vector(3) holds 0, 10 and 20.
VariantValue vector(int size) {
    VariantValue::Vector elements;
    for (int i = 0; i < size; ++i) elements.emplace_back(static_cast<long>(i * 10));
    return VariantValue(std::move(elements));
}

// Lists the keys in the order of the iterator. A value that gives no iterator yields an empty
// list, because the pointer is tested before use.
std::vector<std::string> keys(VariantValue const& map) {
    std::vector<std::string> seen;
    for (auto it = map.iterator(); it && it->valid(); it->next()) seen.push_back(it->key().toString());
    return seen;
}

int64_t fixedNow() { return 1614861296; }  // 2021-03-04 12:34:56 UTC

} // namespace

TEST(Modifiers, Table) {
    // Several date rows depend on the current time: an empty text gives this moment, "tomorrow"
    // gives Friday 5 March, and "10:00" keeps the day but sets the time. Digits alone are read as
    // seconds since 1970, so "20210304" is 233 full days and a rest, which is 22 August 1970. A
    // date that cannot be read comes back as its own text, and so does a readable one whose format
    // is empty or, at 300 letters, too long.
    setClock(&fixedNow);
    // An offset equal to the length 5 gives an empty text, while 6 or a negative offset keeps the
    // input. A negative length takes the rest, so 1 and -1 give "ello".
    VariantValue const hello("hello");
    // Truncation counts the dots in its limit: 5 leaves 5 - 3 = 2 letters, "He...". With 15, the
    // first 12 characters, "The quick br", are cut back to the last whole word; a true third
    // parameter cuts at exactly 15 instead. A limit smaller than the dots still gives all three.
    // Numbers are rounded, so 1234567.891 without decimals is "1,234,568", and digits are grouped
    // only when a separator is given. The count modifier counts members and not letters, so a text
    // gives 0.
    Case const cases[] = {
        {&Quillet::toupper, VariantValue("Stra\xc3\x9f" "e"), {}, "STRA\xc3\x9f" "E"},
        {&Quillet::tolower, VariantValue("ABC \xc3\x89"), {}, "abc \xc3\x89"},
        {&capitalize, VariantValue("hello world"), {}, "Hello World"},
        {&capitalize, VariantValue("hello  world"), {}, "Hello  World"},
        {&capitalize, VariantValue("x86 cpu"), {}, "x86 Cpu"},
        {&capitalize, VariantValue("x86 cpu"), {VariantValue(true)}, "X86 Cpu"},
        {&capitalize, VariantValue("x86 cpu"), {VariantValue(true), VariantValue(true)}, "x86 Cpu"},
        {&capitalize, VariantValue("go 4wd now"), {}, "Go 4wd Now"},
        {&capitalize, VariantValue("jean-luc o'neil"), {}, "Jean-luc O'neil"},
        {&cat, VariantValue("a"), {VariantValue("b"), VariantValue(1)}, "ab1"},
        {&count_words, VariantValue("Hello , world !"), {}, "2"},
        {&count_words, VariantValue("  h\xc3\xa9llo w\xc3\xb6rld\n"), {}, "2"},
        {&count_characters, VariantValue("a b"), {}, "2"},
        {&count_characters, VariantValue("a b"), {VariantValue(true)}, "3"},
        {&count_paragraphs, VariantValue("a\n\nb"), {}, "2"},
        {&count_paragraphs, VariantValue("a\r\nb"), {}, "2"},
        {&count_paragraphs, VariantValue("ab"), {}, "0"},
        {&_default, VariantValue(""), {VariantValue("n/a")}, "n/a"},
        {&_default, VariantValue(), {VariantValue(5)}, "5"},
        {&_default, VariantValue("x"), {VariantValue("n/a")}, keeps},
        {&_default, VariantValue(""), {}, keeps},
        {&_default, VariantValue(0), {VariantValue("n/a")}, keeps},
        {&escape, VariantValue("<a href='x'>"), {}, "&lt;a href=&apos;x&apos;&gt;"},
        {&escape, VariantValue("<a>"), {VariantValue("url")}, "%3Ca%3E"},
        {&escape, VariantValue("<a>"), {VariantValue("nope")}, "&lt;a&gt;"},
        {&indent, VariantValue("a\nb"), {}, "    a\n    b"},
        {&indent, VariantValue("a\n"), {VariantValue(2), VariantValue("-")}, "--a\n--"},
        {&indent, VariantValue("a\nb"), {VariantValue(-1)}, "a\nb"},
        {&indent, VariantValue("a"), {VariantValue(4294967298L)}, "  a"},  // low 32 bits: 2
        {&replace, VariantValue("aaa"), {VariantValue("a"), VariantValue("aa")}, "aaaaaa"},
        {&replace, VariantValue("a.b.c"), {VariantValue("."), VariantValue("")}, "abc"},
        {&replace, VariantValue("aaa"), {VariantValue(""), VariantValue("x")}, keeps},
        {&replace, VariantValue("aaa"), {VariantValue("a")}, keeps},
        {&nl2br, VariantValue("a\r\nb"), {}, "a\r<br />b"},
        {&spacify, VariantValue("abc"), {}, "a b c"},
        {&spacify, VariantValue("abc"), {VariantValue("--")}, "a--b--c"},
        {&spacify, VariantValue("abc"), {VariantValue("")}, "abc"},
        {&spacify, VariantValue(""), {}, keeps},
        {&spacify, VariantValue(""), {VariantValue("")}, ""},
        {&Quillet::truncate, VariantValue("Hello world"), {VariantValue(5)}, "He..."},
        {&Quillet::truncate, VariantValue("Hello world"), {VariantValue(0)}, ""},
        {&Quillet::truncate, VariantValue("Hello world"), {VariantValue(100)}, "Hello world"},
        {&Quillet::truncate, VariantValue("Hello world"), {VariantValue(-3)}, "Hello world"},
        {&Quillet::truncate, VariantValue("The quick brown fox"), {VariantValue(15)}, "The quick..."},
        {&Quillet::truncate, VariantValue("The quick brown fox"), {VariantValue(15), VariantValue(""), VariantValue(true)},
         "The quick brown"},
        {&Quillet::truncate, VariantValue("The quick brown fox"), {VariantValue(12)}, "The quick..."},
        {&Quillet::truncate, VariantValue("Hello"), {VariantValue(2)}, "..."},
        {&count, VariantValue("abc"), {}, "0"},
        {&count, vector(3), {}, "3"},
        {&Quillet::strlen, VariantValue("h\xc3\xa9llo"), {}, "6"},
        {&empty, VariantValue(VariantValue::Vector{}), {}, "true"},
        {&empty, VariantValue(0), {}, "false"},
        {&empty, VariantValue(""), {}, "true"},
        {&empty, vector(1), {}, "false"},
        {&ucfirst, VariantValue("abc def"), {}, "Abc def"},
        {&ucfirst, VariantValue(""), {}, keeps},
        {&trim, VariantValue("  a b \n"), {}, "a b"},
        {&trim, VariantValue("xxaxx"), {VariantValue("x")}, "a"},
        {&trim, VariantValue(" \t "), {}, ""},
        {&regex_replace, VariantValue("a1b22"), {VariantValue("[0-9]+"), VariantValue("<$0>")}, "a<1>b<22>"},
        {&regex_replace, VariantValue("ab"), {VariantValue("(a)(b)"), VariantValue("$2$1$$")}, "ba$"},
        {&regex_replace, VariantValue("abc"), {VariantValue("("), VariantValue("x")}, keeps},
        {&regex_replace, VariantValue("abc"), {VariantValue("b")}, keeps},
        {&substr, hello, {VariantValue(1), VariantValue(2)}, "el"},
        {&substr, hello, {VariantValue(5)}, ""},
        {&substr, hello, {VariantValue(6)}, keeps},
        {&substr, hello, {VariantValue(-1)}, keeps},
        {&substr, hello, {VariantValue(1), VariantValue(-1)}, "ello"},
        {&substr, hello, {}, keeps},
        {&Quillet::strstr, VariantValue("key:value"), {VariantValue(":")}, ":value"},
        {&Quillet::strstr, VariantValue("key:value"), {VariantValue(":"), VariantValue(true)}, "key"},
        {&Quillet::strstr, VariantValue("key:value"), {}, keeps},
        {&strpos, hello, {VariantValue("l")}, "2"},
        {&strpos, hello, {VariantValue("z")}, "-1"},
        {&strpos, hello, {VariantValue("")}, "0"},
        {&number_format, VariantValue("3.14159"), {VariantValue(2)}, "3.14"},
        {&number_format, VariantValue("abc"), {VariantValue(2)}, "0.00"},
        {&number_format, VariantValue(1234567.891), {VariantValue(2)}, "1234567.89"},
        {&number_format, VariantValue(1234567.891), {VariantValue(2), VariantValue(","), VariantValue(".")},
         "1.234.567,89"},
        {&number_format, VariantValue(1234567.891), {VariantValue(0), VariantValue("."), VariantValue(",")},
         "1,234,568"},
        {&number_format, VariantValue(-1234567), {VariantValue(1), VariantValue(""), VariantValue(" ")},
         "-1 234 567.0"},
        {&number_format, VariantValue(123), {VariantValue(0), VariantValue("."), VariantValue(",")}, "123"},
        {&number_format, VariantValue(1.5), {VariantValue(-1)}, "1.500000"},
        {&number_format, VariantValue(1.5), {}, keeps},
        {&date_format, VariantValue(0), {VariantValue("%Y-%m-%d")}, "1970-01-01"},
        {&date_format, VariantValue("2021-03-04 05:06:07"), {VariantValue("%Y-%m-%d")}, "2021-03-04"},
        {&date_format, VariantValue("not a date"), {VariantValue("%Y-%m-%d")}, "not a date"},
        {&date_format, VariantValue(""), {VariantValue("%Y-%m-%d %H:%M")}, "2021-03-04 12:34"},
        {&date_format, VariantValue("tomorrow"), {VariantValue("%a %d %B")}, "Fri 05 March"},
        {&date_format, VariantValue(1614834367), {}, "Mar  4, 2021"},
        {&date_format, VariantValue("20210304"), {VariantValue("%Y-%m-%d")}, "1970-08-22"},
        {&date_format, VariantValue("2021-03-04"), {VariantValue("")}, "2021-03-04"},
        {&date_format, VariantValue("2021-03-04"), {VariantValue(std::string(300, 'x'))}, "2021-03-04"},
        // what the text leaves open comes from now, what it sets stays; a parse with only
        // a warning is unreadable
        {&date_format, VariantValue("10:00"), {VariantValue("%F %T")}, "2021-03-04 10:00:00"},
        {&date_format, VariantValue("2020-07-15"), {VariantValue("%F %T")}, "2020-07-15 00:00:00"},
        {&date_format, VariantValue("+1 day"), {VariantValue("%F %T")}, "2021-03-05 12:34:56"},
        {&date_format, VariantValue("2021-02-30"), {VariantValue("%F %T")}, "2021-02-30"},
        {&urlencode, VariantValue("a b&c"), {}, "a+b%26c"},
        {&urldecode, VariantValue("a+b%21"), {}, "a b!"},
        {&range_modifier, VariantValue("abc"), {VariantValue(2)}, keeps},
        {&range_modifier, vector(3), {}, keeps},
        {&md5, VariantValue(""), {}, "d41d8cd98f00b204e9800998ecf8427e"},
        {&sha1, VariantValue("abc"), {}, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {&sha256, VariantValue("abc"), {}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {&sha512, VariantValue("abc"), {},
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d44"
         "23643ce80e2a9ac94fa54ca49f"},
        {&base64_encode, VariantValue("hello"), {}, "aGVsbG8="},
        {&base64_decode, VariantValue("aGVsbG8="), {}, "hello"},
    };
    for (auto const& c : cases) {
        // Serves only the failure message, which shows the parameters separated by colons as in a
        // template.
        std::string parameters;
        for (auto const& p : c.parameters) parameters += ":" + p.toString();
        // Null becomes the marker that apply returns. That keeps a refused input apart from a
        // result that happens to have the same text, such as "Hello world" truncated to 100.
        EXPECT_EQ(apply(*c.modifier, c.input, c.parameters), c.expected ? c.expected : "<kept>")
            << c.input.toString() << "|" << typeid(*c.modifier).name() << parameters;
    }
    // Ends the use of the fixed time, so that later tests do not inherit it.
    setClock(nullptr);
}

TEST(Modifiers, ResultKinds) {
    Parameters none;
    // counts are integers, yes-or-no answers booleans, an absent needle the null value
    auto kind = [](VariantValue const& value) -> std::string {
        // Looks at the class of the object inside the variant, because the text alone cannot tell
        // the number 3 from the string "3".
        Value const* held = value.held().get();
        if (dynamic_cast<NumericValue const*>(held)) return "integer";
        if (dynamic_cast<BoolValue const*>(held)) return "boolean";
        if (dynamic_cast<NullValue const*>(held)) return "null";
        if (dynamic_cast<StringValue const*>(held)) return "string";
        if (dynamic_cast<MapValue const*>(held)) return "map";
        return "other";
    };
    EXPECT_EQ(kind(Quillet::strlen.modify(VariantValue("abc"), none)), "integer");
    EXPECT_EQ(kind(strpos.modify(VariantValue("abc"), {VariantValue("z")})), "integer");
    EXPECT_EQ(kind(empty.modify(VariantValue(""), none)), "boolean");
    EXPECT_EQ(kind(Quillet::strstr.modify(VariantValue("abc"), {VariantValue("z")})), "null");
    // The fallback goes in as the integer 5 and comes out as text.
    EXPECT_EQ(kind(_default.modify(VariantValue(), {VariantValue(5)})), "string");
    EXPECT_EQ(kind(range_modifier.modify(vector(3), {VariantValue(1)})), "map");
    // The cast gives null for an object of another class, so equal pointers show that the global
    // object really is a ToUpperModifier.
    EXPECT_EQ(&Quillet::toupper, dynamic_cast<Internal::ToUpperModifier*>(&Quillet::toupper));
    // a modifier does not change its input
    VariantValue input("  x  ");
    trim.modify(input, none);
    EXPECT_EQ(input.toString(), "  x  ");
}

TEST(Modifiers, Range) {
    VariantValue five = vector(5);
    VariantValue firstTwo = range_modifier.modify(five, {VariantValue(2)});
    EXPECT_EQ(keys(firstTwo), (std::vector<std::string>{"0", "1"}));
    // the member itself, not a copy
    EXPECT_EQ(firstTwo.member("1", 1).held(), five.member(size_t(1)).held());
    // With the elements counted from 1, a start of 2 and a length of 3 keep counts 2 to 5, which
    // are the keys 1 to 4. A start of 0 with the same length, as in the next check, ends at count
    // 3 and so at key 2.
    EXPECT_EQ(keys(range_modifier.modify(five, {VariantValue(2), VariantValue(3)})),
              (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(keys(range_modifier.modify(five, {VariantValue(0), VariantValue(3)})),
              (std::vector<std::string>{"0", "1", "2"}));
    // The result is a map whose keys are ordered as text, so "10" and "11" come before "2".
    EXPECT_EQ(keys(range_modifier.modify(vector(12), {VariantValue(12)})),
              (std::vector<std::string>{"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"}));
    // Adding these two would overflow a signed 64-bit number. The expected result is an empty map,
    // neither a crash nor a range that wraps around to the front.
    EXPECT_EQ(keys(range_modifier.modify(five, {VariantValue(INT64_MAX), VariantValue(INT64_MAX)})),
              std::vector<std::string>{});
    // A map is walked in the order of its keys and not as written here, so the first two are "a"
    // and "b".
    VariantValue map(VariantValue::Map{{"b", VariantValue(1)}, {"a", VariantValue(2)}, {"c", VariantValue(3)}});
    EXPECT_EQ(keys(range_modifier.modify(map, {VariantValue(2)})), (std::vector<std::string>{"a", "b"}));
}

TEST(Modifiers, RefuseResultsBeyondTheLimit) {
    // Remembered so that it can be put back below, as the limit applies to all modifiers.
    size_t const limit = Modifier::resultLimit();
    ASSERT_EQ(limit, 16u * 1024 * 1024);
    std::string const megabyte(1 << 20, 'a');
    struct Large {
        Modifier* modifier;
        VariantValue input;
        Parameters parameters;
    };
    // Each row asks for more than 16 MiB, or 16777216 bytes, though no single value passed in is
    // that large. 1000 line breaks with 20000 spaces each are 20 million bytes; 4 MiB of line
    // breaks times the six characters of "<br />" are 24 MiB; 256 KiB of matches times 100 are 25
    // MiB; one megabyte joined with twenty more makes 21 MiB.
    Large const cases[] = {
        {&indent, VariantValue("a"), {VariantValue(2000000000)}},
        {&indent, VariantValue(std::string(1000, '\n')), {VariantValue(20000)}},
        {&number_format, VariantValue(1.5), {VariantValue(2147483647)}},
        {&spacify, VariantValue(megabyte), {VariantValue(std::string(100, ' '))}},
        {&replace, VariantValue(megabyte), {VariantValue("a"), VariantValue(std::string(100, 'b'))}},
        {&nl2br, VariantValue(std::string(4 << 20, '\n')), {}},
        {&regex_replace, VariantValue(std::string(256 << 10, 'a')), {VariantValue("a"), VariantValue(std::string(100, 'x'))}},
        {&cat, VariantValue(megabyte), Parameters(20, VariantValue(megabyte))},
    };
    for (auto const& c : cases) {
        // Reset after the table is built, so that its large inputs do not count and only the work
        // of modify is measured.
        largestAllocation = 0;
        try {
            c.modifier->modify(c.input, c.parameters);
            // Reached only if modify returns, which means that the limit did not stop it.
            ADD_FAILURE() << typeid(*c.modifier).name() << " built a result beyond the limit";
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), "modifier result too large");
        }
        // The exception alone could also come after the oversized result was built. This shows
        // that no single allocation went beyond the limit, with 4096 bytes to spare for overhead.
        EXPECT_LE(largestAllocation.load(), limit + 4096) << typeid(*c.modifier).name();
    }

    Modifier::setResultLimit(10);
    // Two spaces and three letters make 5 of the 10 characters allowed; eight spaces would make 11
    // and must throw.
    EXPECT_EQ(apply(indent, VariantValue("abc"), {VariantValue(2)}), "  abc");
    EXPECT_THROW(indent.modify(VariantValue("abc"), {VariantValue(8)}), std::runtime_error);
    // The result of 1001 characters below is possible only with the old limit back in force.
    Modifier::setResultLimit(limit);
    EXPECT_EQ(apply(indent, VariantValue("a"), {VariantValue(1000)}).size(), 1001u);
}

TEST(Modifiers, RegexTooComplexKeepsTheInput) {
    // a pattern that makes the matcher give up on a long text
    std::string text(40, 'a');
    // The final "b" keeps "$" from matching after the run of letters, and there is no "c" for the
    // other branch. The matcher would have to try a huge number of ways to split 40 letters before
    // it could be sure.
    text += "b";
    EXPECT_EQ(apply(regex_replace, VariantValue(text), {VariantValue("(a*)*$|(a|aa)*c"), VariantValue("x")}),
              "<kept>");
}

TEST(Modifiers, DateFormatWritesEnglishNamesWhateverTheProcessLocale) {
    // a German locale of our own, compiled into the test's temporary directory
    std::string directory = testing::TempDir() + "/quillet-locales";
    // The locale is built on the spot, so the test does not depend on those installed on the
    // machine. The timeout ends localedef after 60 seconds if it hangs.
    std::string command = "mkdir -p " + directory + " && timeout 60 localedef -i de_DE -f UTF-8 " + directory +
                          "/de_DE.UTF-8 >/dev/null 2>&1";
    if (system(command.c_str()) != 0) POSTVANE_TOOL_MISSING("localedef cannot build de_DE here");
    // The C library looks in LOCPATH for locale files, so this has to be set before setlocale is
    // called.
    setenv("LOCPATH", directory.c_str(), 1);
    if (!setlocale(LC_ALL, "de_DE.UTF-8")) {
        // Taken back on this path too, so that later tests do not search the directory.
        unsetenv("LOCPATH");
        POSTVANE_TOOL_MISSING("the German locale does not load");
    }
    // Midnight UTC of the day that "tomorrow" means under fixedNow, so strftime and the modifier
    // format the same date.
    time_t friday = 1614902400;  // 2021-03-05
    struct tm broken;
    // Uses UTC, which keeps the time zone of the machine out of the weekday.
    gmtime_r(&friday, &broken);
    char local[64];
    strftime(local, sizeof local, "%a %B", &broken);
    // Without this check the test could pass merely because German never took effect.
    EXPECT_STREQ(local, "Fr M\xc3\xa4rz");  // the process locale is German indeed

    setClock(&fixedNow);
    // strftime has just written this weekday and month in German, so English names here show that
    // the modifier does not follow the process locale.
    EXPECT_EQ(apply(date_format, VariantValue("tomorrow"), {VariantValue("%a %d %B")}), "Fri 05 March");
    setClock(nullptr);
    // The locale belongs to the whole process; "C" is the one a program starts with.
    setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
}
