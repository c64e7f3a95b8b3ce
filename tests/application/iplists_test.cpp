// Address lists of settings and the set of the host's addresses as values.
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>
#include "network/localips/localips.h"
#include "dns/resolver/error.h"

// Checks how three list types turn a setting's text into addresses. Commas and semicolons both
// separate, and empty pieces are dropped. DefaultIps forgives blanks before an address, while
// IpAddresses and IpRanges do not; a piece that is no address throws in all three.
TEST(DefaultIps, SkipsLeadingBlanksAndEmptyPieces) {
    DefaultIps ips(" 192.0.2.1,\t2001:0DB8:0000::0001;;");
    EXPECT_EQ(ips.type(), fjson_type_array);
    ASSERT_EQ(ips.size(), 2u);
    EXPECT_EQ(ips.get(0).str(), "192.0.2.1");
    // the standard text form
    EXPECT_EQ(ips.get(1).str(), "2001:db8::1");
    EXPECT_EQ(DefaultIps("").size(), 0u);
    EXPECT_EQ(DefaultIps(" ; , ").size(), 0u);
    EXPECT_EQ(DefaultIps("::ffff:192.0.2.1").size(), 1u);
    // trailing blanks stay and make no address; names are not looked up
    for (char const* text : {"192.0.2.1 ", "192.0.2.1,localhost", "192.0.2.256", "192.0.2.1/24"})
        EXPECT_THROW(DefaultIps{text}, Tavolen::Dns::GaiException) << text;
}

TEST(IpAddresses, NoBlanksSkipped) {
    IpAddresses list("192.0.2.1;;2001:db8::1,192.0.2.1,");
    // Five pieces, two of them empty, leave three: order is kept and the duplicate stays.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], DNS::Ip("192.0.2.1"));
    EXPECT_EQ(list[1], DNS::Ip("2001:db8::1"));
    EXPECT_EQ(list[2], DNS::Ip("192.0.2.1"));
    // The blank after the comma becomes part of the second piece, which is then no address.
    EXPECT_THROW(IpAddresses("192.0.2.1, 192.0.2.2"), Tavolen::Dns::GaiException);
    // assignment replaces the whole list, and a failed one leaves it as it was
    list = "198.51.100.1";
    ASSERT_EQ(list.size(), 1u);
    EXPECT_THROW(list = "198.51.100.2,nope", Tavolen::Dns::GaiException);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], DNS::Ip("198.51.100.1"));
    list = "";
    EXPECT_EQ(list.size(), 0u);
}

// A missing or empty prefix means the full width (32 for IPv4), 200 is cut to 128 for IPv6, and
// "-3" and "x" both give 0.
TEST(IpRanges, PrefixLengths) {
    IpRanges ranges("10.0.0.0/8;192.0.2.1;2001:db8::/200,,192.0.2.0/,198.51.100.0/-3,198.51.100.0/x");
    struct Expected {
        char const* address;
        int bits;
    } const expected[] = {
        {"10.0.0.0", 8}, {"192.0.2.1", 32}, {"2001:db8::", 128}, {"192.0.2.0", 32}, {"198.51.100.0", 0},
        {"198.51.100.0", 0},
    };
    ASSERT_EQ(ranges.size(), std::size(expected));
    for (size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ(ranges[i].address(), DNS::Ip(expected[i].address)) << i;
        EXPECT_EQ(ranges[i].mask().bits(), expected[i].bits) << i;
    }
    EXPECT_TRUE(IpRanges("10.0.0.0/8").contains(DNS::Ip("10.1.2.3")));
    EXPECT_FALSE(IpRanges("10.0.0.0/8").contains(DNS::Ip("11.0.0.1")));
    // Caught by hand because the message is checked too, not just the type.
    try {
        IpRanges bad("10.0.0.0/8; 192.0.2.1");
        ADD_FAILURE() << "a blank is no address";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "invalid IP address supplied");
    }
    ranges = "192.0.2.0/24";
    EXPECT_EQ(ranges.size(), 1u);
}
