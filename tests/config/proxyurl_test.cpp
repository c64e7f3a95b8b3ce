// Proxy addresses, resolved through a private name server on loopback.
#include <gtest/gtest.h>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include "config/values.h"
#include "dns/blocking.h"
#include "failure.h"
#include "fixture.h"
#include "http/client/proxy.h"

using Config::ProxyUrl;

namespace {

// resolver settings of a test: the private name server of the dnsmasq fixture
class Resolver {
public:
    Resolver() {
        std::ofstream(dir.file("resolv.conf")) << "nameserver 127.53.2.1\noptions timeout:1 attempts:1\n";
        context = std::make_unique<Tavolen::Dns::Context>(dir.file("resolv.conf").c_str(), nullptr);
    }
    Testing::TempDir dir;
    std::unique_ptr<Tavolen::Dns::Context> context;
};

} // namespace

TEST(ConfigProxyUrl, Readings) {
    Resolver resolver;
    struct Case {
        char const* text;
        char const* address;
        uint16_t port;
        bool socks;
    } const cases[] = {
        {"HTTP://192.0.2.7", "192.0.2.7", 80, false},
        {"socks://192.0.2.7:1081/x", "192.0.2.7", 1081, true},
        {"socks://192.0.2.7/a:5", "192.0.2.7", 1080, true},
        {"http://192.0.2.7:0", "192.0.2.7", 0, false},
        {"Socks://host.test.example:65535", "192.0.2.10", 65535, true},
    };
    for (auto const& c : cases) {
        ProxyUrl url(c.text, resolver.context.get());
        ASSERT_NE(url.proxy(), nullptr) << c.text;
        EXPECT_EQ(url.proxy()->address(), DNS::Ip(c.address)) << c.text;
        EXPECT_EQ(url.proxy()->port(), c.port) << c.text;
        EXPECT_EQ(url.proxy()->socks(), c.socks) << c.text;
    }
    EXPECT_EQ(ProxyUrl("").proxy(), nullptr);
    EXPECT_EQ(ProxyUrl(nullptr).proxy(), nullptr);
}

TEST(ConfigProxyUrl, Failures) {
    Resolver resolver;
    struct Failure {
        char const* text;
        char const* message;
    } const failures[] = {
        {"ftp://host", "unknown proxy type"},
        {"192.0.2.7:80", "unknown proxy type"},
        {"socks://192.0.2.7:99999", "invalid port"},
        {"socks://192.0.2.7:080", "invalid port"},
        {"socks://192.0.2.7:+80", "invalid port"},
        {"socks://192.0.2.7:", "invalid port"},
        {"http://user:secret@192.0.2.7:80", "invalid port"},
        // the first ":" ends the host: an IPv6 literal cannot be written
        {"http://[2001:db8::7]", "invalid port"},
        {"http://2001:db8::7", "invalid port"},
    };
    for (auto const& f : failures)
        EXPECT_EQ(failure([&] { ProxyUrl(f.text, resolver.context.get()); }), f.message) << f.text;
    // a name that does not resolve; user information never appears in the message
    std::string message = failure([&] { ProxyUrl("http://nothing.test.example", resolver.context.get()); });
    EXPECT_EQ(message.rfind("failed to resolve nothing.test.example: ", 0), 0u) << message;
    message = failure([&] { ProxyUrl("http://secret@nothing.test.example/", resolver.context.get()); });
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_EQ(message.rfind("failed to resolve ****@nothing.test.example: ", 0), 0u) << message;
}
