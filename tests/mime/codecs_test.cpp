// Base64, quoted-printable, gzip, UTF-8 validation and SMTP DATA decoding, checked
// against independent tools where there is one.
#include <gtest/gtest.h>
#include <random>
#include "feed.h"
#include "mime/filter/codecs.h"
#include "mime/filter/gzip.h"

using namespace Tavolen::Filter;
using FilterTest::Factory;

namespace {

// The seed fixes the bytes, so a failing case fails again on the next run.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = char(random() & 0xFF);
    return bytes;
}

// random text of printable words, blanks, tabs, line ends of every form and 8-bit bytes
std::string randomText(std::size_t size, unsigned seed) {
    static char const pieces[][4] = {"a", "Z", "=", " ", "\t", "\r\n", "\n", "\r", "\xc3\xa9", ".", "~"};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) text += pieces[random() % (sizeof pieces / sizeof pieces[0])];
    // Whole pieces are added until size is reached, so the text can end one byte past it, but the
    // two-byte "\xc3\xa9" is never cut and the text stays valid UTF-8.
    return text;
}

Factory base64Encode() {
    return [](Result* sink) -> std::unique_ptr<Result> { return std::make_unique<Base64Encode>(sink); };
}
Factory base64Decode() {
    return [](Result* sink) -> std::unique_ptr<Result> { return std::make_unique<Base64Decode>(false, sink); };
}
Factory qpEncode() {
    return [](Result* sink) -> std::unique_ptr<Result> { return std::make_unique<QuotedPrintableEncode>(sink); };
}
Factory qpDecode() {
    return [](Result* sink) -> std::unique_ptr<Result> { return std::make_unique<QuotedPrintableDecode>(sink); };
}
Factory utf8(bool replace) {
    return [=](Result* sink) -> std::unique_ptr<Result> { return std::make_unique<Utf8Validate>(sink, replace); };
}
// With raw set the stream is bare deflate data, otherwise it has the gzip wrapper; gunzip() needs
// the value the data was made with.
Factory gzip(bool raw) {
    return [=](Result* sink) -> std::unique_ptr<Result> { return std::make_unique<Gzip>(raw, sink); };
}
Factory gunzip(bool raw) {
    return [=](Result* sink) -> std::unique_ptr<Result> { return std::make_unique<Gunzip>(raw, sink); };
}

// The shell gets the program in single quotes, so the program may use double quotes but no single
// quote.
std::string python(std::string const& program, std::string const& input) {
    return FilterTest::pipe("python3 -c '" + program + "'", input);
}

} // namespace

// The cuts feed "a", "b" and "c" one at a time, so the encoder has to carry bytes over between
// calls to write the group "YWJj". Two bytes left at the end give three characters and one "=", a
// single byte gives two and "==".
TEST(Base64, EncodesInGroupsAndPadsOnFlush) {
    EXPECT_EQ(FilterTest::run(base64Encode(), "abc", {1, 2}), "YWJj");
    EXPECT_EQ(FilterTest::whole(base64Encode(), "ab"), "YWI=");
    EXPECT_EQ(FilterTest::whole(base64Encode(), ""), "");
    // without flush the destructor writes the padding
    EXPECT_EQ(FilterTest::whole(base64Encode(), "a", false), "YQ==");
}

TEST(Base64, AgreesWithTheBase64CommandOnRandomData) {
    // Sizes 1, 2 and 3 leave every possible remainder of a group of three; 100 and 5000 leave 1
    // and 2 after many full groups.
    for (std::size_t size : {1u, 2u, 3u, 100u, 5000u}) {
        std::string data = randomBytes(size, unsigned(size));
        std::string encoded = FilterTest::splitInvariant(base64Encode(), data);
        EXPECT_EQ(encoded, FilterTest::pipe("base64 -w0", data)) << size;
        EXPECT_EQ(FilterTest::splitInvariant(base64Decode(), encoded), data) << size;
    }
}

