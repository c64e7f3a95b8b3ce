// The delivery state of the server over the real tree: while the application's pause of
// all traffic holds, and after the final release, a message is not taken and goes back
// to its source (the broker requeues a message that is let go of unsettled). The
// configuration names every local address, so nothing is looked up and nothing loads
// (but for the test that takes the names away).
// Revivals by hand find only active sending addresses.
#include <gtest/gtest.h>
#include "application/server/deliverytree.h"
#include "dns/names/hostname.h"
#include "dns/resolver/ipaddress.h"
#include "status/root/domains.h"
#include "status/mtas/mta.h"
#include "status/mtas/mtas.h"
#include "loglines.h"
#include "tree_harness.h"

namespace {

class Loaded : public DeliveryState::Handler {
public:
    void onChanged(DeliveryState*) override { ++changes; }
    int changes = 0;
};

class Tree : public ::testing::Test {
protected:
    Tree() {
        int n = 0;
        for (auto const& address : LocalIps(LocalIps(), true))
            db.run("insert into mtanames (ip, name) values ('" + std::string(DNS::Printable(address).data()) +
                   "', 'host" + std::to_string(++n) + ".test')");
        config = settings.read(
            {"--smtp-ip=127.0.0.1", "--smtp-port=" + std::to_string(Daemon::freePort()), "--smtp-threads=1"});
    }

    std::shared_ptr<Email::Message> message(unsigned long tag) {
        std::string document = R"({"envelope": "from@example.com", "recipient": "to@held.test", )"
                               R"("mime": "Subject: t\r\n\r\nbody\r\n"})";
        return std::make_shared<Email::Message>(&source, email.rabbit(), email.email(), loop.now(),
                                                Tavolen::JSON::Parsed(document).value(), tag, 0);
    }

    StatusTest::ConfigDb db;
    Settings settings;
    EmailTest::Settings email;
    std::unique_ptr<Config::File> config;
    Tavolen::Event::ThreadLoop loop;
    Unlimited limits;
    Smtp::Connections connections{&loop, 1000, 1000, 1000, &limits};
    Source source;
    Loaded loaded;
};

} // namespace

TEST_F(Tree, RefusedMessagesGoBackToTheirSource) {
    DeliveryTree tree(&loop, *config, nullptr, &connections, db.snapshot(), LocalIps(LocalIps(), true), &loaded);
    EXPECT_FALSE(tree.loading());
    EXPECT_EQ(loaded.changes, 0);

    // paused as a whole: not taken, back to the source as soon as it is let go of
    tree.pause(true);
    EXPECT_TRUE(tree.paused());
    tree.add(message(1));
    EXPECT_TRUE(source.heard("reject 1"));

    tree.pause(false);
    EXPECT_FALSE(tree.paused());

    // after the final release nothing is taken any more
    tree.release(true);
    EXPECT_TRUE(tree.stopped());
    EXPECT_TRUE(tree.paused());
    tree.add(message(2));
    EXPECT_TRUE(source.heard("reject 2"));
    EXPECT_EQ(source.calls(), (std::vector<std::string>{"reject 1", "reject 2"}));
}

// Without names in the configuration the first reverse lookups hold the outbox: the log
// says so at once, with the addresses and how long at most.
TEST_F(Tree, WaitingForTheFirstLookupsIsSaidAtOnce) {
    db.run("delete from mtanames");
    Testing::LogLines log;
    DeliveryTree tree(&loop, *config, nullptr, &connections, db.snapshot(), LocalIps(LocalIps(), true), &loaded);
    EXPECT_TRUE(tree.loading());
    auto lines = log.with("Taking no messages until the host names of the sending addresses ");
    ASSERT_EQ(lines.size(), 1u) << log.all();
    EXPECT_NE(lines[0].find("127.0.0.1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("(at most 10 s; an address named in the mtanames table needs no lookup)"), std::string::npos)
        << lines[0];
}

// A revival by hand reaches only an active sending address: an unknown one changes
// nothing (no route, no domain); a known one gets its route to the remote IP, made when
// missing (nothing to bring back online while it has not failed).
TEST_F(Tree, RevivalsReachActiveSendingAddressesOnly) {
    DeliveryTree tree(&loop, *config, nullptr, &connections, db.snapshot(), LocalIps(LocalIps(), true), &loaded);
    Tavolen::Dns::IpAddress const known("127.0.0.1"), unknown("192.0.2.99"), remote("192.0.2.7");
    Tavolen::Dns::Hostname const domain("never-seen.test", true);
    ASSERT_NE(tree.mtas()->get(known), nullptr);
    std::size_t domains = tree.root()->domains().size();

    tree.revive(unknown, &domain, nullptr);
    tree.revive(unknown, nullptr, &remote);
    EXPECT_EQ(tree.root()->domains().size(), domains);
    EXPECT_EQ(tree.root()->domains().find(domain, false), nullptr);
    EXPECT_EQ(tree.mtas()->get(known)->route(remote), nullptr);

    tree.revive(known, nullptr, &remote);
    EXPECT_NE(tree.mtas()->get(known)->route(remote), nullptr);
    EXPECT_EQ(tree.root()->domains().size(), domains);
    tree.release(true);
}
