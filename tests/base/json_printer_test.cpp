#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>
#include "base/json/function.h"
#include "base/json/printer.h"
#include "base/json/value.h"

using namespace Tavolen::JSON;

namespace {

// the library's own texts of a node: spaced (its printer) and plain (its buffered printer)
std::string librarySpaced(fjson_object* node) {
    std::string text;
    function::dump(node, [](void* out, char const* data, size_t size) -> size_t {
        static_cast<std::string*>(out)->append(data, size);
        return size;
    }, &text);
    return text;
}

std::string libraryPlain(fjson_object* node) {
    std::string text;
    char buffer[64];
    function::dump_buffered(node, 0, buffer, sizeof buffer, [](void* out, char const* data, size_t size) -> size_t {
        static_cast<std::string*>(out)->append(data, size);
        return size;
    }, &text);
    return text;
}

std::string ours(fjson_object* node, bool spaced) {
    std::string text;
    Printer::print(node, spaced, text);
    return text;
}

// gathers what a printer hands on, and the sizes of the pieces
struct Pieces : Processor {
    size_t process(char const* data, size_t size) override {
        text.append(data, size);
        return size;
    }
    std::string text;
};

// random documents of everything the library prints as JSON: nested containers, every
// kind of scalar, strings of ASCII with every control character and the characters the
// library escapes, well-formed UTF-8 of one to four bytes, names with the same
class Documents {
public:
    explicit Documents(unsigned seed) : random_(seed) {}

    fjson_object* make(int depth) {
        switch (pick(depth < 4 ? 9 : 6)) {
        case 0: return nullptr;
        case 1: return function::new_boolean(pick(2) == 1);
        case 2: return function::new_int64(std::int64_t(random_()) - std::int64_t(random_() << 20));
        case 3: return function::new_double(double(std::int64_t(random_() % 2000001) - 1000000) / 64.0);
        case 4:
        case 5: {
            std::string const text = string(pick(5) == 0 ? 6000 : 40);
            return function::new_string_len(text.data(), int(text.size()));
        }
        case 6:
        case 7: {
            fjson_object* object = function::new_object();
            for (int n = pick(6); n > 0; --n) function::object_add(object, string(8).c_str(), make(depth + 1));
            return object;
        }
        default: {
            fjson_object* array = function::new_array();
            for (int n = pick(6); n > 0; --n) function::array_put_idx(array, int(function::array_length(array)), make(depth + 1));
            return array;
        }
        }
    }

private:
    int pick(int n) { return int(random_() % unsigned(n)); }

    std::string string(int longest) {
        static char const* const pieces[] = {"a", "Z", "0", " ", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", "\x01",
                                             "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "{", ":"};
        std::string text;
        for (int n = pick(longest + 1); n > 0; --n) text += pieces[pick(int(sizeof pieces / sizeof *pieces))];
        return text;
    }

    std::mt19937 random_;
};

} // namespace

// Every document prints as the library prints it, in both forms and through a processor
// with buffers of any size, so readers of the texts see no change.
TEST(Printer, WritesTheLibrarysOwnText) {
    Documents documents(20261219);
    for (int round = 0; round < 2000; ++round) {
        Value document = Value::adopted(documents.make(0));
        fjson_object* node = document.object();
        std::string const spaced = librarySpaced(node), plain = libraryPlain(node);
        ASSERT_EQ(ours(node, true), spaced) << round;
        ASSERT_EQ(ours(node, false), plain) << round;
        if (document.type() != fjson_type_string) {
            ASSERT_EQ(document.str(), spaced) << round;
        }
        for (size_t size : {size_t(1), size_t(7), size_t(4096)}) {
            Pieces pieces;
            std::vector<char> buffer(size);
            EXPECT_EQ(Printer::print(node, false, pieces, buffer.data(), size), plain.size());
            ASSERT_EQ(pieces.text, plain) << round << " " << size;
        }
    }
}

TEST(Printer, Table) {
    struct Case {
        char const* text;
        char const* spaced;
        char const* plain;
    };
    Case const cases[] = {
        {"{}", "{ }", "{}"},
        {"[]", "[ ]", "[]"},
        {R"({"a":[1,{},[],null,true,false],"b/\"":"x\/y"})",
         R"({ "a": [ 1, { }, [ ], null, true, false ], "b\/\"": "x\/y" })", R"({"a":[1,{},[],null,true,false],"b\/\"":"x\/y"})"},
        {R"(["\u0001\u001f\b\f\n\r\t\\ é"])", R"([ "\u0001\u001f\b\f\n\r\t\\ é" ])", R"(["\u0001\u001f\b\f\n\r\t\\ é"])"},
        // numbers with a fraction keep the text they were read from
        {"[2.50,-0.5e3,1E2]", "[ 2.50, -0.5e3, 1E2 ]", "[2.50,-0.5e3,1E2]"},
        {"[-9223372036854775808,9223372036854775807]", "[ -9223372036854775808, 9223372036854775807 ]",
         "[-9223372036854775808,9223372036854775807]"},
        // a NUL and bytes outside UTF-8 (as the readers give them back) in a string
        {R"(["a\u0000b","caf\udce9"])", R"([ "a\u0000b", "caf\udce9" ])", R"(["a\u0000b","caf\udce9"])"},
    };
    for (Case const& c : cases) {
        Parsed parsed(c.text);
        EXPECT_EQ(ours(parsed.value().object(), true), c.spaced) << c.text;
        EXPECT_EQ(ours(parsed.value().object(), false), c.plain) << c.text;
    }
    EXPECT_EQ(ours(nullptr, true), "null");
}

