// The road of a message through the root: every stop of the intake, of the second pass
// once the domain group is known, and of a rewrite rule's verdict, against real message
// documents and a tree that records what it is asked to do.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>
#include "../email/emailsettings.h"
#include "base/json/value.h"
#include "dns/resolver/ipaddress.h"
#include "local/suppression.h"
#include "result/error.h"
#include "status/core/clock.h"
#include "status/root/intake.h"

using Tavolen::JSON::Parsed;

namespace {

// 1700000000 is 2023-11-14 22:13:20 UTC, so the "seen" of 22:00:00 in the counting test, read as
// UTC, lies 800 seconds in the past.
constexpr double now = 1700000000.25;

// Stands in for the root: its answers come from the public fields a test sets, and each request to
// act is written to calls in the order it arrives. Plain questions such as paused(), active() or
// pool() leave no line, so the expected texts show only actions.
class RecordingTree : public Status::Intake::Tree {
public:
    bool paused() const override { return stopped; }
    Local::Suppressions const* suppressions() const override { return list.get(); }
    // The last word tells the two passes apart: the cases of add() expect "proceed", those of
    // proceed() expect "queue".
    void domain(Status::Target const& target, std::shared_ptr<Email::Message> const&, bool proceed) override {
        calls.push_back(std::string("domain ") + target.name.ascii() + (target.smarthost ? " smarthost" : "") +
                        (proceed ? " proceed" : " queue"));
    }
    void norecipient(Email::Message const&) override { calls.push_back("norecipient"); }
    void append(std::shared_ptr<Email::Message> const&, Result::Untried const& result) override {
        // internal results carry no reply code; an empty extended code leaves no status
        std::string line = std::string("append ") + result.get("state").c_str();
        // Code and status are written only when the result has them, so a suppression with both
        // reads "append suppression 550 5.1.1 fatal first", and one without an extended code
        // "append suppression 551 fatal second".
        if (result.contains("code")) line += " " + std::to_string(result.get("code").numeric());
        if (result.contains("status")) line += std::string(" ") + result.get("status").c_str();
        line += result.fatal() ? " fatal" : " retry";
        calls.push_back(line + " " + result.get("description").c_str());
        times.push_back(result.get("time").str());
    }
    // A rule can act in two ways, which the two switches keep apart: report a change through the
    // return value, or set a next attempt on the message while still returning false.
    bool rewrite(std::shared_ptr<Email::Message> const& message) override {
        calls.push_back("rewrite");
        if (rewriteDelays) message->nextAttempt().set("delay", 60, false);
        return rewriteChanges;
    }
    // Compares parsed addresses, not their text, so a sender listed in another spelling of the
    // same IPv6 address still matches.
    bool active(Tavolen::Dns::IpAddress const& address) const override {
        for (auto const& text : senders)
            if (Tavolen::Dns::IpAddress(text.c_str()) == address) return true;
        return false;
    }
    bool pool(char const* name) const override { return pools.count(name) != 0; }
    bool retryBindErrors(Status::Target const&) override { return retryBind; }
    // A true answer means that the cluster has taken the message over; the road then ends here,
    // without an append.
    bool discard(std::shared_ptr<Email::Message> const&) override {
        calls.push_back("discard");
        return clusterTakes;
    }
    // One address that may still have an owner is enough, whatever the others are. A message that
    // lists no addresses is never undecided, which is why a missing pool stays a permanent
    // failure.
    bool undecided(Email::Message const& message) const override {
        for (auto const& address : message.ips().ascending())
            if (unowned.count(address)) return true;
        return false;
    }

    bool stopped = false;
    std::unique_ptr<Local::Suppressions> list;
    std::set<std::string> senders;
    std::set<std::string> pools;
    bool retryBind = false;
    bool clusterTakes = false;
    // addresses that a cluster member not yet heard may own
    std::set<Tavolen::Dns::IpAddress> unowned;
    bool rewriteChanges = false;
    bool rewriteDelays = false;
    std::vector<std::string> calls;
    std::vector<std::string> times;
};

// One intake with all it depends on. The intake is given pointers to tree and clock, so both are
// declared before it and are destroyed after it; keep that order when adding members.
struct Fixture {
    Fixture() : Fixture(std::map<std::string, std::string>{}) {}
    explicit Fixture(std::map<std::string, std::string> const& options)
        : settings(options), clock(nullptr), intake(&tree, &clock) {
        // The clock stands still at the same moment that make() gives to the messages, so no
        // result depends on when or how long a test runs.
        clock.set(now);
    }

