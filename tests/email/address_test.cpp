// Addresses parsed strictly, leniently and from JSON values, and the sets of source
// IPs with their hashes, orders and shuffled lists.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include "base/json/value.h"
#include "email/address.h"
#include "email/ips.h"

using Tavolen::JSON::Parsed;
using Tavolen::JSON::Value;

namespace {

struct AddressCase {
    bool strict;
    char const* text;
    char const* error;  // null: accepted
    char const* utf8;
    char const* ascii;
    char const* local;
    char const* prefix;
};

AddressCase const addressCases[] = {
    // lenient: split at the last "@", the local part as it stands
    {false, "a@b@example.com", nullptr, "a@b@example.com", "a@b@example.com", "a@b", "rfc822"},
    {false, "john doe@example.com", nullptr, "john doe@example.com", "john doe@example.com", "john doe", "rfc822"},
    {false, "@example.com", "missing local part"},
    {false, "example.com", "address must contain '@' character"},
    {false, "user@", "invalid or empty hostname"},
    {false, "user@xn--bcher-kva.example", nullptr, "user@b\xc3\xbc" "cher.example", "user@xn--bcher-kva.example",
     "user", "utf-8"},
    // the lenient form encodes in text mode: the dot stays
    {false, "j\xc3\xb6.s@example.com", nullptr, "j\xc3\xb6.s@example.com", "=?utf-8?q?j=C3=B6.s?=@example.com",
     "j\xc3\xb6.s", "utf-8"},
    // strict: the MIME parser's rules
    {true, "user@example.com", nullptr, "user@example.com", "user@example.com", "user", "rfc822"},
    {true, "user@example.com \t", nullptr, "user@example.com", "user@example.com", "user", "rfc822"},
    {true, "user@example.com x", "trailing bytes after email address: x"},
    {true, "john doe@example.com", "missing @"},
    {true, "\"john doe\"@example.com", nullptr, "\"john doe\"@example.com", "\"john doe\"@example.com", "john doe",
     "rfc822"},
    {true, "user@[IPv6:2001:db8::1]", nullptr},
    {true, "user@[ipv6:2001:db8::1]", nullptr},
    {true, "user@[192.0.2.1]", nullptr},
    {true, "user@[ipv6:192.0.2.1]", "not an ipv6 address, but ipv6: prefix used"},
    {true, "user@xn--bcher-kva.example", nullptr, "user@b\xc3\xbc" "cher.example", "user@xn--bcher-kva.example",
     "user", "utf-8"},
    // the strict form encodes in phrase mode: the dot is encoded too
    {true, "j\xc3\xb6.s@example.com", nullptr, "j\xc3\xb6.s@example.com", "=?utf-8?q?j=C3=B6=2Es?=@example.com",
     "j\xc3\xb6.s", "utf-8"},
};

TEST(Address, StrictAndLenientCases) {
    for (auto const& c : addressCases) {
        SCOPED_TRACE(std::string(c.strict ? "strict " : "lenient ") + c.text);
        std::unique_ptr<Email::Address> address;
        try {
            if (c.strict) address = std::make_unique<Email::StrictAddress>(c.text, std::strlen(c.text));
            else address = std::make_unique<Email::LooseAddress>(c.text, std::strlen(c.text));
        } catch (std::exception const& error) {
            ASSERT_NE(c.error, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.error);
            continue;
        }
        ASSERT_EQ(c.error, nullptr);
        if (!c.utf8) continue;
        EXPECT_EQ(address->utf8(), c.utf8);
        EXPECT_EQ(address->ascii(), c.ascii);
        EXPECT_EQ(address->local(), c.local);
        EXPECT_STREQ(address->prefix(), c.prefix);
        EXPECT_EQ(address->international(), std::strcmp(c.prefix, "utf-8") == 0);
    }
}

TEST(Address, OnlyTheGivenBytesCount) {
    // what follows the given size in the buffer is never looked at
    char const text[] = "user@example.com\xc3\xbc";
    Email::LooseAddress loose(text, 16);
    EXPECT_FALSE(loose.international());
    EXPECT_EQ(loose.utf8(), "user@example.com");
    EXPECT_STREQ(loose.domain().ascii(), "example.com");
}

TEST(Address, JsonValues) {
    // strict: no throw, just not valid; lenient: the parser's failure passes
    Value noAt("nobody");
    EXPECT_FALSE(Email::JsonAddress(noAt, true).valid());
    try {
        Email::JsonAddress loose(noAt, false);
        FAIL() << "lenient address without @ accepted";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "address must contain '@' character");
    }
    // other types: never valid, international only by their JSON text
    Value document = Parsed(R"({"n": 5, "o": {"k": "\u00fc"}, "z": null})").value();
    for (bool strict : {true, false}) {
        EXPECT_FALSE(Email::JsonAddress(document.get("n"), strict).valid());
        EXPECT_FALSE(Email::JsonAddress(document.get("n"), strict).international());
        EXPECT_FALSE(Email::JsonAddress(document.get("o"), strict).valid());
        EXPECT_TRUE(Email::JsonAddress(document.get("o"), strict).international());
        EXPECT_FALSE(Email::JsonAddress(document.get("z"), strict).valid());
        EXPECT_FALSE(Email::JsonAddress(document.get("missing"), strict).international());
    }
    // a non-international address keeps its text; an ACE host name is held in UTF-8,
    // and the document it came from is untouched
    Value upper("USER@EXAMPLE.COM");
    Email::JsonAddress kept(upper, true);
    ASSERT_TRUE(kept.valid());
    EXPECT_STREQ(kept.value().c_str(), "USER@EXAMPLE.COM");
    Value source = Parsed(R"({"recipient": "user@xn--bcher-kva.example"})").value();
    Email::JsonAddress ace(source.get("recipient"), true);
    ASSERT_TRUE(ace.valid());
    EXPECT_STREQ(ace.value().c_str(), "user@b\xc3\xbc" "cher.example");
    EXPECT_STREQ(source.get("recipient").c_str(), "user@xn--bcher-kva.example");
    EXPECT_STREQ(ace.prefix(), "utf-8");
}

