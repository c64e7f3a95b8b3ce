#include <gtest/gtest.h>
#include <malloc.h>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include "base/json/function.h"
#include "base/json/plain.h"
#include "base/json/value.h"

using namespace Tavolen::JSON;

namespace {

// what the library's own parser makes of a whole text (through the tokenizer, which
// always uses it): the document printed, or "(none)"
std::string library(std::string const& text) {
    Tokenizer tokenizer;
    Value value = tokenizer.parse(text.data(), text.size());
    if (tokenizer.error()) return "(error)";
    return value.object() ? value.str() : "(none)";
}

// what the plain reader makes of it: the document printed, or "(left)" when it leaves
// the text to the library
std::string plain(std::string const& text) {
    fjson_object* node = nullptr;
    if (!PlainReader::read(text.data(), text.size(), &node)) return "(left)";
    return Value::adopted(node).str();
}

// one plain document, or with `spoil` one the plain reader must leave to the library
class Writer {
public:
    explicit Writer(unsigned seed) : random_(seed) {}

    std::string document(bool spoil) {
        spoil_ = spoil;
        spoiled_ = false;
        std::string text = pick(2) ? object(0) : array(0);
        if (spoil_ && !spoiled_) text += pick(2) ? " x" : "/**/";
        return text;
    }

private:
    bool pick(unsigned n) { return random_() % n == 0; }

    // at one place of a spoiled document, something outside the plain form
    bool spoilHere() {
        if (!spoil_ || spoiled_ || !pick(6)) return false;
        spoiled_ = true;
        return true;
    }

    std::string blanks() {
        static char const* const choices[] = {"", "", " ", "\n  ", "\t", "\r\n"};
        return choices[random_() % 6];
    }

    // a string; U+0000 only in a value, as a name holding it is the library's to refuse
    std::string string(bool name = false) {
        static char const* const plainPieces[] = {
            "a", "Zq", " ", "0", "\\n", "\\r\\n", "\\t", "\\\"", "\\\\", "\\/", "\\b", "\\f",
            "\\u00e9", "\\u20AC", "\\ud83d\\ude00", "\xc3\xa9", "\xe2\x82\xac", "\xe9", "\xff", "'",
            "\\u0041", "\x7f", "\\udce9", "\\ud83d\\udc80", "\\u0000",
        };
        static char const* const spoiling[] = {"\x01", "\\udc7f", "\\ude00", "\\ud83d", "\\x", "\t", "\\u12"};
        std::string text = "\"";
        for (unsigned n = random_() % 12; n > 0; --n) {
            char const* piece = plainPieces[random_() % std::size(plainPieces)];
            if (!name || std::string_view(piece) != "\\u0000") text += piece;
        }
        if (spoilHere()) text += spoiling[random_() % std::size(spoiling)];
        return text + "\"";
    }

    std::string number() {
        static char const* const plainNumbers[] = {"0", "7", "-1", "42", "-987654321", "123456789012345678",
                                                   "-123456789012345678", "1.5", "-0.25e-3", "6E+2", "0.10"};
        static char const* const spoiling[] = {"1.", "-0", ".5", "1234567890123456789", "01", "+1", "NaN", "1e+"};
        if (spoilHere()) return spoiling[random_() % std::size(spoiling)];
        return plainNumbers[random_() % std::size(plainNumbers)];
    }

    std::string value(int level) {
        switch (random_() % (level >= 5 ? 4 : 6)) {
        case 0: return string();
        case 1: return number();
        case 2: return spoilHere() ? "True" : pick(2) ? "true" : "false";
        case 3: return "null";
        case 4: return object(level + 1);
        default: return array(level + 1);
        }
    }

    std::string object(int level) {
        std::string text = "{" + blanks();
        unsigned const count = random_() % 5;
        for (unsigned i = 0; i < count; ++i) {
            if (i) text += "," + blanks();
            // names repeat now and then: the later member wins in both readers
            text += pick(4) ? std::string("\"k\"") : string(true);
            text += blanks() + ":" + blanks() + value(level) + blanks();
        }
        if (spoilHere()) text += count ? "," : "// c\n";
        return text + "}";
    }

    std::string array(int level) {
        std::string text = "[" + blanks();
        unsigned const count = random_() % 5;
        for (unsigned i = 0; i < count; ++i) text += (i ? "," + blanks() : "") + value(level) + blanks();
        if (spoilHere()) text += count ? "," : "'q'";
        return text + "]";
    }

    std::mt19937 random_;
    bool spoil_ = false, spoiled_ = false;
};

} // namespace

