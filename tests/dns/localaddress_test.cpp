#include <gtest/gtest.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include "dns/resolver/error.h"
#include "dns/names/localaddress.h"

using Tavolen::Dns::LocalAddress;

namespace {

int openDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

bool ipv6Loopback() {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

} // namespace

// the probe targets are injectable; loopback targets keep the test on this host
TEST(LocalAddress, SourceAddressTowardsAProbeTarget) {
    LocalAddress v4(4, "127.0.0.2");
    EXPECT_EQ(v4.version(), 4);
    EXPECT_EQ(v4, DNS::Ip("127.0.0.1"));
    if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    EXPECT_EQ(LocalAddress(6, "::1"), DNS::Ip("::1"));
    // any family other than 4 asks for IPv6
    EXPECT_EQ(LocalAddress(0, "::1"), DNS::Ip("::1"));
}

TEST(LocalAddress, FailuresThrowAndCloseTheSocket) {
    // the first failure loads the platform resolver, which may keep descriptors of its own
    EXPECT_THROW(LocalAddress(4, "not an address"), Tavolen::Dns::GaiException);
    int before = openDescriptors();
    for (int i = 0; i < 50; ++i) {
        EXPECT_THROW(LocalAddress(4, "not an address"), Tavolen::Dns::GaiException);
        // a target of the other family is refused for its family
        try {
            LocalAddress address(4, "::1");
            ADD_FAILURE();
        } catch (Tavolen::Dns::GaiException const& error) {
            EXPECT_EQ(error.code(), EAI_FAMILY);
        }
    }
    EXPECT_EQ(openDescriptors(), before);
    // the answer is an address like any other
    LocalAddress local(4, "127.0.0.2");
    Tavolen::Dns::IpAddress const& address = local;
    EXPECT_EQ(address, Tavolen::Dns::IpAddress("127.0.0.1"));
}

// The default targets are public resolvers: connecting a datagram socket sends
// nothing. The answer depends on this host's routes: an address that is not
// loopback, or the system's text for a missing route.
TEST(LocalAddress, DefaultTargets) {
    for (int family : {4, 6}) {
        try {
            LocalAddress address(family);
            EXPECT_EQ(address.version(), family);
            EXPECT_NE(address, DNS::Ip(family == 4 ? "127.0.0.1" : "::1"));
        } catch (std::runtime_error const& error) {
            EXPECT_FALSE(std::string(error.what()).empty());
        }
    }
}
