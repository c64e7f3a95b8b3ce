// The settings sections of the mail road, read through the whole configuration from a
// real configuration file and argument vectors: defaults, conversions, every refusal
// with the option it names, the delivery logs and the pickup directory.
#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <pwd.h>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "base/logging/options.h"
#include "config/files/file.h"
#include "config/sections/log.h"
#include "config/sections/rabbit.h"
#include "config/sections/sections.h"
#include "config/sections/smtp.h"
#include "config/sections/web.h"
#include "dns/core/ip.h"
#include "failure.h"
#include "fixture.h"
#include "settings.h"
#include "http/client/proxy.h"
#include "sql/core/dsn.h"

using Config::File;


TEST(ConfigSections, Defaults) {
    Settings settings;
    auto file = settings.read({});
    ASSERT_FALSE(file->commandMode());

    auto const& rabbit = file->rabbit();
    ASSERT_EQ(rabbit.addresses().size(), 1u);
    EXPECT_EQ(rabbit.address().hostname(), "localhost");
    EXPECT_EQ(rabbit.address().port(), 5672);
    // no built-in login
    EXPECT_EQ(rabbit.address().login().user(), "");
    EXPECT_EQ(rabbit.address().login().password(), "");
    EXPECT_EQ(rabbit.index(), 0u);
    EXPECT_TRUE(rabbit.verify());
    EXPECT_EQ(rabbit.exchange(), "");
    EXPECT_EQ(rabbit.outbox(), "outbox");
    EXPECT_EQ(rabbit.inbox(), "outbox");
    EXPECT_STREQ(rabbit.local().c_str(), "outbox");
    EXPECT_STREQ(rabbit.dsn().c_str(), "outbox");
    EXPECT_EQ(rabbit.qos(), 1000u);
    EXPECT_EQ(rabbit.minqos(), 100u);
    EXPECT_EQ(rabbit.throttle(), 100);
    EXPECT_EQ(rabbit.flush(), 1000);
    EXPECT_EQ(rabbit.maxPriority(), 0);
    EXPECT_TRUE(rabbit.durable());
    // messages survive a restart of the broker unless an operator chooses otherwise
    EXPECT_TRUE(rabbit.persistent());
    EXPECT_FALSE(rabbit.lazy());
    EXPECT_FALSE(rabbit.paused());
    EXPECT_EQ(rabbit.consumers(), 1u);
    EXPECT_EQ(rabbit.publishers(), 1u);
    EXPECT_FALSE(rabbit.encoding().gzip());
    EXPECT_TRUE(rabbit.declare());
    ASSERT_NE(rabbit.sendLog(), nullptr);
    EXPECT_EQ(rabbit.sendLog()->binLog().path(), settings.dir.file("send.bin"));
    EXPECT_EQ(std::string(rabbit.sendLog()->format().data(), rabbit.sendLog()->format().size()),
              Config::sendLogFormat);

    auto const& cluster = file->cluster();
    ASSERT_EQ(cluster.addresses().size(), 1u);
    EXPECT_EQ(cluster.address().hostname(), "localhost");
    EXPECT_EQ(cluster.exchange(), "cluster");
    EXPECT_EQ(cluster.timeout(), 1);
    // verified like the broker when neither setting is given
    EXPECT_TRUE(cluster.verify());

    auto const& server = file->server();
    EXPECT_EQ(server.user(), "");
    EXPECT_EQ(server.lock(), "/tmp/postvane.pid");
    EXPECT_TRUE(server.crashReport());
    EXPECT_TRUE(server.crashPost());
    EXPECT_FALSE(server.daemon());
    EXPECT_EQ(server.cleanupInterval(), 60u);
    EXPECT_FALSE(server.ips().contains(DNS::Ip("127.0.0.1")));
    EXPECT_FALSE(server.ips().contains(DNS::Ip("::1")));

    auto const& email = file->email();
    EXPECT_EQ(email.maxDeliveryTime(), 86400);
    EXPECT_EQ(email.maxAttempts(), 0);
    EXPECT_EQ(email.retryIntervals().intervals(), (std::vector<int64_t>{600, 600, 1800, 1800, 3600, 3600, 7200}));
    EXPECT_TRUE(email.strictEnvelope());
    EXPECT_TRUE(email.strictRecipient());
    EXPECT_TRUE(email.smarthost().hostname.empty());
    EXPECT_EQ(email.smarthost().port, 0);
    EXPECT_FALSE(email.plaintextSmarthostAuth());
    EXPECT_EQ(email.dsn(), &file->dsn());
    EXPECT_FALSE(email.tracing());
    EXPECT_EQ(file->dsn().notify(), "NEVER");
    EXPECT_EQ(file->dsn().ret(), "HDRS");

    auto const& storage = file->storage();
    EXPECT_EQ(storage.address(), "");
    EXPECT_EQ(storage.threads(), 1);
    EXPECT_FALSE(storage.inbound());
    EXPECT_FALSE(storage.outbound());
    EXPECT_EQ(storage.ttl(), 3600);
    EXPECT_EQ(storage.timeout(), 20);
    EXPECT_EQ(storage.reschedule(), 120);

    // an unconfigured database is no error until it is used
    EXPECT_FALSE(file->database().configured());
    EXPECT_EQ(failure([&] { file->database().dsn(); }),
              "Error with config file option 'database-address': database-address is not set");
    EXPECT_EQ(file->database().ttl(), 600);
    EXPECT_TRUE(file->database().validate());

    ASSERT_NE(file->resolver(), nullptr);
    auto const& resolver = *file->resolver();
    EXPECT_EQ(resolver.minTtl(), 0);
    EXPECT_DOUBLE_EQ(resolver.interval(), 3.0);
    EXPECT_DOUBLE_EQ(resolver.timeout(), 60);
    EXPECT_EQ(resolver.attempts(), 5u);
    EXPECT_EQ(resolver.capacity(), 100u);
    EXPECT_EQ(resolver.sockets(), 4);
    EXPECT_FALSE(resolver.rotate());
    EXPECT_EQ(resolver.bufferSize(), 1048576);

    ASSERT_NE(file->logging(), nullptr);
    EXPECT_TRUE(file->logging()->useSyslog);
    EXPECT_EQ(file->logging()->files, std::vector<std::string>{"/var/log/postvane/postvane.log"});
    ASSERT_NE(file->receivedLog(), nullptr);
    EXPECT_EQ(file->receivedLog()->textLog().path(), settings.dir.file("received.log"));
    ASSERT_NE(file->spool(), nullptr);
    EXPECT_EQ(file->spool()->directory(), "");
    EXPECT_DOUBLE_EQ(file->spool()->delay(), 1.0);
    EXPECT_TRUE(file->spool()->remove());
    EXPECT_EQ(file->spool()->openFiles(), 10);
    ASSERT_NE(file->download(), nullptr);
    EXPECT_EQ(file->download()->ttl(), 3600);
    EXPECT_EQ(file->download()->userAgent(), "Postvane VERSION");
    EXPECT_TRUE(file->download()->blacklist().empty());
    EXPECT_EQ(file->download()->proxy().proxy(), nullptr);
    ASSERT_NE(file->plugins(), nullptr);
    EXPECT_EQ(file->plugins()->directory(), "");
}

