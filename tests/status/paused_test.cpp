// Pause and block sets of the node kinds: which rows a node takes, how sets compare,
// and the "paused" and "resumed" events that a change sends.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "events/message.h"
#include "local/errors.h"
#include "local/pauses.h"
#include "status/core/errors.h"
#include "status/core/paused.h"

using Local::Pause;
using Local::Pauses;
using Local::Source;
using Local::Target;
using Status::Paused;
using Status::Tag;
using Tavolen::Dns::Hostname;
using Tavolen::Dns::IpAddress;

namespace {

IpAddress ip(char const* text) { return IpAddress(text); }
Hostname name(char const* text) { return Hostname(text, false); }
// The helper decides the kind of target: a domain for rows of a domain group, while toIp() below
// gives an address for rows of a route or a remote IP.
Target to(char const* domain) { return Target(name(domain)); }
Target toIp(char const* address) { return Target(ip(address)); }
Source from(char const* address) { return Source(ip(address)); }

// "id/tag" for every entry of a set, node-wide first; "G" first when all is paused
std::string entries(Paused const& paused) {
    // Each entry brings its own leading space, so a set without the global mark starts with one,
    // as in " 1/t". A "c" after the id marks a pause from the cluster list: pause 22 for tag v
    // reads " 22c/v".
    std::string result = paused.global() ? "G" : "";
    for (auto const& pause : paused.nodewide()) result += " " + std::to_string(pause.id) + (pause.cluster ? "c" : "");
    for (auto const& [tag, pause] : paused.tagged())
        result += " " + std::to_string(pause.id) + (pause.cluster ? "c" : "") + "/" + tag.text();
    return result;
}

// A node of the tree as far as events go: it names itself with one key.
struct Node {
    // Has no base class; describe() is all that the sending code asks of it. Its key comes right
    // after "event" in the expected texts, ahead of the tag and the pause's own keys.
    void describe(Events::Message& event) const { event.set("node", Tavolen::JSON::Value("n")); }
};

// Records events as JSON text, with the tag they were sent for.
struct Recorder : Status::ExtWatcher {
    void notify(Events::Message const& event) const override { events.push_back(event.json().str()); }
    // The tag in front shows which overload was called. That differs between the tests: catching
    // up sends even a tagged pause through the plain overload, while a change sends it through
    // this one.
    void notify(Tag const& tag, Events::Message const& event) const override {
        events.push_back(std::string(tag.text()) + " " + event.json().str());
    }
    bool monitored(bool) const override { return true; }
    mutable std::vector<std::string> events;
};

// Parses and prints the expected text again, so both sides of a comparison come from the same
// printer and spacing in the literal does not matter.
std::string json(char const* text) { return Tavolen::JSON::Parsed(text).value().str(); }

// One table with rows for every kind of node; own rows first, then the cluster's.
struct PauseTable : ::testing::Test {
    // The rows overlap on purpose, and a new one can alter several expectations at once. Row 1
    // puts the "G" in front of every expected string, rows 2 and 21 compete for the same tag on
    // the same node, and row 7 spells its domain in another case than the group does.
    Pauses pauses{
        {
            Pause(1, Source(), Target()),                            // the root (and all delivery)
            Pause(2, from("10.0.0.1"), Target(), "t"),               // sending address, tag t
            Pause(3, from("10.0.0.1"), toIp("192.0.2.7")),           // route
            Pause(4, Source(), toIp("192.0.2.7")),                   // remote IP
            Pause(5, Source(7), Target()),                           // pool 7
            Pause(6, Source(7), toIp("192.0.2.7"), "t"),             // pool 7 to remote IP
            Pause(7, Source(), to("Example.COM")),                   // domain group
            Pause(8, from("10.0.0.1"), to("example.net")),           // sending address to group
            Pause(9, Source(0), to("example.com"), "u"),             // default pool to group
            Pause(10, from("10.0.0.1"), Target()),                   // sending address
            Pause(11, Source(), Target(), "t"),                      // the root, tag t
        },
        {
            Pause(20, from("10.0.0.1"), Target()),                   // sending address, all servers
            Pause(21, from("10.0.0.1"), Target(), "t"),              // loses to 2
            Pause(22, from("10.0.0.1"), Target(), "v"),
            Pause(23, Source(), to("example.net")),
        }};
};

} // namespace

