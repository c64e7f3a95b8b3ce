// Header lines: measuring, parsing a header section, lookups and changes.
#include <gtest/gtest.h>
#include "mime/fields.h"
#include "mime/header.h"
#include "mime/object.h"
#include "mime/values.h"

using namespace Tavolen::Mime;

namespace {
// Names in header order and in their stored spelling, so a test can check positions and upper or
// lower case at once.
std::vector<std::string> names(Header const& header) {
    std::vector<std::string> out;
    for (auto const& line : header.lines()) out.push_back(line.key().str());
    return out;
}
std::vector<std::string> values(Header const& header) {
    std::vector<std::string> out;
    for (auto const& line : header.lines()) out.push_back(line.value().str());
    return out;
}
// The raw bytes of the whole line: name, colon, value, folds and the final line end.
std::string text(Line const& line) {
    return std::string(line.data(), line.size());
}
} // namespace

TEST(HeaderLine, MeasuresNameValueAndFolds) {
    std::string subject = "Subject:  a  b  \r\nNext: x\r\n";
    Line line(subject.data(), subject.size());
    EXPECT_EQ(line.key().str(), "Subject");
    // The name's share is 7 letters, the colon and the 2 blanks after it, 10 bytes. The value's
    // share is 4 characters, 2 trailing blanks and CR LF, 8 bytes. Together they give the 18 bytes
    // of the line, which is where the next one starts.
    EXPECT_EQ(line.key().consumed(), 10u);
    EXPECT_EQ(line.value().str(), "a  b");
    EXPECT_EQ(line.value().consumed(), 8u);
    EXPECT_EQ(line.size(), 18u);

    std::string folded = "Subject: a\r\n b\r\n";
    EXPECT_EQ(Line(folded.data(), folded.size()).value().str(), "a\r\n b");
    std::string startsFolded = "Subject:\r\n b\r\n";
    // A fold right after the colon belongs to the value and is not trimmed like leading blanks.
    EXPECT_EQ(Line(startsFolded.data(), startsFolded.size()).value().str(), "\r\n b");
    std::string emptyName = ": x\r\n";
    // A colon as the first byte is no error at this level; it gives a name of length zero.
    EXPECT_EQ(Line(emptyName.data(), emptyName.size()).key().size(), 0u);
}

TEST(HeaderLine, MalformedLinesAndEmptyLines) {
    struct Row {
        std::string text;
        std::string error;
        std::size_t skip;
    } rows[] = {
        {"Subject x: y\r\nNext: y\r\n", "Missing colon", 14},
        {" leading: blank\r\n", "Missing colon", 17},
        {"no colon at all", "Key cannot be retrieved (no colon)", 15},
        {"Folded\r\n continuation: x\r\n", "Missing colon", 8},
    };
    // The skip value covers the offending line with its line end: "Subject x: y" is 12 bytes plus
    // CR LF, 14. In the "Folded" row it stops after 8 bytes, because a colon on the continuation
    // line does not count for the name.
    for (auto const& row : rows) {
        try {
            Line::ExtKey key(row.text.data(), row.text.size());
            ADD_FAILURE() << row.text;
        } catch (ParseError const& e) {
            EXPECT_EQ(std::string(e.what()), row.error) << row.text;
            EXPECT_EQ(e.skip(), row.skip) << row.text;
        }
    }
    // blanks between the name and its colon (obsolete syntax) are accepted
    for (std::string text : {"Subject : x\r\n", "Subject\t \t: x\r\n"}) {
        Line line(text.data(), text.size());
        EXPECT_EQ(line.key().str(), "Subject") << text;
        EXPECT_EQ(line.value().str(), "x") << text;
        // The blanks before the colon are missing from the name but still count in the size.
        EXPECT_EQ(line.size(), text.size()) << text;
    }
    // An empty line is reported by an exception of its own, carrying the length of the line end: 2
    // for CR LF, 1 for a bare LF and 0 when the input is used up.
    for (auto [text, size] : {std::pair<std::string, std::size_t>{"\r\nbody", 2}, {"\nbody", 1}, {"", 0}}) {
        try {
            Line::ExtKey key(text.data(), text.size());
            ADD_FAILURE() << text;
        } catch (EmptyLine const& e) {
            EXPECT_EQ(e.size(), size);
        }
    }
}