TEST(ConfigSections, CommandModeBuildsOnlyItsSections) {
    Settings settings;
    // a broken log template or pickup directory does not stop a command
    settings.file(
        "received-log-format: {if\nspool-directory: /nonexistent\nsmtp-certificate: /nonexistent.pem\n"
        "smtp-secure-port: 465\nwww-dir: /nonexistent\n");
    auto file = settings.read({"--version"});
    EXPECT_TRUE(file->commandMode());
    EXPECT_TRUE(file->cli().version());
    EXPECT_EQ(file->resolver(), nullptr);
    EXPECT_EQ(file->spool(), nullptr);
    EXPECT_EQ(file->download(), nullptr);
    EXPECT_EQ(file->receivedLog(), nullptr);
    EXPECT_EQ(file->smtp(), nullptr);
    EXPECT_EQ(file->web(), nullptr);

    auto injection = settings.read({"--envelope", "sender@example.org", "a@example.org", "b@example.org"});
    EXPECT_TRUE(injection->commandMode());
    ASSERT_NE(injection->cli().envelope(), nullptr);
    EXPECT_EQ(injection->cli().envelope()->full(), "sender@example.org");
    ASSERT_EQ(injection->cli().recipients().size(), 2u);
    EXPECT_EQ(injection->cli().recipients()[1].full(), "b@example.org");
}

TEST(ConfigSections, LoopbackAddressesOnlyWhereAsked) {
    Settings settings;
    // the host's own loopback address is present in every namespace that has one
    auto command = settings.read({"--list-ips"});
    if (!command->server().ips().contains(DNS::Ip("127.0.0.1"))) GTEST_SKIP() << "no loopback interface";
    EXPECT_FALSE(settings.read({})->server().ips().contains(DNS::Ip("127.0.0.1")));
    EXPECT_TRUE(settings.read({"--loopback"})->server().ips().contains(DNS::Ip("127.0.0.1")));
}

