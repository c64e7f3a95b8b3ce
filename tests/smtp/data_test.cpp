/*
 * Checks how message text is collected after DATA and when it counts as complete. Input goes in by
 * one of two routes: decode() removes the doubled dots and watches for the line with a single dot,
 * while append() takes bytes as they are and needs finish() to end the message. Both routes count
 * against the size limit given to the constructor, and going over it is remembered even after the
 * text is gone.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "smtp/shared/data.h"

namespace {

TEST(SmtpData, DecodesUpToTheEndLineWhateverTheSplit) {
    struct Case {
        std::string input;
        std::string message; // empty: no end line seen
    };
    std::vector<Case> cases = {
        {"Subject: x\r\n\r\nbody\r\n.\r\nignored", "Subject: x\r\n\r\nbody\r\n"},
        {"a\r\n..x\r\n.\r\n", "a\r\n.x\r\n"},
        {"a\n..x\n.\nafter\n", "a\n.x\n"},   // lone LF line ends, as local input writes them
        {"a\r\n.x\r\n", ""},                // unterminated
        {".\r\n", ""},                     // an empty message ends at once
    };
    for (auto const& c : cases) {
        // Both ends are included, so one of the two calls may get no bytes at all. The cuts also
        // fall inside "\r\n.\r\n", where the decoder has to remember its place.
        for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
            SCOPED_TRACE(c.input + " cut at " + std::to_string(cut));
            Smtp::Data data(1 << 20);
            data.decode(c.input.data(), cut);
            // When the cut is at or past the end line, this second call must still report the end,
            // whatever it is given.
            bool ended = data.decode(c.input.data() + cut, c.input.size() - cut);
            // The empty message needs its own test, as its expected text is empty like that of an
            // unterminated row.
            bool expectEnd = !c.message.empty() || c.input == ".\r\n";
            EXPECT_EQ(ended, expectEnd);
            EXPECT_EQ(data.complete(), expectEnd);
            if (expectEnd) {
                EXPECT_EQ(data.text(), c.message);
            }
            EXPECT_FALSE(data.tooLarge());
        }
    }
}

TEST(SmtpData, RawInputIsKeptAsRead) {
    // Through decode() the first input would end after "a\r\n"; here the single dot and the ".."
    // stay.
    for (std::string const& input : {std::string("a\r\n.\r\nb\r\n..c"), std::string("ends\r\n"), std::string("x")}) {
        Smtp::Data data(1 << 20);
        data.append(input.data(), input.size());
        EXPECT_FALSE(data.complete());
        data.finish();
        EXPECT_TRUE(data.complete());
        EXPECT_EQ(data.text(), input);
    }
}

TEST(SmtpData, SizeLimitCountsDecodedBytesAndFreesMemory) {
    std::size_t const limit = 100;
    std::string exact(limit - 2, 'x');
    exact += "\r\n";
    // 98 letters and CRLF make 100 bytes; the added dot makes 101, and decoding removes it again.
    std::string stuffed = "." + exact; // one byte more as read, the limit once decoded
    {
        Smtp::Data data(limit);
        data.decode(stuffed.data(), stuffed.size());
        data.decode(".\r\n", 3);
        EXPECT_TRUE(data.complete());
        EXPECT_FALSE(data.tooLarge());
        EXPECT_EQ(data.size(), limit);
    }
    {
        Smtp::Data data(limit);
        std::string over = "y" + exact;
        data.decode(over.data(), over.size());
        EXPECT_TRUE(data.tooLarge());
        EXPECT_EQ(data.size(), 0u);
        for (int i = 0; i < 100; ++i) data.decode(over.data(), over.size());
        EXPECT_EQ(data.size(), 0u); // later input is dropped, not held
        // The end line must be found even when the text is being dropped, or the message would
        // have no end.
        data.decode(".\r\n", 3);
        EXPECT_TRUE(data.complete());
        EXPECT_TRUE(data.tooLarge());
    }
    {
        Smtp::Data data(limit);
        data.append(exact.data(), exact.size());
        data.finish(); // exactly the limit, nothing added
        EXPECT_FALSE(data.tooLarge());
        EXPECT_TRUE(data.complete());
        EXPECT_EQ(data.size(), limit);
        Smtp::Data over(limit);
        over.append(exact.data(), exact.size());
        over.append("z", 1);
        over.finish();
        EXPECT_TRUE(over.tooLarge());
    }
}

} // namespace
