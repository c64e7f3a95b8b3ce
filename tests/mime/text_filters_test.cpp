// The framework, the sinks and the filters that shape text.
#include <gtest/gtest.h>
#include <cstring>
#include <sstream>
#include "feed.h"
#include "mime/capabilities.h"
#include "mime/filter/text.h"

using namespace Tavolen::Filter;
using Tavolen::Mime::Capabilities;
using FilterTest::Factory;

namespace {

struct Case {
    char const* name;
    Factory make;
    std::string input;
    std::string expected;
};

// The lambda captures the pointer, not the text, so newline must outlive the factory, as the
// literals passed here do.
Factory newlines(char const* newline, int mode) {
    return [=](Result* sink) -> std::unique_ptr<Result> {
        return std::make_unique<NewlineConverter>(sink, newline, std::strlen(newline), mode);
    };
}

Factory forceEnd() {
    return [](Result* sink) -> std::unique_ptr<Result> { return std::make_unique<ForceEnd>(sink, "\r\n", 2); };
}

Factory wordWrap() {
    return [](Result* sink) -> std::unique_ptr<Result> {
        return std::make_unique<WordWrap>(Capabilities::standard(), sink);
    };
}

} // namespace

TEST(TextFilters, CasesGiveTheSameBytesHoweverSplit) {
    std::string long_(230, 'x');
    std::string words;
    for (int i = 0; i < 30; ++i) words += "word" + std::to_string(i) + " \t";
    // Some rows pin down edges. Separators go between pieces: eight bytes split by 4 give one bar,
    // not two. ForceEnd completes what is there: a last CR gains only LF, a lone LF the whole CR
    // LF. For the newline converter CR CR LF is two line ends, a lone CR and a pair. The last
    // row's expected text is filled in below through cases.back(), so new rows must go before it.
    std::vector<Case> cases = {
        {"strip", FilterTest::make<Strip>(" \t"), "a b\tc  d", "abcd"},
        {"escape", FilterTest::make<Escape>("\\\"", '\\'), "say \"hi\\\"", "say \\\"hi\\\\\\\""},
        {"split 76", FilterTest::make<Split>(std::size_t(76), std::string("\r\n")), long_,
         long_.substr(0, 76) + "\r\n" + long_.substr(76, 76) + "\r\n" + long_.substr(152, 76) + "\r\n" + "xx"},
        {"split exact", FilterTest::make<Split>(std::size_t(4), std::string("|")), "abcdefgh", "abcd|efgh"},
        {"force end: empty", forceEnd(), "", "\r\n"},
        {"force end: CR", forceEnd(), "abc\r", "abc\r\n"},
        {"force end: LF", forceEnd(), "abc\n", "abc\n\r\n"},
        {"force end: complete", forceEnd(), "abc\r\n", "abc\r\n"},
        {"force end: CR inside", forceEnd(), "a\r\nb\r", "a\r\nb\r\n"},
        {"hex encode", FilterTest::make<HexEncode>(nullptr), "a b\x01\xc3\xa9", "a b%01%c3%a9"},
        {"hex encode reserved", FilterTest::make<HexEncode>("%*"), "5%*", "5%25%2a"},
        {"hex decode", FilterTest::make<HexDecode>(), "a%41%c3%A9%zz%4", "aA\xc3\xa9" "3"},
        {"newline mode 0", newlines("\r\n", 0), "a\nb\rc\r\nd\r", "a\r\nb\r\nc\r\nd\r\n"},
        {"newline mode 1", newlines("\n", 1), "a\r\nb\rc\nd\r", "a\nb\nc\nd\n"},
        {"newline CR CR LF", newlines("\r\n", 0), "\r\r\n", "\r\n\r\n"},
        {"newline mode 0, long lines", newlines("\r\n", 0), "a line longer than a word\nnext line of the text\r\nthird\rend\xc3\xa9",
         "a line longer than a word\r\nnext line of the text\r\nthird\r\nend\xc3\xa9"},
        {"newline mode 1, long lines", newlines("\n", 1), "a line longer than a word\r\nnext line of the text\nthird\rend",
         "a line longer than a word\nnext line of the text\nthird\nend"},
        {"word wrap", wordWrap(), "one  two\tthree", "one two three"},
        {"word wrap leading blanks", wordWrap(), " \r\n a", "a"},
        {"word wrap folds", wordWrap(), words, ""},
    };
    // the folded text: words joined by blanks, a fold before the word that would pass 78
    {
        // A separate model of the fold. The blank that opens a folded line counts towards its 78
        // characters. word0 to word11 with the blanks between them make 73; word12 would bring the
        // line to 80, so it opens the next one as " word12".
        std::string folded, line;
        for (int i = 0; i < 30; ++i) {
            std::string word = "word" + std::to_string(i);
            if (line.empty()) line = word;
            else if (line.size() + 1 + word.size() <= 78) line += " " + word;
            else {
                folded += line + "\r\n";
                line = " " + word;
            }
        }
        cases.back().expected = folded + line;
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FilterTest::splitInvariant(c.make, c.input), c.expected);
    }
}