// Skipped characters do not count towards a group: "SGVs.bG8=" is read as "SGVs" and "bG8=". A
// lone "Y" carries six bits, too few for a byte, and decodes to nothing.
TEST(Base64, SkipsBytesOutsideTheAlphabetAndDecodesUnpaddedTails) {
    struct Row {
        std::string input, expected;
    } rows[] = {
        {"SGVsbG8gV29ybGQ", "Hello World"},     // unpadded: three characters make two bytes
        {"SGVsbG8gV29ybA", "Hello Worl"},       // two make one
        {"SGVs.bG8=", "Hello"},                 // a stray character is skipped
        {"SG\r\nVs\tbG8*", "Hello"},
        {"YQ==YQ==", "a"},                      // padding ends the data
        {"Y", ""},
        {"", ""},
    };
    for (auto const& row : rows)
        EXPECT_EQ(FilterTest::splitInvariant(base64Decode(), row.input), row.expected) << row.input;
    // one stray line in the middle of an attachment loses nothing after it
    std::string data = randomBytes(11400, 7);
    std::string encoded = FilterTest::pipe("base64 -w76", data);
    std::size_t line100 = 0;
    // 57 bytes fill a line of 76 characters, so 11400 bytes make 200 lines. Each pass moves to the
    // start of the next line, and after 100 passes the offset is half-way through.
    for (int k = 0; k < 100; ++k) line100 = encoded.find('\n', line100) + 1;
    encoded.insert(line100, ".\n");
    EXPECT_EQ(FilterTest::whole(base64Decode(), encoded), data);
}

// Line lengths count the "=" of a soft break: 75 characters and "=" make 76. After 73 "q" an
// escape would end at 76 and leave no room for that "=", so it moves down; after 72 it ends at 75
// and fits. Without text, each CR LF, CR or LF becomes one "=0A"; with text, a CR LF.
TEST(QuotedPrintable, EncodesTheCases) {
    struct Row {
        std::string input, expected;
        bool text = false;  // a text body: its line ends stay line breaks
    } rows[] = {
        {"a=b", "a=3Db"},
        {"x\r\ny", "x=0Ay"},
        {"x\ry\nz", "x=0Ay=0Az"},
        {"tab\there \xc3\xa9", "tab=09here =C3=A9"},
        {std::string(100, 'p'), std::string(75, 'p') + "=\r\n" + std::string(25, 'p')},
        {"ends with blank ", "ends with blank =\r\n"},
        // an encoded byte that would pass 76 goes to the next line
        {std::string(73, 'q') + "=", std::string(73, 'q') + "=\r\n=3D"},
        {std::string(72, 'q') + "=", std::string(72, 'q') + "=3D=\r\n"},
        {"x\r\ny", "x\r\ny", true},
        {"x\ry\nz\r\n", "x\r\ny\r\nz\r\n", true},
        {"caf\xc3\xa9 line1\r\nline2\r\n", "caf=C3=A9 line1\r\nline2\r\n", true},
        // a blank or tab before a line break is no padding a reader may drop
        {"blank \r\ntab\t\r\n", "blank =\r\n\r\ntab=09\r\n", true},
        {std::string("zero\0byte\r\n", 11), "zero=00byte\r\n", true},
        {std::string(100, 'p') + "\r\nq", std::string(75, 'p') + "=\r\n" + std::string(25, 'p') + "\r\nq", true},
        {std::string(75, 'p') + " \r\n", std::string(75, 'p') + "=\r\n =\r\n\r\n", true},
    };
    for (auto const& row : rows) {
        Factory encode = [text = row.text](Result* sink) -> std::unique_ptr<Result> {
            return std::make_unique<QuotedPrintableEncode>(sink, text);
        };
        EXPECT_EQ(FilterTest::splitInvariant(encode, row.input), row.expected) << row.input;
    }
}

// What an "=" means depends on what follows, so the decoder has to remember it across calls. In
// "a==41" the first stays and the second starts the escape for "A". A single "=" at the very end
// is dropped, while "x=4" keeps its unfinished escape.
TEST(QuotedPrintable, DecodesTheCases) {
    struct Row {
        std::string input, expected;
    } rows[] = {
        {"a=\r\nb", "ab"},
        {"a= \t\r\nb", "ab"},
        {"=41=c3=A9", "A\xc3\xa9"},
        // an "=" that starts no escape stays with what follows it, as it stood
        {"x=4", "x=4"},
        {"a= b", "a= b"},
        {"a==41", "a=A"},
        {"=G1 and =4G and =00", std::string("=G1 and =4G and ") + '\0'},
        {"end=", "end"},
        {"plain text\r\n", "plain text\r\n"},
    };
    for (auto const& row : rows) EXPECT_EQ(FilterTest::splitInvariant(qpDecode(), row.input), row.expected) << row.input;
}

