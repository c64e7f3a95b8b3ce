// The header stream filters that Content-ID and parameter writers fold through: the
// pieces that Strip and BufferUntil pass on, and WordWrap's folding, each fed whole and
// split at every position.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "feed.h"
#include "mime/capabilities.h"
#include "mime/filter/sinks.h"
#include "mime/filter/text.h"
#include "mime/values.h"

using namespace Tavolen::Filter;
using Tavolen::Mime::Capabilities;

namespace {

// records every piece it receives
class Pieces : public Result {
public:
    using Result::append;
    std::size_t append(char const* data, std::size_t size, bool) override {
        list.emplace_back(data, size);
        return size;
    }
    std::size_t flush() override {
        ++flushes;
        return 0;
    }
    std::vector<std::string> list;
    int flushes = 0;
};

using List = std::vector<std::string>;

// a line tracker that already holds some characters, with a word wrapper behind it
struct Wrapped {
    explicit Wrapped(std::size_t before) : tracker(&sink) { tracker.process(std::string(before, 'k')); }
    std::string out;
    String sink{&out};
    LineTracker tracker;
};

FilterTest::Factory wrapAfter(std::size_t before) {
    // the chain owns its line tracker; the prefix shows in the output
    struct Chain : Result {
        Chain(Result* sink, std::size_t before) : tracker(sink) {
            tracker.process(std::string(before, 'k'));
            wrap = std::make_unique<WordWrap>(Capabilities::standard(), &tracker);
        }
        ~Chain() override { wrap.reset(); }
        using Result::append;
        std::size_t append(char const* data, std::size_t size, bool persistent) override {
            return wrap->append(data, size, persistent);
        }
        std::size_t flush() override { return wrap->flush(); }
        LineTracker tracker;
        std::unique_ptr<WordWrap> wrap;
    };
    return [before](Result* sink) -> std::unique_ptr<Result> { return std::make_unique<Chain>(sink, before); };
}

} // namespace

TEST(StreamFilters, StripAndBufferUntilPieces) {
    {
        Pieces pieces;
        Strip strip(&pieces, " \t");
        strip.process("a \tb", 4, true);
        strip.process("", 0, true);
        EXPECT_EQ(pieces.list, (List{"a", "b"}));
        strip.process("cd", 2, true);
        EXPECT_EQ(pieces.list, (List{"a", "b", "cd"})) << "a chunk without a dropped byte goes whole";
    }
    {
        Pieces pieces;
        {
            BufferUntil until(&pieces, " ");
            until.process("foo", 3, true);
            EXPECT_TRUE(pieces.list.empty());
            until.process("bar baz", 7, true);
            EXPECT_EQ(pieces.list, (List{"foobar"}));
            EXPECT_EQ(until.held(), "baz");
            until.process("", 0, true);
            EXPECT_EQ(pieces.list.size(), 1u) << "an empty chunk does nothing";
        }
        EXPECT_EQ(pieces.list, (List{"foobar", "baz"})) << "destruction passes the held word on";
        EXPECT_EQ(pieces.flushes, 1);
    }
    {
        Pieces pieces;
        BufferUntil until(&pieces, " ");
        until.process("a  b", 4, true);
        EXPECT_EQ(pieces.list, (List{"a", ""})) << "an empty piece between two separators";
        until.flush();
        EXPECT_EQ(pieces.list, (List{"a", "", "b"}));
        until.flush();
        EXPECT_EQ(pieces.list.size(), 3u) << "nothing held: only the next stage is flushed";
        EXPECT_EQ(pieces.flushes, 2);
    }
    // whatever the cuts, the same bytes come out
    EXPECT_EQ(FilterTest::splitInvariant(FilterTest::make<BufferUntil>(" \t"), "one two\t\tthree  four "),
              "onetwothreefour");
    EXPECT_EQ(FilterTest::splitInvariant(FilterTest::make<Strip>(" \r\n\t"), "a b\r\nc\td  "), "abcd");
}

TEST(StreamFilters, WordWrapFoldsAtThePreferredLength) {
    std::string const k70(70, 'k');
    std::string const w100(100, 'w');
    std::string const e = "\xc3\xa9";  // one character, two bytes
    struct Case {
        std::size_t before;
        std::string input;
        std::string output;
    };
    std::string ten = "abcdefghij";
    Case const cases[] = {
        // a first word of 8 characters still fits after 70, one of 9 folds
        {70, "12345678", k70 + "12345678"},
        {70, "123456789", k70 + "\r\n 123456789"},
        // words joined by one blank while the line stays within 78 (7 × 11 = 77)
        {0, ten + " " + ten + " " + ten + " " + ten + " " + ten + " " + ten + " " + ten + " " + ten,
         ten + " " + ten + " " + ten + " " + ten + " " + ten + " " + ten + " " + ten + "\r\n " + ten},
        // white space of any kind, and runs of it, become one blank
        {0, "a\tb\r\nc  d", "a b c d"},
        // a long word stands whole on its own line
        {0, "a " + w100 + " b", "a\r\n " + w100 + "\r\n b"},
        // multi-byte characters count once: 70 + 8 characters of 16 bytes still fit
        {70, e + e + e + e + e + e + e + e, k70 + e + e + e + e + e + e + e + e},
        {70, e + e + e + e + e + e + e + e + e, k70 + "\r\n " + e + e + e + e + e + e + e + e + e},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(FilterTest::splitInvariant(wrapAfter(c.before), c.input), c.output);
    }
    // the new line counts the blank of its fold: 1 + 77 characters fit, 78 do not
    std::string w77(77, 'x'), w78(78, 'y');
    EXPECT_EQ(FilterTest::splitInvariant(wrapAfter(0), w78 + " " + w77), w78 + "\r\n " + w77);
    EXPECT_EQ(FilterTest::splitInvariant(wrapAfter(0), w78 + " " + w77 + " a"), w78 + "\r\n " + w77 + "\r\n a");

    // the size reported while a word is held: on this line with its blank, or on the next
    Wrapped wrapped(70);
    {
        WordWrap wrap(Capabilities::standard(), &wrapped.tracker);
        EXPECT_EQ(wrap.size(), BufferSize(70, 70));
        wrap.append(e + e);
        EXPECT_EQ(wrap.size(), BufferSize(75, 73));
        wrap.append(std::string("123456"));
        // counted with a blank in front, 70 + 1 + 8 would pass 78: the size of a new line
        EXPECT_EQ(wrap.size(), BufferSize(11, 9));
    }
    EXPECT_EQ(wrapped.out, k70 + e + e + "123456") << "as the first word, 70 + 8 fits";
}

TEST(StreamFilters, ContentIdFoldsThroughTheWordWrapper) {
    Tavolen::Mime::ContentID id(std::uint64_t(1));
    // at the start of a line it stays whole; after 50 characters it moves to a new line
    for (std::size_t before : {0u, 50u}) {
        Wrapped wrapped(before);
        id.encode(&wrapped.tracker, Capabilities::standard(), true);
        std::string expected = std::string(before, 'k') + (before ? "\r\n " : "") + id.value();
        EXPECT_EQ(wrapped.out, expected);
    }
    std::string out;
    String sink(&out);
    id.encode(static_cast<Result*>(&sink), Capabilities::standard(), true);
    EXPECT_EQ(out, "<JfTBauuAR/+ML2e4SB@87v9+BwCJw8wg>");
}