TEST(ConfigSections, Readings) {
    struct Case {
        std::vector<std::string> args;
        std::function<void(File const&)> check;
    };
    std::vector<Case> const cases = {
        {{"--rabbitmq-outbox", "mail"},
         [](File const& f) {
             EXPECT_EQ(f.rabbit().inbox(), "mail");
             EXPECT_STREQ(f.rabbit().local().c_str(), "mail");
             EXPECT_STREQ(f.rabbit().dsn().c_str(), "mail");
         }},
        {{"--rabbitmq-outbox", "mail", "--rabbitmq-inbox", "in"},
         [](File const& f) {
             EXPECT_STREQ(f.rabbit().local().c_str(), "in");
             EXPECT_STREQ(f.rabbit().dsn().c_str(), "mail");
         }},
        {{"--rabbitmq-qos", "1", "--rabbitmq-minqos", "1"},
         [](File const& f) {
             EXPECT_EQ(f.rabbit().qos(), 1u);
             EXPECT_EQ(f.rabbit().minqos(), 1u);
         }},
        {{"--rabbitmq-qos", "65535", "--rabbitmq-flush", "65535"},
         [](File const& f) {
             EXPECT_EQ(f.rabbit().qos(), 65535u);
             EXPECT_EQ(f.rabbit().flush(), 65535);
         }},
        {{"--rabbitmq-minqos", "5000"}, [](File const& f) { EXPECT_EQ(f.rabbit().minqos(), 1000u); }},
        {{"--rabbitmq-flush", "0", "--rabbitmq-maxpriority", "255"},
         [](File const& f) {
             EXPECT_EQ(f.rabbit().flush(), 1);
             EXPECT_EQ(f.rabbit().maxPriority(), 255);
         }},
        {{"--rabbitmq-encoding", "GZip", "--rabbitmq-persistent", "false"},
         [](File const& f) {
             EXPECT_TRUE(f.rabbit().encoding().gzip());
             EXPECT_FALSE(f.rabbit().persistent());
         }},
        {{"--rabbitmq-unroutable", "lost", "--rabbitmq-exchange", "ex"},
         [](File const& f) { EXPECT_EQ(f.rabbit().unroutable(), "lost"); }},
        {{"--rabbitmq-verify", "false"}, [](File const& f) { EXPECT_FALSE(f.cluster().verify()); }},
        {{"--rabbitmq-verify", "yes"}, [](File const& f) { EXPECT_TRUE(f.cluster().verify()); }},
        // with neither given, the cluster broker is verified like the broker (it was not)
        {{"--cluster-address", "amqps://b/"}, [](File const& f) { EXPECT_TRUE(f.cluster().verify()); }},
        {{"--cluster-verify", "no"}, [](File const& f) { EXPECT_FALSE(f.cluster().verify()); }},
        {{"--rabbitmq-address", "amqp://a/, amqps://b/"},
         [](File const& f) {
             ASSERT_EQ(f.cluster().addresses().size(), 2u);
             EXPECT_EQ(f.cluster().addresses()[1].hostname(), "b");
             EXPECT_TRUE(f.cluster().addresses()[1].secure());
         }},
        // the seconds between the delivery state's cleanup passes: within 1 s and an hour
        {{"--cleanup-interval", "5"}, [](File const& f) { EXPECT_EQ(f.server().cleanupInterval(), 5u); }},
        {{"--cleanup-interval", "1"}, [](File const& f) { EXPECT_EQ(f.server().cleanupInterval(), 1u); }},
        {{"--cleanup-interval", "3600"}, [](File const& f) { EXPECT_EQ(f.server().cleanupInterval(), 3600u); }},
        {{"--disable-crash-report", "--paused"},
         [](File const& f) {
             EXPECT_FALSE(f.server().crashReport());
             EXPECT_TRUE(f.server().crashPost());
             EXPECT_TRUE(f.rabbit().paused());
         }},
        {{"--validate-envelope", "Strict", "--validate-recipient", "loose"},
         [](File const& f) {
             EXPECT_TRUE(f.email().strictEnvelope());
             EXPECT_FALSE(f.email().strictRecipient());
         }},
        {{"--smarthost", "relay.test", "--smarthost-port", "2525", "--smarthost-plaintext-auth", "true"},
         [](File const& f) {
             EXPECT_STREQ(f.email().smarthost().hostname.ascii(), "relay.test");
             EXPECT_EQ(f.email().smarthost().port, 2525);
             EXPECT_TRUE(f.email().plaintextSmarthostAuth());
         }},
        // 0, the documented default: the SMTP port, or the one the host names
        {{"--smarthost", "relay.test", "--smarthost-port", "0"},
         [](File const& f) { EXPECT_EQ(f.email().smarthost().port, 0); }},
        {{"--smarthost", "relay.test:2526", "--smarthost-port", "0"},
         [](File const& f) { EXPECT_EQ(f.email().smarthost().port, 2526); }},
        // the port with the host, as relays are commonly written
        {{"--smarthost", "relay.test:2526"},
         [](File const& f) {
             EXPECT_STREQ(f.email().smarthost().hostname.ascii(), "relay.test");
             EXPECT_EQ(f.email().smarthost().port, 2526);
         }},
        {{"--smarthost", "[192.0.2.5]:587", "--smarthost-port", "587"},
         [](File const& f) {
             EXPECT_STREQ(f.email().smarthost().hostname.ascii(), "192.0.2.5");
             EXPECT_EQ(f.email().smarthost().port, 587);
         }},
        // IPv6 addresses: in brackets with a port or without, or bare (in their standard form)
        {{"--smarthost", "[2001:db8::1]:2525"},
         [](File const& f) {
             EXPECT_STREQ(f.email().smarthost().hostname.ascii(), "2001:db8::1");
             EXPECT_EQ(f.email().smarthost().port, 2525);
         }},
        {{"--smarthost", "[::1]"},
         [](File const& f) {
             EXPECT_STREQ(f.email().smarthost().hostname.ascii(), "::1");
             EXPECT_EQ(f.email().smarthost().port, 0);
         }},
        {{"--smarthost", "2001:DB8:0::25", "--smarthost-port", "2525"},
         [](File const& f) {
             EXPECT_STREQ(f.email().smarthost().hostname.ascii(), "2001:db8::25");
             EXPECT_EQ(f.email().smarthost().port, 2525);
         }},
        {{"--dsn-ret", "hdrs", "--dsn-notify", "failure, Delay"},
         [](File const& f) {
             EXPECT_EQ(f.dsn().ret(), "HDRS");
             EXPECT_EQ(f.dsn().notify(), "FAILURE,DELAY");
         }},
        {{"--storage-policy", "in", "--storage-threads", "0", "--storage-ttl", "0"},
         [](File const& f) {
             EXPECT_TRUE(f.storage().inbound());
             EXPECT_FALSE(f.storage().outbound());
             EXPECT_EQ(f.storage().threads(), 1);
             EXPECT_EQ(f.storage().ttl(), 0);
         }},
        {{"--dns-interval", "0.1", "--dns-timeout", "300", "--dns-attempts", "2", "--dns-capacity", "5000"},
         [](File const& f) {
             EXPECT_DOUBLE_EQ(f.resolver()->interval(), 0.1);
             EXPECT_DOUBLE_EQ(f.resolver()->timeout(), 300);
             EXPECT_EQ(f.resolver()->attempts(), 2u);
             EXPECT_EQ(f.resolver()->capacity(), 5000u);
         }},
        {{"--dns-interval", "60", "--dns-attempts", "1", "--dns-capacity", "1", "--dns-sockets", "0"},
         [](File const& f) {
             EXPECT_DOUBLE_EQ(f.resolver()->interval(), 60);
             EXPECT_EQ(f.resolver()->attempts(), 1u);
             EXPECT_EQ(f.resolver()->capacity(), 1u);
             EXPECT_EQ(f.resolver()->sockets(), 1);
         }},
        {{"--download-proxy", "", "--proxy-server", "socks://192.0.2.9"},
         // given empty: no proxy, the server-wide one is not taken
         [](File const& f) { EXPECT_EQ(f.download()->proxy().proxy(), nullptr); }},
        {{"--proxy-server", "socks://192.0.2.9", "--download-blacklist", "10.0.0.0/8;[::1]:443"},
         [](File const& f) {
             ASSERT_NE(f.download()->proxy().proxy(), nullptr);
             EXPECT_TRUE(f.download()->proxy().proxy()->socks());
             EXPECT_EQ(f.download()->proxy().proxy()->port(), 1080);
             EXPECT_EQ(f.download()->blacklist().size(), 2u);
         }},
        {{"--database-ttl", "0", "--database", "sqlite://localhost/rules.db"},
         [](File const& f) {
             EXPECT_EQ(f.database().ttl(), 1);
             EXPECT_EQ(f.database().dsn().scheme(), "sqlite");
         }},
        {{"--database", "sqlite://localhost/a.db", "--database-address", "mysql://h/b"},
         [](File const& f) { EXPECT_EQ(f.database().dsn().scheme(), "mysql"); }},
        {{"--application-log", " stdout , /tmp/x.log,syslog"},
         [](File const& f) {
             EXPECT_TRUE(f.logging()->useStdout);
             EXPECT_TRUE(f.logging()->useSyslog);
             EXPECT_FALSE(f.logging()->useStderr);
             EXPECT_EQ(f.logging()->files, std::vector<std::string>{"/tmp/x.log"});
         }},
        {{"--application-log", "STDOUT,stderr,,stderr,"},
         [](File const& f) {
             EXPECT_FALSE(f.logging()->useStdout);
             EXPECT_TRUE(f.logging()->useStderr);
             EXPECT_EQ(f.logging()->files, (std::vector<std::string>{"STDOUT", ""}));
         }},
    };
    Settings settings;
    for (auto const& c : cases) {
        std::string label;
        for (auto const& arg : c.args) label += arg + " ";
        SCOPED_TRACE(label);
        std::unique_ptr<File> file;
        ASSERT_NO_THROW(file = settings.read(c.args));
        c.check(*file);
    }
}