TEST(QuotedPrintable, PythonDecodesOurEncodingToTheInputWithLineFeeds) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        std::string text = randomText(3000, seed);
        std::string encoded = FilterTest::splitInvariant(qpEncode(), text);
        // Line ends of the text are written as "=0A" here, so every CR LF in the output is a soft
        // break. A last line without one runs to the end, and end + 2 then stops the loop.
        for (std::size_t start = 0, end; start < encoded.size(); start = end + 2) {
            end = encoded.find("\r\n", start);
            if (end == std::string::npos) end = encoded.size();
            EXPECT_LE(end - start, 76u);
        }
        std::string expected;  // every line end a single LF
        // A CR before an LF is skipped, as the LF is added in the next round; a CR on its own
        // becomes an LF. So "a\r\n\rb" turns into "a\n\nb".
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\r') expected += text[i];
            else if (i + 1 < text.size() && text[i + 1] == '\n') continue;
            else expected += '\n';
        }
        std::string decoded = python("import quopri,sys; sys.stdout.buffer.write(quopri.decodestring(sys.stdin.buffer.read()))", encoded);
        EXPECT_EQ(decoded, expected) << seed;
        EXPECT_EQ(FilterTest::splitInvariant(qpDecode(), encoded), expected) << seed;
    }
}

TEST(MimeHex, WritesUpperCaseAndReadsBack) {
    MimeHex hex(0xe9);
    EXPECT_EQ(std::string(hex.data(), 3), "=E9");
    EXPECT_EQ(hex.byte(), 0xe9);
}

// U+FFFD is EF BF BD in UTF-8. "\xc3\x41" gives one for the C3 and keeps the "A", while "\xc0\x80"
// and a value above U+10FFFF give one for each byte. "\xbd" and "A" are separate literals because
// the hex escape would take the "A" as another digit.
TEST(Utf8Validate, DropsOrReplacesInvalidSequences) {
    struct Row {
        std::string input, replaced, dropped;
    } rows[] = {
        {"\xc3\x41", "\xef\xbf\xbd" "A", "A"},
        {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd", ""},
        {"a\x80z", "a\xef\xbf\xbdz", "az"},
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", ""},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", ""},  // a surrogate
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
        {"ok\xe2\x82", "ok", "ok"},  // an unfinished tail is never written
    };
    for (auto const& row : rows) {
        EXPECT_EQ(FilterTest::splitInvariant(utf8(true), row.input), row.replaced);
        EXPECT_EQ(FilterTest::splitInvariant(utf8(false), row.input), row.dropped);
    }
}

TEST(Utf8Validate, AgreesWithIconvOnRandomBytes) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        // mostly valid text with random bytes mixed in
        std::string input = randomText(2000, seed);
        std::string noise = randomBytes(200, seed + 100);
        // Steps of 97 spread the bytes over the text, wrapping round several times, so some can
        // land inside a two-byte character. The modulo uses the size as it grows, which keeps the
        // position in range.
        for (std::size_t i = 0; i < noise.size(); ++i) input.insert((i * 97) % input.size(), 1, noise[i]);
        std::string ours = FilterTest::splitInvariant(utf8(false), input);
        // what we pass is valid UTF-8, and iconv's own cleaning gives the same bytes
        EXPECT_EQ(FilterTest::pipe("iconv -f utf-8 -t utf-8", ours), ours) << seed;
        // With -c iconv leaves out what it cannot convert instead of stopping there, which is what
        // Utf8Validate does without replacement.
        EXPECT_EQ(FilterTest::pipe("iconv -c -f utf-8 -t utf-8 2>/dev/null", input), ours) << seed;
    }
}

TEST(SmtpDecode, LenientModeUnstuffsAndReportsTheBytesOfTheMessage) {
    // The message takes 3 bytes for "a\r\n", 5 for "..b\r\n" and 3 for ".\r\n", so 11 is reported
    // and the QUIT line is not consumed. The first dot of "..b" is dropped.
    std::string input = "a\r\n..b\r\n.\r\nQUIT\r\n";
    std::size_t reported = 0;
    std::string out;
    {
        String sink(&out);
        SmtpDecode decode(&sink, [&](std::size_t count) { reported = count; });
        decode.process(input.data(), input.size(), true);
        EXPECT_TRUE(decode.finished());
        EXPECT_EQ(decode.process("more", 4, true), 0u);
    }
    EXPECT_EQ(out, "a\r\n.b\r\n");
    EXPECT_EQ(reported, 11u);
}

