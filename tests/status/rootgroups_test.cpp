// The root with the real domain-group and remote-IP registries: groups come from a
// recording factory whose groups keep a real node queue, so a domain's messages are
// followed from the root's intake into that queue and on to the route decision.
#include <gtest/gtest.h>
#include <fstream>
#include <set>
#include <string>
#include <vector>
#include "../email/emailsettings.h"
#include "base/event/loop.h"
#include "base/json/value.h"
#include "configdb.h"
#include "groupdoubles.h"
#include "recordingtree.h"
#include "status/root/domainregistries.h"
#include "status/groups/ip.h"
#include "status/queue/queue.h"
#include "status/root/root.h"

namespace {

constexpr double start = 1700000000.0;

Tavolen::Dns::Hostname host(char const* text) { return Tavolen::Dns::Hostname(text, false); }

// A group as the factory makes it: the registry's side recorded, the member side
// filing every message of its domains in a real queue.
class Group : public GroupsTest::Group, public Status::MemberGroup, public Status::QueueGroup {
public:
    Group(Status::Root* root, std::string name, Identifier::ExpirableDomain domain, Status::GroupOwner* owner,
          int error)
        : GroupsTest::Group(&root->clock(), std::move(name), std::move(domain), owner, error),
          queue(root->queues(), nullptr, this, 100) {}

    void add(Status::Domain* domain) override { joined.push_back(domain); }
    void remove(Status::Domain* domain, bool) override { std::erase(joined, domain); }
    std::size_t domains(std::function<void(Status::GroupMember const*)> const& function) const override {
        for (auto* domain : joined) function(domain);
        return joined.size();
    }
    void add(Status::Domain* domain, std::shared_ptr<Email::Message> const& message, bool) override {
        queue.append(Email::Deliverable(message, domain));
    }
    void requeue(Status::Domain* domain, std::shared_ptr<Email::Message> const& message, bool) override {
        queue.prepend(Email::Deliverable(message, domain));
    }
    bool addresses() const override { return error == 0; }
    uint64_t queued() const override { return queue.size(); }
    std::set<Tavolen::Dns::Hostname> const& servers() const override { return none; }
    void release(bool all) override {
        GroupsTest::Group::release(all);
        queue.release(all);
    }
    std::string display() const override { return label; }
    bool serves(Tavolen::Dns::IpAddress const&) const override { return false; }

    std::vector<Status::Domain*> joined;
    std::set<Tavolen::Dns::Hostname> none;
    Status::Queue queue;
};

class Factory : public Status::GroupFactory {
public:
    std::unique_ptr<Status::GroupNode> group(Status::Root* root, Tavolen::Dns::Hostname const& name,
                                             Identifier::ExpirableDomain const& domain,
                                             Status::GroupOwner* owner) override {
        auto group = std::make_unique<Group>(root, name.ascii(), domain, owner, 0);
        made.push_back(group.get());
        return group;
    }
    std::unique_ptr<Status::GroupNode> group(Status::Root* root, Tavolen::Dns::Hostname const& name,
                                             Tavolen::Dns::Error error) override {
        auto group = std::make_unique<Group>(root, name.ascii(), Identifier::ExpirableDomain(), nullptr, int(error));
        made.push_back(group.get());
        return group;
    }
    std::vector<Group*> made;
};

class Decision : public Status::RouteDecision {
public:
    bool decide(Email::Deliverable const& message, Status::Mta*, Status::Ip*) override {
        decided.push_back(message);
        return true;
    }
    std::vector<Email::Deliverable> decided;
};

// the real group and IP registries; pools and sending addresses recorded
class Registries : public Status::TreeRegistries {
public:
    Registries(Status::GroupFactory* factory, Status::RouteDecision* decision)
        : TreeRegistries(factory, decision) {}
    std::unique_ptr<Status::PoolRegistry> pools(Status::Root* root) override { return recording.pools(root); }
    std::unique_ptr<Status::SenderRegistry> senders(Status::Root* root) override { return recording.senders(root); }
    StatusTest::RecordingRegistries recording;
};

struct Fixture {
    Fixture() : registries(&factory, &decision) {
        std::ofstream(dir.file("resolv.conf")) << "";
        std::ofstream(dir.file("hosts")) << "";
        settings.resolvconf = dir.file("resolv.conf");
        settings.hosts = dir.file("hosts");
    }
    std::unique_ptr<Status::Root> make() {
        auto root = std::make_unique<Status::Root>(&loop, nullptr, settings, db.snapshot(), nullptr, &registries);
        root->clock().set(start);
        return root;
    }
    std::shared_ptr<Email::Message> message(std::string const& json) {
        return std::make_shared<Email::Message>(&handler, email.rabbit(), email.email(), start,
                                                Tavolen::JSON::Parsed(json.c_str()).value(), 7, 0);
    }