TEST(ConfigSections, Refusals) {
    Settings settings;
    std::string const plainFile = settings.dir.file("plain");
    std::ofstream(plainFile) << "x";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } const cases[] = {
        {{"--rabbitmq-outbox="},
         "Error with command-line option --rabbitmq-outbox: \"\" is no value for it: it takes <queue> (leave the "
         "setting out for its default)"},
        {{"--rabbitmq-unroutable", "lost"},
         "Error with config file option 'rabbitmq-exchange': rabbitmq-exchange needs to be set to capture "
         "unroutable messages"},
        {{"--rabbitmq-encoding", "zip"}, "Error with command-line option --rabbitmq-encoding: unknown encoding zip"},
        {{"--rabbitmq-address", "http://b/"},
         "Error with command-line option --rabbitmq-address: AMQP address should start with \"amqp://\" or "
         "\"amqps://\""},
        {{"--cluster-address", "http://b/"},
         "Error with command-line option --cluster-address: AMQP address should start with \"amqp://\" or "
         "\"amqps://\""},
        // every mistake, one a line
        {{"--cluster-exchange", "", "--rabbitmq-maxpriority", "300"},
         "Error with command-line option --rabbitmq-maxpriority: \"300\" is no value for it: it takes a whole number "
         "from 0 to 255\nError with command-line option --cluster-exchange: \"\" is no value for it: it takes "
         "<exchange> (leave the setting out for its default)\nError with config file option 'rabbitmq-exchange': "
         "cluster-exchange may not be the same as rabbitmq-exchange"},
        // words read strictly: an unknown one names the words the setting takes
        {{"--dsn-ret", "HEADERS"},
         "Error with command-line option --dsn-ret: \"HEADERS\" is no word of it: it takes FULL or HDRS"},
        {{"--dsn-notify", "NEVER,FAILURE"},
         "Error with command-line option --dsn-notify: \"NEVER,FAILURE\" is no value for it: NEVER stands alone"},
        {{"--validate-recipient", "lax"},
         "Error with command-line option --validate-recipient: \"lax\" is no word of it: it takes strict or loose"},
        {{"--smarthost", "relay..bad name"},
         "Error with command-line option --smarthost: \"relay..bad name\" is no host name or address: …"},
        {{"--smarthost", "relay.test:25x"}, "Error with command-line option --smarthost: invalid port \"25x\""},
        {{"--smarthost", "relay.test:2525", "--smarthost-port", "25"},
         "Error with command-line option --smarthost: \"relay.test:2525\" names port 2525, and smarthost-port 25: name "
         "one"},
        {{"--cluster-exchange", "ex", "--rabbitmq-exchange", "ex"},
         "Error with command-line option --rabbitmq-exchange: cluster-exchange may not be the same as rabbitmq-exchange"},
        {{"--storage-policy", "ALL"},
         "Error with command-line option --storage-policy: valid storage policies are \"all\", \"in\", \"out\" and "
         "\"none\""},
        {{"--retry-interval", "60,x"},
         "Error with command-line option --retry-interval: \"x\" is no interval: it takes whole seconds above 0, "
         "separated by commas"},
        {{"--retry-interval", "-1"},
         "Error with command-line option --retry-interval: \"-1\" is no interval: it takes whole seconds above 0, "
         "separated by commas"},
        // the listeners' addresses: the piece that is none is named
        {{"--smtp-ip", "[::]"},
         "Error with command-line option --smtp-ip: \"[::]\" is no IP address: it takes numeric addresses separated by "
         "\",\" or \";\" (\"::\" is every address, \"0.0.0.0\" every IPv4 one; an IPv6 address goes without "
         "brackets)"},
        {{"--smtp-ip", "127.0.0.1;127.0.0.300"},
         "Error with command-line option --smtp-ip: \"127.0.0.300\" is no IP address: …"},
        {{"--www-ip", "127.0.0.300"}, "Error with command-line option --www-ip: \"127.0.0.300\" is no IP address: …"},
        {{"--smarthost", "[relay.test]:25"},
         "Error with command-line option --smarthost: \"[relay.test]:25\" is no host name or address: brackets hold an "
         "IP address, followed by nothing or by \":PORT\""},
        {{"--smarthost", "[::1]:2525", "--smarthost-port", "25"},
         "Error with command-line option --smarthost: \"[::1]:2525\" names port 2525, and smarthost-port 25: name "
         "one"},
        {{"--envelope", "postmaster"},
         "Error with command-line option --envelope: postmaster is not a valid envelope address"},
        {{"--envelope", "a@example.org x"},
         "Error with command-line option --envelope: a@example.org x is not a valid envelope address"},
        // a recipient names no option
        {{"a@example.org", "postmaster"}, "postmaster is not a valid recipient address"},
        {{"--spool-directory", plainFile},
         "Error with command-line option --spool-directory: " + plainFile + " is not a valid directory"},
        {{"--download-whitelist", "192.0.2.1:0"}, "Error with command-line option --download-whitelist: invalid port number"},
        {{"--download-blacklist", "192.0.2.1:65616"},
         "Error with command-line option --download-blacklist: invalid port number"},
        {{"--download-proxy", "ftp://192.0.2.9"}, "Error with command-line option --download-proxy: unknown proxy type"},
        // a database address is quoted only masked
        {{"--database-address", "mysql:/user:secret@db"},
         "Error with command-line option --database-address: DSN mysql:***@db: :// missing"},
        {{"--smtp-default-ips", "192.0.2.1;nohost"}, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::string message = settings.message(c.args);
        auto ellipsis = c.message.rfind("…");
        if (c.message.empty()) {
            EXPECT_EQ(message.rfind("Error with command-line option --smtp-default-ips: ", 0), 0u) << message;
        } else if (ellipsis != std::string::npos) {
            EXPECT_EQ(message.substr(0, ellipsis), c.message.substr(0, ellipsis));
        } else {
            EXPECT_EQ(message, c.message);
        }
    }
}