// The size of a string's text, counted without writing it, is that of its text
TEST(Printer, PrintedSizeOfAString) {
    std::string const texts[] = {"", "plain", "a/b\"c\\d", std::string("\x01\0\r\n\t\x1f", 6), "caf\xc3\xa9",
                                 "caf\xe9 \xff", "\xc3", std::string(1000, '/')};
    for (auto const& text : texts) {
        Value value(text.data(), text.size());
        EXPECT_EQ(Printer::printed(text.data(), text.size()), ours(value.object(), false).size()) << text;
    }
}

// The library puts ".0" after the exponent of a number it formats itself, which is no
// JSON: the printer leaves it out, and the text reads back as the number.
TEST(Printer, NumberWithAnExponentStaysJson) {
    for (double number : {1e21, 1.5e300, -2.5e-30}) {
        Value value = Value::adopted(function::new_double(number));
        std::string const text = ours(value.object(), true);
        EXPECT_EQ(text.find(".0", text.find_first_of("eE")), std::string::npos) << text;
        EXPECT_DOUBLE_EQ(Parsed(("[" + text + "]").c_str()).value().get(0).floating(), number) << text;
    }
    EXPECT_EQ(ours(Value::adopted(function::new_double(3.0)).object(), true), "3.0");
}

// An object printed past some of its members reads as the object with those members
// removed and printed: random objects, every subset of their names left out (names in
// nested objects stay), and the edges of the spaced form (nothing left, one left).
TEST(Printer, LeavesMembersOut) {
    Documents documents(20261228);
    int objects = 0;
    for (int round = 0; objects < 300 && round < 5000; ++round) {
        Value document = Value::adopted(documents.make(0));
        if (document.type() != fjson_type_object) continue;
        ++objects;
        std::vector<std::string> names;
        document.members([&](char const* name, Value const&) { names.emplace_back(name); });
        // and a name the object lacks
        names.emplace_back("absent");
        for (unsigned mask = 0; mask < (1u << names.size()) && mask < 64; ++mask) {
            std::vector<char const*> left;
            for (size_t i = 0; i < names.size(); ++i)
                if (mask & (1u << i)) left.push_back(names[i].c_str());
            Value removed = document.clone(true);
            for (char const* name : left) removed.unset(name);
            std::string const expected = librarySpaced(removed.object());
            for (size_t size : {size_t(1), size_t(4096)}) {
                Pieces pieces;
                std::vector<char> buffer(size);
                EXPECT_EQ(Printer::print(document.object(), true, pieces, buffer.data(), size, left.data(), left.size()),
                          expected.size());
                ASSERT_EQ(pieces.text, expected) << round << " " << mask;
            }
        }
    }
    EXPECT_EQ(objects, 300);
    struct Case {
        char const* text;
        std::vector<char const*> left;
        char const* printed;
    };
    Case const cases[] = {
        {R"({"mime":"x","body":"y"})", {"mime", "body"}, "{ }"},
        {R"({"mime":"x","id":1})", {"mime", "body"}, R"({ "id": 1 })"},
        {R"({"id":1,"mime":"x"})", {"mime"}, R"({ "id": 1 })"},
        {R"({"a":{"mime":"x"},"mime":"y"})", {"mime"}, R"({ "a": { "mime": "x" } })"},
        {R"(["mime"])", {"mime"}, R"([ "mime" ])"},
        {R"({"a":1})", {}, R"({ "a": 1 })"},
    };
    for (Case const& c : cases) {
        Pieces pieces;
        char buffer[64];
        Printer::print(Parsed(c.text).value().object(), true, pieces, buffer, sizeof buffer, c.left.data(),
                       c.left.size());
        EXPECT_EQ(pieces.text, c.printed) << c.text;
    }
    Pieces pieces;
    Parsed(R"({"mime":"x","key":"k","id":2})").value().dumpto(pieces, {"mime", "key"});
    EXPECT_EQ(pieces.text, R"({ "id": 2 })");
}
