#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>
#include "base/json/function.h"
#include "base/json/utf8.h"
#include "base/json/value.h"
#include "jsonsplits.h"

using namespace Tavolen::JSON;

namespace {

// every document of these tests also checks that its text parses alike in two pieces
Value json(char const* text) {
    return Testing::Json::parsedChecked(text);
}

// collects printed pieces
class Collector : public Processor {
public:
    size_t process(char const* data, size_t size) override {
        pieces.emplace_back(data, size);
        text.append(data, size);
        return size;
    }
    std::vector<std::string> pieces;
    std::string text;
};

} // namespace

TEST(JsonValue, ConstructorsMakeTheirTypes) {
    EXPECT_EQ(Value().type(), fjson_type_null);
    EXPECT_EQ(Value(true).type(), fjson_type_boolean);
    EXPECT_EQ(Value(1).type(), fjson_type_int);
    EXPECT_EQ(Value(int64_t(1) << 40).numeric(), int64_t(1) << 40);
    EXPECT_EQ(Value(size_t(7)).type(), fjson_type_int);
    EXPECT_EQ(Value(1.5).type(), fjson_type_double);
    EXPECT_EQ(Value("x").type(), fjson_type_string);
    EXPECT_EQ(Value(static_cast<char const*>(nullptr)).type(), fjson_type_null);
    EXPECT_EQ(Value(static_cast<char const*>(nullptr), 3).type(), fjson_type_null);
    EXPECT_EQ(Value(fjson_type_object).str(), "{ }");
    EXPECT_EQ(Value(fjson_type_array).size(), 0u);
    EXPECT_EQ(Value(fjson_type_int).str(), "0");
    EXPECT_EQ(Value(fjson_type_string).str(), "");
    EXPECT_EQ(Value(fjson_type(42)).type(), fjson_type_null);

    // a sized text keeps its NUL bytes; a length of 0 is the empty string
    Value binary("a\0b", 3);
    EXPECT_EQ(binary.size(), 3u);
    EXPECT_EQ(binary.str(), std::string("a\0b", 3));
    EXPECT_EQ(Value("abc", 0).str(), "");
    EXPECT_EQ(Value(std::string("xy")).str(), "xy");
}

TEST(JsonValue, NullPrintsAsNullOnlyThroughStr) {
    Value null;
    EXPECT_EQ(null.c_str(), nullptr);
    EXPECT_EQ(null.str(), "null");
    EXPECT_STREQ(Value(12).c_str(), "12");
    EXPECT_STREQ(Value("text").c_str(), "text");
}