// A value that does not parse for its setting stops the start with one line that names
// the setting, the value and what the setting takes (each was taken as a number before:
// "many" as 0, no limit; "10x" as 10).
TEST(ConfigSections, ValuesThatDoNotParseStopTheStart) {
    struct Case {
        char const* line;
        char const* message;  // null: taken
    } const cases[] = {
        {"max-attempts: many",
         "Error with config file option 'max-attempts': \"many\" is no value for it: it takes a whole number from 0 to 2147483647"},
        {"max-attempts: -5",
         "Error with config file option 'max-attempts': \"-5\" is no value for it: it takes a whole number from 0 to 2147483647"},
        {"smtp-timeout: 10x",
         "Error with config file option 'smtp-timeout': \"10x\" is no value for it: it takes a whole number from 0 to 2147483647"},
        {"rabbitmq-verify: maybe",
         "Error with config file option 'rabbitmq-verify': \"maybe\" is no value for it: it takes true, yes, on or 1 "
         "(on), false, no, off or 0 (off)"},
        {"smtp-protection: y",
         "Error with config file option 'smtp-protection': \"y\" is no value for it: it takes true, yes, on or 1 "
         "(on), false, no, off or 0 (off)"},
        // "on" was taken as false
        {"smtp-protection: on", nullptr},
        {"smtp-maxsize: 100M",
         "Error with config file option 'smtp-maxsize': \"100M\" is no value for it: it takes a size: a number of "
         "bytes, or a number with KB, MB, GB or TB (100MB)"},
        {"cleanup-interval: 1m",
         "Error with config file option 'cleanup-interval': \"1m\" is no value for it: it takes a whole number from 1 "
         "to 3600"},
        {"dns-timeout: 1,5",
         "Error with config file option 'dns-timeout': \"1,5\" is no value for it: it takes a number from 0.1 to 300 "
         "(decimals with a point)"},
        // beyond the bounds of their setting: refused, not cut to the bound (docs/settings.md's
        // bounds against the table: SettingsDocument)
        {"cleanup-interval: 0",
         "Error with config file option 'cleanup-interval': \"0\" is no value for it: it takes a whole number from 1 "
         "to 3600"},
        {"cleanup-interval: 99999",
         "Error with config file option 'cleanup-interval': \"99999\" is no value for it: it takes a whole number from "
         "1 to 3600"},
        {"rabbitmq-qos: 70000",
         "Error with config file option 'rabbitmq-qos': \"70000\" is no value for it: it takes a whole number from 1 "
         "to 65535"},
        {"rabbitmq-qos: 0",
         "Error with config file option 'rabbitmq-qos': \"0\" is no value for it: it takes a whole number from 1 to "
         "65535"},
        {"cluster-timeout: 61",
         "Error with config file option 'cluster-timeout': \"61\" is no value for it: it takes a whole number from 0 "
         "to 60"},
        {"cluster-timeout: 60", nullptr},
        {"smtp-check-timeout: 0",
         "Error with config file option 'smtp-check-timeout': \"0\" is no value for it: it takes a whole number from 1 "
         "to 3600"},
        {"dns-interval: 0",
         "Error with config file option 'dns-interval': \"0\" is no value for it: it takes a number from 0.1 to 60 "
         "(decimals with a point)"},
        {"dns-timeout: 900",
         "Error with config file option 'dns-timeout': \"900\" is no value for it: it takes a number from 0.1 to 300 "
         "(decimals with a point)"},
        {"dns-capacity: 9999",
         "Error with config file option 'dns-capacity': \"9999\" is no value for it: it takes a whole number from 1 "
         "to 5000"},
        {"mime-max-parts: 0",
         "Error with config file option 'mime-max-parts': \"0\" is no value for it: it takes a whole number from 1 "
         "to 2147483647"},
        {"max-attempts: 5", nullptr},
        // empty: nothing said about it means the default no more
        {"max-attempts:",
         "Error with config file option 'max-attempts': \"\" is no value for it: it takes <number> (leave the "
         "setting out for its default)"},
        // past what the setting holds (it wrapped to -1, or to a deadline in the past)
        {"max-attempts: 99999999999999999999",
         "Error with config file option 'max-attempts': \"99999999999999999999\" is no value for it: it takes a "
         "whole number from 0 to 2147483647"},
        {"max-delivertime: 3000000000",
         "Error with config file option 'max-delivertime': \"3000000000\" is no value for it: it takes a whole "
         "number from 0 to 2147483647"},
        {"max-delivertime: 2147483647", nullptr},
        {"server-id: web1",
         "Error with config file option 'server-id': \"web1\" is no value for it: it takes a whole number from 0 to "
         "4294967295"},
        {"smtp-threads: 5000",
         "Error with config file option 'smtp-threads': \"5000\" is no value for it: it takes a whole number from 0 "
         "to 1024"},
        {"dns-buffersize: 4GB",
         "Error with config file option 'dns-buffersize': \"4GB\" is no value for it: it takes a size up to 2GB less "
         "one byte (2147483647)"},
        {"retry-interval: 60,99999999999",
         "Error with config file option 'retry-interval': interval 99999999999 is more than 2147483647 seconds"},
        {"rabbitmq-verify: No", nullptr},
        {"smtp-protection: 0", nullptr},
        {"smtp-maxsize: 1.5 GB", nullptr},
        {"smtp-maxsize: 52428800", nullptr},
        // 0 was advertised as "SIZE 0" (no limit) and refused every message with 552
        {"smtp-maxsize: 0",
         "Error with config file option 'smtp-maxsize': \"0\" is no value for it: it takes a size of 1 byte or more (a "
         "message is held up to it: there is no size without a limit)"},
        {"smtp-maxsize: 0 MB",
         "Error with config file option 'smtp-maxsize': \"0 MB\" is no value for it: it takes a size of 1 byte or more "
         "(a message is held up to it: there is no size without a limit)"},
        {"smtp-maxsize: 1", nullptr},
        // its documented default (it stopped the start: "port 0 out of range (1-65535)")
        {"smarthost-port: 0", nullptr},
        {"dns-timeout: 2.5", nullptr},
        {"smtp-port: 2525", nullptr},
    };
    Settings settings;
    for (auto const& c : cases) {
        settings.file(std::string(c.line) + "\n");
        EXPECT_EQ(settings.message({}), c.message ? c.message : "(no error)") << c.line;
    }
    // the value that wins is the one checked: the command line's over the file's
    settings.file("max-attempts: many\n");
    EXPECT_EQ(settings.message({"--max-attempts", "3"}), "(no error)");
    settings.file("max-attempts: 3\n");
    // named where the value came from (each was "Error with config file option ..."), a
    // section's own refusal too
    EXPECT_EQ(settings.message({"--smtp-threads", "x"}),
              "Error with command-line option --smtp-threads: \"x\" is no value for it: it takes a whole number from 0 "
              "to 1024");
    {
        setenv("POSTVANE_MAX_ATTEMPTS", "many", 1);
        setenv("POSTVANE_RABBITMQ_ENCODING", "zip", 1);
        std::string message = settings.message({});
        // the command line over the environment, and the named file over it
        std::string over = settings.message({"--max-attempts", "2", "--rabbitmq-encoding", "gzip"});
        std::ofstream(settings.dir.file("named.txt")) << Settings::logLines(settings.dir.path())
                                                      << "max-attempts: lots\nrabbitmq-encoding: gzip\n";
        std::string named = settings.message({"--config-file", settings.dir.file("named.txt")});
        unsetenv("POSTVANE_MAX_ATTEMPTS");
        unsetenv("POSTVANE_RABBITMQ_ENCODING");
        EXPECT_EQ(message,
                  "Error with environment variable POSTVANE_MAX_ATTEMPTS: \"many\" is no value for it: it takes a whole "
                  "number from 0 to 2147483647\nError with environment variable POSTVANE_RABBITMQ_ENCODING: unknown "
                  "encoding zip");
        EXPECT_EQ(over, "(no error)");
        EXPECT_EQ(named, "Error with config file option 'max-attempts': \"lots\" is no value for it: it takes a whole "
                         "number from 0 to 2147483647");
    }
}

TEST(ConfigLogs, RecordFilesAreClaimedOnce) {
    Settings settings;
    std::string shared = settings.dir.file("a.bin");
    EXPECT_EQ(settings.message({"--send-bin-log", shared, "--received-bin-log", shared}),
              "Error with command-line option --received-bin-log: logfile already in use");
    // the same file named two ways is still one file
    EXPECT_EQ(settings.message({"--send-bin-log", shared, "--download-bin-log", settings.dir.path() + "/./a.bin"}),
              "Error with command-line option --download-bin-log: logfile already in use");
    // text logs may be shared
    auto file = settings.read({"--send-log", shared + ".log", "--received-log", shared + ".log"});
    EXPECT_EQ(file->receivedLog()->textLog().path(), shared + ".log");
}

