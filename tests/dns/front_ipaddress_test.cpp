// Addresses, address lists, masks and ranges.
#include <gtest/gtest.h>
#include <netdb.h>
#include "dns/resolver/error.h"
#include "dns/resolver/ipaddress.h"
#include "dns/core/message.h"
#include "dns/resolver/resources.h"
#include "wire.h"

using namespace Tavolen::Dns;
using namespace Testing::Wire;

TEST(DnsIpAddress, FromText) {
    EXPECT_EQ(IpAddress("192.0.2.1").version(), 4);
    // An IPv4-mapped address is turned into plain IPv4 on parsing, so it equals the dotted form
    // and reports version 4.
    IpAddress mapped("::ffff:192.0.2.1");
    EXPECT_EQ(mapped.version(), 4);
    EXPECT_EQ(mapped, DNS::Ip("192.0.2.1"));
    EXPECT_EQ(IpAddress("2001:db8::1").version(), 6);
    // the C library's short, octal and hexadecimal forms and scopes are not addresses here
    for (char const* text : {"localhost", "192.0.2.256", "", "mail.example.org", "192.168.1", "0x7f000001", "010.0.0.1",
                             "127.1", "fe80::1%lo"}) {
        try {
            IpAddress address(text, false);
            ADD_FAILURE() << text << " parsed";
        } catch (GaiException const& e) {
            // Host names, malformed numbers and the empty text all end in the same code and type,
            // so a caller cannot tell them apart by these.
            EXPECT_EQ(e.code(), EAI_NONAME) << text;
            EXPECT_EQ(e.type(), NxDomain) << text;
        }
    }
}

TEST(DnsIpAddress, ListsAndTtl) {
    IpAddresses list;
    EXPECT_EQ(list.ttl(), 0u);
    list.append(DNS::Ip("192.0.2.1"), 300);
    list.append(DNS::Ip("192.0.2.2"), 60);
    list.append(DNS::Ip("2001:db8::1"), 3600);
    // The list's own ttl is the smallest of its entries, here min(300, 60, 3600) = 60, while
    // ttl(2) gives the entry's own value. An empty list has 0.
    EXPECT_EQ(list.ttl(), 60u);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.ttl(2), 3600u);
    EXPECT_EQ(list[2], DNS::Ip("2001:db8::1"));
}

TEST(DnsIpAddress, AppendOfAnAnswerStopsAtABadRecord) {
    // The answer count of 5 must match the records appended below.
    Bytes message = header(1, 0x81, 0x80, 0, 5, 0, 0);
    Bytes target;
    name(target, "host.example.org");
    record(message, "alias.example.org", ns_t_cname, 100, target);
    record(message, "host.example.org", ns_t_a, 300, Bytes{192, 0, 2, 1});
    record(message, "host.example.org", ns_t_a, 200, Bytes{192, 0, 2});
    record(message, "host.example.org", ns_t_a, 100, Bytes{192, 0, 2, 3});
    Bytes v4mapped(16, 0);
    v4mapped[10] = v4mapped[11] = 0xff, v4mapped[12] = 192, v4mapped[15] = 4;
    record(message, "host.example.org", ns_t_aaaa, 100, v4mapped);
    DNS::Response response(message.data(), message.size());
    IpAddresses list;
    list.append(response);
    // The CNAME is passed over and the first A record is taken; the three-byte A then ends the
    // walk, so the good A and AAAA records behind it are not reached.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], DNS::Ip("192.0.2.1"));
    // The CNAME's ttl of 100 does not lower the result.
    EXPECT_EQ(list.ttl(), 300u);

    // from collections: an IPv4-mapped AAAA record becomes an IPv4 address
    Bytes second = header(1, 0x81, 0x80, 0, 1, 0, 0);
    record(second, "host.example.org", ns_t_aaaa, 50, v4mapped);
    DNS::Response mappedResponse(second.data(), second.size());
    IpAddresses fromRecords;
    fromRecords.append(AaaaRecords(mappedResponse));
    ASSERT_EQ(fromRecords.size(), 1u);
    EXPECT_EQ(fromRecords[0].version(), 4);
    EXPECT_EQ(fromRecords.ttl(0), 50u);
}

TEST(DnsIpRange, MaskTexts) {
    struct Case {
        char const* text;
        int bits;
    } const cases[] = {
        {"10.0.0.0/", 32},       {"10.0.0.0/-8", 0},         {"10.0.0.0/99", 32},
        {"2001:db8::/200", 128}, {"10.0.0.0/abc", 0},        {"10.0.0.0/8/9", 8},
        {"10.0.0.0/255.255.255.0", 32}, {"10.0.0.1", 32},    {"2001:db8::1", 128},
        {"10.0.0.0/ +8", 8},     {"10.0.0.0/99999999999999999999999", 0},
    };
    for (auto const& c : cases) EXPECT_EQ(IpRange(c.text).mask().bits(), c.bits) << c.text;
    // the length limits what is read
    EXPECT_EQ(IpRange("10.0.0.0/16 and more", 11).mask().bits(), 16);
    // Eleven characters end after "/16". Reading the 9 as well would give 169, clamped to 32, so
    // the result shows that the limit is kept.
    EXPECT_EQ(IpRange("10.0.0.0/169", 11).mask().bits(), 16);
}

TEST(DnsIpRange, Contains) {
    struct Case {
        char const* range;
        char const* address;
        bool inside;
    } const cases[] = {
        {"192.0.2.0/24", "192.0.2.200", true},
        {"192.0.2.0/24", "192.0.3.1", false},
        {"192.0.2.77/24", "192.0.2.0", true},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"2001:db8::/32", "192.0.2.1", false},
        {"10.0.0.0/-8", "203.0.113.9", true},
        {"10.0.0.0/-8", "2001:db8::1", false},
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.2", false},
        // 20 bits: ff ff f0 00 ...
        {"2001:db8::/20", "2001:0fff:ffff::", true},
        {"2001:db8::/20", "2001:1db8::", false},
        {"0.0.0.0/0", "255.255.255.255", true},
    };
    for (auto const& c : cases)
        EXPECT_EQ(IpRange(c.range).contains(DNS::Ip(c.address)), c.inside) << c.range << " " << c.address;
}

TEST(DnsIpRange, AddressMustBeNumeric) {
    for (char const* text : {"192.0.2.1-192.0.2.9", "example.org/24", "/24", "", "192.168.1/24", "10/8", "0x0a000000/8"}) {
        try {
            IpRange range(text);
            ADD_FAILURE() << text << " parsed";
        } catch (std::runtime_error const& e) {
            // Host names, dashed ranges, missing addresses and short or hexadecimal forms are
            // refused with one message, whatever the mask says.
            EXPECT_STREQ(e.what(), "invalid IP address supplied") << text;
        }
    }
}
