// The decoders of ESMTP parameter values, whole and split over calls, and their
// round trip with the client's encoders.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "mime/filter/sinks.h"
#include "smtp/transaction/decoders.h"
#include "smtp/client/filters.h"

namespace {

using namespace std::string_literals;

// Both sides are std::string so that a value can contain a null byte, as the "s" literals below
// do.
struct Row {
    std::string input;
    std::string output;
};

// Runs one new decoder over the pieces in order. Splitting the input at chosen places shows
// whether state is carried from one call to the next, and the flush makes the decoder settle
// whatever it still holds.
template <typename Decoder>
std::string decode(std::vector<std::string> const& pieces) {
    std::string out;
    Tavolen::Filter::String sink(&out);
    Decoder decoder(&sink);
    std::size_t passed = 0;
    for (auto const& piece : pieces) passed += decoder.process(piece.data(), piece.size(), false);
    passed += decoder.flush();
    // The return values count what was passed on, not what was read: "+41" is three bytes in and
    // one out.
    EXPECT_EQ(passed, out.size());
    return out;
}

TEST(SmtpDecoders, RawHex) {
    EXPECT_EQ(decode<Tavolen::Filter::RawHexDecode>({"4a4B"}), "JK");
    // The digits pair up across the pieces: "4" and "1" give 0x41, "42" gives 0x42, and the odd
    // "5" at the end yields nothing.
    EXPECT_EQ(decode<Tavolen::Filter::RawHexDecode>({"4", "1", "425"}), "AB");
    EXPECT_EQ(decode<Tavolen::Filter::RawHexDecode>({"00ff"}), "\0\xff"s);
}

TEST(SmtpDecoders, Xtext) {
    // Hex digits are taken in either case, so "+3D" and "+3d" are both "=". An escape that the
    // input ends in the middle of is dropped, which makes "ends+4" come out as "ends".
    std::vector<Row> const table{
        {"", ""},
        {"plain text", "plain text"},
        {"abc+2Bdef", "abc+def"},
        {"+2b", "+"},
        {"+41", "A"},
        {"a+3D+3db", "a==b"},
        {"ends+", "ends"},
        {"ends+4", "ends"},
        {"x+00y", "x\0y"s},
        {"=;<>", "=;<>"},
    };
    for (auto const& row : table) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(decode<Tavolen::Filter::XtextDecode>({row.input}), row.output);
    }
    // an escape cut between calls is completed by the next one
    EXPECT_EQ(decode<Tavolen::Filter::XtextDecode>({"a+", "41b"}), "aAb");
    EXPECT_EQ(decode<Tavolen::Filter::XtextDecode>({"a+4", "1b"}), "aAb");
}

TEST(SmtpDecoders, Utf8Xtext) {
    // "+" is plain text here, unlike in xtext. Ten digits are refused for their number, although
    // the value would be 0x41, and give the replacement character U+FFFD. An empty group gives
    // nothing at all. "tail\\x" survives because no brace opened a group.
    std::vector<Row> const table{
        {"", ""},
        {"plain+2B", "plain+2B"},
        // each group is one code point, in UTF-8
        {"m\\x{FC}ller", "m\xC3\xBCller"},
        {"caf\\x{e9}", "caf\xC3\xA9"},
        {"\\x{20AC}\\x{0800}", "\xE2\x82\xAC\xE0\xA0\x80"},
        {"\\x{1F600}", "\xF0\x9F\x98\x80"},
        {"\\x{10FFFF}", "\xF4\x8F\xBF\xBF"},
        {"a\\x{41}b\\x{2b}c", "aAb+c"},
        // no character: a surrogate, past the last code point, too many digits
        {"\\x{D800}", "\xEF\xBF\xBD"},
        {"\\x{110000}", "\xEF\xBF\xBD"},
        {"\\x{0000000041}", "\xEF\xBF\xBD"},
        {"\\x{}x", "x"},
        // a group never closed passes nothing
        {"open\\x{4142", "open"},
        {"\\x{", ""},
        {"tail\\x", "tail\\x"},
    };
    for (auto const& row : table) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(decode<Tavolen::Filter::Utf8XtextDecode>({row.input}), row.output);
    }
    EXPECT_EQ(decode<Tavolen::Filter::Utf8XtextDecode>({"a\\x{4", "1}b"}), "aAb");
    // The digits of one code point come from three calls: "2", "0A" and "C" make 20AC, the euro
    // sign.
    EXPECT_EQ(decode<Tavolen::Filter::Utf8XtextDecode>({"\\x{", "2", "0A", "C}", "!"}), "\xE2\x82\xAC!");
    // an opener cut between two calls
    EXPECT_EQ(decode<Tavolen::Filter::Utf8XtextDecode>({"a\\", "x{41}b"}), "aAb");
    EXPECT_EQ(decode<Tavolen::Filter::Utf8XtextDecode>({"a\\x", "{41}b"}), "aAb");
    EXPECT_EQ(decode<Tavolen::Filter::Utf8XtextDecode>({"a\\", "x", "{4", "1}b"}), "aAb");
    // what opened nothing is text
    EXPECT_EQ(decode<Tavolen::Filter::Utf8XtextDecode>({"a\\", "xb"}), "a\\xb");
    // The decoder has to hold back "\\x" in case "{" follows, so it is the flush that lets it out.
    EXPECT_EQ(decode<Tavolen::Filter::Utf8XtextDecode>({"a\\x"}), "a\\x");
}

