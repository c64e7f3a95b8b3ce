// The presence record as every member reads it, and the rules by which members of a
// message from another instance are read.
#include <gtest/gtest.h>
#include "amqp/tcp/address.h"
#include "base/json/value.h"
#include "cluster/message.h"
#include "support.h"

namespace {

using Tavolen::JSON::Parsed;
using Tavolen::JSON::Value;

Cluster::Profile profile(AMQP::Address const& amqp, std::string const& url) {
    Cluster::Profile profile;
    profile.amqp = &amqp;
    profile.verify = true;
    profile.exchange = "";
    profile.outbox = "outbox";
    profile.url = url;
    profile.database = "sqlite:///var/lib/postvane/db";
    return profile;
}

TEST(ClusterMessage, PresenceRecordMembersInOrder) {
    AMQP::Address amqp("amqp://mail:secret@broker:5673/road");
    ClusterTest::Registry registry;
    registry.list = {{"192.0.2.1", "mx1.example"}, {"2001:db8::1", ""}};
    auto record = Cluster::Message("id-1", profile(amqp, "HTTPS://Panel.example:8443/x"), registry, false, true);
    EXPECT_EQ(record.str(),
              R"({ "id": "id-1", "ips": { "192.0.2.1": "mx1.example", "2001:db8::1": null }, )"
              R"("amqp": "amqp:\/\/mail:secret@broker:5673\/road", "verify": true, "exchange": "", "outbox": "outbox", )"
              R"("url": "HTTPS:\/\/Panel.example:8443\/x", "close": false, )"
              R"("database": "sqlite:\/\/\/var\/lib\/postvane\/db", )"
              R"("storage": null, "hello": true, "host": "Panel.example", "secure": true, "port": 8443 })");

    // no port member without a port; "secure" needs more than "https://"; empty outbox is null
    ClusterTest::Registry none;
    auto p = profile(amqp, "http://panel/");
    p.outbox.clear();
    p.storage = "s3://bucket";
    auto plain = Cluster::Message("id-2", p, none, true, false);
    EXPECT_FALSE(plain.contains("port"));
    EXPECT_FALSE(plain.get("secure").boolean());
    EXPECT_EQ(plain.get("ips").str(), "{ }");
    EXPECT_EQ(plain.get("outbox").type(), fjson_type_null);
    EXPECT_EQ(plain.get("storage").str(), "s3://bucket");
    EXPECT_TRUE(plain.get("close").boolean());
    p.url = "https:/x";
    EXPECT_FALSE(Cluster::Message("id-3", p, none, false, false).get("secure").boolean());
    p.url = "";
    auto bare = Cluster::Message("id-4", p, none, false, false);
    EXPECT_EQ(bare.get("host").type(), fjson_type_null);
    EXPECT_FALSE(bare.contains("port"));
}

// The broker address of the record ends its host with "/" also for the default virtual
// host, before any options, and reads back as the same address.
TEST(ClusterMessage, BrokerAddressWithTheSlashOfTheDefaultVhost) {
    struct Case {
        char const* address;
        char const* text;
    };
    Case const cases[] = {
        {"amqp://postvane:pw@127.0.0.1:15618", "amqp://postvane:pw@127.0.0.1:15618/"},
        {"amqp://postvane:pw@127.0.0.1:15618/", "amqp://postvane:pw@127.0.0.1:15618/"},
        {"amqp://u:p@broker", "amqp://u:p@broker/"},
        {"amqp://u:p@broker/road", "amqp://u:p@broker/road"},
        // options behind the host keep the default virtual host without the "/" ("host/?a"
        // would name the empty one)
        {"amqp://u:p@broker:5673?heartbeat=5", "amqp://u:p@broker:5673?heartbeat=5"},
        {"amqps://broker", "amqps://broker/"},
        {"amqps://u:p@broker:5672/", "amqps://u:p@broker:5672/"},
        // a password with "/", "?" and ":" in it
        {"amqp://u:a/b?c:d@broker:1", "amqp://u:a/b?c:d@broker:1/"},
    };
    for (auto const& c : cases) {
        AMQP::Address address(c.address);
        std::string text = Cluster::recordAddress(address);
        EXPECT_EQ(text, c.text) << c.address;
        AMQP::Address back(text);
        EXPECT_EQ(back.str(), address.str()) << c.address;
        EXPECT_EQ(back.vhost(), address.vhost()) << c.address;
    }
    ClusterTest::Registry none;
    AMQP::Address plain("amqp://mail:secret@broker:15618");
    EXPECT_EQ(Cluster::Message("id", profile(plain, "http://a/"), none, false, false).get("amqp").str(),
              "amqp://mail:secret@broker:15618/");
}

TEST(ClusterMessage, TruthAndTextOfMembers) {
    struct Case {
        char const* json;
        bool truth;
        char const* text;
    };
    Case const cases[] = {
        {"true", true, "true"}, {"false", false, "false"}, {"1", true, "1"}, {"0", false, "0"},
        {"-3", true, "-3"},     {"0.5", false, "0.5"},     {"2.5", true, "2.5"}, {"\"\"", true, ""},
        {"\"no\"", true, "no"}, {"null", false, ""},       {"{}", false, "{ }"}, {"[1]", false, "[ 1 ]"},
    };
    for (auto const& c : cases) {
        Value value = Tavolen::JSON::parse(c.json, 0);
        EXPECT_EQ(Cluster::truth(value), c.truth) << c.json;
        EXPECT_EQ(Cluster::text(value), c.text) << c.json;
    }
}

TEST(ClusterMessage, AddressesWithoutPasswords) {
    EXPECT_EQ(Cluster::withoutPassword("mysql://user:pw@db.example/postvane"), "mysql://user@db.example/postvane");
    EXPECT_EQ(Cluster::withoutPassword("sqlite:///var/lib/db"), "sqlite:///var/lib/db");
    EXPECT_EQ(Cluster::withoutPassword("s3://key@host/bucket"), "s3://key@host/bucket");
    // an "@" in the path is no login
    EXPECT_EQ(Cluster::withoutPassword("http://host:80/a:b@c"), "http://host:80/a:b@c");
    EXPECT_EQ(Cluster::withoutPassword(""), "");
}

} // namespace
