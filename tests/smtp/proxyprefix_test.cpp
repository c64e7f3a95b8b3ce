// The PROXY header read from received bytes, and the relay warning of the settings.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "config/files/file.h"
#include "dns/core/ip.h"
#include "settings.h"
#include "smtp/server/proxyprefix.h"
#include "smtp/server/server.h"

namespace {

// Each pair of hex digits gives one byte, so "0d0a" becomes 13 and 10; an odd last digit is
// dropped.
std::vector<unsigned char> bytes(std::string const& hex) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// 12 bytes. A version and command byte, a family byte and a two-byte block length follow, which
// makes 16 bytes before the block.
std::string const sig = "0d0a0d0a000d0a515549540a";
// 12 bytes: two addresses of four bytes, then two ports with the high byte first, so 10e1 is 4321.
std::string const v4 = "c0000207c633640110e10019";  // 192.0.2.7:4321 → 198.51.100.1:25

// Incomplete means that more bytes could still finish the header, Invalid that none could. Length
// 000c with 4 of its 12 bytes present is Incomplete; length 0010 with all 16 present is Invalid,
// because after the 12 address and port bytes the TLV claims 5 bytes and has 1.
TEST(ProxyPrefix, StatusOfEveryShape) {
    using P = Smtp::ProxyPrefix;
    struct Case {
        char const* name;
        std::string hex;
        P::Status status;
    } cases[] = {
        {"a piece of the signature", sig.substr(0, 10), P::Incomplete},
        {"a wrong byte at once", "0d0a0a", P::Invalid},
        {"plain SMTP", "45484c4f20780d0a", P::Invalid},
        {"version 1", sig + "11110000", P::Invalid},
        {"an unknown command", sig + "22110000", P::Invalid},
        {"fixed part only", sig + "2111", P::Incomplete},
        {"the block not complete", sig + "2111000c" + v4.substr(0, 8), P::Incomplete},
        {"complete", sig + "2111000c" + v4, P::Complete},
        {"IPv4 block too short", sig + "21110008" + v4.substr(0, 16), P::Invalid},
        {"a TLV cut short", sig + "21110010" + v4 + "20000501", P::Invalid},
        {"LOCAL without a block", sig + "20000000", P::Complete},
        {"IPv6", sig + "21210024" + std::string(62, '0') + "01" + std::string(30, '0') + "02" + "00190019", P::Complete},
    };
    for (auto const& row : cases) {
        auto data = bytes(row.hex);
        P prefix;
        EXPECT_EQ(prefix.parse(data.data(), data.size()), row.status) << row.name;
    }
}

TEST(ProxyPrefix, FieldsAndTheClientsTls) {
    // The block length 0x14 is 20: 12 bytes of addresses and ports, then a TLV of 3 bytes head and
    // 5 bytes value.
    auto data = bytes(sig + "21110014" + v4 + "2000050100000000" + "454845");  // then SMTP bytes
    Smtp::ProxyPrefix prefix;
    ASSERT_EQ(prefix.parse(data.data(), data.size()), Smtp::ProxyPrefix::Complete);
    // The three bytes 454845 behind the header are not counted, so the length marks where SMTP
    // begins.
    EXPECT_EQ(prefix.length(), 16u + 20u);
    EXPECT_EQ(prefix.command(), 1);
    EXPECT_EQ(prefix.family(), 1);
    EXPECT_EQ(prefix.source(), DNS::Ip("192.0.2.7"));
    EXPECT_EQ(prefix.destination(), DNS::Ip("198.51.100.1"));
    EXPECT_EQ(prefix.sourcePort(), 4321);
    EXPECT_EQ(prefix.destinationPort(), 25);
    EXPECT_TRUE(prefix.secure());
    // a LOCAL header never says TLS
    auto local = bytes(sig + "20110014" + v4 + "2000050100000000");
    Smtp::ProxyPrefix own;
    ASSERT_EQ(own.parse(local.data(), local.size()), Smtp::ProxyPrefix::Complete);
    EXPECT_EQ(own.command(), 0);
    EXPECT_FALSE(own.secure());
}

TEST(ServerSettings, RelayWarning) {
    // In these rows a range beyond loopback warns unless authentication is set; one such network
    // beside a loopback address is enough.
    struct Case {
        std::vector<std::string> args;
        bool warned;
    } cases[] = {
        {{"--smtp-range=0.0.0.0/0"}, true},
        {{"--smtp-range=127.0.0.0/8,::1"}, false},
        {{"--smtp-range=127.0.0.1,10.0.0.0/8"}, true},
        {{"--smtp-range=::/0"}, true},
        {{"--smtp-range=0.0.0.0/0", "--smtp-auth=hardcoded://u:p"}, false},
        {{"--smtp-range="}, false},
    };
    for (auto const& row : cases) {
        Settings settings;
        auto config = settings.read(row.args);
        EXPECT_EQ(!Smtp::Server::warning(*config->smtp()).empty(), row.warned) << row.args[0];
    }
}

} // namespace