TEST(TextFilters, SplitNeverEndsWithSeparatorWhateverThePieces) {
    // 229 bytes in pieces of 1, 75, 76 and 77
    std::string input(229, 'y');
    // The numbers are cut offsets. Those at 76 and 152 fall right after a full line, so the
    // separator has to wait for the next call. Byte 229, one past three full lines, makes the
    // third separator due.
    auto got = FilterTest::run(FilterTest::make<Split>(std::size_t(76), std::string("\r\n")), input, {1, 76, 152});
    EXPECT_EQ(got, std::string(76, 'y') + "\r\n" + std::string(76, 'y') + "\r\n" + std::string(76, 'y') + "\r\ny");
}

TEST(TextFilters, ForceEndLineEndSplitOverTwoCallsGainsNothing) {
    // The cut leaves "abc" and CR in the first call and LF in the second, so the filter has to
    // remember the CR between calls.
    auto got = FilterTest::run(forceEnd(), "abc\r\n", {4});
    EXPECT_EQ(got, "abc\r\n");
}

TEST(TextFilters, LineTrackerCountsFromOneAfterLineEnd) {
    std::string out;
    String sink(&out);
    LineTracker tracker(&sink);
    tracker.process("Subject: x\r\n ", false);
    // The pair is bytes, then characters. The line end sets both to 1 and the blank after it makes
    // them 2; the text before it no longer counts.
    EXPECT_EQ(tracker.size(), BufferSize(2, 2));
    tracker.process("\xc3\xa9t\xc3\xa9", false);  // three characters in five bytes
    EXPECT_EQ(tracker.size(), BufferSize(7, 5));
    // A NUL restarts the count as a line end does. The string is built by length because one made
    // from the bare literal would be empty.
    tracker.process(std::string(1, '\0'));
    EXPECT_EQ(tracker.size(), BufferSize(1, 1));
}

TEST(TextFilters, WordWrapContinuesTheLineOfItsNextStageAndReportsItsSize) {
    std::string out;
    String sink(&out);
    LineTracker tracker(&sink);
    tracker.process(std::string(70, 'k'));
    {
        // The wrapper takes over the tracker's count of 70. Nothing here flushes it, so the held
        // "gh" is written when it is destroyed; the inner scope makes that happen before out is
        // compared, while the tracker and sink still exist.
        WordWrap wrap(Capabilities::standard(), &tracker);
        EXPECT_EQ(wrap.size(), BufferSize(70, 70));
        wrap.process("abcd", true);
        // held word: first on the line, it would fit with its blank
        EXPECT_EQ(wrap.size(), BufferSize(75, 75));
        wrap.process("ef ", true);  // "abcdef" fits exactly: 76 characters
        wrap.process("gh", true);   // held; at 76 + 2 it would not fit: next line
        // A LineTracker would count the same for CR LF, a blank and "gh": 1 + 1 + 2. On the old
        // line the word would have needed 76 + 1 + 2 = 79, one over the limit.
        EXPECT_EQ(wrap.size(), BufferSize(4, 4));  // the held size restarts at 1 after a word
    }
    EXPECT_EQ(out, std::string(70, 'k') + "abcdef\r\n gh");
}

