// The root of the tree with recording registries and snapshots read from a private
// SQLite configuration database: what construction activates, the order and the skips
// of a snapshot install, the road of a message through the root to its domain's group,
// the results recorded without any sending address, and the answer to worker threads.
#include <gtest/gtest.h>
#include <fstream>
#include <string>
#include <vector>
#include "../email/emailsettings.h"
#include "base/event/loop.h"
#include "base/toolbox/options.h"
#include "config/values/proxy.h"
#include "config/sections/sections.h"
#include "dns/resolver/resolver.h"
#include "base/json/value.h"
#include "configdb.h"
#include "recordingtree.h"
#include "status/core/mtainfo.h"
#include "status/root/root.h"
#include "status/root/rootcounters.h"

namespace {

// Both the root's clock and the messages built by the fixture take this value, so a message is
// made at the same moment the root stands at.
constexpr double start = 1700000000.0;

// Puts "; " between entries, so a whole log can be compared with one literal: {"a", "b"} gives "a;
// b", and an empty log gives an empty string.
std::string joined(std::vector<std::string> const& lines) {
    std::string text;
    for (auto const& line : lines) text += (text.empty() ? "" : "; ") + line;
    return text;
}

struct Fixture {
    // The root gets its own empty resolver files, so no name server or host entry of the machine
    // running the test can change the outcome. The section pointer in the settings stays untouched
    // here; a test that needs one sets it before make().
    Fixture() {
        // The temporary stream is destroyed at the end of the statement, which closes the file, so
        // it exists on disk before any root reads it.
        std::ofstream(dir.file("resolv.conf")) << "";
        std::ofstream(dir.file("hosts")) << "";
        settings.resolvconf = dir.file("resolv.conf");
        settings.hosts = dir.file("hosts");
    }
    // The snapshot is taken during this call: rows inserted earlier are part of construction,
    // while later ones need an install() with a new snapshot. The root is given pointers into the
    // fixture, so it has to be destroyed first, which holds when a test declares it after the
    // fixture.
    std::unique_ptr<Status::Root> make() {
        auto root = std::make_unique<Status::Root>(&loop, nullptr, settings, db.snapshot(), nullptr, &registries);
        root->clock().set(start);
        return root;
    }
    // The 7 is the number the handler gets back when the message is settled, seen as "ack 7" in
    // its calls. All messages of a fixture share it, so that entry alone does not tell two of them
    // apart.
    std::shared_ptr<Email::Message> message(std::string const& json) {
        return std::make_shared<Email::Message>(&handler, email.rabbit(), email.email(), start,
                                                Tavolen::JSON::Parsed(json.c_str()).value(), 7, 0);
    }
    static Tavolen::Dns::Hostname name(char const* text) { return Tavolen::Dns::Hostname(text, false); }