TEST(SmtpDecoders, UndoTheClientEncoders) {
    // Mixes characters that xtext has to escape ("+", "=", a space, a control byte) with UTF-8
    // sequences of two, three and four bytes.
    std::string const value = "user+tag=1 \x01\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80@example.org";
    std::string xtext;
    {
        Tavolen::Filter::String sink(&xtext);
        Tavolen::Filter::XtextEncode encode(&sink);
        encode.process(value.data(), value.size(), false);
    }
    EXPECT_EQ(decode<Tavolen::Filter::XtextDecode>({xtext}), value);
    // The encoder has two modes and the decoder is not told which was used, so both forms must
    // lead back to the same value. As the decoder leaves "+2B" alone, the "+" in the value has to
    // be written another way.
    for (bool utf8 : {false, true}) {
        std::string encoded;
        {
            Tavolen::Filter::String sink(&encoded);
            Tavolen::Filter::Utf8XtextEncode encode(&sink, utf8);
            encode.process(value.data(), value.size(), false);
        }
        SCOPED_TRACE(encoded);
        EXPECT_EQ(decode<Tavolen::Filter::Utf8XtextDecode>({encoded}), value);
    }
}

} // namespace

// What the server takes as DSN parameters (RFC 3461 4, RFC 6533 for "utf-8" addresses):
// a value that does not parse is refused, never repaired.
TEST(SmtpDecoders, DsnParametersAsTheyMustBeWritten) {
    using namespace Smtp::Dsn;
    // The function pointer lets one table serve all four checks. An envelope identifier may have
    // 100 characters but not 101, and its escapes must stand for printable ASCII: "+20" passes,
    // while "+0A", "+7F" and "+FF" do not. NEVER excludes other words, a word may not repeat, and
    // a trailing comma is refused. The address type decides the escape form: "a+2Bb" is good after
    // "rfc822;" but not after "utf-8;".
    struct Row {
        bool (*check)(char const*);
        std::string value;
        bool valid;
    } const rows[] = {
        {validReturn, "FULL", true},
        {validReturn, "hdrs", true},
        {validReturn, "HDR", false},
        {validNotify, "NEVER", true},
        {validNotify, "success,Failure,DELAY", true},
        {validNotify, "DELAY", true},
        {validNotify, "NEVER,DELAY", false},
        {validNotify, "SUCCESS,SUCCESS", false},
        {validNotify, "SUCCESS,", false},
        {validNotify, "", false},
        {validEnvelopeId, "QQ314159", true},
        {validEnvelopeId, "a+2Bb+3Dc+20d", true},
        {validEnvelopeId, std::string(100, 'x'), true},
        {validEnvelopeId, std::string(101, 'x'), false},
        {validEnvelopeId, "", false},
        {validEnvelopeId, "a=b", false},
        {validEnvelopeId, "a+2", false},
        {validEnvelopeId, "a+ZZ", false},
        {validEnvelopeId, "a+00", false},
        {validEnvelopeId, "a+0A", false},
        {validEnvelopeId, "a+7F", false},
        {validEnvelopeId, "a+FF", false},
        {validEnvelopeId, "caf\xc3\xa9", false},
        {validOriginal, "rfc822;b@example.org", true},
        {validOriginal, "RFC822;a+2Bb@example.org", true},
        {validOriginal, "rfc822;\"a+20b\"@example.org", true},
        {validOriginal, "x-local;anything", true},
        {validOriginal, "utf-8;m\xc3\xbcller@example.org", true},
        {validOriginal, "utf-8;m\\x{FC}ller@example.org", true},
        {validOriginal, "utf-8;a\\x{0}b@example.org", false},
        {validOriginal, "utf-8;a\\x{}b@example.org", false},
        {validOriginal, "utf-8;a\\x{1234567}b@example.org", false},
        {validOriginal, "utf-8;a\\b@example.org", false},
        {validOriginal, "utf-8;a+2Bb@example.org", false},
        {validOriginal, "rfc822;x+00y@example.org", false},
        {validOriginal, "rfc822;m\xc3\xbcller@example.org", false},
        {validOriginal, "b@example.org", false},
        {validOriginal, ";b@example.org", false},
        {validOriginal, "rfc822;", false},
        {validOriginal, "rfc 822;b@example.org", false},
        {validOriginal, "rfc822;" + std::string(494, 'b'), false},
    };
    // A failing row does not stop the others, and the value is printed to tell which one it was.
    for (auto const& row : rows) EXPECT_EQ(row.check(row.value.c_str()), row.valid) << row.value;
}