TEST(JsonValue, TypedAccessors) {
    struct Case {
        char const* text;
        int64_t numeric;
        double floating;
        bool boolean;
        size_t size;
    };
    Case const cases[] = {
        {"null", 0, 0.0, false, 0},
        {"true", 1, 1.0, true, 4},
        {"false", 0, 0.0, false, 5},
        {"12345", 12345, 12345.0, true, 5},
        {"0", 0, 0.0, false, 1},
        {"2.9", 2, 2.9, true, 3},
        {"-2.9", -2, -2.9, true, 4},
        {"0.5", 0, 0.5, false, 3},
        {"\"12abc\"", 12, 12.0, true, 5},
        {"\"abc\"", 0, 0.0, true, 3},
        {"\"  -7x\"", -7, -7.0, true, 5},
        {"\"\"", 0, 0.0, true, 0},
        {"\"false\"", 0, 0.0, true, 5},
        {"\"99999999999\"", 2147483647, 99999999999.0, true, 11},
        {"\"-99999999999\"", -2147483648LL, -99999999999.0, true, 12},
        {"[]", 0, 0.0, false, 0},
        {"[1,2,3]", 0, 0.0, false, 3},
        {"{\"a\":1}", 0, 0.0, false, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        Value value = json(c.text);
        EXPECT_EQ(value.numeric(), c.numeric);
        EXPECT_DOUBLE_EQ(value.floating(), c.floating);
        EXPECT_EQ(value.boolean(), c.boolean);
        EXPECT_EQ(value.size(), c.size);
    }
}

TEST(JsonValue, Equality) {
    struct Case {
        char const* a;
        char const* b;
        bool equal;
    };
    Case const cases[] = {
        {"1", "1.0", false},
        {"1", "1", true},
        {"1.5", "1.5", true},
        {"null", "null", true},
        {"true", "false", false},
        {"\"a\"", "\"a\"", true},
        {"\"a\"", "\"ab\"", false},
        {"{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}", true},
        {"{\"a\":1,\"b\":2}", "{\"a\":1,\"c\":2}", false},
        {"{\"a\":1}", "{\"a\":1,\"b\":2}", false},
        {"{\"a\":null}", "{\"b\":null}", false},
        {"[1,2]", "[2,1]", false},
        {"[1,[2,{\"x\":[null]}]]", "[1,[2,{\"x\":[null]}]]", true},
        {"[]", "{}", false},
        {"0", "false", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(json(c.a).equals(json(c.b)), c.equal);
        EXPECT_EQ(json(c.b).equals(json(c.a)), c.equal);
    }
    EXPECT_TRUE(Value().equals(Value()));
    EXPECT_FALSE(Value(std::nan("")).equals(Value(std::nan(""))));
    EXPECT_FALSE(Value("a\0b", 3).equals(Value("a\0c", 3)));
}

TEST(JsonValue, Contains) {
    Value object = json(R"({"present": null, "5": 1})");
    EXPECT_TRUE(object.contains("present"));
    EXPECT_FALSE(object.contains("absent"));
    EXPECT_TRUE(object.contains(Value(5)));
    EXPECT_TRUE(object.contains(Value("present")));
    EXPECT_FALSE(object.contains(Value()));

    Value array = json(R"(["x", "y", null, 3])");
    EXPECT_TRUE(array.contains("y"));
    EXPECT_FALSE(array.contains("z"));
    EXPECT_TRUE(array.contains(static_cast<char const*>(nullptr)));
    EXPECT_TRUE(array.contains(Value(3)));
    EXPECT_FALSE(array.contains(Value(3.0)));

    EXPECT_FALSE(Value("present").contains("present"));
    EXPECT_FALSE(Value().contains("x"));
}

TEST(JsonValue, MemberAndElementAccess) {
    Value array = json("[10, 20]");
    EXPECT_EQ(array.get(0).numeric(), 10);
    EXPECT_EQ(array.get(1).numeric(), 20);
    EXPECT_EQ(array.get(-1).type(), fjson_type_null);
    EXPECT_EQ(array.get(2).type(), fjson_type_null);
    Value object = json(R"({"a": {"b": 1}})");
    EXPECT_EQ(object.get(0).type(), fjson_type_null);
    EXPECT_EQ(object["a"]["b"].numeric(), 1);
    EXPECT_EQ(object["missing"]["b"].type(), fjson_type_null);
    EXPECT_EQ(array["a"].type(), fjson_type_null);

    std::vector<std::string> names;
    json(R"({"z": 1, "a": 2, "m": 3})").members([&](char const* name, Value const& value) {
        names.push_back(name + std::to_string(value.numeric()));
    });
    EXPECT_EQ(names, (std::vector<std::string>{"z1", "a2", "m3"}));
}

TEST(JsonValue, HandlesShareNodes) {
    Value string("text");
    Value other = string;
    string.set("a", Value(1));
    EXPECT_EQ(string.str(), R"({ "a": 1 })");
    EXPECT_EQ(other.str(), "text");

    Value object = json(R"({"a": 1})");
    Value alias = object;
    object.append(Value(2));
    EXPECT_EQ(object.str(), "[ 2 ]");
    EXPECT_EQ(alias.str(), R"({ "a": 1 })");

    // changes through one handle show in every handle of the node
    Value same = alias;
    same.set("b", Value(2));
    EXPECT_TRUE(alias.contains("b"));
    same.unset("a");
    EXPECT_FALSE(alias.contains("a"));

    Value forced = json("[1]");
    forced.force(fjson_type_array);
    EXPECT_EQ(forced.size(), 1u);
    forced.force(fjson_type_object);
    EXPECT_EQ(forced.str(), "{ }");
    forced.force(fjson_type_null);
    EXPECT_EQ(forced.type(), fjson_type_null);

    Value self = json("{}");
    self = self;
    EXPECT_EQ(self.type(), fjson_type_object);
}

TEST(JsonValue, StoredNodesAreSharedClonesAreNot) {
    Value a = json(R"({"x": 1})");
    Value b(fjson_type_object);
    b.set("shared", a);
    b.set("copy", a.clone(true));
    a.set("y", Value(2));
    EXPECT_TRUE(b["shared"].contains("y"));
    EXPECT_FALSE(b["copy"].contains("y"));

    Value original = json(R"({"inner": {"k": 1}, "list": [1, {"z": 0}]})");
    Value shallow = original.clone(false);
    shallow["inner"].set("added", Value(true));
    shallow.set("top", Value(1));
    EXPECT_TRUE(original["inner"].contains("added"));
    EXPECT_FALSE(original.contains("top"));

    Value deep = original.clone(true);
    EXPECT_TRUE(deep.equals(original));
    deep["list"].get(1).set("z", Value(9));
    EXPECT_EQ(original["list"].get(1)["z"].numeric(), 0);
    EXPECT_EQ(Value().clone(true).type(), fjson_type_null);
    EXPECT_EQ(Value(int64_t(1) << 50).clone(true).numeric(), int64_t(1) << 50);
}

// Names written in the program are kept by address; such a member is read, replaced,
// removed, copied and printed like any other, and freed without its name (the
// sanitizer build would see a wrong free).
TEST(JsonValue, MembersNamedByTheProgram) {
    Value object(fjson_type_object);
    object.set(Tavolen::JSON::Name("state"), Value("sent"));
    object.set(Tavolen::JSON::Name("code"), Value(250));
    object.set("state", Value("replaced"));
    object.set(Tavolen::JSON::Name("code"), Value(251));
    EXPECT_EQ(object.str(), R"({ "state": "replaced", "code": 251 })");
    Value copy = object.clone(true);
    object.unset("state");
    EXPECT_FALSE(object.contains("state"));
    EXPECT_EQ(copy["state"].str(), "replaced");
    EXPECT_TRUE(Parsed(object.str()).value().equals(json(R"({"code": 251})")));
    Value scalar(1);
    scalar.set(Tavolen::JSON::Name("now"), Value(true));
    EXPECT_EQ(scalar["now"].boolean(), true);
}

TEST(JsonParsing, WholeTexts) {
    struct Case {
        char const* text;
        char const* printed;   // null: a null document
        char const* error;     // the exception's text, when it throws
    };
    Case const cases[] = {
        {"", nullptr, nullptr},
        {"  ", nullptr, nullptr},
        {"123", "123", nullptr},
        {"12.5", "12.5", nullptr},
        {"-7", "-7", nullptr},
        {"\"s\"", "s", nullptr},
        {"{", nullptr, nullptr},
        {"[1,", nullptr, nullptr},
        {"{}", "{ }", nullptr},
        {" [1, {\"a\": null}] ", "[ 1, { \"a\": null } ]", nullptr},
        {"{}x", nullptr, "extraneous characters at offset 2"},
        {"[1,}", nullptr, "extraneous characters at offset 3"},
        {"x", nullptr, "extraneous characters at offset 0"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        Testing::Json::expectSplitsAgree(c.text);
        if (c.error) {
            try {
                Parsed parsed(c.text);
                ADD_FAILURE() << "no exception";
            } catch (std::runtime_error const& error) {
                EXPECT_STREQ(error.what(), c.error);
            }
            EXPECT_EQ(parse(c.text, std::strlen(c.text)).type(), c.text[0] == '{' ? fjson_type_object : fjson_type_null);
            continue;
        }
        Parsed parsed(c.text);
        if (c.printed) {
            EXPECT_EQ(parsed.value().str(), c.printed);
        } else {
            EXPECT_EQ(parsed.value().type(), fjson_type_null);
        }
        Value lenient = parse(c.text, std::strlen(c.text));
        EXPECT_TRUE(lenient.equals(parsed.value()));
    }
    EXPECT_EQ(Parsed("123").value().type(), fjson_type_int);
    EXPECT_EQ(Parsed("12.5").value().type(), fjson_type_double);
    EXPECT_EQ(Parsed(std::string("[1]")).value().size(), 1u);
}

TEST(JsonParsing, SizedTextsOfLengthZeroRunToTheirNul) {
    // a length of 0 with text means: up to the terminating NUL
    EXPECT_EQ(Parsed("{}", 0).value().str(), "{ }");
    EXPECT_EQ(parse("{}x", 0).type(), fjson_type_object);
    try {
        Parsed parsed("{}x", 0);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "extraneous characters at offset 2");
    }
    Tokenizer tokenizer;
    EXPECT_EQ(tokenizer.parse("[1, 2]", 0).size(), 2u);
    // without text there is nothing to read
    EXPECT_EQ(parse(nullptr, 0).type(), fjson_type_null);
    EXPECT_EQ(Parsed(nullptr, 0).value().type(), fjson_type_null);
    EXPECT_EQ(Parsed("", 0).value().type(), fjson_type_null);
    EXPECT_EQ(Parsed(std::string()).value().type(), fjson_type_null);
    // otherwise only the given bytes count
    EXPECT_EQ(Parsed("[1]xyz", 3).value().str(), "[ 1 ]");
    EXPECT_EQ(parse("{}x", 3).type(), fjson_type_object);
    EXPECT_EQ(parse("123456", 3).numeric(), 123);
}

// Numbers that are not JSON, or that the library would read only in part or change,
// fail the strict form; the lenient form keeps the library's leniency.
TEST(JsonParsing, StrictFormRefusesWhatIsNotAJsonNumber) {
    struct Case {
        char const* text;
        char const* error;  // null: accepted
    } const cases[] = {
        {"[1+2]", "invalid number at offset 1"},
        {"-01", "invalid number at offset 0"},
        {"[01]", "invalid number at offset 1"},
        {"1.", "invalid number at offset 0"},
        {"[1.]", "invalid number at offset 1"},
        {"[1e]", "invalid number at offset 1"},
        {"[1e+]", "invalid number at offset 1"},
        {"NaN", "invalid number at offset 0"},
        {"[nan]", "invalid number at offset 1"},
        {"{\"a\": Infinity}", "invalid number at offset 6"},
        {"[-Infinity]", "invalid number at offset 1"},
        {"[+1]", "extraneous characters at offset 1"},
        {"[0, -0, 0.5e-3, 1E+2, -12.25, 123456789012]", nullptr},
        // words inside strings and comments are not numbers
        {"[\"1+2\", \"NaN\"] /* -01 */", nullptr},
        // the library's leniency stays: trailing commas, comments, single quotes
        {"[1, 2,]", nullptr},
        {"{\"a\": 1,}", nullptr},
        {"// line\n[1] /* block */", nullptr},
        {"['single']", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        Testing::Json::expectSplitsAgree(c.text);
        try {
            Value value = Parsed(c.text).value();
            EXPECT_EQ(c.error, nullptr) << "accepted as " << value.str();
            EXPECT_TRUE(value.equals(parse(c.text, 0)));
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), c.error ? c.error : "(accepted)");
        }
    }
    EXPECT_EQ(parse("[1, 2,]", 0).size(), 2u);
    EXPECT_EQ(parse("['single']", 0).get(0).str(), "single");
    EXPECT_EQ(parse("/* c */ {\"a\": 1,}", 0).get("a").numeric(), 1);
}

// The member that the top object gives twice is named by the reading itself, whatever
// quotes, escapes or comments stand between (an empty name too); the document keeps the
// later value. Members of inner objects, and names that only look alike, are none.
TEST(JsonParsing, TheRepeatedMemberOfTheTopObject) {
    struct Case {
        char const* text;
        char const* repeated;  // null: none
        char const* kept;      // the member's value in the document
    };
    Case const cases[] = {
        {R"({"a": 1, "b": 2})", nullptr, nullptr},
        {R"({"a": 1, "a": 2})", "a", "2"},
        {R"({"a": 1, "b": {"c": 1, "c": 2}, "d": [{"e": 1, "e": 2}]})", nullptr, nullptr},
        {R"({"ip": 1, "\u0069p": 2})", "ip", "2"},
        {R"({"a": 1, "b": 1, "b": 2, "a": 3})", "b", "2"},
        {R"({'a': 1, 'a': 2})", "a", "2"},
        {R"({"a": 1, 'a': 2})", "a", "2"},
        {R"({"a": 1, /* "c" */ "a": 2})", "a", "2"},
        {"{\"a\": 1, // \"y\"\n \"a\": 2}", "a", "2"},
        {R"({"a": "\"a\": 1", "b": 1, /* "a": */ "c": 2,})", nullptr, nullptr},
        {R"({"x\u00e9": 1, "xé": 2})", "xé", "2"},
        {R"([{"a": 1, "a": 2}])", nullptr, nullptr},
        // the empty name is a name: in the plain form and in the library's
        {R"({"": 1, "": 2})", "", "2"},
        {R"({"": 1, '': 2})", "", "2"},
        {R"({"": 1})", nullptr, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed parsed(c.text);
        ASSERT_EQ(parsed.repeated().has_value(), c.repeated != nullptr);
        if (c.repeated) {
            EXPECT_EQ(*parsed.repeated(), c.repeated);
            EXPECT_EQ(parsed.value().get(c.repeated).str(), c.kept);
        }
    }
}

// JSON's white space is the blank, tab, line feed and carriage return alone: a vertical
// tab or a form feed between tokens fails the strict form (the library would take it
// for white space, and a member given twice would hide behind it), wherever it stands;
// inside strings and comments it is no white space. The lenient form keeps it.
TEST(JsonParsing, StrictFormTakesOnlyJsonWhiteSpace) {
    struct Case {
        std::string text;
        char const* error;  // null: accepted
    } const cases[] = {
        {"{\"a\"\v: 1, \"a\": 2}", "invalid white space at offset 4"},
        {"{\"a\"\f: 1}", "invalid white space at offset 4"},
        {"{\"a\":\v1}", "invalid white space at offset 5"},
        {"[1,\f2]", "invalid white space at offset 3"},
        {"\f[1]", "invalid white space at offset 0"},
        {"[1]\v", "invalid white space at offset 3"},
        {"{'a'\v: 1}", "invalid white space at offset 4"},
        {"[1 /* \v\f */, 2]", nullptr},
        {"[\"\\f\", 1]", nullptr},
        {" \t\r\n[1, \t\r\n2] \t\r\n", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            Value value = Parsed(c.text).value();
            EXPECT_EQ(c.error, nullptr) << "accepted as " << value.str();
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), c.error ? c.error : "(accepted)");
        }
    }
    EXPECT_EQ(parse("{\"a\"\v: 1}", 0).get("a").numeric(), 1);
}