namespace {
struct SmtpRun {
    std::string output;
    std::size_t consumed = 0;  // bytes of the input up to the terminating line end
    bool finished = false;
};

SmtpRun smtp(SmtpDecode::Mode mode, std::string const& input, std::size_t cut) {
    SmtpRun result;
    String sink(&result.output);
    std::size_t base = 0;
    // The count is relative to the block being processed. base is captured by reference because
    // the callback runs inside process() and needs the value of that moment: 0 in the first call,
    // cut in the second. With "a\r\n..b\r\n.\r\n" cut at 9, the second call reports 2, and 9 + 2
    // gives 11.
    SmtpDecode decode(&sink, [&](std::size_t count) { result.consumed = base + count; }, mode);
    decode.process(input.data(), cut, true);
    base = cut;
    decode.process(input.data() + cut, input.size() - cut, true);
    result.finished = decode.finished();
    return result;
}
} // namespace

// The input with "RCPT TO" ends after 4 bytes in lenient mode, where a bare LF ends a line, and
// after 20 in strict mode, where the first lone dot is data. A dot that begins a longer line is
// dropped in both modes: ".y" becomes "y", and in strict mode ".\nb" becomes "\nb".
TEST(SmtpDecode, SplitAnywhereGivesTheSameMessageAndCount) {
    struct Row {
        SmtpDecode::Mode mode;
        std::string input, output;
        std::size_t consumed;  // 0: not finished
    } rows[] = {
        {SmtpDecode::Mode::Lenient, "a\r\n..b\r\n.\r\nQUIT\r\n", "a\r\n.b\r\n", 11},
        {SmtpDecode::Mode::Lenient, "a\n.\nRCPT TO:<x>\r\n.\r\n", "a\n", 4},
        {SmtpDecode::Mode::Lenient, ".\r\n", "", 3},
        {SmtpDecode::Mode::Lenient, "x\r\n.y\r\n.\rz\r\n.\r\n", "x\r\ny\r\n\rz\r\n", 15},
        {SmtpDecode::Mode::Lenient, "no end\r\n", "no end\r\n", 0},
        // strict: only CR LF ends a line; a dot after a bare LF is data
        {SmtpDecode::Mode::Strict, "a\n.\nRCPT TO:<x>\r\n.\r\n", "a\n.\nRCPT TO:<x>\r\n", 20},
        {SmtpDecode::Mode::Strict, "a\r\n.\nb\r\n.\r\n", "a\r\n\nb\r\n", 11},
        {SmtpDecode::Mode::Strict, "a\r\n..b\r\n.\r\nQUIT\r\n", "a\r\n.b\r\n", 11},
        {SmtpDecode::Mode::Strict, "a\r.\r\nb\n.\r\n", "a\r.\r\nb\n.\r\n", 0},
        {SmtpDecode::Mode::Strict, ".\r\n", "", 3},
        {SmtpDecode::Mode::Strict, "x\r\n.\r\r\n.\r\n", "x\r\n\r\r\n", 10},
    };
    for (auto const& row : rows) {
        for (std::size_t cut = 0; cut <= row.input.size(); ++cut) {
            auto got = smtp(row.mode, row.input, cut);
            EXPECT_EQ(got.output, row.output) << row.input << " cut at " << cut;
            EXPECT_EQ(got.finished, row.consumed != 0) << row.input << " cut at " << cut;
            EXPECT_EQ(got.consumed, row.consumed) << row.input << " cut at " << cut;
        }
    }
}

// The dot is the last byte of the first block, so the end is recognised only in the second. Its CR
// LF counts as 2; the first block and the six bytes of the QUIT line do not count.
TEST(SmtpDecode, CountIsOfTheSecondBlockWhenTheEndIsThere) {
    std::size_t reported = 0;
    std::string out;
    String sink(&out);
    SmtpDecode decode(&sink, [&](std::size_t count) { reported = count; });
    decode.process("a\r\n.", 4, true);
    decode.process("\r\nQUIT\r\n", 8, true);
    EXPECT_EQ(reported, 2u);
    EXPECT_EQ(out, "a\r\n");
}

