// The live views and the spies' tree over a delivery tree composed as the application
// composes it (tests/status/tree_harness.h): the sending addresses with their names,
// a domain group made by a message, the tags a sending address counted, and the group
// and pool a spy finds.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include "base/json/value.h"
#include "status/root/domain.h"
#include "status/root/domains.h"
#include "status/groups/domaingroup.h"
#include "status/mtas/mta.h"
#include "status/mtas/mtas.h"
#include "status/core/tag.h"
#include "web/tree/treenodes.h"
#include "status/wiring/treesenders.h"
#include "tree_harness.h"
#include "web/views/liveviews.h"
#include "web/tree/spytree.h"

namespace {

// a string's text, else the JSON text as the printer writes it
std::string text(Tavolen::JSON::Value const& value) { return value.str(); }
std::string printed(char const* json) { return Tavolen::JSON::Parsed(json).value().str(); }

// the elements of a JSON array as their texts
std::vector<std::string> elements(Tavolen::JSON::Value const& array) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < array.size(); ++i) out.push_back(text(array.get(int(i))));
    return out;
}

class NoWaiter : public Status::Waiter {
public:
    void onResolved(Tavolen::Dns::Hostname const&, Status::MemberGroup*) override { ++told; }
    void onAbandoned(Tavolen::Dns::Hostname const&) override { ++told; }
    int told = 0;
};

TEST(LiveViewsTree, ViewsOfAPopulatedTree) {
    StatusTest::ConfigDb db;
    db.override("closed.test", "127.0.72.23");
    Harness tree(db);
    tree.start();
    Web::LiveState live;
    live.root = &tree.root();
    live.registries = &tree.registries();

    auto& mtas = tree.registries().senderstree()->mtas();
    Status::Mta* mta = nullptr;
    ASSERT_TRUE(tree.run([&] { return (mta = mtas.get(Tavolen::Dns::IpAddress("127.0.0.1"))) != nullptr; }));

    // a message to closed.test makes its domain and group
    auto message = tree.message("to@closed.test", R"(,"ips":["127.0.0.1"])");
    ASSERT_TRUE(tree.root().add(message));
    Status::Domain* domain = nullptr;
    ASSERT_TRUE(tree.run([&] {
        domain = tree.root().domains().find(Tavolen::Dns::Hostname("closed.test", false), false);
        return domain && domain->group();
    }));

    // the sending addresses in address order, 127.0.0.1 with its configured name
    auto all = elements(Web::MtasData(live));
    std::string const local = printed(R"({"ip":"127.0.0.1","name":"sender.test","pool_id":0,"state":"ok"})");
    EXPECT_NE(std::find(all.begin(), all.end(), local), all.end()) << ::testing::PrintToString(all);
    EXPECT_EQ(text(Web::MtaData(*mta)), local);

    auto domains = elements(Web::DomainsData(live));
    EXPECT_NE(std::find(domains.begin(), domains.end(), "closed.test"), domains.end())
        << ::testing::PrintToString(domains);

    // the tags counted in the last minute, each once
    EXPECT_EQ(Web::TagsData(live).size(), 0u);
    Status::Tags tags;
    tags.push_back(Status::Tag(std::string("newsletter")));
    tags.push_back(Status::Tag(std::string("daily")));
    mta->counter().increment(tags);
    mta->counter().increment(tags);
    auto seen = elements(Web::TagsData(live));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"daily", "newsletter"}));
    // a tagged message's attempt counts its tags on its route: the view lists them
    auto tagged = tree.message("to@closed.test", R"(,"ips":["127.0.0.1"],"tags":["campaign"])");
    ASSERT_TRUE(tree.root().add(tagged));
    auto listed = [&] {
        auto now = elements(Web::TagsData(live));
        return std::find(now.begin(), now.end(), "campaign") != now.end();
    };
    EXPECT_TRUE(tree.run(listed, 30)) << Web::TagsData(live).str();

    // the spies' tree: the known group at once (counted while a spy holds it), a pool by
    // name, an unknown pool
    Web::TreeSpies spies(&tree.root(), &tree.registries());
    NoWaiter waiter;
    Status::DomainGroup* group = spies.group("closed.test", &waiter);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group, domain->group()->domaingroup());
    spies.hold(group, 1);
    EXPECT_EQ(group->spies().load(), 1u);
    spies.hold(group, -1);
    EXPECT_EQ(group->spies().load(), 0u);
    EXPECT_EQ(waiter.told, 0);
    std::set<Tavolen::Dns::IpAddress> addresses;
    EXPECT_FALSE(spies.pool("nosuch", addresses));
    EXPECT_TRUE(addresses.empty());
    EXPECT_ANY_THROW(spies.group("", &waiter));
    // names past the lengths of RFC 1035 never become domains of the tree
    Web::TreeNodes nodes(&tree.root(), &tree.registries());
    // (the last: 254 bytes, each label within 63)
    std::string const label(63, 'l');
    for (std::string const& name : {std::string(5000, 'a') + ".test", std::string(64, 'a') + ".test",
                                    std::string(126, 'a') + "." + std::string(126, 'b') + ".test",
                                    label + "." + label + "." + label + "." + std::string(62, 'l')}) {
        EXPECT_ANY_THROW(spies.group(name, &waiter)) << name.size();
        EXPECT_ANY_THROW(nodes.group(name, false, &waiter)) << name.size();
    }
    EXPECT_TRUE(Web::hostNameLengths(std::string(63, 'a') + ".test"));
    EXPECT_TRUE(Web::hostNameLengths(label + "." + label + "." + label + "." + std::string(61, 'l')));
    EXPECT_EQ(waiter.told, 0);

    message.reset();
    tagged.reset();
    ASSERT_TRUE(tree.run([&] { return tree.source.heard("ack 1") && tree.source.heard("ack 2"); }));
}

} // namespace