TEST(JsonParsing, ParsedDocumentOutlivesParser) {
    Value kept;
    {
        Parsed parsed(R"({"a": [1, 2]})");
        kept = parsed.value()["a"];
    }
    EXPECT_EQ(kept.size(), 2u);
}

TEST(JsonTokenizer, DocumentsInPieces) {
    Tokenizer tokenizer;
    EXPECT_EQ(tokenizer.parse("{\"a\": [1,", 9).type(), fjson_type_null);
    EXPECT_EQ(tokenizer.parse(" 2]", 3).type(), fjson_type_null);
    EXPECT_EQ(tokenizer.parse("", 0).type(), fjson_type_null);   // an empty piece adds nothing
    Value document = tokenizer.parse("}", 1);
    EXPECT_EQ(document.str(), R"({ "a": [ 1, 2 ] })");
    EXPECT_FALSE(tokenizer.error());

    // a bare number is complete once something follows it
    tokenizer.reset();
    EXPECT_EQ(tokenizer.parse("42", 2).type(), fjson_type_null);
    EXPECT_EQ(tokenizer.parse(" ", 1).numeric(), 42);

    // every split of a document gives it back from the last piece
    std::string text = R"({"list": [1, 2.5, "x\"y", null, true], "o": {"k": "v"}})";
    for (size_t split = 1; split < text.size(); ++split) {
        tokenizer.reset();
        EXPECT_EQ(tokenizer.parse(text.data(), split).type(), fjson_type_null) << split;
        Value whole = tokenizer.parse(text.data() + split, text.size() - split);
        EXPECT_TRUE(whole.equals(Parsed(text).value())) << split;
    }
    EXPECT_EQ(tokenizer.parse(nullptr, 5).type(), fjson_type_null);
}