TEST_F(PauseTable, EachNodeKindTakesItsOwnRows) {
    // Two names in one group: row 7 matches the first and row 23 the second, and both land in the
    // same set.
    Local::Domains group{name("example.com"), name("example.net")};
    struct Case {
        char const* node;
        Paused paused;
        char const* expected;
    };
    // A row belongs to a node when source and target both fit, and nothing but the global mark is
    // inherited. The sending address takes 10, 20, 2 and 22, but not 3 or 8, which also name a
    // target; 21 gives way to 2. Source(0), the default pool, is not the empty Source(): it takes
    // neither row 1 nor row 11 as an entry, and row 9 appears just where the group is the target
    // too.
    Case cases[] = {
        {"root", Paused(pauses), "G 1 11/t"},
        {"sending address", Paused(pauses, from("10.0.0.1")), "G 10 20c 2/t 22c/v"},
        {"other sending address", Paused(pauses, from("10.0.0.2")), "G"},
        {"route", Paused(pauses, from("10.0.0.1"), ip("192.0.2.7")), "G 3"},
        {"remote IP", Paused(pauses, Source(), ip("192.0.2.7")), "G 4"},
        {"pool", Paused(pauses, Source(7)), "G 5"},
        {"default pool", Paused(pauses, Source(0)), "G"},
        {"pool to remote IP", Paused(pauses, Source(7), ip("192.0.2.7")), "G 6/t"},
        {"domain group", Paused(pauses, Source(), group), "G 7 23c"},
        {"sending address to group", Paused(pauses, from("10.0.0.1"), group), "G 8"},
        {"default pool to group", Paused(pauses, Source(0), group), "G 9/u"},
    };
    for (auto const& c : cases) EXPECT_EQ(entries(c.paused), c.expected) << c.node;
}

TEST(PausedTest, GlobalNeedsAnUntaggedRowWithoutSourceAndTarget) {
    // The tag alone keeps this row from being global; it remains an ordinary tagged entry of the
    // root.
    Pauses tagged({Pause(1, Source(), Target(), "t")}, {});
    EXPECT_FALSE(Paused(tagged).global());
    EXPECT_EQ(entries(Paused(tagged)), " 1/t");
    Pauses cluster({}, {Pause(2, Source(), Target())});
    EXPECT_TRUE(Paused(cluster, from("10.0.0.1")).global());
    // The node has no row of its own, so the global pause by itself is enough to stop it, and it
    // counts from the cluster list as well.
    EXPECT_TRUE(Paused(cluster, from("10.0.0.1")).stops());
    EXPECT_FALSE(Paused(Pauses(), from("10.0.0.1")).stops());
}

TEST(PausedTest, NodeWidePausesSortThisServerFirstThenById) {
    // Cluster ids 1 and 2 are lower than 4 and 9 but still come after them: the list a pause comes
    // from is compared before its id. The order matters to the events, where the first entry
    // supplies the id.
    Pauses pauses({Pause(9, from("10.0.0.1"), Target()), Pause(4, from("10.0.0.1"), Target())},
                  {Pause(2, from("10.0.0.1"), Target()), Pause(1, from("10.0.0.1"), Target())});
    EXPECT_EQ(entries(Paused(pauses, from("10.0.0.1"))), " 4 9 1c 2c");
}