TEST(HeaderSection, ParsesLinesAndCountsConsumedBytes) {
    struct Row {
        std::string message;
        std::size_t lines, consumed;
        std::string body;
    } rows[] = {
        {"Subject: x\r\n\r\nbody", 1, 14, "body"},
        {"Subject: x\n\nbody", 1, 12, "body"},
        {"Subject: x\r\nNo-empty-line: y", 2, 28, ""},
        {"\r\nbody only", 0, 2, "body only"},
        {"\nbody only", 0, 1, "body only"},
        // a line without a colon ends the header: it and the rest are the body
        {"Bad line\r\nSubject: x\r\n\r\nb", 0, 0, "Bad line\r\nSubject: x\r\n\r\nb"},
        {"Subject: x\r\nno colon\r\nTo: y\r\n\r\nb", 1, 12, "no colon\r\nTo: y\r\n\r\nb"},
        {"Subject: x\r\n continued\r\nno colon\n", 1, 24, "no colon\n"},
        // but a mailbox's "From " line on top is passed over
        {"From a@example.org Thu Dec 17 02:47:01 2026\r\nSubject: x\r\n\r\nb", 1, 59, "b"},
        {"Subject : x\r\nTo: y\r\n\r\n", 2, 22, ""},
        {"A: 1\rB: 2\r\n\r\n", 1, 13, ""},  // a lone CR is no line end
    };
    for (auto const& row : rows) {
        Object object(row.message.data(), row.message.size());
        EXPECT_EQ(object.header().size(), row.lines) << row.message;
        EXPECT_EQ(object.header().consumed(), row.consumed) << row.message;
        EXPECT_EQ(object.body().str(), row.body) << row.message;
    }
    // Empty input and a null pointer are both refused. The casts select the overload with a size
    // and the one taking only a pointer.
    EXPECT_THROW(Object("", std::size_t(0)), FatalError);
    EXPECT_THROW(Object(static_cast<char const*>(nullptr)), FatalError);
}