TEST(JsonTokenizer, ReportsParseErrorsUntilReset) {
    Tokenizer tokenizer;
    EXPECT_EQ(tokenizer.parse("[1,", 3).type(), fjson_type_null);
    EXPECT_FALSE(tokenizer.error());
    EXPECT_EQ(tokenizer.parse("}", 1).type(), fjson_type_null);
    EXPECT_TRUE(tokenizer.error());
    tokenizer.reset();
    EXPECT_FALSE(tokenizer.error());
    EXPECT_EQ(tokenizer.parse("[1]", 3).size(), 1u);
    EXPECT_FALSE(tokenizer.error());
}

// A document of null is a document, not an error: what follows it is checked as after
// any other document.
TEST(JsonTokenizer, NullIsADocument) {
    for (std::string const& text : {std::string("null "), std::string(" null\n"), std::string("\tnull\t")}) {
        SCOPED_TRACE(text);
        Tokenizer tokenizer;
        EXPECT_EQ(tokenizer.parse(text.data(), text.size()).type(), fjson_type_null);
        EXPECT_FALSE(tokenizer.error());
        tokenizer.parse("  ", 2);
        EXPECT_FALSE(tokenizer.error());
        tokenizer.parse("x", 1);
        EXPECT_TRUE(tokenizer.error());
    }
    // in pieces: the word waits for what ends it
    Tokenizer pieces;
    EXPECT_EQ(pieces.parse("nu", 2).type(), fjson_type_null);
    EXPECT_EQ(pieces.parse("ll", 2).type(), fjson_type_null);
    EXPECT_EQ(pieces.parse("\n", 1).type(), fjson_type_null);
    EXPECT_FALSE(pieces.error());
    pieces.reset();
    EXPECT_EQ(pieces.parse("[null]", 6).size(), 1u);
    EXPECT_FALSE(pieces.error());
}