// The plain reader builds, for every text in the plain form, the very document the
// library builds; whatever else it leaves whole to the library.
TEST(JsonPlainReader, BuildsWhatTheLibraryBuilds) {
    struct Case {
        std::string text;
        bool plain;  // whether the plain reader reads it
    } const cases[] = {
        {R"({"to": "a@example.com", "n": 3, "ok": true, "x": null, "list": [1, "two", false, null, [], {}]})", true},
        {" \r\n\t[ \"\\u00e9\\u20ac\\ud83d\\ude00\\\"\\\\\\/\\b\\f\\n\\r\\t\" ] \n", true},
        // U+0000 in a value, and bytes that are not UTF-8 as the printer writes them
        {"{\"v\": \"a\\u0000b\", \"w\": \"caf\\udce9\\ud83d\\udc80\"}", true},
        {"{\"\xc3\xa9t\xe9\": \"raw \xff bytes\"}", true},
        {R"({"a": 1, "a": 2, "b": {"a": 3}})", true},
        {R"({"": ""})", true},
        {"[123456789012345678, -123456789012345678, 0, -5]", true},
        // fractions and exponents keep their text
        {"[1.50, 1E2, -0.0e-0, 0.1, 1e400, -1.5e-3, 2E+7, 123456789012345678901234567890.5]", true},
        // outside the plain form
        {"\"top\"", false},
        {"17", false},
        {"[1.]", false},
        {"[.5]", false},
        {"[1e]", false},
        {"[-0]", false},
        {"[1234567890123456789]", false},
        {"[1, 2,]", false},
        {"{\"a\": 1,}", false},
        {"['single']", false},
        {"[1] // after", false},
        {"{\"a\\u0000\": 1}", false},
        {"[\"\\udc7f\"]", false},
        {"[\"\\ude00\"]", false},
        {"[\"\\ud83d\"]", false},
        {"[\"tab\there\"]", false},
        {"[\"\\x\"]", false},
        {"[True]", false},
        {"[nullx]", false},
        {"[1x]", false},
        {"{\"a\" 1}", false},
        {"[1 2]", false},
        {"[\"open", false},
        {"[", false},
        {"{}x", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        std::string const read = plain(c.text);
        if (!c.plain) {
            EXPECT_EQ(read, "(left)");
            continue;
        }
        EXPECT_EQ(read, library(c.text));
        // and what the strict and lenient readers hand out is the same document
        Value const strict = Parsed(c.text).value();
        EXPECT_EQ(strict.str(), read);
        EXPECT_TRUE(strict.equals(parse(c.text.data(), c.text.size())));
    }
    // members and types as the library has them
    Value const document = Parsed(std::string(R"({"n": 123456789012345678, "s": "a\r\nb", "t": true, "z": null})")).value();
    EXPECT_EQ(document.get("n").type(), fjson_type_int);
    EXPECT_EQ(document.get("n").numeric(), 123456789012345678);
    EXPECT_EQ(document.get("s").str(), "a\r\nb");
    EXPECT_EQ(document.get("t").type(), fjson_type_boolean);
    EXPECT_TRUE(document.contains("z"));
    EXPECT_EQ(document.get("z").type(), fjson_type_null);
    Value const fraction = Parsed(std::string("[1.50]")).value().get(0);
    EXPECT_EQ(fraction.type(), fjson_type_double);
    EXPECT_EQ(fraction.floating(), 1.5);
}

// Thousands of written documents: each plain one reads as the library reads it, and each
// with one thing outside the plain form is left to the library.
TEST(JsonPlainReader, WrittenDocumentsAgreeWithTheLibrary) {
    Writer writer(20261218);
    int read = 0, left = 0;
    for (int i = 0; i < 3000; ++i) {
        bool const spoil = i % 3 == 0;
        std::string const text = writer.document(spoil);
        SCOPED_TRACE(text);
        std::string const outcome = plain(text);
        if (spoil) {
            ASSERT_EQ(outcome, "(left)");
            ++left;
            continue;
        }
        ASSERT_NE(outcome, "(left)");
        ASSERT_EQ(outcome, library(text));
        ++read;
    }
    EXPECT_EQ(read, 2000);
    EXPECT_EQ(left, 1000);
}

// At its bound of nesting the reader stops at once and leaves the text to the library,
// which refuses it; a deep text costs neither stack nor time. A large escaped string is
// read in one pass, with no memory kept afterwards.
TEST(JsonPlainReader, BoundsOfDepthAndSize) {
    std::string nested(PlainReader::depth, '[');
    nested += std::string(PlainReader::depth, ']');
    EXPECT_NE(plain(nested), "(left)");
    std::string deeper(PlainReader::depth + 1, '[');
    deeper += std::string(PlainReader::depth + 1, ']');
    EXPECT_EQ(plain(deeper), "(left)");
    EXPECT_EQ(Parsed(deeper).value().str(), library(deeper));

    std::string const abyss = std::string(1 << 20, '[') + std::string(1 << 20, ']');
    auto const start = std::chrono::steady_clock::now();
    EXPECT_THROW(Parsed{abyss}, std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // 16 MiB of text with a line break escaped every 76 characters
    std::string body;
    while (body.size() < (16u << 20)) body += std::string(76, 'x') + "\\r\\n";
    std::string const text = "{\"mime\": \"" + body + "\"}";
    size_t const before = mallinfo2().uordblks;
    {
        Value const document = Parsed(text).value();
        EXPECT_EQ(document.get("mime").size(), body.size() / 80 * 78);
    }
    // the thread's scratch buffer past a megabyte is given back
    EXPECT_LT(mallinfo2().uordblks, before + (1u << 20));
}

// Escaped strings are copied out sixteen bytes at a time between their escapes: an
// escape at any place of a chunk, next to the end of the text or of the scratch buffer,
// reads as the library reads it, and a text cut anywhere inside is left to the library
// (with nothing read past its end).
TEST(JsonPlainReader, EscapesAtEveryPlaceOfAChunk) {
    char const* const escapes[] = {"\\n", "\\r\\n", "\\r\\t", "\\r", "\\\"", "\\u00e9", "\\u20ac", "\\ud83d\\ude00", "\\udce9", "\\u0000"};
    for (char const* escape : escapes) {
        for (size_t lead = 0; lead <= 40; ++lead) {
            for (size_t tail : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(40)}) {
                std::string const text = "[\"" + std::string(lead, 'x') + escape + std::string(tail, 'y') + escape + "\"]";
                SCOPED_TRACE(text);
                ASSERT_EQ(plain(text), library(text));
                // cut inside the string: heap copies, so a read past the end is seen
                for (size_t cut = 2; cut + 2 < text.size(); ++cut) {
                    std::vector<char> const piece(text.begin(), text.begin() + std::ptrdiff_t(cut));
                    fjson_object* node = nullptr;
                    ASSERT_FALSE(PlainReader::read(piece.data(), piece.size(), &node)) << cut;
                }
            }
        }
    }
    // long strings of short runs and four-byte escapes: the buffer grows under way
    for (size_t run : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(31)}) {
        std::string body;
        while (body.size() < 200000) body += std::string(run, 'z') + "\\ud83d\\ude00";
        std::string const text = "{\"mime\": \"" + body + "\", \"after\": \"a\\tb\"}";
        SCOPED_TRACE(run);
        ASSERT_EQ(plain(text), library(text));
    }
}