TEST(ConfigLogs, PathsMustHaveTheirDirectory) {
    Settings settings;
    std::string missing = settings.dir.file("missing");
    EXPECT_EQ(settings.message({"--send-bin-log", missing + "/send.bin"}),
              "Error with command-line option --send-bin-log: the folder " + missing + " of " + missing +
                  "/send.bin: No such file or directory");
    EXPECT_EQ(settings.message({"--received-log", missing + "/received.log"}),
              "Error with command-line option --received-log: the folder " + missing + " of " + missing +
                  "/received.log: No such file or directory");
    EXPECT_EQ(settings.message({"--send-bin-log="}), "Error with command-line option --send-bin-log: \"\" is no value "
                                                      "for it: it takes <file> (leave the setting out for its default)");
    // the default directory, when this host has none
    struct stat info;
    if (::stat("/var/log/postvane", &info) != 0) {
        Testing::TempDir other;
        std::ofstream(other.file("config.txt")) << "";
        Config::Log::release();
        char const* argv[] = {"postvane", nullptr};
        Config::Origin origin;
        origin.directory = other.path();
        origin.probe = "127.0.0.2";
        // each record file is named (the web server's after its folder of pages)
        std::string message = failure([&] { File(1, argv, origin); });
        for (char const* name : {"send", "download", "received"})
            EXPECT_NE(message.find("Error with config file option '" + std::string(name) +
                                   "-bin-log': the folder /var/log/postvane of /var/log/postvane/" + name +
                                   ".bin: No such file or directory"),
                      std::string::npos)
                << message;
    }
}

TEST(ConfigLogs, TemplateErrorsNameTheFormat) {
    Settings settings;
    testing::internal::CaptureStderr();
    std::string message = settings.message({"--received-log-format", "[{$date}] {if $a}"});
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message.rfind("Error with command-line option --received-log-format: Compile error", 0), 0u) << message;
    EXPECT_EQ(printed, "received-log-format is not a valid QUILLET template\n");
    // the record file of the refused log is free again
    EXPECT_NO_THROW(settings.read({}));
}

TEST(ConfigSpool, Permissions) {
    Settings settings;
    std::string spool = settings.dir.file("spool");
    ASSERT_EQ(::mkdir(spool.c_str(), 0755), 0);
    auto file = settings.read({"--spool-directory", spool, "--spool-fail-directory", "/var/spool/failed"});
    EXPECT_EQ(file->spool()->failDirectory(), "/var/spool/failed/");
    EXPECT_EQ(settings.message({"--spool-directory", spool, "--user", "no-such-user-here"}),
              "Error with command-line option --user: Failed to check permissions, user no-such-user-here "
              "does not exist");

    // another user than the owner, outside the directory's group: a mode 0755
    // directory can be read but not written
    struct passwd* nobody = getpwnam("nobody");
    if (getuid() != 0 || !nobody || nobody->pw_uid == 0) GTEST_SKIP() << "needs root and the user nobody";
    ASSERT_EQ(::chown(spool.c_str(), 0, 0), 0);
    ASSERT_NE(nobody->pw_gid, 0u);
    EXPECT_EQ(settings.message({"--spool-directory", spool, "--user", "nobody"}),
              "Error with command-line option --user: Expected read, write and execute permissions.");
    EXPECT_NO_THROW(settings.read({"--spool-directory", spool, "--user", "nobody", "--spool-remove", "0"}));
    ASSERT_EQ(::chmod(spool.c_str(), 0750), 0);
    EXPECT_EQ(settings.message({"--spool-directory", spool, "--user", "nobody", "--spool-remove", "0"}),
              "Error with command-line option --user: Expected read and execute permissions.");
    // the group's class for a member of the directory's group
    ASSERT_EQ(::chown(spool.c_str(), 0, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(spool.c_str(), 0570), 0);
    EXPECT_EQ(settings.message({"--spool-directory", spool, "--user", "nobody"}), "(no error)");
    ASSERT_EQ(::chmod(spool.c_str(), 0755), 0);
    EXPECT_EQ(settings.message({"--spool-directory", spool, "--user", "nobody"}),
              "Error with command-line option --user: Expected read, write and execute permissions.");
    // the owner's class decides for the owner
    ASSERT_EQ(::chown(spool.c_str(), nobody->pw_uid, 0), 0);
    ASSERT_EQ(::chmod(spool.c_str(), 0700), 0);
    EXPECT_NO_THROW(settings.read({"--spool-directory", spool, "--user", "nobody"}));
    // root is not checked
    ASSERT_EQ(::chmod(spool.c_str(), 0), 0);
    EXPECT_NO_THROW(settings.read({"--spool-directory", spool, "--user", "root"}));
}

TEST(ConfigSmtpWeb, Defaults) {
    Settings settings;
    auto file = settings.read({"--www-host", "gw1"});
    ASSERT_NE(file->smtp(), nullptr);
    auto const& smtp = *file->smtp();
    ASSERT_EQ(smtp.ips().size(), 1u);
    EXPECT_EQ(smtp.ips()[0], DNS::Ip("0.0.0.0"));
    EXPECT_EQ(smtp.ports().ports(), std::vector<int32_t>{25});
    EXPECT_TRUE(smtp.securePorts().ports().empty());
    EXPECT_EQ(smtp.auth(), "");
    EXPECT_TRUE(smtp.protection());
    EXPECT_EQ(smtp.certificate().certificate(), nullptr);
    EXPECT_EQ(smtp.threads(), Config::SMTP::defaultThreads());
    // one worker per four cores, one to four
    for (auto [cores, threads] : {std::pair{0u, 1u}, {2u, 1u}, {7u, 1u}, {8u, 2u}, {15u, 3u}, {16u, 4u}, {64u, 4u}})
        EXPECT_EQ(Config::SMTP::defaultThreads(cores), threads) << cores;
    // counted over the cores the process may run on, not the machine's: confined to
    // one core (on a thread of its own, whose affinity is its own), one worker
    std::thread([] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(Config::SMTP::defaultThreads(), 1u);
    }).join();
    EXPECT_EQ(smtp.spamassassinPort(), 783);
    EXPECT_EQ(smtp.maxSize(), 104857600u);
    EXPECT_EQ(smtp.timeout(), 300);
    EXPECT_TRUE(smtp.dsnAdvertise());
    EXPECT_TRUE(smtp.extract());
    EXPECT_TRUE(smtp.strictAddresses());
    EXPECT_EQ(smtp.connections(), 0u);
    EXPECT_EQ(smtp.connectionsOut(), 0u);
    EXPECT_EQ(smtp.connectionsIn(), 0u);
    EXPECT_FALSE(smtp.reports());
    EXPECT_EQ(smtp.checks(), 0u);
    EXPECT_EQ(smtp.authResults(), 0u);
    EXPECT_TRUE(smtp.mappable().contains(DNS::Ip("203.0.113.9")));
    EXPECT_TRUE(smtp.unmappable().contains(DNS::Ip("192.168.4.4")));
    EXPECT_FALSE(smtp.unmappable().contains(DNS::Ip("10.0.0.1")));
    EXPECT_EQ(smtp.sink().ip(), nullptr);

    ASSERT_NE(file->web(), nullptr);
    auto const& web = *file->web();
    EXPECT_EQ(web.ports().ports(), std::vector<int32_t>{8485});
    EXPECT_TRUE(web.securePorts().ports().empty());
    EXPECT_EQ(web.url(), "http://gw1:8485");
    // nobody can log in until a login is configured
    EXPECT_EQ(web.auth(), "");
    EXPECT_EQ(web.connections(), 1024);
    EXPECT_TRUE(web.renderEnabled());
    EXPECT_FALSE(web.managementOnly());
    EXPECT_EQ(web.directory(), settings.dir.path());
    EXPECT_EQ(web.accessLog().binLog().path(), settings.dir.file("www.bin"));
    EXPECT_EQ(std::string(web.accessLog().format().data(), web.accessLog().format().size()), Config::wwwLogFormat);
}