// Texts whose cut points once changed the result: an escaped surrogate pair, escapes,
// numbers and words at the end of a piece, text after the document.
TEST(JsonTokenizer, EverySplitGivesTheWholeTextsResult) {
    char const* const texts[] = {
        "[\"\\uD801\\uDC37\"]",
        "{\"k\\u00e9y\": \"\\uD83D\\uDE00 \\uD801\\uDC37 x\\\" \\\\ \\/ \\n\"}",
        "[\"\\uD801\\u0041\"]",
        "['\\uD801\\uDC37', 'it\\'s']",
        "[12.5e+3, -7, true, false, null]",
        "{}x",
        "{} {}",
        "[1] /* after */ ",
        "[1] // after",
        "[1] /x",
        "42",
        "42x",
        "/* \" */ [\"/*\"]",
        "[1,}",
        "[\"a\\u0000b\"]",
    };
    for (char const* text : texts) Testing::Json::expectSplitsAgree(text);

    // the pair split between pieces is one character, not two replacement characters
    Tokenizer tokenizer;
    EXPECT_EQ(tokenizer.parse("[\"\\uD801", 0).type(), fjson_type_null);
    EXPECT_EQ(tokenizer.parse("\\u", 0).type(), fjson_type_null);
    Value document = tokenizer.parse("DC37\"]", 0);
    EXPECT_EQ(document.get(0).str(), "\xf0\x90\x90\xb7");
    EXPECT_FALSE(tokenizer.error());
    // text after the document is noticed wherever it is cut
    EXPECT_EQ(tokenizer.parse(" x", 0).type(), fjson_type_null);
    EXPECT_TRUE(tokenizer.error());
}