TEST(PausedTest, EqualityLooksAtEntriesNotAtWhichPause) {
    // The Pauses object ends with the lambda, so the comparisons rely on a Paused that stands on
    // its own once it is built.
    auto set = [](std::vector<Pause> own, std::list<Pause> cluster) {
        Pauses pauses(std::move(own), std::move(cluster));
        return Paused(pauses, from("10.0.0.1"));
    };
    Paused base = set({Pause(1, from("10.0.0.1"), Target()), Pause(2, from("10.0.0.1"), Target(), "t")}, {});
    // another pause on the same node and tag: equal, so the node keeps its old set
    EXPECT_EQ(base, set({Pause(5, from("10.0.0.1"), Target()), Pause(6, from("10.0.0.1"), Target(), "t")}, {}));
    // The pause of tag t comes from the cluster here and from this server in base, which makes no
    // difference either.
    EXPECT_EQ(base, set({Pause(1, from("10.0.0.1"), Target())}, {Pause(6, from("10.0.0.1"), Target(), "t")}));
    // What does make a difference, in turn: a tag's entry missing, another tag, the node-wide
    // entry missing, and a server-wide pause added while the node's own entries stay the same.
    EXPECT_NE(base, set({Pause(1, from("10.0.0.1"), Target())}, {}));
    EXPECT_NE(base, set({Pause(1, from("10.0.0.1"), Target()), Pause(2, from("10.0.0.1"), Target(), "u")}, {}));
    EXPECT_NE(base, set({Pause(2, from("10.0.0.1"), Target(), "t")}, {}));
    EXPECT_NE(base, set({Pause(1, from("10.0.0.1"), Target()), Pause(2, from("10.0.0.1"), Target(), "t"),
                         Pause(3, Source(), Target())},
                        {}));
    EXPECT_EQ(Paused(), Paused());
}

TEST(PausedTest, CatchUpSendsOnePausedEventPerEntry) {
    // The node-wide entries go first, own before cluster, then the tagged one, so the ids arrive
    // as 3, 5, 4. The alias is the domain that the pause names.
    Pauses pauses({Pause(3, Source(), to("example.com")), Pause(4, Source(), to("example.com"), "t")},
                  {Pause(5, Source(), to("example.com"))});
    Paused paused(pauses, Source(), Local::Domains{name("example.com")});
    Node node;
    Recorder recorder;
    paused.sendto(&node, &recorder);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{
                                   json(R"({"event":"paused","node":"n","id":3,"cluster":false,"alias":"example.com"})"),
                                   json(R"({"event":"paused","node":"n","id":5,"cluster":true,"alias":"example.com"})"),
                                   json(R"({"event":"paused","node":"n","tag":"t","id":4,"cluster":false,"alias":"example.com"})"),
                               }));
}

