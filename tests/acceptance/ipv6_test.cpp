// Delivery over IPv6 in the whole server: the stage routes fd00::/64 to the loopback with
// an accepting peer on fd00::10 (mx.v6.test, an AAAA record only); a case that sends from
// IPv6 gives the host fd00::2 (with a configured name). A message to an IPv6 target goes
// from the IPv6 sending address, by the MX, as an address literal and to an IPv6 sink,
// never from a link-local address beside it, and to an IPv6 smarthost; where the host has no IPv6 sending address
// (a link-local one is none) the message fails at once and says why.
// And the SMTP server's listening addresses: "::" takes both IP versions, "[::]" is none
// (the start stops naming it).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include "base/json/value.h"
#include "fixture.h"
#include "stage.h"

using Acceptance::document;
using Acceptance::eventually;
using Acceptance::Finals;
using Acceptance::Stage;

namespace {

struct Case {
    char const* name;
    char const* settings;  // added to the stage's
    char const* recipient;
    bool sender;  // the host has the IPv6 sending address fd00::2
    char const* ips = nullptr;  // the message's own sending addresses (a JSON array)
    bool linkLocal = false;  // the host has the link-local fe80::2 too (with a name)
};

class Ipv6 : public ::testing::TestWithParam<Case> {};

// a connection to the IPv6 address and port is taken
bool accepts6(char const* address, int port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(uint16_t(port));
    ::inet_pton(AF_INET6, address, &to.sin6_addr);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

} // namespace

TEST_P(Ipv6, DeliveredFromTheIpv6AddressOrFailedWithTheReason) {
    Case const& c = GetParam();
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    if (c.sender) {
        int status = -1;
        std::string output = Testing::capture("ip addr add fd00::2/128 dev lo nodad 2>&1", &status);
        ASSERT_EQ(status, 0) << output;
        ASSERT_TRUE(stage.createDatabase()) << stage.problem();
        ASSERT_TRUE(stage.sql("insert into mtanames (ip, name) values ('fd00::2', 'mta6.accept.test');"))
            << stage.problem();
    }
    if (c.linkLocal) {
        int status = -1;
        std::string output = Testing::capture("ip addr add fe80::2/64 dev lo nodad 2>&1", &status);
        ASSERT_EQ(status, 0) << output;
        ASSERT_TRUE(stage.createDatabase()) << stage.problem();
        ASSERT_TRUE(stage.sql("insert into mtanames (ip, name) values ('fe80::2', 'link.accept.test');"))
            << stage.problem();
    }
    ASSERT_TRUE(stage.startServer(std::string("retry-interval: 2\nmax-delivertime: 60\n") + c.settings))
        << stage.serverErrors() << stage.log();
    std::string message = document("six", c.recipient, 2048);
    if (c.ips) message = message.substr(0, message.size() - 1) + R"(, "ips": )" + c.ips + "}";
    ASSERT_TRUE(stage.publish({message}));

    Finals finals;
    EXPECT_TRUE(eventually(45, [&] {
        finals.take(stage);
        return finals.size() >= 1;
    })) << stage.queues() << stage.log() << Testing::readFile(stage.file("send.log"));
    std::string const sendLog = Testing::readFile(stage.file("send.log"));
    if (c.sender) {
        ASSERT_EQ(finals.success.count("six"), 1u) << (finals.failure.count("six") ? finals.failure["six"].str() : "")
                                                   << sendLog;
        auto sessions = Acceptance::sessions(stage);
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].listener, "accept-fd00::10");
        EXPECT_EQ(sessions[0].from, "fd00::2");
        EXPECT_EQ(stage.taken()["six"], 1);
        // one attempt, the one that delivered
        EXPECT_EQ(finals.success["six"]["results"].size(), 1u) << finals.success["six"].str();
        EXPECT_NE(sendLog.find("[fd00::2] [fd00::10]"), std::string::npos) << sendLog;
    } else {
        // no attempt: the reason at once, in the result and in the send log
        ASSERT_EQ(finals.failure.count("six"), 1u) << sendLog;
        auto const& result = finals.failure["six"];
        ASSERT_EQ(result["results"].size(), 1u) << result.str();
        auto last = result["results"].get(0);
        EXPECT_EQ(last["status"].str(), "5.4.4") << result.str();
        EXPECT_NE(last["description"].str().find("address protocol version mismatch"), std::string::npos)
            << result.str();
        EXPECT_TRUE(stage.events().empty());
        EXPECT_NE(sendLog.find("address protocol version mismatch"), std::string::npos) << sendLog;
    }
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();
}

INSTANTIATE_TEST_SUITE_P(
    Targets, Ipv6,
    ::testing::Values(Case{"AaaaOnlyMx", "", "user@v6.test", true},
                      Case{"Literal", "", "user@[IPv6:fd00::10]", true},
                      Case{"Sink", "smtp-sink-ip: fd00::10\n", "user@a1.test", true},
                      Case{"SinkByAddress", "smtp-sink-address: fd00::10\n", "user@a1.test", true},
                      // an IPv6 smarthost with its port (the start stopped: "is no host name")
                      Case{"Smarthost", "smarthost: [fd00::10]:25\n", "user@a1.test", true},
                      Case{"LiteralWithoutIpv6Sender", "", "user@[IPv6:fd00::10]", false},
                      Case{"SinkWithoutIpv6Sender", "smtp-sink-ip: fd00::10\n", "user@a1.test", false},
                      Case{"AaaaOnlyMxWithoutIpv6Sender", "", "user@v6.test", false},
                      Case{"OwnAddresses", "", "user@v6.test", true, R"(["127.0.0.2", "fd00::2"])"},
                      Case{"AaaaOnlyMxBesideALinkLocalAddress", "", "user@v6.test", true, nullptr, true},
                      Case{"LinkLocalAddressAlone", "", "user@v6.test", false, nullptr, true},
                      Case{"OwnAddressesToTheSink", "smtp-sink-ip: fd00::10\n", "user@a1.test", true,
                           R"(["127.0.0.3", "fd00::2"])"},
                      Case{"OwnIpv4AddressToTheSink", "smtp-sink-ip: fd00::10\n", "user@a1.test", false,
                           R"(["127.0.0.3"])"}),
    [](::testing::TestParamInfo<Case> const& info) { return std::string(info.param.name); });

// "smtp-ip: ::" listens on every address of both versions (the system's default: the
// sysctl net.ipv6.bindv6only is 0); the start waits for 127.0.0.1. "[::]" is no address:
// the start stops with the setting's error.
TEST(Ipv6Listening, AnyAddressTakesBothVersionsAndBracketsStopTheStart) {
    Stage stage;
    ASSERT_TRUE(stage.ready()) << stage.problem();
    ASSERT_TRUE(stage.startServer("smtp-ip: ::\n")) << stage.serverErrors() << stage.log();
    EXPECT_TRUE(accepts6("::1", 2525));
    EXPECT_TRUE(accepts6("fd00::10", 2525));
    EXPECT_EQ(stage.stopServer(SIGTERM), 0) << stage.serverErrors();

    EXPECT_FALSE(stage.startServer("smtp-ip: [::]\n"));
    EXPECT_NE(stage.waitServer(30), 0);
    EXPECT_NE(stage.serverErrors().find("Error with config file option 'smtp-ip': \"[::]\" is no IP address: it "
                                        "takes numeric addresses"),
              std::string::npos)
        << stage.serverErrors();
}