TEST(ConfigSmtpWeb, Readings) {
    using Config::SMTP;
    struct Case {
        std::vector<std::string> args;
        std::function<void(File const&)> check;
    };
    std::vector<Case> const cases = {
        {{"--smtp-defaultip", "192.0.2.1"},
         [](File const& f) { EXPECT_STREQ(f.smtp()->defaultIps().get(0).c_str(), "192.0.2.1"); }},
        {{"--smtp-defaultip", "192.0.2.1", "--smtp-defaultips", "192.0.2.2"},
         [](File const& f) { EXPECT_STREQ(f.smtp()->defaultIps().get(0).c_str(), "192.0.2.2"); }},
        {{"--smtp-defaultips", "192.0.2.2", "--smtp-default-ips", "192.0.2.3"},
         [](File const& f) { EXPECT_STREQ(f.smtp()->defaultIps().get(0).c_str(), "192.0.2.3"); }},
        // outgoing mail that names no address reads the same names as the SMTP server
        {{"--smtp-defaultip", "192.0.2.1"},
         [](File const& f) { EXPECT_STREQ(f.email().defaultIps().get(0).c_str(), "192.0.2.1"); }},
        {{"--smtp-defaultip", "192.0.2.1", "--smtp-defaultips", "192.0.2.2"},
         [](File const& f) { EXPECT_STREQ(f.email().defaultIps().get(0).c_str(), "192.0.2.2"); }},
        {{"--smtp-username", "joe", "--smtp-password", "s3cret"},
         [](File const& f) { EXPECT_EQ(f.smtp()->auth(), "account://joe:s3cret"); }},
        {{"--smtp-username", "jo:e%", "--smtp-password", "s3:cr,et"},
         [](File const& f) { EXPECT_EQ(f.smtp()->auth(), "account://jo%3Ae%25:s3:cr,et"); }},
        {{"--smtp-username", "joe"}, [](File const& f) { EXPECT_EQ(f.smtp()->auth(), ""); }},
        {{"--smtp-auth", "http://login.example/", "--smtp-username", "joe", "--smtp-password", "s3cret"},
         [](File const& f) { EXPECT_EQ(f.smtp()->auth(), "http://login.example/"); }},
        {{"--smtp-check", "spf, dmarc", "--smtp-auth-results", "true"},
         [](File const& f) {
             EXPECT_EQ(f.smtp()->checks(), SMTP::Spf | SMTP::Dmarc);
             EXPECT_EQ(f.smtp()->authResults(), SMTP::Local | SMTP::Nonlocal);
         }},
        // blanks between the words, too
        {{"--smtp-check", "dkim DMARC", "--smtp-auth-results", "Local"},
         [](File const& f) {
             EXPECT_EQ(f.smtp()->checks(), SMTP::Dkim | SMTP::Dmarc);
             EXPECT_EQ(f.smtp()->authResults(), SMTP::Local);
         }},
        {{"--smtp-check", "SPF,arc,spam,dkim", "--smtp-auth-results", "local,nonlocal"},
         [](File const& f) {
             EXPECT_EQ(f.smtp()->checks(), SMTP::Spf | SMTP::Arc | SMTP::Spam | SMTP::Dkim);
             EXPECT_EQ(f.smtp()->authResults(), SMTP::Local | SMTP::Nonlocal);
         }},
        {{"--spamassassin-port", "7830", "--smtp-timeout", "0", "--smtp-threads", "0"},
         [](File const& f) {
             EXPECT_EQ(f.smtp()->spamassassinPort(), 7830);
             EXPECT_EQ(f.smtp()->timeout(), 1);
             EXPECT_EQ(f.smtp()->threads(), 1u);
         }},
        {{"--spamassassin-port", "783", "--smtp-maxsize", "50MB"},
         [](File const& f) {
             EXPECT_EQ(f.smtp()->spamassassinPort(), 783);
             EXPECT_EQ(f.smtp()->maxSize(), 52428800u);
         }},
        {{"--smtp-maxsize", "1000000", "--smtp-validate-address", "Loose"},
         [](File const& f) {
             EXPECT_EQ(f.smtp()->maxSize(), 1000000u);
             EXPECT_FALSE(f.smtp()->strictAddresses());
         }},
        {{"--smtp-connections", "100", "--smtp-connections-out", "500", "--smtp-connections-in", "0"},
         [](File const& f) {
             EXPECT_EQ(f.smtp()->connectionsOut(), 100u);
             EXPECT_EQ(f.smtp()->connectionsIn(), 0u);
         }},
        {{"--smtp-connections-out", "500", "--rabbitmq-reports", "reports"},
         [](File const& f) {
             EXPECT_EQ(f.smtp()->connectionsOut(), 0u);
             EXPECT_TRUE(f.smtp()->reports());
         }},
        // the bound of new connections per second of a route: 10 unless set, 0 turns it off
        {{"--smtp-connect-rate", "0"}, [](File const& f) { EXPECT_EQ(f.smtp()->connectRate(), 0u); }},
        {{"--smtp-connect-rate", "25"}, [](File const& f) { EXPECT_EQ(f.smtp()->connectRate(), 25u); }},
        {{"--smtp-port", "25"}, [](File const& f) { EXPECT_EQ(f.smtp()->connectRate(), 10u); }},
        // the bound of the DNS checks of one message: 30 s unless set, within 1 s and an hour
        {{"--smtp-port", "25"}, [](File const& f) { EXPECT_EQ(f.smtp()->checkTimeout(), 30u); }},
        {{"--smtp-check-timeout", "5"}, [](File const& f) { EXPECT_EQ(f.smtp()->checkTimeout(), 5u); }},
        {{"--smtp-check-timeout", "1"}, [](File const& f) { EXPECT_EQ(f.smtp()->checkTimeout(), 1u); }},
        {{"--smtp-check-timeout", "3600"}, [](File const& f) { EXPECT_EQ(f.smtp()->checkTimeout(), 3600u); }},
        {{"--smtp-port", "25,2525-2526", "--smtp-proxy", "127.0.0.0/8", "--smtp-sink-address", "192.0.2.25"},
         [](File const& f) {
             EXPECT_EQ(f.smtp()->ports().ports(), (std::vector<int32_t>{25, 2525, 2526}));
             EXPECT_TRUE(f.smtp()->proxy().contains(DNS::Ip("127.0.0.9")));
             ASSERT_NE(f.smtp()->sink().ip(), nullptr);
             EXPECT_EQ(*f.smtp()->sink().ip(), DNS::Ip("192.0.2.25"));
         }},
        {{"--www-password", "pw"},
         [](File const& f) {
             EXPECT_EQ(f.web()->auth(), "hardcoded://postvane:pw");
             EXPECT_EQ(f.web()->backend(), "account://postvane:pw");
         }},
        {{"--www-auth", "x", "--www-password", "pw"},
         [](File const& f) {
             EXPECT_EQ(f.web()->auth(), "x");
             EXPECT_EQ(f.web()->backend(), "x");
         }},
        {{"--www-url", "https://admin/", "--www-host", "ignored"},
         [](File const& f) { EXPECT_EQ(f.web()->url(), "https://admin/"); }},
        {{"--www-port", "80", "--www-host", "h"}, [](File const& f) { EXPECT_EQ(f.web()->url(), "http://h"); }},
        {{"--www-port", "8080,80", "--www-host", "h"}, [](File const& f) { EXPECT_EQ(f.web()->url(), "http://h"); }},
        {{"--www-port=", "--www-host", "h"}, [](File const& f) { EXPECT_EQ(f.web()->url(), ""); }},
        {{"--www-ip", "0.0.0.0", "--www-connections", "0", "--render-enabled", "no", "--www-management-only", "yes"},
         [](File const& f) {
             EXPECT_EQ(f.web()->ips()[0], DNS::Ip("0.0.0.0"));
             EXPECT_EQ(f.web()->connections(), 1);
             EXPECT_FALSE(f.web()->renderEnabled());
             EXPECT_TRUE(f.web()->managementOnly());
         }},
        {{"--www-ip", "192.0.2.1", "--www-port", "8080"},
         [](File const& f) { EXPECT_EQ(f.web()->url(), "http://testhost:8080"); }},
    };
    Settings settings;
    for (auto const& c : cases) {
        std::string label;
        for (auto const& arg : c.args) label += arg + " ";
        SCOPED_TRACE(label);
        std::unique_ptr<File> file;
        ASSERT_NO_THROW(file = settings.read(c.args));
        c.check(*file);
    }
}

