// Broker addresses: parsing, the text and masked forms, connection orders.
#include <arpa/inet.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "amqp/tcp/address.h"

namespace {

struct AddressCase {
    char const* text;
    bool secure;
    char const* user;
    char const* password;
    char const* host;
    uint16_t port;
    char const* vhost;
};

TEST(Address, ParsingTable) {
    AddressCase const cases[] = {
        {"amqps://broker", true, "", "", "broker", 5671, "/"},
        {"amqp://broker", false, "", "", "broker", 5672, "/"},
        {"amqp://alice@broker", false, "alice", "", "broker", 5672, "/"},
        {"amqp://alice:pa:ss@broker:5673/mail", false, "alice", "pa:ss", "broker", 5673, "mail"},
        {"amqp://broker:port", false, "", "", "broker", 0, "/"},
        {"amqp://broker:70000", false, "", "", "broker", 4464, "/"},
        {"amqp://broker/", false, "", "", "broker", 5672, "/"},
        {"amqp://broker//", false, "", "", "broker", 5672, "/"},
        {"amqp://broker/a%2Fb", false, "", "", "broker", 5672, "a%2Fb"},
        {"amqp://broker/?heartbeat=5", false, "", "", "broker", 5672, ""},
        {"amqp://broker?x=a:b", false, "", "", "broker", 5672, "/"},
        {"amqp://broker/v?x=1@other:99/w", false, "broker/v?x=1", "", "other", 99, "w"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        AMQP::Address address(c.text);
        EXPECT_EQ(address.secure(), c.secure);
        EXPECT_EQ(address.login().user(), c.user);
        EXPECT_EQ(address.login().password(), c.password);
        EXPECT_EQ(address.hostname(), c.host);
        EXPECT_EQ(address.port(), c.port);
        EXPECT_EQ(address.vhost(), c.vhost);
    }
}

TEST(Address, BadSchemesThrow) {
    for (char const* text : {"AMQP://broker", "amqp:/broker", "http://broker", "", "amqp:"}) {
        SCOPED_TRACE(text);
        try {
            AMQP::Address address(text);
            ADD_FAILURE() << "accepted";
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), "AMQP address should start with \"amqp://\" or \"amqps://\"");
        }
    }
}

TEST(Address, Options) {
    AMQP::Address address("amqp://broker/vh?noequals&connectTimeout=7&ConnectTimeout= 9x&order=&=empty");
    EXPECT_EQ(address.option("noequals"), nullptr);
    EXPECT_STREQ(address.option("CONNECTTIMEOUT"), " 9x");
    EXPECT_EQ(address.option("connectTimeout", 5), 9);
    EXPECT_EQ(address.option("missing", 5), 5);
    EXPECT_STREQ(address.option("order"), "");
    EXPECT_EQ(address.option("order", 3), 0);
    EXPECT_STREQ(address.option(""), "empty");
    EXPECT_EQ(address.vhost(), "vh");
}

TEST(Address, LoginComesFromTheCallerWhenAbsent) {
    AMQP::Address plain("amqp://broker", AMQP::Login("guest", "guest"));
    EXPECT_EQ(plain.login().user(), "guest");
    EXPECT_EQ(plain.login().password(), "guest");
    AMQP::Address none("amqp://broker");
    EXPECT_EQ(none.login().user(), "");
    AMQP::Address given("amqp://u:p@broker", AMQP::Login("guest", "guest"));
    EXPECT_EQ(given.login().user(), "u");
}

TEST(Address, TextAndMaskedForms) {
    struct {
        char const* in;
        char const* text;
        char const* masked;
    } const cases[] = {
        {"amqp://broker", "amqp://broker", "amqp://broker"},
        {"amqps://u:secret@broker:5671/", "amqps://u:secret@broker", "amqps://u:****@broker"},
        {"amqp://u:secret@broker:5671/mail", "amqp://u:secret@broker:5671/mail", "amqp://u:****@broker:5671/mail"},
        {"amqp://u:@broker?connectTimeout=3&connectionOrder=asc",
         "amqp://u:@broker?connectionOrder=asc&connectTimeout=3", "amqp://u:****@broker?connectionOrder=asc&connectTimeout=3"},
        {"amqp://broker/?a=b", "amqp://broker/?a=b", "amqp://broker/?a=b"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        AMQP::Address address(c.in);
        EXPECT_EQ(address.str(), c.text);
        EXPECT_EQ(address.masked(), c.masked);
        std::ostringstream logged;
        logged << address;
        EXPECT_EQ(logged.str(), c.masked);
        // the text form reads back as the same address
        AMQP::Address again(address.str());
        EXPECT_EQ(again.str(), address.str());
        EXPECT_EQ(again.vhost(), address.vhost());
        EXPECT_EQ(again.login().password(), address.login().password());
    }
}

TEST(ConnectionOrder, OptionTexts) {
    struct {
        char const* text;
        AMQP::ConnectionOrder::Order order;
    } const cases[] = {
        {nullptr, AMQP::ConnectionOrder::standard},   {"random", AMQP::ConnectionOrder::random},
        {"Random", AMQP::ConnectionOrder::standard},  {"ascending", AMQP::ConnectionOrder::ascending},
        {"asc", AMQP::ConnectionOrder::ascending},    {"descending", AMQP::ConnectionOrder::descending},
        {"desc", AMQP::ConnectionOrder::descending},  {"up", AMQP::ConnectionOrder::standard},
    };
    for (auto const& c : cases) EXPECT_EQ(AMQP::ConnectionOrder(c.text).order(), c.order) << (c.text ? c.text : "null");
}

TEST(AddressInfo, NumericHostsAndOrders) {
    AMQP::AddressInfo one("127.0.0.1", 5672);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]->ai_family, AF_INET);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in const*>(one[0]->ai_addr)->sin_port), 5672);

    // "localhost" may give IPv4 and IPv6 addresses: ascending puts IPv4 first,
    // descending is the exact reverse
    AMQP::AddressInfo up("localhost", 1, AMQP::ConnectionOrder("asc"));
    AMQP::AddressInfo down("localhost", 1, AMQP::ConnectionOrder("desc"));
    ASSERT_EQ(up.size(), down.size());
    ASSERT_GE(up.size(), 1u);
    for (size_t i = 1; i < up.size(); ++i) EXPECT_LE(up[int(i - 1)]->ai_family, up[int(i)]->ai_family);
    EXPECT_EQ(up[0]->ai_family, down[int(down.size() - 1)]->ai_family);
}

TEST(AddressInfo, UnresolvableNameThrowsTheResolverText) {
    // a label longer than 63 characters cannot be put into a query: no packet is sent
    std::string name(64, 'a');
    name += ".invalid";
    try {
        AMQP::AddressInfo info(name.c_str(), 5672);
        ADD_FAILURE() << "resolved";
    } catch (std::runtime_error const& error) {
        EXPECT_NE(std::string(error.what()), "");
    }
}

} // namespace