    // the source of the messages outlives everything that holds them
    EmailTest::Settings email;
    // Members are destroyed in reverse order, so the handler and the settings above it go after
    // the registries, whose recorded groups may still hold messages. Moving either of them further
    // down would break that.
    EmailTest::RecordingHandler handler;
    Testing::TempDir dir;
    Tavolen::Event::ThreadLoop loop;
    StatusTest::ConfigDb db;
    StatusTest::RecordingRegistries registries;
    Status::Root::Settings settings;
};

TEST(Root, ConstructionActivatesTheFirstSnapshot) {
    Fixture f;
    f.db.capacity(1, "capacity.example", 20);
    f.db.run("insert into paused (server, localip, target, tag, expire) values (0, '', 'paused.example', '', 0)");
    f.db.run("insert into rewrite_triggers (name, domain) values ('r', 'rewritten.example')");
    f.db.run("insert into response_patterns (domain, pattern, name, type) values ('answers.example', 'x', 'p', 'substr')");
    f.db.run("insert into paused (server, localip, target, tag, expire) values (1, '', '192.0.2.50', '', 0)");
    auto root = f.make();
    // The search uses find(), which gives null for a domain the tree does not hold, so each of the
    // four tables must have brought its own domain into the tree during construction.
    for (char const* name : {"capacity.example", "paused.example", "rewritten.example", "answers.example"}) {
        auto* domain = root->domains().find(Fixture::name(name), false);
        ASSERT_NE(domain, nullptr) << name;
        EXPECT_TRUE(domain->configured()) << name;
    }
    EXPECT_EQ(root->domains().find(Fixture::name("capacity.example"), false)->maxqueue(), 20u);
    // the groups take their definitions before anything is activated
    EXPECT_EQ(joined(f.registries.log), "groups iprangegroups; groups mxpatterngroups; ips get 192.0.2.50");
    // Both pause rows name a target, so neither of them stops the root as a whole.
    EXPECT_FALSE(root->paused());
    // every query asks for authenticated data, and nothing else
    EXPECT_EQ(root->dns().resolver().bits().value(), DNS::BIT_AD);
}

TEST(Root, ResolverTakesTheResolverSection) {
    static char const* values[] = {"dns-min-ttl", "dns-interval", "dns-timeout", "dns-attempts", "dns-capacity",
                                   "dns-sockets", "dns-rotate", "dns-buffersize", nullptr};
    static char const* flags[] = {nullptr};
    Tavolen::Toolbox::Options options(values, flags);
    // Seven arguments are the program name and six options; the closing null is not counted. Two
    // declared options, dns-sockets and dns-buffersize, are left without a value.
    char const* argv[] = {"postvane", "--dns-min-ttl=300", "--dns-timeout=0.01", "--dns-interval=7",
                          "--dns-attempts=3", "--dns-capacity=9", "--dns-rotate=true", nullptr};
    options.parse(7, argv);
    Config::Proxy proxy(&options);
    Config::Resolver section(proxy);
    Fixture f;
    // The pointer must be set before make(), because the root takes its settings at construction.
    // The options, proxy and section are declared ahead of the fixture and so outlive it.
    f.settings.resolver = &section;
    auto root = f.make();
    auto& resolver = root->dns().resolver();
    // The option asked for 0.01, but the resolver ends up with 0.1: too small a timeout is raised,
    // while the other values arrive as given.
    EXPECT_EQ(resolver.timeout(), 0.1);
    EXPECT_EQ(resolver.interval(), 7.0);
    EXPECT_EQ(resolver.attempts(), 3u);
    EXPECT_EQ(resolver.capacity(), 9u);
    EXPECT_TRUE(resolver.rotate());
    EXPECT_EQ(root->minTtl(), 300.0);
}

TEST(Root, UnreadableHostsFileStopsTheStart) {
    Fixture f;
    f.settings.hosts = f.dir.file("missing");
    try {
        // The resolv.conf of the fixture is still readable, so the hosts file is the one thing
        // that can stop this construction. FAIL() is reached only when nothing was thrown.
        f.make();
        FAIL() << "no exception";
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(std::string(error.what()), "failed to load " + f.dir.file("missing"));
    }
}

TEST(Root, InstallOrderSkipsAndActivations) {
    Fixture f;
    f.db.capacity(1, "capacity.example", 20);
    auto root = f.make();
    auto& capacity = *root->domains().find(Fixture::name("capacity.example"), false);
    // Unlike find(), get() creates the domain. No table names it, so the flag set by hand below
    // stands for a configuration that the next install has to take away.
    auto& plain = root->domains().get(Fixture::name("plain.example"), false);
    plain.configured(true);
    // Construction has already written to the log; without this the comparison would include its
    // entries.
    f.registries.log.clear();

    // the same contents again: only the activations and the response rules
    root->install(f.db.snapshot());
    EXPECT_EQ(joined(f.registries.log), "groups responses");
    EXPECT_TRUE(capacity.configured());
    // An install renews the flag for the domains its snapshot names and clears it on others, even
    // when no table has changed.
    EXPECT_FALSE(plain.configured());

    // every table changed: the fixed order
    f.db.run("insert into pools (id, name) values (3, 'p3')");
    // With no address and no target, the tag alone selects what is paused, which is why the log
    // below shows "release news" and not a release of everything.
    f.db.run("insert into paused (server, localip, target, tag, expire) values (1, '', '', 'news', 0)");
    f.db.capacity(2, "more.example", 5);
    f.db.override("fixed.example", "192.0.2.9");
    f.db.run("insert into mtanames (ip, name) values ('192.0.2.1', 'out.example')");
    f.db.run("insert into errors (server, domain, code, extended, description) values (0, 'blocked.example', 550, "
             "'5.7.1', 'no')");
    f.db.run("insert into external_mtas (server, ip, bind_ip, connect_ip, connect_port, protocol) values (1, "
             "'192.0.2.2', '192.0.2.2', '192.0.2.3', 1080, 1)");
    f.db.run("insert into ip_range_groups (id, name) values (1, 'range')");
    f.db.run("insert into mx_pattern_groups (id, name) values (1, 'pattern')");
    f.registries.log.clear();
    root->install(f.db.snapshot());
    // The run of the queues appears twice: once to close the pause refresh and once after the
    // capacities. The response rules come last, as they do when nothing else has changed.
    EXPECT_EQ(joined(f.registries.log),
              "pools pools; ips pauses; groups pauses; senders pauses; pools pauses; groups release news; "
              "pools release news; senders release news; groups runqueues; groups capacities; "
              "groups runqueues; senders names; pools errors; senders errors; groups errors; senders externalmtas; "
              "groups iprangegroups; groups mxpatterngroups; groups responses");
    EXPECT_EQ(root->domains().find(Fixture::name("more.example"), false)->maxqueue(), 5u);
    // The domain was never asked for before: the row in the errors table was enough to create and
    // mark it.
    EXPECT_TRUE(root->domains().find(Fixture::name("blocked.example"), false)->configured());
    // a tagged pause does not stop the root
    EXPECT_FALSE(root->paused());

    // changed rewrite rules: everything the tree holds comes back through them
    f.db.run("insert into rewrite_triggers (name, tag) values ('r', 'x')");
    f.registries.log.clear();
    root->install(f.db.snapshot());
    // The tables installed earlier are equal this time and leave no entries. The release follows
    // the response rules, so messages are let go only when the other steps are done.
    EXPECT_EQ(joined(f.registries.log),
              "groups responses; groups release all; pools release all; senders release all");
}

// A pause table that names the same entries (one pause replaced by another) keeps the
// root's pauses as they are; a stop of all traffic lets go of what the tree holds.
TEST(Root, PauseRefreshKeepsAnEqualSetAndReleasesWhenStopped) {
    Fixture f;
    auto root = f.make();
    f.db.run("insert into paused (id, server, localip, target, tag, expire) values (5, 0, '', '', 'news', 0)");
    root->install(f.db.snapshot());
    ASSERT_EQ(root->own().tagged().size(), 1u);
    EXPECT_EQ(root->own().tagged().begin()->second.id, 5u);
    f.db.run("delete from paused");
    // Only the id differs from the deleted row, 6 instead of 5; the server, addresses, tag and
    // expiry are the same.
    f.db.run("insert into paused (id, server, localip, target, tag, expire) values (6, 0, '', '', 'news', 0)");
    f.registries.log.clear();
    root->install(f.db.snapshot());
    // The id is not part of the comparison, so the entry already held stays. The changed table
    // still runs the whole pause refresh, as the log shows.
    EXPECT_EQ(root->own().tagged().begin()->second.id, 5u);
    EXPECT_EQ(joined(f.registries.log), "ips pauses; groups pauses; senders pauses; pools pauses; groups release news; "
                                        "pools release news; senders release news; groups runqueues; groups responses");
    f.db.run("insert into paused (id, server, localip, target, tag, expire) values (7, 0, '', '', '', 0)");
    f.registries.log.clear();
    root->install(f.db.snapshot());
    EXPECT_TRUE(root->paused());
    // The tagged release still comes first. The general release then takes the place of "groups
    // runqueues", since nothing may be sent while the root is stopped.
    EXPECT_EQ(joined(f.registries.log), "ips pauses; groups pauses; senders pauses; pools pauses; groups release news; "
                                        "pools release news; senders release news; groups release; pools release; "
                                        "senders release; groups responses");
}

TEST(Root, AllTrafficPausedRefusesAndCountsNothing) {
    Fixture f;
    auto root = f.make();
    f.db.run("insert into paused (server, localip, target, tag, expire) values (0, '', '', '', 0)");
    root->install(f.db.snapshot());
    ASSERT_TRUE(root->paused());
    auto message = f.message(R"({"recipient": "a@example.com"})");
    // False means the message was not taken. It is turned away before it is counted and before a
    // domain is created for it, as the next two checks show.
    EXPECT_FALSE(root->add(message));
    EXPECT_EQ(root->consumed().total(), 0u);
    EXPECT_EQ(root->domains().size(), 0u);
    // back from a parking queue: through the delay queues again
    root->onReceived(nullptr, message);
    ASSERT_EQ(f.handler.calls.size(), 1u);
    // A search that may only match at position 0 is a prefix test, so the rest of the recorded
    // entry is left open.
    EXPECT_EQ(f.handler.calls[0].rfind("outbox retry=0", 0), 0u) << f.handler.calls[0];
}

TEST(Root, MessageReachesItsGroupAndPassesTheSecondStop) {
    Fixture f;
    // The override gives the domain a fixed address, so it gets its group, named after that
    // address, without any name server.
    f.db.override("fixed.example", "192.0.2.9");
    f.registries.poolNames = {"known"};
    auto root = f.make();
    EXPECT_TRUE(root->add(f.message(R"({"recipient": "a@fixed.example"})")));
    EXPECT_EQ(root->consumed().total(), 1u);
    auto* group = f.registries.find("override 192.0.2.9");
    ASSERT_NE(group, nullptr);
    // The domain joins the group before its first message is handed over; the group then has to
    // bring that message back through proceed().
    EXPECT_EQ(joined(group->calls), "join fixed.example; root fixed.example");
    // the group sends it through the root once more: queued, as it names no route
    root->proceed(group, group->messages.back());
    EXPECT_EQ(group->calls.back(), "queue fixed.example");
    // a pool that exists is queued as well; an unknown one fails with 12 (no sending
    // address at all: the result is still recorded and the message handed on)
    root->proceed(group, f.message(R"({"recipient": "a@fixed.example", "pool": "known"})"));
    EXPECT_EQ(group->calls.back(), "queue fixed.example");
    // This message is kept in a variable because the result is written into its own document,
    // which is read back below.
    auto lost = f.message(R"({"recipient": "a@fixed.example", "pool": "lost"})");
    root->proceed(group, lost);
    EXPECT_EQ(joined(f.handler.calls), "failures");
    auto const& results = lost->document().get("results");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results.get(0).str().find("No matching pool available"), std::string::npos) << results.str();
    EXPECT_EQ(root->intake().unassignable().total().value(), 1u);
}