TEST(Header, LookupsIteratorsAndComparisons) {
    std::string message = "x-a: 1\r\nY: 2\r\nX-A: 3\r\nX-Abc: 4\r\n\r\n";
    Object object(message.data(), message.size());
    Header const& header = object.header();
    EXPECT_EQ(header.get("X-A").str(), "1");
    // Names are compared whole, so "X" finds neither X-A nor X-Abc.
    EXPECT_EQ(header.get("X").size(), 0u);
    // Comparing addresses shows that a missing name yields the one shared empty value, not an
    // exception or a fresh object.
    EXPECT_EQ(&header.get("missing"), &empty_value());
    EXPECT_TRUE(header.contains("y"));
    EXPECT_EQ(header.all("x-a").size(), 2u);

    std::vector<std::string> forward, backward;
    // An iterator from find stays with its name: the increment steps over Y and, after the last
    // X-A, reaches end. The one from rfind does the same backwards.
    for (auto it = header.find("X-A"); it != header.end(); ++it) forward.push_back(it.value().str());
    for (auto it = header.rfind("X-A"); it != header.rend(); ++it) backward.push_back(it.value().str());
    EXPECT_EQ(forward, (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(backward, (std::vector<std::string>{"3", "1"}));
    EXPECT_EQ(header.find("none"), header.end());

    Header copy = header;
    EXPECT_TRUE(copy.covers(header));
    EXPECT_TRUE(copy.matches(header));
    std::string twice = "A: 1\r\nA: 1\r\n\r\n", once = "a: 1\r\n\r\n", upper = "A: X\r\n\r\n", lower = "A: x\r\n\r\n";
    Object two(twice.data(), twice.size()), one(once.data(), once.size());
    // Repetition does not count: the single "a: 1" covers both "A: 1" lines. Names are compared
    // without regard to case, and so are the values X and x below.
    EXPECT_TRUE(one.header().covers(two.header()));
    EXPECT_TRUE(one.header().matches(two.header()));
    EXPECT_TRUE(Object(upper.data(), upper.size()).header().covers(Object(lower.data(), lower.size()).header()));
    EXPECT_TRUE(one.header().covers(Header()));

    std::string eightInName = "N\xc3\xa4me: plain\r\n\r\n", eightInValue = "Name: pl\xc3\xa4in\r\n\r\n";
    // Only values decide between sevenbit and eightbit; the same bytes in a name do not matter.
    EXPECT_TRUE(Object(eightInName.data(), eightInName.size()).header().sevenbit());
    EXPECT_TRUE(Object(eightInValue.data(), eightInValue.size()).header().eightbit());
}

TEST(Header, SetAppendPrependAndRemove) {
    std::string message = "Received: a\r\nTo: x@y\r\nReceived: b\r\nReceived: c\r\ncontent-type: text/plain\r\n\r\n";
    Object object(message.data(), message.size());
    Header& header = object.header();
    // The first Received line is replaced where it stands and the other two are dropped, so To
    // moves from index 1 to 1 and content-type from 4 to 2.
    header.set("Received", "fresh");
    EXPECT_EQ(names(header), (std::vector<std::string>{"Received", "To", "content-type"}));
    EXPECT_EQ(header.get("received").str(), "fresh");

    header.set("content-type", "text/html; charset=utf-8");
    // For this field set writes its own spelling of the name, while append below keeps the
    // caller's.
    EXPECT_EQ(names(header)[2], "Content-Type");
    EXPECT_EQ(text(header[2]), "Content-Type: text/html; charset=utf-8\r\n");
    header.append("content-type", "text/plain");
    EXPECT_EQ(names(header)[3], "content-type");
    // Text that does not parse as an address list is stored as given. Empty text, by contrast,
    // leaves the existing line alone.
    header.set("To", "not an address list ((");
    EXPECT_EQ(header.get("to").str(), "not an address list ((");
    header.set("To", "");
    EXPECT_EQ(header.get("to").str(), "not an address list ((");
    header.prepend("X-First", "1");
    EXPECT_EQ(names(header)[0], "X-First");

    // caller text cannot start a line of its own
    header.set("Comments", "a\r\nBcc: x\nCc: y");
    EXPECT_EQ(header.all("comments").size(), 1u);
    EXPECT_FALSE(header.contains("bcc"));
    EXPECT_FALSE(header.contains("cc"));
    // Each line break, CR LF or bare LF, has become a single blank.
    EXPECT_EQ(header.get("comments").str(), "a Bcc: x Cc: y");

    // Removal by name takes both lines, the "Content-Type" from set and the "content-type" from
    // append.
    header.remove("content-type");
    EXPECT_FALSE(header.contains("content-type"));
    // The cast selects removal by index; X-First goes and Received moves up.
    header.remove(std::size_t(0));
    EXPECT_EQ(names(header)[0], "Received");
}

TEST(Header, LongValuesAreFoldedAndSubjectsEncoded) {
    Header header;
    std::string words;
    for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i) + " ";
    header.append("X-Test", words.c_str());
    std::string line = text(header[0]);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    EXPECT_NE(line.find("\r\n "), std::string::npos);
    // Measures each physical line without its CR LF. The value has about 270 characters, so it
    // cannot fit without folds, and since the text ends in CR LF the loop reaches the last piece
    // too.
    for (std::size_t start = 0, end; (end = line.find("\r\n", start)) != std::string::npos; start = end + 2)
        EXPECT_LE(end - start, 78u) << line;
    // The literal is split before the "e" because a hex escape would otherwise take it in as
    // another digit. Only the word with 8-bit bytes is encoded; "aus Berlin" stays readable.
    header.set("Subject", "Gr\xc3\xbc\xc3\x9f" "e aus Berlin");
    EXPECT_EQ(text(header[1]), "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?= aus Berlin\r\n");
    header.set(ContentTransferEncoding(ContentTransferEncoding::Base64));
    EXPECT_EQ(text(header[2]), "Content-Transfer-Encoding: base64\r\n");
    header.set(DateTime(0));
    EXPECT_EQ(header.get("date").str(), "Thu, 01 Jan 1970 00:00:00 +0000");
}

TEST(Header, RemoveByIteratorAndSortWithinPositions) {
    std::string message = "X: 1\r\nY: 2\r\nX: 3\r\n\r\n";
    Object object(message.data(), message.size());
    // The returned iterator points at the following line whatever its name, here Y and not the
    // next X.
    auto next = object.header().remove(object.header().find("X"));
    ASSERT_TRUE(next.valid());
    EXPECT_EQ(next.key().str(), "Y");

    std::string sortable = "A: 3\r\nB: 1\r\nA: 1\r\nA: 2\r\n\r\n";
    Object sorted(sortable.data(), sortable.size());
    std::string a = "A";
    // Sorting moves values only among the places the name already holds. A has indexes 0, 2 and 3,
    // so 3, 1, 2 become 1, 2, 3 there, while B keeps index 1.
    sorted.header().sort(Key(a.data(), a.size()), [](Value const& x, Value const& y) { return x.str() < y.str(); });
    EXPECT_EQ(names(sorted.header()), (std::vector<std::string>{"A", "B", "A", "A"}));
    EXPECT_EQ(values(sorted.header()), (std::vector<std::string>{"1", "1", "2", "3"}));
}

TEST(Header, MultipartNeedsABoundary) {
    std::string with = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    std::string without = "Content-Type: multipart/mixed\r\n\r\n";
    EXPECT_TRUE(Object(with.data(), with.size()).header().multipart());
    // A missing boundary makes the answer false here instead of raising an exception.
    EXPECT_FALSE(Object(without.data(), without.size()).header().multipart());
}
