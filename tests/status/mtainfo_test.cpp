// The information of a sending address: the names it greets with (configured, looked
// up, failed), and what an external relay does to a connection and which messages it
// carries.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include "base/json/value.h"
#include "email/message/message.h"
#include "loglines.h"
#include "mtadoubles.h"
#include "mtasettings.h"
#include "emailsettings.h"
#include "status/mtas/externalmtainfo.h"
#include "status/core/mtainfo.h"

using MtaTest::text;
using Tavolen::Dns::IpAddress;

// A name that cannot be used in a greeting is replaced by the bracketed sending address and
// logged, but it does not count as a lookup error.
TEST(MtaInfoNames, ConfiguredLookedUpAndRefusedNames) {
    IpAddress v4("192.0.2.1");
    struct Case {
        char const* what;
        bool configured;
        char const* name;
        char const* hostname;
    } cases[] = {
        {"configured host name", true, "mail.example.com", "mail.example.com"},
        {"configured address literal", true, "192.0.2.9", "[192.0.2.9]"},
        {"configured bracketed literal", true, "[192.0.2.9]", "[192.0.2.9]"},
        {"configured IPv6 literal in canonical form", true, "2001:DB8:0::1", "[IPv6:2001:db8::1]"},
        {"configured name with a command in it", true, "mx.example\r\nRCPT TO:<x@y>", "[192.0.2.1]"},
        {"configured international name", true, "mail.b\xC3\xBC" "cher.example", "mail.xn--bcher-kva.example"},
        {"configured name with a blank", true, "mail example", "[192.0.2.1]"},
        {"configured name with an underscore", true, "mail_1.example", "[192.0.2.1]"},
        {"label starting with a hyphen", true, "-mail.example", "[192.0.2.1]"},
        {"empty label", true, "mail..example", "[192.0.2.1]"},
        {"looked-up name with its final dot", false, "host.example.net.", "host.example.net"},
        {"looked-up name with a semicolon", false, "host;example", "[192.0.2.1]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Testing::LogLines warnings(Tavolen::Logging::warning);
        std::unique_ptr<Status::MtaInfo> info;
        // A configured name comes in as plain text and is checked by the constructor; a looked-up
        // one arrives as a Hostname.
        if (c.configured) info = std::make_unique<Status::MtaInfo>(v4, c.name, true);
        else info = std::make_unique<Status::MtaInfo>(v4, Tavolen::Dns::Hostname(c.name, false), false);
        EXPECT_STREQ(info->hostname().ascii(), c.hostname);
        // The postmaster's domain follows the name finally used, also after a refusal.
        EXPECT_EQ(info->postmaster().asciiDomain(), c.hostname);
        EXPECT_EQ(info->configured(), c.configured);
        // a refused name is logged
        bool refused = std::string(c.hostname) == "[192.0.2.1]";
        EXPECT_EQ(warnings.lines().size(), refused ? 1u : 0u);
        EXPECT_EQ(int(info->error()), 0);
        ASSERT_EQ(info->names().size(), 1u);
        // The entry is the sending address without brackets, whatever the host name.
        EXPECT_EQ(info->names().get(0).str(), "192.0.2.1");
    }
    // A failed lookup greets with the same literal as a refused name, but keeps its error.
    Status::MtaInfo failed(v4, Tavolen::Dns::Temporary);
    EXPECT_STREQ(failed.hostname().ascii(), "[192.0.2.1]");
    EXPECT_EQ(failed.error(), Tavolen::Dns::Temporary);
    EXPECT_FALSE(failed.configured());
}

namespace {

class Relays : public ::testing::Test {
protected:
    // fields goes behind the last JSON member and so starts with a comma unless it is empty.
    std::shared_ptr<Email::Message> message(std::string const& fields) {
        return std::make_shared<Email::Message>(
            &handler, settings.rabbit(), settings.email(), 1700000000.0,
            Tavolen::JSON::Parsed(R"({"envelope":"a@example.com","recipient":"b@example.org","mime":"x")" + fields + "}")
                .value(),
            1, 0);
    }
    MtaTest::Tables tables;
    EmailTest::Settings settings;
    EmailTest::RecordingHandler handler;
};

} // namespace

TEST_F(Relays, ConnectionHooksByProtocol) {
    auto relays = tables.relays({"'192.0.2.1', '10.0.0.1', '', 25, 'nat'",
                                 "'192.0.2.2', '10.0.0.2', '10.9.9.9', 2525, 'nat'",
                                 "'192.0.2.3', '', '127.0.0.5', 1080, 'socks'",
                                 "'192.0.2.4', '', '127.0.0.6', 8080, 'http'"});
    ASSERT_EQ(relays->mtas().size(), 4u);
    IpAddress remote("198.51.100.7");
    // One row for each relay in the same order, as the loop pairs them by index. Protocol 0 stands
    // for nat, 1 for socks and 2 for http.
    struct Case {
        char const* bind;
        char const* connect;
        unsigned short port;
        int protocol;
    } cases[] = {
        {"10.0.0.1", "198.51.100.7", 25, 0},
        {"10.0.0.2", "10.9.9.9", 2525, 0},
        {"0.0.0.0", "127.0.0.5", 1080, 1},
        {"0.0.0.0", "127.0.0.6", 8080, 2},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        auto const& relay = *relays->mtas()[i];
        SCOPED_TRACE(text(relay.ip()));
        Status::ExternalMtaInfo info(relay.ip(), "relay.example", true, relay);
        EXPECT_EQ(text(info.bind(relay.ip())), cases[i].bind);
        EXPECT_EQ(text(info.connect(remote)), cases[i].connect);
        // The port asked for is 25, and the relay's own port is returned, such as 1080 for socks.
        EXPECT_EQ(info.port(25), cases[i].port);
        EXPECT_EQ(int(info.protocol()), cases[i].protocol);
        EXPECT_STREQ(info.hostname().ascii(), "relay.example");
    }
    // a gateway starts no handshake
    Status::ExternalMtaInfo nat(relays->mtas()[0]->ip(), Tavolen::Dns::NxDomain, *relays->mtas()[0]);
    // Both pointers are null, so a gateway has to return false without using them.
    EXPECT_FALSE(nat.handshake(nullptr, remote, 25, nullptr));
    EXPECT_STREQ(nat.hostname().ascii(), "[192.0.2.1]");
}

// The nat relay works on port 25, so a smarthost on 587 is out of its reach. The socks relay
// accepts every row, although its own port is 1080.
TEST_F(Relays, GatewaysRefuseSmarthostsOnOtherPorts) {
    auto relays = tables.relays({"'192.0.2.1', '', '', 25, 'nat'", "'192.0.2.3', '', '127.0.0.5', 1080, 'socks'"});
    Status::ExternalMtaInfo nat(relays->mtas()[0]->ip(), "a.example", true, *relays->mtas()[0]);
    Status::ExternalMtaInfo socks(relays->mtas()[1]->ip(), "b.example", true, *relays->mtas()[1]);
    // A port in quotes counts like a number, so "587" is refused. "0", false and a list pass as if
    // no port were named, while true is refused. A smarthost without a hostname is ignored
    // together with its port.
    struct Case {
        char const* fields;
        bool nat;
    } cases[] = {
        {"", true},
        {R"(,"smarthost":{"hostname":"relay.example","port":587})", false},
        {R"(,"smarthost":{"hostname":"relay.example","port":25})", true},
        {R"(,"smarthost":{"hostname":"relay.example"})", true},
        {R"(,"smarthost":{"hostname":"relay.example","port":"587"})", false},
        {R"(,"smarthost":{"hostname":"relay.example","port":"0"})", true},
        {R"(,"smarthost":{"hostname":"relay.example","port":true})", false},
        {R"(,"smarthost":{"hostname":"relay.example","port":false})", true},
        {R"(,"smarthost":{"hostname":"relay.example","port":[587]})", true},
        {R"(,"smarthost":{"port":587})", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fields);
        auto m = message(c.fields);
        EXPECT_EQ(nat.usable(*m), c.nat);
        EXPECT_TRUE(socks.usable(*m));
    }
}