TEST(JsonPrinting, DumpToProcessor) {
    Value document(fjson_type_object);
    document.set("text", Value(std::string(10000, 'x')));
    document.set("n", Value(1));
    // longer than the printer's buffer: handed on in pieces
    Collector spaced;
    size_t count = document.dumpto(spaced);
    EXPECT_EQ(spaced.text, document.str());
    EXPECT_EQ(count, spaced.text.size());
    EXPECT_GT(spaced.pieces.size(), 1u);

    char buffer[64];
    Collector plain;
    document.dumpto(plain, buffer, sizeof buffer);
    EXPECT_EQ(plain.text, "{\"text\":\"" + std::string(10000, 'x') + "\",\"n\":1}");

    Collector null;
    Value().dumpto(null);
    EXPECT_EQ(null.text, "null");
    EXPECT_STREQ(Tavolen::JSON::function::to_json_string(json("[1,2]").object()), "[ 1, 2 ]");
}

// A string holding U+0000 prints whole, the NUL as \u0000, in every form of printing;
// the printed text reads back to the same string.
TEST(JsonPrinting, NulInsideStringsIsEscaped) {
    std::string const bytes("a\0b\"\0", 5);
    Value document(fjson_type_object);
    document.set("s", Value(bytes));
    Value list(fjson_type_array);
    list.append(Value(bytes));
    list.append(Value(1));
    document.set("list", list);
    document.set("plain", Value("x/y"));

    std::string spaced = document.str();
    EXPECT_NE(spaced.find("\"a\\u0000b\\\"\\u0000\""), std::string::npos) << spaced;
    EXPECT_EQ(std::string(document.c_str()), spaced);
    Collector dumped;
    document.dumpto(dumped);
    EXPECT_EQ(dumped.text, spaced);
    char buffer[16];
    Collector plain;
    document.dumpto(plain, buffer, sizeof buffer);
    EXPECT_NE(plain.text.find("\"list\":[\"a\\u0000b\\\"\\u0000\",1]"), std::string::npos) << plain.text;
    // everything else keeps the library's form
    Value clean(fjson_type_object);
    clean.set("s", Value("ab\""));
    clean.set("list", Value(fjson_type_array));
    clean.get("list").append(Value("ab\""));
    clean.get("list").append(Value(1));
    clean.set("plain", Value("x/y"));
    std::string expected = clean.str();
    std::string stripped = spaced;
    for (size_t at; (at = stripped.find("\\u0000")) != std::string::npos;) stripped.erase(at, 6);
    EXPECT_EQ(stripped, expected);
    // round trip, and the document itself is left as it was
    Value back = Parsed(spaced).value();
    EXPECT_TRUE(back.equals(document));
    EXPECT_EQ(document.get("s").str(), bytes);
    EXPECT_EQ(document.get("s").type(), fjson_type_string);
}