    std::shared_ptr<Email::Message> make(char const* json) {
        return std::make_shared<Email::Message>(&handler, settings.rabbit(), settings.email(), now,
                                                Parsed(json).value(), 1, 0);
    }

    // Sends one message through the first pass and returns what the tree recorded, as in
    // "norecipient; append ...". The list is cleared first, so calls from earlier messages do not
    // show up; the return value of add() is dropped, and tests that need it call add() themselves.
    std::string run(char const* json) {
        tree.calls.clear();
        intake.add(make(json));
        std::string text;
        for (auto const& call : tree.calls) text += (text.empty() ? "" : "; ") + call;
        return text;
    }

    EmailTest::Settings settings;
    EmailTest::RecordingHandler handler;
    RecordingTree tree;
    Status::Clock clock;
    Status::Intake intake;
};

// Joins in the same form as Fixture::run(), for tests that call the intake directly or send
// several messages before looking.
std::string joined(std::vector<std::string> const& calls) {
    std::string text;
    for (auto const& call : calls) text += (text.empty() ? "" : "; ") + call;
    return text;
}

// Each case is one message through add(), and the expected text holds every call to the tree. A
// case that ends in "append" without a "domain" therefore also proves that the message was not
// routed.
TEST(Intake, StopsOfTheRoad) {
    struct Case {
        char const* smarthost;  // the configured default
        char const* json;
        char const* expected;
    } const cases[] = {
        {"", R"({"recipient": "a@Example.COM"})", "domain Example.COM proceed"},
        {"", R"({"tags": ["x"]})", "norecipient; append process 5.1.0 fatal Missing destination address"},
        {"", R"({"recipient": "not an address"})",
         "norecipient; append process 5.1.3 fatal Bad destination mailbox address syntax"},
        {"relay.example.net", R"({"recipient": "a@example.com"})", "domain relay.example.net smarthost proceed"},
        {"relay.example.net", R"({"recipient": "a@example.com", "smarthost": null})",
         "domain relay.example.net smarthost proceed"},
        // a message's own object decides, also with an empty or missing host name
        {"relay.example.net", R"({"recipient": "a@example.com", "smarthost": {"hostname": ""}})",
         "domain example.com proceed"},
        {"relay.example.net", R"({"recipient": "a@example.com", "smarthost": {}})", "domain example.com proceed"},
        {"", R"({"recipient": "a@example.com", "smarthost": {"hostname": "mx.other.org"}})",
         "domain mx.other.org smarthost proceed"},
        // what cannot go anywhere fails before its domain is looked at
        {"", R"({"recipient": "a@example.com", "envelope": "not an address"})",
         "append process 5.1.7 fatal Bad sender's mailbox address syntax"},
        {"", R"({"recipient": "a@example.com", "maxdelivertime": "yesterday"})",
         "append process 5.0.0 fatal Unreadable maxdelivertime: not a date"},
        {"", R"({"recipient": "a@example.com", "envelope": "<>"})", "domain example.com proceed"},
        {"", R"({"recipient": "a@suppressed.org"})", "append suppression 550 5.1.1 fatal first"},
        {"", R"({"recipient": "b@suppressed.org"})", "append suppression 551 fatal second"},
    };
    for (auto const& c : cases) {
        // A new fixture for each case, because the default smarthost is a setting that is fixed
        // when the fixture is built.
        Fixture f(std::map<std::string, std::string>{{"smarthost", c.smarthost}});
        std::vector<Local::Suppression> entries;
        entries.emplace_back("a@suppressed.org", 550, "5.1.1", "first");
        entries.emplace_back("suppressed.org", 551, "", "second");
        entries.emplace_back("suppressed.org", 552, "", "third");
        // The entries are moved into the list, so they are built again for each case.
        f.tree.list = std::make_unique<Local::Suppressions>(std::move(entries));
        EXPECT_EQ(f.run(c.json), c.expected) << c.json;
    }
}

// The refusal comes before everything else: even the message without a recipient, which would
// otherwise be failed with an append, leaves no call and no count.
TEST(Intake, PausedRefusesAndCountsNothing) {
    Fixture f;
    f.tree.stopped = true;
    EXPECT_FALSE(f.intake.add(f.make(R"({"recipient": "a@example.com"})")));
    EXPECT_FALSE(f.intake.add(f.make(R"({})")));
    EXPECT_TRUE(f.tree.calls.empty());
    EXPECT_EQ(f.intake.consumed().total(), 0u);
}

// Three messages are accepted but two are counted: the one with a "seen" time has been here
// before. The one without a recipient does count, although it fails at once.
TEST(Intake, CountsOnlyMessagesSeenTheFirstTime) {
    Fixture f;
    EXPECT_TRUE(f.intake.add(f.make(R"({"recipient": "a@example.com"})")));
    EXPECT_TRUE(f.intake.add(f.make(R"({"recipient": "a@example.com", "seen": "2023-11-14 22:00:00"})")));
    EXPECT_TRUE(f.intake.add(f.make(R"({})")));
    EXPECT_EQ(f.intake.consumed().total(), 2u);
    // The clock does not move during the test, so the minute, the hour and the day hold the same
    // two messages as the total.
    EXPECT_EQ(f.intake.consumed().minute().value(), 2u);
    EXPECT_EQ(f.intake.consumed().hour().value(), 2u);
    EXPECT_EQ(f.intake.consumed().day().value(), 2u);
}

// Two conditions must meet before add() republishes: the message is closed to rewriting and it
// carries a next attempt. The third message has only the second of these and goes on to its
// domain.
TEST(Intake, ClosedRewritingWithANextAttemptIsRepublished) {
    Fixture f;
    auto delayed = f.make(R"({"recipient": "a@example.com", "tags": ["t"]})");
    // Closes the message to further rewriting; without this call it would take the same way as the
    // third message below.
    delayed->rewritten();
    delayed->nextAttempt().set("delay", 60, false);
    EXPECT_TRUE(f.intake.add(delayed));
    auto failed = f.make(R"({"recipient": "a@example.com", "tags": ["t"]})");
    failed->rewritten();
    // A cleared next attempt is a verdict too: it means no further attempt, so the result is 5.7.1
    // and fatal where the delay gives 4.0.0 and a retry.
    failed->nextAttempt().clear(false);
    EXPECT_TRUE(f.intake.add(failed));
    // still open to rewriting: the next attempt alone does not stop it
    auto open = f.make(R"({"recipient": "a@example.com"})");
    open->nextAttempt().set("delay", 60, false);
    EXPECT_TRUE(f.intake.add(open));
    EXPECT_EQ(joined(f.tree.calls),
              "append rewrite 4.0.0 retry Delayed by rewrite rule; "
              "append rewrite 5.7.1 fatal Failed by rewrite rule; domain example.com proceed");
    // One of the three messages counts as forced. Delays alone do not raise this figure in the
    // second pass either, where the last test expects 0 after two of them.
    EXPECT_EQ(f.intake.forced().total().value(), 1u);
}

// The rewrite rules run first, then a source is chosen. When none is found the cluster is offered
// the message through discard(), and only if it declines does a bind failure follow. Listed
// addresses decide before the pool does.
TEST(Intake, SecondPassRoutesByIpsAndPools) {
    struct Case {
        char const* json;
        // Turns the bind failure from 5.0.0 fatal into 4.0.0 retry; the message is still counted
        // as unassignable.
        bool retryBind;
        bool clusterTakes;
        char const* expected;
        // Counts only failures appended here: a message that the cluster takes over leaves it at
        // 0.
        uint64_t unassignable;
    } const cases[] = {
        {R"({"recipient": "a@example.com"})", false, false, "rewrite; domain example.com queue", 0},
        {R"({"recipient": "a@example.com", "pool": "bulk"})", false, false, "rewrite; domain example.com queue", 0},
        {R"({"recipient": "a@example.com", "pool": "none"})", false, false,
         "rewrite; discard; append bind 5.0.0 fatal No matching pool available", 1},
        // IPv4 before IPv6, first active wins
        {R"({"recipient": "a@example.com", "ips": ["2001:db8::1", "192.0.2.9"]})", false, false,
         "rewrite; domain example.com queue", 0},
        {R"({"recipient": "a@example.com", "ips": ["2001:db8::1"]})", false, false,
         "rewrite; domain example.com queue", 0},
        // listed addresses none active: 13 even with an existing pool
        {R"({"recipient": "a@example.com", "ips": ["192.0.2.200"], "pool": "bulk"})", false, false,
         "rewrite; discard; append bind 5.0.0 fatal No matching source IP address available", 1},
        {R"({"recipient": "a@example.com", "ips": ["192.0.2.200"]})", true, false,
         "rewrite; discard; append bind 4.0.0 retry No matching source IP address available", 1},
        {R"({"recipient": "a@example.com", "ips": ["192.0.2.200"]})", false, true, "rewrite; discard", 0},
    };
    for (auto const& c : cases) {
        // A new fixture for each case keeps the unassignable counter at 0 or 1; with a shared one
        // it would add up over the table.
        Fixture f;
        f.tree.senders = {"192.0.2.9", "2001:db8::1"};
        f.tree.pools = {"bulk"};
        f.tree.retryBind = c.retryBind;
        f.tree.clusterTakes = c.clusterTakes;
        f.intake.proceed(f.make(c.json));
        EXPECT_EQ(joined(f.tree.calls), c.expected) << c.json;
        EXPECT_EQ(f.intake.unassignable().total().value(), c.unassignable) << c.json;
    }
}

// A source address that a member not yet heard may own (the cluster was just joined, or
// a member was refused) fails for now only; a missing pool still fails for good.
TEST(Intake, AnAddressAMemberMayYetOwnFailsForNow) {
    // No sender is active in this fixture, so every listed address fails to bind and only
    // undecided() makes the difference between retry and fatal.
    Fixture f;
    f.tree.unowned = {Tavolen::Dns::IpAddress("192.0.2.200")};
    f.intake.proceed(f.make(R"({"recipient": "a@example.com", "ips": ["192.0.2.201", "192.0.2.200"]})"));
    EXPECT_EQ(joined(f.tree.calls), "rewrite; discard; append bind 4.0.0 retry No matching source IP address available");
    // proceed() does not reset the record as run() does, so it is cleared between the messages.
    f.tree.calls.clear();
    f.intake.proceed(f.make(R"({"recipient": "a@example.com", "ips": ["192.0.2.202"]})"));
    EXPECT_EQ(joined(f.tree.calls), "rewrite; discard; append bind 5.0.0 fatal No matching source IP address available");
    f.tree.calls.clear();
    // The message names a pool and no address, so the unowned address has no bearing on it and the
    // failure is final.
    f.intake.proceed(f.make(R"({"recipient": "a@example.com", "pool": "none"})"));
    EXPECT_EQ(joined(f.tree.calls), "rewrite; discard; append bind 5.0.0 fatal No matching pool available");
}

// A reported change and a delay each lead to the same republishing result, and in both cases
// neither a domain nor discard() follows: the choice of a source is left to the next round of the
// message.
TEST(Intake, SecondPassRepublishesWhatRewritesChangedOrDelayed) {
    Fixture f;
    f.tree.rewriteChanges = true;
    f.intake.proceed(f.make(R"({"recipient": "a@example.com"})"));
    // The switches are flipped so that the second message is republished because of its delay
    // alone.
    f.tree.rewriteChanges = false;
    f.tree.rewriteDelays = true;
    f.intake.proceed(f.make(R"({"recipient": "a@example.com"})"));
    EXPECT_EQ(joined(f.tree.calls),
              "rewrite; append rewrite 4.0.0 retry Delayed by rewrite rule; "
              "rewrite; append rewrite 4.0.0 retry Delayed by rewrite rule");
    EXPECT_EQ(f.intake.forced().total().value(), 0u);
}

} // namespace