TEST(TextFilters, WordWrapWritesLongWordsWholeAndFixedTextsPersistent) {
    std::string word(100, 'w');
    auto got = FilterTest::splitInvariant(wordWrap(), "a " + word + " b");
    // A word over the limit is not cut: it gets a folded line of its own, here 101 characters with
    // its blank, and "b" has to fold again.
    EXPECT_EQ(got, "a\r\n " + word + "\r\n b");
}

// The pieces lie end to end in data, so they merge into one chunk that points at it; capacity 0
// marks a chunk without storage of its own. data is declared first and so outlives memory.
TEST(Memory, AdjacentPersistentPiecesBecomeOneBorrowedChunk) {
    std::string data(3000, 'm');
    Memory memory;
    memory.append(data.data(), 1000, true);
    memory.append(data.data() + 1000, 1000, true);
    memory.append(data.data() + 2000, 1000, true);
    ASSERT_EQ(memory.buffers().size(), 1u);
    EXPECT_EQ(memory.buffers()[0].capacity(), 0u);
    EXPECT_EQ(memory.buffers()[0].data(), data.data());
    EXPECT_EQ(memory.buffer(), data);
}

TEST(Memory, CopiesSmallAndPassingPiecesIntoSpareRoom) {
    std::string big(1000, 'b');
    std::string small(100, 's');
    Memory memory;
    EXPECT_EQ(memory.append("head", 4, false), 4u);  // owned, 512 bytes
    memory.append(small.data(), small.size(), true);  // small: copied into the room
    memory.append(big.data(), 300, true);             // fits, but large and persistent: borrowed
    memory.append("x", 1, false);                     // after a borrowed chunk: a new owned one
    memory.append(big.data(), big.size(), false);     // larger than the room: a new owned one
    // The first chunk stops at 4 + 100 = 104 bytes. Though 408 are still free, it cannot take the
    // "x", which has to follow the borrowed 300 bytes in order. In all 104 + 300 + 1 + 1000 =
    // 1405.
    ASSERT_EQ(memory.buffers().size(), 4u);
    EXPECT_EQ(memory.buffers()[0].capacity(), 512u);
    EXPECT_EQ(memory.buffers()[0].size(), 104u);
    EXPECT_EQ(memory.buffers()[1].capacity(), 0u);
    EXPECT_EQ(memory.buffers()[2].size(), 1u);
    EXPECT_EQ(memory.buffers()[3].capacity(), 1128u);
    EXPECT_EQ(memory.size(), 1405u);
    EXPECT_EQ(memory.buffer(), "head" + small + big.substr(0, 300) + "x" + big);
}

TEST(Sinks, StreamReportsHowFarThePositionMoved) {
    std::ostringstream stream;
    Stream sink(stream);
    // The results are distances on the stream's own position: 0 to 3, then 3 to 5, and none for a
    // flush.
    EXPECT_EQ(sink.append("abc", 3, true), 3u);
    EXPECT_EQ(sink.append(std::string("de")), 2u);
    EXPECT_EQ(sink.flush(), 0u);
    EXPECT_EQ(stream.str(), "abcde");
}