TEST(ConfigSmtpWeb, Refusals) {
    Settings settings;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } const cases[] = {
        {{"--smtp-secure-port", "465"},
         "Error with command-line option --smtp-secure-port: smtp-secure-port is set, but certificate and private key "
         "are missing"},
        {{"--smtp-certificate", "missing.pem"},
         "Error with command-line option --smtp-certificate: No such file or directory"},
        {{"--smtp-key", settings.dir.path()}, "Error with command-line option --smtp-key: not a file"},
        {{"--smtp-ip", "192.0.2.1;nohost"}, ""},
        {{"--smtp-range", "nohost/8"}, "Error with command-line option --smtp-range: invalid IP address supplied"},
        {{"--smtp-port", "1-70000"}, "Error with command-line option --smtp-port: port 70000 out of range (1-65535)"},
        {{"--smtp-port", "99999"}, "Error with command-line option --smtp-port: port 99999 out of range (1-65535)"},
        {{"--smtp-port", "25,,2525"}, "Error with command-line option --smtp-port: empty item in port list"},
        {{"--www-port", "0"}, "Error with command-line option --www-port: port 0 out of range (1-65535)"},
        {{"--www-secure-port", "443,"}, "Error with command-line option --www-secure-port: empty item in port list"},
        {{"--spamassassin-port", "65536"},
         "Error with command-line option --spamassassin-port: port 65536 out of range (1-65535)"},
        {{"--smtp-sink-port", "x"}, "Error with command-line option --smtp-sink-port: invalid port \"x\""},
        {{"--smtp-check", "spf,dkim;dmarc"},
         "Error with command-line option --smtp-check: \"dkim;dmarc\" is no word of it: it takes spf, dkim, dmarc, arc "
         "or spam (several separated by commas)"},
        {{"--smtp-auth-results", "all"},
         "Error with command-line option --smtp-auth-results: \"all\" is no word of it: it takes local, nonlocal, yes "
         "or true (several separated by commas)"},
        {{"--smtp-validate-address", "strictly"},
         "Error with command-line option --smtp-validate-address: \"strictly\" is no word of it: it takes strict or "
         "loose"},
        {{"--www-port", "-80"},
         "Error with command-line option --www-port: invalid port \"-80\": a port is a number from 1 to 65535"},
        // empty: no listener at all, in silence, before
        {{"--smtp-port", ""},
         "Error with command-line option --smtp-port: \"\" is no value for it: it takes <ports> (leave the setting "
         "out for its default)"},
        {{"--smtp-ip", ""},
         "Error with command-line option --smtp-ip: \"\" is no value for it: it takes <addresses> (leave the setting "
         "out for its default)"},
        {{"--smarthost-port", "65561"},
         "Error with command-line option --smarthost-port: port 65561 out of range (1-65535)"},
        {{"--smtp-sink-ip", "not-an-ip"}, ""},
        {{"--www-dir", settings.dir.file("missing")}, "Error with command-line option --www-dir: No such file or directory"},
        {{"--www-ip", "nohost"}, ""},
        {{"--www-certificate", "missing.pem"},
         "Error with command-line option --www-certificate: No such file or directory"},
        {{"--www-log-format", "{foreach}"}, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args[0]);
        testing::internal::CaptureStderr();
        std::string message = settings.message(c.args);
        testing::internal::GetCapturedStderr();
        if (c.message.empty()) {
            std::string prefix = "Error with command-line option " + c.args[0] + ": ";
            EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
    }
}

// The web interface's public address from the names of addresses, in a private mount
// namespace whose hosts file names them (needs root; skipped otherwise).
TEST(ConfigSmtpWeb, AddressNamesFromTheHostsFile) {
    if (getuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    Settings settings;
    std::ofstream(settings.dir.file("hosts")) << "127.0.0.1 gw0.test\n192.0.2.1 gw1.test\n";
    std::string results = settings.dir.file("results");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(settings.dir.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            _exit(3);
        std::ofstream out(results);
        for (auto const& args : std::vector<std::vector<std::string>>{
                 {"--www-host=", "--www-ip", "192.0.2.1", "--www-port", "8080"},
                 // every address: the name of the outgoing one (towards the loopback probe)
                 {"--www-host=", "--www-secure-port", "8443"},
             }) {
            try {
                out << settings.read(args)->web()->url() << "\n";
            } catch (std::exception const& error) {
                out << error.what() << "\n";
            }
        }
        out.close();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(Testing::readFile(results), "http://gw1.test:8080\nhttps://gw0.test:8443\n");
}