// Member names are C strings in the library: a name holding U+0000 would be cut and
// could then take another member's place, so such a document is refused everywhere,
// in one piece or split anywhere; U+0000 in a value stays allowed.
TEST(JsonParse, MemberNameHoldingNulIsRefused) {
    std::string const text = R"({"foo\u0000bar":42,"foo":1})";
    EXPECT_THROW(Parsed{text}, std::runtime_error);
    EXPECT_EQ(Tavolen::JSON::parse(text.data(), text.size()).object(), nullptr);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        Tokenizer tokenizer;
        tokenizer.parse(text.data(), cut);
        tokenizer.parse(text.data() + cut, text.size() - cut);
        EXPECT_TRUE(tokenizer.error()) << cut;
    }
    for (std::string const& fine : {std::string(R"({"foo":"a\u0000b"})"), std::string(R"(["\u0000", {"k" : "\u0000"}])"),
                                     std::string(R"({"a\u0001":1})")}) {
        SCOPED_TRACE(fine);
        EXPECT_NO_THROW(Parsed{fine});
        Tokenizer tokenizer;
        EXPECT_NE(tokenizer.parse(fine.data(), fine.size()).object(), nullptr);
        EXPECT_FALSE(tokenizer.error());
    }
}

// Bytes that are not UTF-8 (an 8-bit message, a Latin-1 address) print as lone low
// surrogates \udcXX, so the text is UTF-8 JSON; every reader gives the bytes back, while
// a surrogate pair and a lone escape outside \udc80..\udcff stay what they were.
TEST(JsonPrinting, BytesOutsideUtf8PrintAsEscapesThatReadBack) {
    struct Row {
        std::string bytes;
        std::string printed;
    } const rows[] = {
        {"caf\xe9", "\"caf\\udce9\""},
        {"\xff\x80\xc3", "\"\\udcff\\udc80\\udcc3\""},
        // overlong, surrogate and cut sequences, next to valid ones and a NUL
        {"\xc0\xaf\xed\xa0\x80 \xc3\xa9\xf0\x9f\x98\x80" + std::string(1, '\0') + "\xe2\x82",
         "\"\\udcc0\\udcaf\\udced\\udca0\\udc80 \xc3\xa9\xf0\x9f\x98\x80\\u0000\\udce2\\udc82\""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.printed);
        Value document(fjson_type_array);
        document.append(Value(row.bytes));
        std::string const printed = document.str();
        EXPECT_EQ(printed, "[ " + row.printed + " ]");
        EXPECT_TRUE(Tavolen::JSON::validUtf8(printed));
        EXPECT_EQ(Parsed(printed).value().get(0).str(), row.bytes);
        EXPECT_EQ(Tavolen::JSON::parse(printed.c_str(), printed.size()).get(0).str(), row.bytes);
        Testing::Json::expectSplitsAgree(printed.c_str());
        Tokenizer tokenizer;
        Value whole;
        for (char c : printed)
            if (Value piece = tokenizer.parse(&c, 1); piece.type() != fjson_type_null) whole = piece;
        EXPECT_EQ(whole.get(0).str(), row.bytes);
    }
    // escapes written by others: a pair is one character, an escaped backslash is no escape
    EXPECT_EQ(Parsed("[\"\\ud83d\\udc80\"]").value().get(0).str(), "\xf0\x9f\x92\x80");
    EXPECT_EQ(Parsed("[\"\\\\udc80\"]").value().get(0).str(), "\\udc80");
    EXPECT_EQ(Parsed("[\"\\udc7f\"]").value().get(0).str(), "\xef\xbf\xbd");
}