TEST(Root, SuppressedAndRecipientlessMessagesWithoutSendingAddress) {
    Fixture f;
    // The value is a bare domain, so it matches every recipient there, including the one used
    // below.
    f.db.run("insert into suppressions (value, code, extended, description) values ('example.com', 550, '5.1.1', "
             "'suppressed here')");
    auto root = f.make();
    EXPECT_TRUE(root->add(f.message(R"({"recipient": "a@example.com"})")));
    EXPECT_TRUE(root->add(f.message(R"({})")));
    // For each message the failure is published before the acknowledgement, and the first message
    // is finished before the second starts.
    EXPECT_EQ(joined(f.handler.calls), "failures; ack 7; failures; ack 7");
    ASSERT_EQ(f.handler.documents.size(), 2u);
    EXPECT_NE(f.handler.documents[0].find("suppressed here"), std::string::npos) << f.handler.documents[0];
    EXPECT_NE(f.handler.documents[1].find("Missing destination address"), std::string::npos) << f.handler.documents[1];
    EXPECT_EQ(root->domains().size(), 0u);
    // Both messages count as consumed and add() returned true, although neither reached a domain:
    // a failed message was still taken, unlike one refused by a stopped root.
    EXPECT_EQ(root->consumed().total(), 2u);
}

TEST(Root, WorkerThreadsReadThePublishedAddresses) {
    Fixture f;
    auto root = f.make();
    Tavolen::Dns::IpAddress address("192.0.2.1");
    EXPECT_EQ(root->info(address), nullptr);
    auto info = std::make_shared<Status::MtaInfo>(address, Tavolen::Dns::Error(0));
    auto map = std::make_shared<Status::Root::Addresses>();
    (*map)[address] = info;
    root->publish(map);
    // The same object comes back, not an equal copy, since shared pointers compare by address.
    EXPECT_EQ(root->info(address), info);
    EXPECT_EQ(root->info(Tavolen::Dns::IpAddress("192.0.2.2")), nullptr);
    // the activations of pause rules reach the nodes they name
    f.registries.active = {"192.0.2.1"};
    f.db.run("insert into paused (server, localip, target, tag, expire) values (0, '192.0.2.1', '192.0.2.77', '', 0)");
    // This row names a sending address that is not in the active list. The check below looks at
    // the first log entry alone, which belongs to the other row.
    f.db.run("insert into paused (server, localip, target, tag, expire) values (0, '192.0.2.5', '192.0.2.78', '', 0)");
    f.registries.log.clear();
    root->install(f.db.snapshot());
    EXPECT_EQ(f.registries.log.front(), "senders node 192.0.2.1 192.0.2.77");
}

} // namespace

