// Proxy addresses, resolved through a private name server on loopback.
#include <gtest/gtest.h>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include "base/toolbox/options.h"
#include "config/values/proxy.h"
#include "config/sections/sections.h"
#include "config/files/sources.h"
#include "config/values/values.h"
#include "dns/core/ip.h"
#include "dns/resolver/blocking.h"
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

namespace {

// the settings of an argument vector, read through a proxy
class Given {
public:
    explicit Given(std::vector<std::string> args) : options_(Config::variables, Config::booleans) {
        args.insert(args.begin(), "postvane");
        std::vector<char const*> argv;
        for (auto const& arg : args) argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        options_.parse(int(args.size()), argv.data());
    }
    Config::Proxy const& proxy() const { return proxy_; }

private:
    Tavolen::Toolbox::Options options_;
    Config::Proxy proxy_{&options_};
};

} // namespace

TEST(ConfigSink, ResolvedAtOnce) {
    Resolver resolver;
    struct Case {
        std::vector<std::string> args;
        char const* ip;
        char const* name;
    } const cases[] = {
        {{"--smtp-sink-address", "host.test.example", "--smtp-sink-port", "2525"}, "192.0.2.10", "host.test.example"},
        {{"--smtp-sink-address", "192.0.2.25", "--smtp-sink-ip", "192.0.2.26"}, "192.0.2.25", "192.0.2.25"},
        {{"--smtp-sink-address", "2001:db8::25"}, "2001:db8::25", "2001:db8::25"},
        // without a reverse name the numeric form names the sink
        {{"--smtp-sink-ip", "192.0.2.26"}, "192.0.2.26", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args[1]);
        Given given(c.args);
        Config::Sink sink(given.proxy(), resolver.context.get());
        ASSERT_NE(sink.ip(), nullptr);
        EXPECT_EQ(*sink.ip(), DNS::Ip(c.ip));
        ASSERT_NE(sink.hostname(), nullptr);
        if (c.name) {
            EXPECT_STREQ(sink.hostname()->ascii(), c.name);
        }
    }
    Given port({"--smtp-sink-address", "host.test.example", "--smtp-sink-port", "2525"});
    EXPECT_EQ(Config::Sink(port.proxy(), resolver.context.get()).port(), 2525);

    Given none({});
    Config::Sink nothing(none.proxy(), resolver.context.get());
    EXPECT_EQ(nothing.ip(), nullptr);
    EXPECT_EQ(nothing.hostname(), nullptr);
    EXPECT_EQ(nothing.port(), 25);

    Given missing({"--smtp-sink-address", "missing.test.example"});
    std::string message = failure([&] { Config::Sink(missing.proxy(), resolver.context.get()); });
    EXPECT_EQ(message.rfind("failed to resolve missing.test.example: ", 0), 0u) << message;
    // a name without addresses of its own: the resolver's answer is the reason
    Given bare({"--smtp-sink-address", "test.example"});
    message = failure([&] { Config::Sink(bare.proxy(), resolver.context.get()); });
    EXPECT_EQ(message.rfind("failed to resolve test.example: ", 0), 0u) << message;
    Given wrong({"--smtp-sink-ip", "not-an-ip"});
    EXPECT_NE(failure([&] { Config::Sink(wrong.proxy(), resolver.context.get()); }), "(no error)");
}