    EmailTest::Settings email;
    EmailTest::RecordingHandler handler;
    Testing::TempDir dir;
    Tavolen::Event::ThreadLoop loop;
    StatusTest::ConfigDb db;
    Factory factory;
    Decision decision;
    Registries registries;
    Status::Root::Settings settings;
};

TEST(RootGroups, MessagesReachTheRealQueueOfTheGroupTheMatchersChoose) {
    Fixture f;
    f.db.override("fixed.example", "192.0.2.9");
    f.db.override("same.example", "192.0.2.9");
    f.db.override("elsewhere.example", "192.0.2.10");
    auto root = f.make();
    ASSERT_TRUE(root->add(f.message(R"({"recipient": "a@fixed.example"})")));
    ASSERT_TRUE(root->add(f.message(R"({"recipient": "b@same.example"})")));
    ASSERT_TRUE(root->add(f.message(R"({"recipient": "c@elsewhere.example"})")));

    // one group per address set, made through the root by the factory
    ASSERT_EQ(f.factory.made.size(), 2u);
    Group* shared = f.factory.made[0];
    EXPECT_EQ(shared->queue.size(), 2u);
    EXPECT_EQ(f.factory.made[1]->queue.size(), 1u);
    auto* fixed = root->domains().find(host("fixed.example"), false);
    auto* same = root->domains().find(host("same.example"), false);
    ASSERT_NE(fixed, nullptr);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(fixed->group(), static_cast<Status::MemberGroup*>(shared));
    EXPECT_EQ(same->group(), static_cast<Status::MemberGroup*>(shared));
    // every queued deliverable counts on its domain
    EXPECT_EQ(fixed->inflight(), 1u);
    EXPECT_EQ(same->inflight(), 1u);
    EXPECT_EQ(shared->queue.messages().front().domain(), static_cast<Email::InFlight*>(fixed));
    // the matchers list the member domains of the group
    std::vector<std::string> members;
    shared->domains([&members](Status::GroupMember const* member) {
        members.push_back(static_cast<Status::Domain const*>(member)->hostname().ascii());
    });
    EXPECT_EQ(members, (std::vector<std::string>{"fixed.example", "same.example"}));

    // the queue's route decision reaches the root's decision with the deliverable
    EXPECT_TRUE(shared->queue.process(shared->queue.messages().front()));
    ASSERT_EQ(f.decision.decided.size(), 1u);
    EXPECT_EQ(f.decision.decided[0].domain(), static_cast<Email::InFlight*>(fixed));
    EXPECT_EQ(fixed->inflight(), 2u);
    f.decision.decided.clear();
    EXPECT_EQ(fixed->inflight(), 1u);

    // a release lets go of the queued messages, and the count follows
    root->release(true);
    EXPECT_EQ(fixed->inflight(), 0u);
    EXPECT_EQ(same->inflight(), 0u);
}

TEST(RootGroups, FailedLookupGetsAnErrorGroupAndRemoteIpsAreRealNodes) {
    Fixture f;
    auto root = f.make();
    auto& broken = root->domains().get(host("broken.example"), false);
    broken.fail(Tavolen::Dns::Error(2));
    ASSERT_EQ(f.factory.made.size(), 1u);
    EXPECT_EQ(f.factory.made[0]->error, 2);
    EXPECT_EQ(broken.group(), static_cast<Status::MemberGroup*>(f.factory.made[0]));
    // the same error group for a second failure
    broken.fail(Tavolen::Dns::Error(1));
    EXPECT_EQ(f.factory.made.size(), 1u);

    // remote IPs: one node per address, named by address until a reverse lookup answers
    Tavolen::Dns::IpAddress address("192.0.2.77");
    Status::Ip* ip = root->queues()->ip(address);
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(ip, root->queues()->ip(address));
    EXPECT_EQ(std::string(ip->hostname().ascii()), "[192.0.2.77]");
    EXPECT_TRUE(ip->resolving());
    // without a broker, a queue's overflow parks nothing
    auto overflow = root->queues()->overflow(root.get(), "to:nowhere");
    EXPECT_FALSE(overflow->park(f.message(R"({"recipient": "a@nowhere.example"})")));
}

} // namespace