TEST(PausedTest, ChangeEvents) {
    Source node = from("10.0.0.1");
    struct Case {
        char const* change;
        std::vector<Pause> before, after;
        std::vector<std::string> events;
    };
    // A node sends at most one node-wide event, whatever the number of its pauses: of 3 and 2 the
    // lower id, sorted first, is reported. Id 0 stands for the server-wide pause, which is no
    // entry of the node. Its start is reported for a node that already has tagged pauses but not
    // for one without any, while its end is reported in both the shown form and with id 0.
    // Replacing one pause by another says nothing as long as the node or tag stays stopped.
    Case cases[] = {
        {"node paused", {}, {Pause(3, node, Target()), Pause(2, node, Target())},
         {json(R"({"event":"paused","node":"n","id":2,"cluster":false})")}},
        {"server-wide pause alone starts: nothing for the node", {}, {Pause(1, Source(), Target())}, {}},
        {"server-wide pause starts on a node with tagged pauses",
         {Pause(4, node, Target(), "t")},
         {Pause(1, Source(), Target()), Pause(4, node, Target(), "t")},
         {json(R"({"event":"paused","node":"n","id":0,"cluster":false})")}},
        {"server-wide pause ends", {Pause(1, Source(), Target())}, {},
         {json(R"({"event":"resumed","node":"n","id":0,"cluster":false})")}},
        {"node resumed", {Pause(3, node, Target())}, {},
         {json(R"({"event":"resumed","node":"n","id":3,"cluster":false})")}},
        {"still stopped: nothing for the node", {Pause(3, node, Target())}, {Pause(8, node, Target())}, {}},
        {"pauses replaced on the node and a tag: nothing",
         {Pause(3, node, Target()), Pause(4, node, Target(), "t")},
         {Pause(8, node, Target()), Pause(9, node, Target(), "t")},
         {}},
        {"tag paused and another resumed",
         {Pause(4, node, Target(), "old")},
         {Pause(5, node, Target(), "new")},
         {"new " + json(R"({"event":"paused","node":"n","tag":"new","id":5,"cluster":false})"),
          "old " + json(R"({"event":"resumed","node":"n","tag":"old","id":4,"cluster":false})")}},
    };
    for (auto const& c : cases) {
        // All rows go into this server's list and the cluster's stays empty, hence "cluster":false
        // in every expected event.
        Pauses before(c.before, {}), after(c.after, {});
        Paused b(before, node), a(after, node);
        Recorder recorder;
        Node n;
        // The old set comes first, the new one second; swapped, paused and resumed would change
        // places. No equality check comes before it, so for equal sets, as with the replaced
        // pauses, the silence must come from PauseChanges itself.
        Status::PauseChanges(&b, &a).sendto(&n, &recorder);
        EXPECT_EQ(recorder.events, c.events) << c.change;
    }
}

// A reload that changes the sets for another reason and also swaps a tag's pause for all
// servers against one of this server: the tag is paused and resumed once each.
TEST(PausedTest, TagPauseMovingBetweenServerAndClusterIsPausedAndResumed) {
    Source node = from("10.0.0.1");
    Pauses before({}, {Pause(4, node, Target(), "t")});
    Pauses after({Pause(3, node, Target()), Pause(5, node, Target(), "t")}, {});
    Paused b(before, node), a(after, node);
    // Pause 3 is what makes the sets differ. Moving tag t from cluster pause 4 to own pause 5
    // would not do so alone, since equality ignores where a pause comes from.
    ASSERT_NE(b, a);
    Recorder recorder;
    Node n;
    Status::PauseChanges(&b, &a).sendto(&n, &recorder);
    // The node-wide event leads, and for the tag the new pause is announced before the old one is
    // resumed, each with its own id and cluster flag.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{
                                   json(R"({"event":"paused","node":"n","id":3,"cluster":false})"),
                                   "t " + json(R"({"event":"paused","node":"n","tag":"t","id":5,"cluster":false})"),
                                   "t " + json(R"({"event":"resumed","node":"n","tag":"t","id":4,"cluster":true})"),
                               }));
}

namespace {

// Rules made here share domain, code and texts, so two of them differ just in what the caller
// passes. An empty tag makes the rule node-wide.
Local::Error rule(uint64_t id, std::string tag = "", char const* source = "0.0.0.0", uint64_t occurrences = 0) {
    Local::Error rule;
    rule.id = id;
    rule.source = Source(ip(source));
    rule.domain = "example.com";
    rule.tag = std::move(tag);
    rule.code = Tavolen::JSON::Value(550);
    rule.extended = Tavolen::JSON::Value("5.7.1");
    rule.description = Tavolen::JSON::Value("blocked");
    rule.occurrences = occurrences;
    return rule;
}

void fill(Status::Errors& errors, std::vector<Local::Error> const& rules) {
    for (auto const& r : rules) errors.process(r.tag, r);
}

} // namespace