TEST(Charset, ConvertsKeepsIncompleteSequencesAndSkipsInvalidBytes) {
    // The target charset comes first and the source second.
    auto toLatin1 = [](Result* sink) -> std::unique_ptr<Result> {
        return std::make_unique<Charset>("iso-8859-1", "utf-8", sink);
    };
    // a two-byte sequence cut between calls is completed by the next call
    EXPECT_EQ(FilterTest::splitInvariant(toLatin1, "caf\xc3\xa9 \xc3\xa9t\xc3\xa9"), "caf\xe9 \xe9t\xe9");
    // an invalid byte is skipped; a character latin-1 lacks is transliterated
    auto got = FilterTest::whole(toLatin1, "a\xff" "b \xe2\x82\xac");
    // The 0xff byte is gone and its neighbours have joined. The replacement for the last character
    // is left to the converter, so the test asks only for at least one byte.
    EXPECT_EQ(got.substr(0, 3), "ab ");
    EXPECT_GT(got.size(), 3u);
    auto fromLatin1 = [](Result* sink) -> std::unique_ptr<Result> {
        return std::make_unique<Charset>("utf-8", "iso-8859-1", sink);
    };
    std::string many(3000, '\xe9');  // output larger than one conversion block
    std::string expected;
    for (int i = 0; i < 3000; ++i) expected += "\xc3\xa9";
    EXPECT_EQ(FilterTest::whole(fromLatin1, many), expected);
    std::string out;
    String sink(&out);
    EXPECT_THROW(Charset("utf-8", "no-such-charset", &sink), std::runtime_error);
}

TEST(Append, WritesItsTextAfterTheStreamEvenWhenEmpty) {
    auto append = [](Result* sink) -> std::unique_ptr<Result> { return std::make_unique<Append>(sink, "\r\n", 2); };
    // The text is written when the stream ends, so it appears even if no data came before.
    EXPECT_EQ(FilterTest::whole(append, ""), "\r\n");
    EXPECT_EQ(FilterTest::splitInvariant(append, "body"), "body\r\n");
}

TEST(Filter, ProcessFormsAndFlushReachTheEnd) {
    struct Counter : Result {
        using Result::append;
        std::size_t append(char const*, std::size_t size, bool) override { return size; }
        // Returning the number of calls lets the 1 from filter.flush() show that the call was
        // forwarded once and that no process() call flushed before it.
        std::size_t flush() override { return ++flushes; }
        std::size_t flushes = 0;
    } counter;
    Filter filter(&counter);
    EXPECT_EQ(filter.process("abc", true), 3u);
    EXPECT_EQ(filter.process(std::string("de")), 2u);
    std::istringstream stream(std::string(5000, 'x'));
    EXPECT_EQ(filter.process(stream), 5000u);
    EXPECT_EQ(filter.flush(), 1u);
}

TEST(Capabilities, TransferEncodingsThatTravelUnchanged) {
    using namespace Tavolen::Mime;
    struct Row {
        int kind;
        bool standard;
    } rows[] = {{QuotedPrintableKind, true}, {Base64Kind, true}, {EightBitKind, false},
                {SevenBitKind, true}, {BinaryKind, false}};
    // Standard capabilities are seven-bit, so only encodings whose output is seven-bit pass; utf8
    // accepts all five.
    for (auto row : rows) {
        EXPECT_EQ(Capabilities::standard().compatible(row.kind), row.standard) << row.kind;
        EXPECT_TRUE(Capabilities::utf8().compatible(row.kind)) << row.kind;
    }
    EXPECT_FALSE(Capabilities::standard().eightbit());
    EXPECT_EQ(Capabilities::utf8().linelimit(), BufferSize(998, 78));
}

TEST(Capabilities, StrWritesUnderTheChosenCapabilities) {
    // The text written tells which capabilities reached encode, and the check inside it shows that
    // str() passes persistent as true. The literals have static storage, so they outlive any sink
    // that borrows them.
    struct Probe : Tavolen::Mime::Encodable {
        std::size_t encode(Result* result, Capabilities const& capabilities, bool persistent) const override {
            char const* text = capabilities.eightbit() ? "eight" : "seven";
            EXPECT_TRUE(persistent);
            return result->append(text, std::strlen(text), persistent);
        }
    } probe;
    EXPECT_EQ(probe.str(false), "seven");
    EXPECT_EQ(probe.str(true), "eight");
    EXPECT_EQ(std::string(probe), "eight");
}