TEST(Address, AnyBytesNeverCrash) {
    // zero bytes, control bytes, broken UTF-8, long runs: an outcome, never a crash
    std::string texts[] = {std::string("a\0b@example.com", 15), "\x01\x02@\x03", "\xff\xfe@\xc3", "@@@@",
                           std::string(20000, '@'), std::string(20000, 'a') + "@" + std::string(300, 'b'),
                           "\"unterminated@example.com", "a@[unfinished", "a@[ipv6:zz]"};
    for (auto const& text : texts) {
        for (bool strict : {true, false}) {
            try {
                Email::JsonAddress address(Value(text), strict);
                if (address.valid()) (void)address.ascii();
            } catch (std::exception const&) {
                EXPECT_FALSE(strict);
            }
        }
    }
}

// ---- source IP sets ----

Email::Ips ips(char const* json) { return Email::Ips(Parsed(json).value()); }

TEST(Ips, HashVectors) {
    struct {
        char const* json;
        unsigned long long hash;
    } const cases[] = {
        {"[]", 2166136261ull},
        {"null", 2166136261ull},
        {R"("192.0.2.1")", 2166136261ull},
        {R"([null, "nonsense"])", 2166136261ull},
        {R"(["192.0.2.1"])", 36063323005988575ull},
        {R"(["192.0.2.1", "192.0.2.2"])", 3488215897067330253ull},
        {R"(["192.0.2.2", "192.0.2.1"])", 3488215897067330253ull},
        {R"(["2001:db8::1"])", 10608530148657069183ull},
        {R"(["2001:db8::1", "192.0.2.1"])", 14032840229090463341ull},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(ips(c.json).hash(), c.hash);
    }
    EXPECT_EQ(ips("[]").size(), 0u);
    EXPECT_STREQ(ips("[]").json().str().c_str(), "[ ]");
}

TEST(Ips, OrderOfTheSetAndOfTheLists) {
    Email::Ips set = ips(R"(["2001:db8::2", "192.0.2.1", "192.0.2.1", null, "not-an-ip", 7, "10.0.0.1",
                            "2001:db8::1", "192.0.2.10"])");
    EXPECT_EQ(set.size(), 5u);
    EXPECT_EQ(set.json().str(), R"([ "10.0.0.1", "192.0.2.1", "192.0.2.10", "2001:db8::1", "2001:db8::2" ])");
    for (int round = 0; round < 20; ++round) {
        Email::Ips copy = ips(R"(["2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"])");
        EXPECT_EQ(copy[0].version(), 4);
        EXPECT_EQ(copy[1].version(), 4);
        EXPECT_EQ(copy[2].version(), 6);
        EXPECT_EQ(copy[3].version(), 6);
    }
    // differently ordered arrays give equivalent keys
    Email::Ips a = ips(R"(["192.0.2.1", "2001:db8::1", "192.0.2.2"])");
    Email::Ips b = ips(R"(["2001:db8::1", "192.0.2.2", "192.0.2.1"])");
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    // a prefix of a set is less when the hashes tie (compared through the walk)
    Email::Ips c = ips(R"(["192.0.2.1"])");
    EXPECT_TRUE((c < a) != (a < c));
}

TEST(Ips, AddAndRemove) {
    Email::Ips set = ips(R"(["192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "2001:db8::1"])");
    std::uint64_t hash = set.hash();
    // adding a present address changes nothing but draws a new order
    std::srand(5);
    int first = std::rand();
    std::srand(5);
    set.add(Tavolen::Dns::IpAddress("192.0.2.3"));
    EXPECT_NE(std::rand(), first);
    EXPECT_EQ(set.hash(), hash);
    EXPECT_EQ(set.size(), 6u);
    set.add(Tavolen::Dns::IpAddress("192.0.2.9"));
    EXPECT_EQ(set.hash(), ips(R"(["192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "2001:db8::1",
                                  "192.0.2.9"])").hash());
    EXPECT_TRUE(set.contains(DNS::Ip("192.0.2.9")));
    // an IPv6 range leaves the IPv4 addresses; an IPv4 range of length 0 takes them all
    set.remove(Tavolen::Dns::IpRange("2001:db8::/32"));
    EXPECT_EQ(set.size(), 6u);
    set.remove(Tavolen::Dns::IpRange("192.0.2.0/30"));
    EXPECT_EQ(set.json().str(), R"([ "192.0.2.4", "192.0.2.5", "192.0.2.9" ])");
    set.add(Tavolen::Dns::IpAddress("2001:db8::5"));
    set.remove(Tavolen::Dns::IpRange("0.0.0.0/0"));
    EXPECT_EQ(set.json().str(), R"([ "2001:db8::5" ])");
    EXPECT_EQ(set[0].version(), 6);
}

} // namespace
