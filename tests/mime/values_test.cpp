// Content-ID, Date, random identifiers and the 8-bit test.
#include <gtest/gtest.h>
#include "base/toolbox/uniquekey.h"
#include "mime/filter/sinks.h"
#include "mime/filter/text.h"
#include "mime/values.h"

using namespace Tavolen::Mime;

namespace {
std::string contentId(std::string const& text) {
    return ContentID(text.data(), text.size()).value();
}
// Returns the message of the error thrown, or an empty string when the constructor accepts the
// text, so a malformed identifier that slips through fails the comparison with the non-empty
// message.
std::string failure(std::string const& text) {
    try {
        ContentID id(text.data(), text.size());
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "";
}
} // namespace

TEST(ContentID, ParsesTheIdentifierOnly) {
    EXPECT_EQ(contentId("  <abc@d>"), "<abc@d>");
    EXPECT_EQ(contentId("<abc@d> trailing"), "<abc@d>");
    for (std::string bad : {"abc@d", "<abc@d", "", "   "}) EXPECT_EQ(failure(bad), "Invalid content-id: " + bad);
}

TEST(ContentID, GeneratedFromASeed) {
    // The third seed shares only its low 32 bits with 42, and its identifier must still be equal:
    // the upper half of a 64-bit seed has no influence.
    ContentID one(42), again(42), high((std::uint64_t(7) << 32) | 42), other(43);
    EXPECT_EQ(one.value(), again.value());
    EXPECT_EQ(one.value(), high.value());
    EXPECT_NE(one.value(), other.value());
    std::string const& id = one.value();
    ASSERT_EQ(id.size(), 34u);
    EXPECT_EQ(id.front(), '<');
    EXPECT_EQ(id.back(), '>');
    EXPECT_EQ(id.find('@'), 19u);
    // Equal results from find and rfind prove a single @. Of the 34 characters, 18 lie between <
    // and @, and 13 between @ and >.
    EXPECT_EQ(id.rfind('@'), 19u);
    // the same value when written, also through a line-limited output
    std::string out;
    Tavolen::Filter::String sink(&out);
    Tavolen::Filter::LineTracker tracker(&sink);
    one.encode(&tracker, Capabilities::standard(), false);
    EXPECT_EQ(out, id);
    EXPECT_EQ(one.str(false), id);
}

TEST(DateTime, WrittenInUtc) {
    EXPECT_EQ(DateTime(0).str(false), "Thu, 01 Jan 1970 00:00:00 +0000");
    EXPECT_EQ(DateTime(1700000000).str(true), "Tue, 14 Nov 2023 22:13:20 +0000");
    EXPECT_EQ(DateTime(951782400).text(), "Tue, 29 Feb 2000 00:00:00 +0000");
}

TEST(RandomID, FromUuidAndHexKeys) {
    RandomID uuid;
    // A UUID in text form has 36 characters, 38 with the angle brackets. Its third dash, index 18
    // of the UUID, would fall on index 19, where the @ is expected.
    EXPECT_EQ(uuid.str().size(), 38u);
    EXPECT_EQ(uuid.str().find('@'), 19u);
    RandomID hex(Tavolen::Toolbox::UniqueKey::hex().str());
    EXPECT_EQ(hex.str().size(), 34u);
    EXPECT_EQ(hex.str()[19], '@');
    EXPECT_EQ(hex.str().find_first_not_of("<>@0123456789abcdef"), std::string::npos);
    EXPECT_NE(RandomID().str(), uuid.str());
}

TEST(Bits, EightBitText) {
    EXPECT_FALSE(Bits("plain").eightbit());
    // The byte 0xC3 alone is not complete UTF-8; a byte above 127 is enough, valid or not.
    EXPECT_TRUE(Bits("caf\xc3").eightbit());
    EXPECT_FALSE(Bits(nullptr).eightbit());
}