TEST(JsonUtf8, ValidForms) {
    struct Row {
        std::string text;
        bool valid;
    } const rows[] = {{"plain ascii text!", true}, {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
                      {"\xc3", false},          {"\xc0\x80", false},
                      {"\xed\xa0\x80", false},  {"\xf4\x90\x80\x80", false},
                      {"\xe0\x80\xaf", false},  {"abcdefgh\xff", false},
                      {"\xef\xbf\xbd", true},   {"\x80", false}};
    for (auto const& row : rows) EXPECT_EQ(Tavolen::JSON::validUtf8(row.text), row.valid) << row.text;
}

TEST(JsonFunction, InsertIntoArray) {
    Value array = json("[1, 2]");
    EXPECT_EQ(function::array_add_idx(array.object(), 1, function::new_int(9)), 0);
    EXPECT_EQ(array.str(), "[ 1, 9, 2 ]");
    EXPECT_EQ(function::array_add_idx(array.object(), 5, function::new_int(7)), 0);
    EXPECT_EQ(array.str(), "[ 1, 9, 2, null, null, 7 ]");
    EXPECT_EQ(function::array_add_idx(array.object(), 0, nullptr), 0);
    EXPECT_EQ(array.str(), "[ null, 1, 9, 2, null, null, 7 ]");
}