// An object of many members costs time in proportion to them. The library's parser
// costs their square, so the texts it still reads may hold 4096 members in all: one
// more is refused before it starts, with a clear error.
TEST(JsonPlainReader, ManyMembersCostTheirNumber) {
    auto object = [](size_t count, char const* tail) {
        std::string text = "{";
        for (size_t i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
        return text + tail + "}";
    };
    // 200,000 members (2.6 MB): read once in plain form; at the square of their number
    // this took minutes
    std::string const plainText = object(200000, "");
    auto const start = std::chrono::steady_clock::now();
    Value const document = Parsed(plainText).value();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(document.size(), 200000u);
    EXPECT_EQ(document.get("k199999").numeric(), 199999);

    // a trailing comma leaves the text to the library
    EXPECT_EQ(Parsed(object(4096, ",")).value().size(), 4096u);
    EXPECT_EQ(parse(object(4096, ",").c_str(), 0).size(), 4096u);
    std::string const over = object(4097, ",");
    try {
        Parsed parsed(over);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(std::string(error.what()).rfind("more than 4096 members in a document with comments", 0), 0u) << error.what();
    }
    EXPECT_EQ(parse(over.c_str(), 0).type(), fjson_type_null);
}

// The reader keeps the members it reads on a list of its thread between documents: after
// a document of long names and many members, one left half-read and one nested deeply,
// the documents that follow (on the same list) read as the library reads them.
TEST(JsonPlainReader, MemberListServesTheNextDocuments) {
    std::string const longName(100000, 'n');
    std::string many = "{";
    for (int i = 0; i < 3000; ++i) many += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":{\"i\":" + std::to_string(i) + "}";
    many += "}";
    std::string deep;
    for (int i = 0; i < PlainReader::depth - 1; ++i) deep += "{\"d\":1,\"e\":";
    deep += "2";
    for (int i = 0; i < PlainReader::depth - 1; ++i) deep += "}";
    std::string const texts[] = {
        "{\"" + longName + "\":1,\"a\":{\"" + longName + "\":2}}",
        many,
        // read up to its end, then left: its members are given back
        R"({"a":{"b":1,"c":[{"d":2}]},"e":1,})",
        deep,
        R"({"a":1,"a":{"a":2,"b":3,"a":4},"b":[{"a":5,"a":6}],"c":"x"})",
        R"({"to":"a@example.com","mime":"From: x\r\n\r\nbody"})",
    };
    for (int round = 0; round < 2; ++round) {
        for (std::string const& text : texts) {
            SCOPED_TRACE(text.substr(0, 80));
            std::string const read = plain(text);
            if (text.find(",}") != std::string::npos) EXPECT_EQ(read, "(left)");
            else EXPECT_EQ(read, library(text));
        }
    }
}
