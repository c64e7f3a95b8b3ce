/*
 * Exercises DNS::Ip through its text, socket and raw-address constructors, its two
 * optional-returning parsers, and its comparison, masking and client grouping. Several tests walk
 * a table of inputs and compare the result as text, so the stream operator is both under test and
 * the means by which other results are judged. One rule recurs: an IPv4-mapped IPv6 address
 * becomes a version 4 address of four bytes, whichever constructor or assignment takes it, while
 * the bracketed mail literals refuse it.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include "dns/core/ip.h"

using DNS::Ip;

namespace {

std::string text(Ip const& ip) {
    std::ostringstream out;
    out << ip;
    return out.str();
}

// An empty result means make() returned normally, so comparing with a message checks both that it
// threw and what it said. Only std::runtime_error and types derived from it are caught; any other
// exception leaves this function.
std::string failure(auto&& make) {
    try {
        make();
    } catch (std::runtime_error const& error) {
        return error.what();
    }
    return "";
}

} // namespace

TEST(Ip, ParsesAndPrintsBothFamilies) {
    struct Case {
        char const* input;
        int version;
        std::size_t size;
        char const* printed;
    } cases[] = {
        {"192.0.2.1", 4, 4, "192.0.2.1"},
        {"::ffff:192.0.2.1", 4, 4, "192.0.2.1"},
        {"2001:DB8::1", 6, 16, "2001:db8::1"},
        {"::1", 6, 16, "::1"},
        {"0.0.0.0", 4, 4, "0.0.0.0"},
    };
    for (auto const& c : cases) {
        Ip ip(c.input);
        EXPECT_EQ(ip.version(), c.version) << c.input;
        EXPECT_EQ(ip.size(), c.size) << c.input;
        EXPECT_EQ(text(ip), c.printed) << c.input;
        // The string is built from data() and size() together, so a wrong length shows up as well
        // as wrong characters.
        DNS::Printable printable(ip);
        EXPECT_EQ(std::string(printable.data(), printable.size()), c.printed);
    }
    EXPECT_EQ(Ip("::ffff:192.0.2.1"), Ip("192.0.2.1"));
}

TEST(Ip, RejectsWhatIsNotANumericAddress) {
    for (char const* input : {"localhost", "", "1.2.3.4.5", "2001:db8::1::2", "example.com"})
        EXPECT_EQ(failure([&] { Ip ip(input); }), "invalid IP address supplied") << input;
    // The cast selects the text constructor: a bare nullptr would fit the in6_addr and sockaddr
    // pointer constructors equally well.
    EXPECT_EQ(failure([] { Ip ip(static_cast<char const*>(nullptr)); }), "invalid IP address supplied");
    // A socket address is judged by its family field, and one that is neither IPv4 nor IPv6 has
    // its own message, distinct from that for bad text.
    sockaddr_un unix{};
    unix.sun_family = AF_UNIX;
    EXPECT_EQ(failure([&] { Ip ip(reinterpret_cast<sockaddr const*>(&unix)); }), "wrong type");
}

// Text from outside gets only the standard forms: the C library's old short, octal
// and hexadecimal IPv4 forms and IPv6 scopes would name other addresses than meant.
TEST(Ip, StrictParseTakesOnlyStandardForms) {
    struct Case {
        char const* input;
        char const* parsed;  // null: refused
    } const cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"2001:DB8::1", "2001:db8::1"},
        {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
        {"::", "::"},
        {"192.168.1", nullptr},
        {"192.168", nullptr},
        {"3232235777", nullptr},
        {"0x01020304", nullptr},
        {"0x7f.1", nullptr},
        {"010.0.0.1", nullptr},
        {"1.2.3.4.5", nullptr},
        {"256.0.0.1", nullptr},
        {" 192.0.2.1", nullptr},
        {"192.0.2.1 ", nullptr},
        {"fe80::1%lo", nullptr},
        {"2001:db8::1::2", nullptr},
        {"localhost", nullptr},
        {"", nullptr},
    };
    for (auto const& c : cases) {
        std::optional<Ip> ip = Ip::strict(c.input);
        if (!c.parsed) {
            EXPECT_FALSE(ip) << c.input;
            continue;
        }
        // ASSERT leaves the test here, before the next line would dereference an empty optional.
        ASSERT_TRUE(ip) << c.input;
        EXPECT_EQ(text(*ip), c.parsed) << c.input;
    }
    // Null gives an empty optional here, whereas the text constructor throws for it.
    EXPECT_FALSE(Ip::strict(nullptr));
}

// A mail domain in brackets: an IPv4 address, or the IPv6 tag and an IPv6 address, each
// in the standard forms and of the family it is written as.
TEST(Ip, AddressLiteralsOfMailDomains) {
    // A row with a null result but bracketed true is a malformed literal, which a caller can thus
    // tell from an ordinary domain name. In [ipv6:::1] the tag ends at the first colon and ::1
    // remains; the tag's case does not matter. A mapped address is refused with the tag and
    // without it.
    struct Case {
        char const* input;
        char const* parsed;  // null: no literal
        bool bracketed;
    } const cases[] = {
        {"[192.0.2.1]", "192.0.2.1", true},
        {"[IPv6:2001:DB8::1]", "2001:db8::1", true},
        {"[ipv6:::1]", "::1", true},
        {"[2001:db8::1]", nullptr, true},
        {"[IPv6:192.0.2.1]", nullptr, true},
        {"[IPv6:::ffff:192.0.2.1]", nullptr, true},
        {"[::ffff:192.0.2.1]", nullptr, true},
        {"[192.0.2.256]", nullptr, true},
        {"[010.0.2.1]", nullptr, true},
        {"[mail.example]", nullptr, true},
        {"[IPv6:]", nullptr, true},
        {"[]", nullptr, true},
        {"[192.0.2.1", nullptr, false},
        {"192.0.2.1", nullptr, false},
        {"example.com", nullptr, false},
        {"", nullptr, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Ip::bracketed(c.input), c.bracketed) << c.input;
        std::optional<Ip> ip = Ip::literal(c.input);
        if (!c.parsed) {
            EXPECT_FALSE(ip) << c.input;
            continue;
        }
        ASSERT_TRUE(ip) << c.input;
        EXPECT_EQ(text(*ip), c.parsed) << c.input;
    }
    EXPECT_FALSE(Ip::literal(nullptr));
}

TEST(Ip, MappedAddressesAreVersionFourAtEveryWayIn) {
    in6_addr mapped{};
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:10.1.2.3", &mapped), 1);
    EXPECT_TRUE(DNS::isv4mapped(mapped));
    Ip expected("10.1.2.3");

    EXPECT_EQ(Ip(mapped).version(), 4);
    EXPECT_EQ(Ip(&mapped), expected);

    sockaddr_in6 socket6{};
    socket6.sin6_family = AF_INET6;
    socket6.sin6_addr = mapped;
    // The port is not part of the value: the result still equals an Ip made from text alone.
    socket6.sin6_port = htons(25);
    Ip fromSocket(reinterpret_cast<sockaddr const*>(&socket6));
    EXPECT_EQ(fromSocket.version(), 4);
    EXPECT_EQ(fromSocket, expected);

    // The target starts as version 6, so the assignment has to change version and size from 16
    // bytes to 4, not just overwrite bytes.
    Ip assigned("2001:db8::5");
    assigned = &mapped;
    EXPECT_EQ(assigned.version(), 4);
    EXPECT_EQ(assigned, expected);
    // the address bytes are exactly the four of the IPv4 form
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(assigned.data()), assigned.size()), "\x0a\x01\x02\x03");

    // ::1 also begins with 80 zero bits but lacks the ffff group after them, so it stays version
    // 6.
    in6_addr plain{};
    ASSERT_EQ(inet_pton(AF_INET6, "::1", &plain), 1);
    EXPECT_FALSE(DNS::isv4mapped(plain));
    EXPECT_EQ(Ip(plain).version(), 6);
}

TEST(Ip, OrdersIPv4BeforeIPv6AndNumerically) {
    std::vector<Ip> sorted = {Ip("10.0.0.1"), Ip("10.0.0.2"), Ip("192.168.0.1"), Ip("255.255.255.255"),
                              Ip("::"), Ip("::1"), Ip("2001:db8::1"), Ip("fe80::1")};
    // Every pair is tried in both directions, and i == j checks that no address is less than
    // itself.
    for (std::size_t i = 0; i < sorted.size(); ++i)
        for (std::size_t j = 0; j < sorted.size(); ++j) {
            EXPECT_EQ(sorted[i] < sorted[j], i < j) << i << " " << j;
            EXPECT_EQ(sorted[i] == sorted[j], i == j) << i << " " << j;
        }
    std::set<Ip> set = {Ip("::1"), Ip("10.0.0.1"), Ip("::ffff:10.0.0.1")};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(sorted[0].compare(sorted[0]), 0);
}

TEST(Ip, MasksCombineOnlyTheSameVersion) {
    Ip address("192.0.2.77");
    address &= Ip("255.255.255.0");
    EXPECT_EQ(text(address), "192.0.2.0");
    address |= Ip("0.0.0.9");
    EXPECT_EQ(text(address), "192.0.2.9");
    // A mask of the other version is ignored without an exception, and the address keeps its
    // value.
    address |= Ip("ffff::ffff");
    EXPECT_EQ(text(address), "192.0.2.9");

    Ip six("2001:db8:1234:5678::1");
    // The mask keeps the first 48 bits, so both the 5678 group and the final 1 are cleared.
    six &= Ip("ffff:ffff:ffff::");
    EXPECT_EQ(text(six), "2001:db8:1234::");
}

TEST(Ip, PlatformViewsShareTheStorage) {
    Ip four("192.0.2.1");
    // The declared type picks the conversion: an in_addr reference here, an in6_addr pointer
    // below. The bytes are in network order, as inet_ntop expects.
    in_addr const& v4 = four;
    char out[INET_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, &v4, out, sizeof out), nullptr);
    EXPECT_STREQ(out, "192.0.2.1");
    Ip six("2001:db8::7");
    in6_addr const* v6 = six;
    Ip copy(v6);
    EXPECT_EQ(copy, six);
}

TEST(Ip, ClientKeyCountsAnIpv6NetworkAsOneClient) {
    // An IPv6 key is the first 64 bits plus "/64", so two hosts in 2001:db8:1:2:: share one key
    // while 2001:db8:1:3::1 gets another. An IPv4 address is its own key, and text that is not
    // accepted as an address, scoped ones included, comes back unchanged.
    struct Case {
        char const* address;
        char const* key;
    } const cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"fe80::1%lo", "fe80::1%lo"},
        {"not an address", "not an address"},
    };
    for (auto const& row : cases) EXPECT_EQ(DNS::clientKey(row.address), row.key) << row.address;
    // client() gives the masked address itself; the "/64" appears only in the text from clientKey.
    EXPECT_EQ(text(Ip("2001:db8:1:2:3:4:5:6").client()), "2001:db8:1:2::");
    EXPECT_EQ(Ip("192.0.2.7").client(), Ip("192.0.2.7"));
}
