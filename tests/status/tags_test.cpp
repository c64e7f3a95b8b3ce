// Message tags from JSON documents and from queue header arrays.
#include <gtest/gtest.h>
#include <string>
#include <unordered_set>
#include <vector>
#include "amqp/fields/array.h"
#include "amqp/fields/numericfield.h"
#include "amqp/fields/stringfield.h"
#include "amqp/fields/table.h"
#include "base/json/value.h"
#include "status/core/tag.h"

using Status::Tag;
using Status::Tags;
using Tavolen::JSON::Parsed;

namespace {

// Copies through a C string, so a tag is cut at its first zero byte here; tests that care about
// the bytes behind it look at json() instead.
std::vector<std::string> texts(Tags const& tags) {
    std::vector<std::string> result;
    for (auto const& tag : tags) result.emplace_back(tag.text());
    return result;
}

} // namespace

// Strings keep their order and their duplicates, and other elements are dropped without ending the
// list. Tags::of wants an object with an array under "tags", so a bare array yields nothing.
TEST(TagsTest, FromMessageDocuments) {
    struct Case {
        char const* document;
        std::vector<std::string> tags;
    };
    Case cases[] = {
        {R"({"tags": [1, "a", null, "b"]})", {"a", "b"}},
        {R"({"tags": ["x", {"y": 1}, ["z"], true, "x"]})", {"x", "x"}},
        {R"({"tags": "a"})", {}},
        {R"({"tags": {"a": "b"}})", {}},
        {R"({"tags": null})", {}},
        {R"({"other": ["a"]})", {}},
        {R"(["a"])", {}},
    };
    for (auto const& c : cases) EXPECT_EQ(texts(Tags::of(Parsed(c.document).value())), c.tags) << c.document;
    // The constructor, unlike Tags::of, takes the array itself.
    Tags listed(Parsed(R"(["a", 2, "b"])").value());
    EXPECT_EQ(texts(listed), (std::vector<std::string>{"a", "b"}));
}

TEST(TagsTest, TextComparesAndHashesUpToAZeroByte) {
    // The explicit length 5 is needed: without it the string would end at the zero byte and cut
    // would equal plain trivially.
    Tag cut(std::string("ab\0cd", 5));
    Tag plain(std::string("ab"));
    EXPECT_EQ(cut, plain);
    EXPECT_FALSE(cut < plain || plain < cut);
    // Equal tags must hash alike, otherwise the set below could keep both.
    EXPECT_EQ(Tag::Hash()(cut), Tag::Hash()(plain));
    std::unordered_set<Tag, Tag::Hash> set{cut, plain};
    EXPECT_EQ(set.size(), 1u);
    // the JSON keeps every byte
    EXPECT_EQ(cut.json().str(), std::string("ab\0cd", 5));

    EXPECT_LT(Tag(std::string("a")), Tag(std::string("b")));
    // 'B' is 66 and 'a' is 97, so upper case sorts first.
    EXPECT_LT(Tag(std::string("B")), Tag(std::string("a"))) << "byte order, not case-folded";
}

TEST(TagsTest, CopiesAndMovesKeepTheirText) {
    Tag original(std::string("promo"));
    Tag copy(original);
    Tag moved(std::move(copy));
    Tag assigned(std::string("x"));
    // A copy assignment, since moved is a named object; that is why moved still has its text
    // below.
    assigned = moved;
    EXPECT_STREQ(moved.text(), "promo");
    EXPECT_STREQ(assigned.text(), "promo");
    EXPECT_STREQ(copy.text(), "null");  // a moved-from tag stays usable
    // A tag made from a JSON null reads the same as the moved-from one above.
    Tag null{Tavolen::JSON::Value()};
    EXPECT_STREQ(null.text(), "null");
}

// A tag goes to other threads (the statistics thread, the delivery tree) while the
// message it was read from stays with the publisher: it shares no JSON node with the
// document, nor a copy with its original (the library's nodes are never shared
// between threads).
TEST(TagsTest, OwnsItsValue) {
    Parsed document(R"({"tags": ["promo", "news"]})");
    // A handle on the document's own node; the object() comparisons below are about node identity,
    // not about equal text.
    Tavolen::JSON::Value element = document.value().get("tags").get(0);
    Tags tags = Tags::of(document.value());
    // Stops the test here if the count is wrong, before tags[0] is read.
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_NE(tags[0].json().object(), element.object());
    Tag read(element);
    EXPECT_NE(read.json().object(), element.object());
    Tag copy(read);
    EXPECT_NE(copy.json().object(), read.json().object());
    Tag assigned(std::string("x"));
    assigned = read;
    EXPECT_NE(assigned.json().object(), read.json().object());
    EXPECT_STREQ(copy.text(), "promo");
    EXPECT_STREQ(assigned.text(), "promo");
}

TEST(TagsTest, FromQueueHeaderArrayReadsEveryElement) {
    AMQP::Array array;
    // 300 elements go beyond what an 8-bit index can count; 255 and 256 are checked as the two
    // sides of that limit.
    for (int i = 0; i < 300; ++i) array.push_back(AMQP::LongString("tag" + std::to_string(i)));
    Tags tags(array);
    ASSERT_EQ(tags.size(), 300u);
    EXPECT_STREQ(tags[0].text(), "tag0");
    EXPECT_STREQ(tags[255].text(), "tag255");
    EXPECT_STREQ(tags[256].text(), "tag256");
    EXPECT_STREQ(tags[299].text(), "tag299");
    EXPECT_EQ(static_cast<std::string const&>(array.item(300)), "") << "past the end";

    AMQP::Array mixed;
    mixed.push_back(AMQP::ShortString("a"));
    mixed.push_back(AMQP::Long(7));
    mixed.push_back(AMQP::Table());
    mixed.push_back(AMQP::LongString(std::string("b\0c", 3)));
    Tags some(mixed);
    // Short and long strings both count as tags, while the number and the table are skipped, so
    // the fourth element ends up at index 1.
    EXPECT_EQ(texts(some), (std::vector<std::string>{"a", "b"}));
    // The text above shows just "b"; the JSON proves that all three bytes were read.
    EXPECT_EQ(some[1].json().str(), std::string("b\0c", 3));
}