TEST(Gzip, InteroperatesWithGzipAndPythonInBothFormats) {
    std::string data = randomText(50000, 7) + std::string(20000, 'z');
    // ours to theirs
    std::string compressed = FilterTest::whole(gzip(false), data, false);
    EXPECT_EQ(FilterTest::pipe("gzip -dc", compressed), data);
    // flush is false, so the destructor completes the stream; run() destroys the chain before it
    // returns the output. For zlib -15 means deflate data without a wrapper, and 31, used further
    // down, the gzip format.
    std::string raw = FilterTest::whole(gzip(true), data, false);
    EXPECT_EQ(python("import zlib,sys; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read(), -15))", raw), data);
    // theirs to ours
    EXPECT_EQ(FilterTest::splitInvariant(gunzip(false), FilterTest::pipe("gzip -9", data)), data);
    std::string theirRaw = python(
        "import zlib,sys; c=zlib.compressobj(6, zlib.DEFLATED, -15); "
        "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())",
        data);
    EXPECT_EQ(FilterTest::splitInvariant(gunzip(true), theirRaw), data);
    // the gzip format with Python's zlib, both ways
    EXPECT_EQ(python("import zlib,sys; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read(), 31))", compressed), data);
    std::string theirGzip = python(
        "import zlib,sys; c=zlib.compressobj(6, zlib.DEFLATED, 31); "
        "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())",
        data);
    EXPECT_EQ(FilterTest::whole(gunzip(false), theirGzip), data);
}

TEST(Gzip, FlushMakesEverythingSoFarDecodableAndResetStartsAnotherStream) {
    std::string out;
    String sink(&out);
    {
        Gzip gzip(true, &sink);
        gzip.process("first part", false);
        // flush() has to put out all input so far without ending the stream, so that another
        // Gunzip can read it while gzip is still open.
        gzip.flush();
        std::string partial;
        {
            String back(&partial);
            Gunzip gunzip(true, &back);
            gunzip.process(out.data(), out.size(), false);
        }
        EXPECT_EQ(partial, "first part");
        // a new stream in the gzip format on the same filter; the unfinished one is dropped
        ASSERT_TRUE(gzip.reset(false));
        // Bytes of the first stream are still in out and must go before the second is written.
        // That one is completed when gzip is destroyed at the end of this block, so out is read
        // after it.
        out.clear();
        gzip.process("second", false);
    }
    EXPECT_EQ(FilterTest::pipe("gzip -dc", out), "second");
}

TEST(Gunzip, ResetReadsOneStreamAfterAnother) {
    std::string one = FilterTest::pipe("gzip -c", "one message");
    std::string two = FilterTest::pipe("gzip -c", "another message");
    std::string out;
    String sink(&out);
    Gunzip gunzip(false, &sink);
    gunzip.process(one.data(), one.size(), false);
    gunzip.process(two.data(), two.size(), false);  // after the end: nothing until reset
    EXPECT_EQ(out, "one message");
    ASSERT_TRUE(gunzip.reset(false));
    gunzip.process(two.data(), two.size(), false);
    EXPECT_EQ(out, "one messageanother message");
}

TEST(Gunzip, StopsAtItsLimitWithBoundedMemory) {
    // a gzip stream of 1 GB of zeros (about 1 MB compressed)
    std::string bomb = python(
        "import zlib,sys; c=zlib.compressobj(9, zlib.DEFLATED, 31); z=bytes(1<<24); "
        "sys.stdout.buffer.write(b\"\".join(c.compress(z) for _ in range(64)) + c.flush())",
        "");
    // pipe() returns an empty string when it cannot start the command, and the loop below would
    // then feed nothing.
    ASSERT_GT(bomb.size(), 100000u);
    struct Counter : Result {
        using Result::append;
        std::size_t append(char const*, std::size_t size, bool) override {
            largest = std::max(largest, size);
            total += size;
            return size;
        }
        std::size_t largest = 0, total = 0;
    } counter;
    std::uint64_t const limit = 10 << 20;
    Gunzip gunzip(false, &counter, limit);
    // The loop goes on after the limit is reached, so the exact total also shows that later pieces
    // add nothing.
    for (std::size_t at = 0; at < bomb.size(); at += 65536)
        gunzip.process(bomb.data() + at, std::min<std::size_t>(65536, bomb.size() - at), false);
    EXPECT_TRUE(gunzip.exceeded());
    EXPECT_EQ(counter.total, limit);
    EXPECT_LE(counter.largest, 4096u);
    // within the limit nothing is reported
    std::string out;
    String sink(&out);
    // The limit equals the size of the data: output that just reaches it does not count as
    // exceeding it.
    Gunzip small(false, &sink, 100);
    std::string data = FilterTest::pipe("gzip -c", std::string(100, 'a'));
    small.process(data.data(), data.size(), false);
    EXPECT_FALSE(small.exceeded());
    EXPECT_EQ(out, std::string(100, 'a'));
}