namespace {

TEST(RootCounters, WaitingDomainsAndTheRootsOwnCounters) {
    Fixture f;
    auto root = f.make();
    // no name server: the lookups never answer and the messages wait
    root->add(f.message(R"({"recipient": "a@wait.example", "tags": ["x"]})"));
    root->add(f.message(R"({"recipient": "b@wait.example", "tags": ["x", "y"]})"));
    auto failed = f.message(R"({"recipient": "c@other.example", "tags": ["y"]})");
    failed->nextAttempt().clear(false);
    // The message never went through add(), so it leaves a forced error in the counters but no
    // waiting domain: other.example is missing from the rows below.
    root->republish(failed);
    // The counters are asked for a whole second, so the fraction of the root's clock is cut off.
    long second = long(root->clock().second());

    Status::RootCounters all(root.get(), second, false);
    EXPECT_EQ(all.total.queue, 2u);
    EXPECT_EQ(all.total.forcederrors, 1u);
    // The count is checked before the row is read with [], which would otherwise create an empty
    // row and hide a missing one.
    ASSERT_EQ(all.domainrows.count("wait.example"), 1u);
    EXPECT_EQ(all.domainrows["wait.example"].queue, 2u);
    EXPECT_EQ(all.domainrows.size(), 1u);
    Status::Tag x(Tavolen::JSON::Value("x")), y(Tavolen::JSON::Value("y"));
    // A message counts once under each of its tags: the two waiting ones give x 2 and y 1, which
    // adds up to 3 although the total queue is 2.
    EXPECT_EQ(all.pertag[x].queue, 2u);
    EXPECT_EQ(all.pertag[y].queue, 1u);
    EXPECT_EQ(all.pertag[y].forcederrors, 1u);
    std::vector<std::string> names;
    all.domains([&](Tavolen::JSON::Value const& key, Status::Totals const&) { names.push_back(key.c_str()); });
    EXPECT_EQ(names, (std::vector<std::string>{"wait.example"}));

    // a past second: no figures of now
    Status::RootCounters past(root.get(), second, true);
    // The second is the same as before and only the last argument differs: the waiting messages
    // disappear, while the forced error recorded in that second remains.
    EXPECT_EQ(past.total.queue, 0u);
    EXPECT_TRUE(past.domainrows.empty());
    EXPECT_EQ(past.total.forcederrors, 1u);

    // one tag: its values only, no per-tag table
    Status::RootCounters tagged(root.get(), second, false, x);
    EXPECT_EQ(tagged.total.queue, 2u);
    // The failed message carries only the tag y, so it is absent from the figures for x.
    EXPECT_EQ(tagged.total.forcederrors, 0u);
    EXPECT_TRUE(tagged.pertag.empty());
    Status::RootCounters other(root.get(), second, false, y);
    EXPECT_EQ(other.domainrows["wait.example"].queue, 1u);
    EXPECT_EQ(other.total.forcederrors, 1u);
}

} // namespace