TEST(ErrorsTest, RulesBecomeNodeWideOrTaggedBlocks) {
    Status::Errors errors;
    // Rule 1 is given twice and kept twice: two node-wide blocks and two under tag t make the four
    // that are owned.
    fill(errors, {rule(1), rule(2, "t"), rule(3, "t"), rule(1)});
    EXPECT_EQ(errors.owned().size(), 4u);
    EXPECT_EQ(errors.nodewide().size(), 2u) << "nothing merged";
    EXPECT_EQ(errors.tagged().count(Tag(std::string("t"))), 2u);
    EXPECT_TRUE(errors.blocks());
    EXPECT_TRUE(errors.blocks(Tag(std::string("t"))));
    EXPECT_FALSE(errors.blocks(Tag(std::string("u"))));
    EXPECT_EQ(errors.nodewide()[0]->hits, 0u);
    EXPECT_EQ(errors.nodewide()[0]->code.numeric(), 550);
}

TEST(ErrorsTest, SameBlockIgnoresSourceOccurrencesAndHits) {
    Status::Errors errors;
    fill(errors, {rule(1), rule(2, "t")});
    // Same block as rule 1 although source, occurrences and hits all differ. The lookup goes by
    // place too: without a tag it searches the node-wide blocks, with one the blocks of that tag,
    // so the same rule is not found under t.
    Status::Error other(rule(1, "", "10.0.0.1", 99));
    other.hits = 5;
    EXPECT_TRUE(errors.contains(other));
    EXPECT_FALSE(errors.contains(Tag(std::string("t")), other));
    EXPECT_TRUE(errors.contains(Tag(std::string("t")), Status::Error(rule(2, "t"))));

    struct Change {
        char const* what;
        void (*apply)(Local::Error&);
    };
    // One field changes per case, so a failure names the field that the comparison overlooks.
    Change changes[] = {
        {"id", [](Local::Error& r) { r.id = 9; }},
        {"domain", [](Local::Error& r) { r.domain = "example.org"; }},
        {"code", [](Local::Error& r) { r.code = Tavolen::JSON::Value(450); }},
        {"extended", [](Local::Error& r) { r.extended = Tavolen::JSON::Value("4.7.1"); }},
        {"description", [](Local::Error& r) { r.description = Tavolen::JSON::Value("other"); }},
        {"cluster", [](Local::Error& r) { r.cluster = true; }},
    };
    for (auto const& change : changes) {
        // A fresh rule in each round; otherwise the changes would pile up and an earlier one could
        // hide a field that is ignored.
        Local::Error changed = rule(1);
        change.apply(changed);
        EXPECT_FALSE(errors.contains(Status::Error(changed))) << change.what;
    }
}

TEST(ErrorsTest, SetEquality) {
    auto set = [](std::vector<Local::Error> const& rules) {
        auto errors = std::make_unique<Status::Errors>();
        fill(*errors, rules);
        return errors;
    };
    auto base = set({rule(1), rule(2), rule(3, "t")});
    EXPECT_EQ(*base, *set({rule(2), rule(3, "t"), rule(1)})) << "another order";
    EXPECT_EQ(*base, *set({rule(1, "", "10.0.0.9", 7), rule(2), rule(3, "t")})) << "other source and occurrences";
    auto hit = set({rule(1), rule(2), rule(3, "t")});
    // Changes the finished set in place, since hits are no part of a rule and cannot be passed
    // through fill().
    hit->nodewide()[0]->hits = 12;
    EXPECT_EQ(*base, *hit) << "other hits";
    // Four ways to differ from base: a tagged block missing, the same block under another tag,
    // another id with equal counts, and rule 3 moved from tag t to the node-wide blocks, where the
    // total of three stays the same.
    EXPECT_NE(*base, *set({rule(1), rule(2)}));
    EXPECT_NE(*base, *set({rule(1), rule(2), rule(3, "u")}));
    EXPECT_NE(*base, *set({rule(1), rule(4), rule(3, "t")}));
    EXPECT_NE(*base, *set({rule(1), rule(2), rule(3)}));
    EXPECT_EQ(*set({}), *set({}));
    EXPECT_NE(*set({}), *set({rule(1)}));
}
