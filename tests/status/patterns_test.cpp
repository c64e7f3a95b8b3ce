// The response patterns of a domain group: which rules the list takes, matching in rule
// order up to a final pattern, and matching on many threads while the list is replaced.
#include <gtest/gtest.h>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "dns/resolver/ipaddress.h"
#include "groupsconfig.h"
#include "responses/matches.h"
#include "status/groups/groupnode.h"
#include "status/groups/patterns.h"

using GroupsTest::Config;
using Tavolen::Dns::IpAddress;

namespace {

class Members : public Status::GroupDomains {
public:
    bool holds(Tavolen::Dns::Hostname const& domain) const override {
        for (auto const& name : names)
            if (Tavolen::Dns::Hostname(name.c_str(), false) == domain) return true;
        return false;
    }
    std::vector<std::string> names;
};

std::vector<uint32_t> ids(std::shared_ptr<Responses::Matches const> const& matches) {
    std::vector<uint32_t> out;
    for (auto const& pattern : *matches) out.push_back(pattern->id());
    return out;
}

std::vector<uint32_t> ids(std::shared_ptr<Status::PatternList const> const& list) {
    std::vector<uint32_t> out;
    for (auto const& pattern : list->patterns) out.push_back(pattern->id());
    return out;
}

} // namespace

TEST(GroupPatterns, DomainBoundRulesFollowTheGroupsDomains) {
    Config config;
    config.pattern(1, "bound.test", "", "mailbox full", "substr", 1, false);
    config.pattern(2, "", "", "mailbox full", "substr", 2, false);
    config.pattern(3, "other.test", "", "mailbox full", "substr", 3, false);
    auto settings = config.responses();
    Members group;
    Status::Patterns patterns(settings, &group);
    EXPECT_EQ(ids(patterns.list()), std::vector<uint32_t>{2});
    // a domain joins (its name in another case): the rebuilt list takes its rule
    group.names.push_back("BOUND.test");
    patterns.refresh(*settings);
    EXPECT_EQ(ids(patterns.list()), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(ids(patterns.match(IpAddress("192.0.2.1"), "452 mailbox full")), (std::vector<uint32_t>{1, 2}));
    // without rules in force the list is empty, matching still answers
    Status::Patterns none(nullptr, &group);
    auto matches = none.match(IpAddress("192.0.2.1"), "452 mailbox full");
    ASSERT_TRUE(matches);
    EXPECT_TRUE(matches->empty());
}

TEST(GroupPatterns, MatchingInOrderUpToAFinalPattern) {
    Config config;
    config.pattern(1, "", "", "*greylist*", "fnmatch", 1, false);
    config.pattern(2, "", "192.0.2.1", "try again", "substr", 2, false);
    config.pattern(3, "", "", "^4[0-9][0-9] .*later", "regex", 3, true);
    config.pattern(4, "", "", "later", "substr", 4, false);
    // a pattern that the engine gives up on: no match, never an exception
    config.pattern(5, "", "", "(a*)*b", "regex", 5, false);
    Members group;
    Status::Patterns patterns(config.responses(), &group);
    std::string const many(5000, 'a');
    struct Case {
        char const* local;
        char const* text;
        std::vector<uint32_t> ids;
    } cases[] = {
        {"192.0.2.1", "451 Greylisted, try again later", {1, 2, 3}},
        // the rule of another sending address is left out; the final one stops the list
        {"192.0.2.2", "451 Greylisted, try again later", {1, 3}},
        {"192.0.2.2", "550 later", {4}},
        {"192.0.2.2", "550 user unknown", {}},
        {"192.0.2.2", many.c_str(), {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto matches = patterns.match(IpAddress(c.local), c.text);
        ASSERT_TRUE(matches);
        EXPECT_EQ(ids(matches), c.ids);
    }
}

TEST(GroupPatterns, MatchingWhileTheListIsReplaced) {
    // two rule sets whose patterns all match: a match shows which list it saw
    Config first, second;
    for (int id = 1; id <= 5; ++id) first.pattern(id, "", "", "busy", "substr", id, false);
    for (int id = 11; id <= 13; ++id) second.pattern(id, "", "", "busy", "substr", id, false);
    auto a = first.responses();
    auto b = second.responses();
    Members group;
    Status::Patterns patterns(a, &group);
    std::vector<uint32_t> const whole[] = {{1, 2, 3, 4, 5}, {11, 12, 13}};

    std::atomic<bool> done{false};
    std::atomic<long> torn{0}, seen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            IpAddress local("192.0.2.1");
            while (!done.load()) {
                auto found = ids(patterns.match(local, "421 busy"));
                if (found != whole[0] && found != whole[1]) ++torn;
                ++seen;
            }
        });
    }
    // a thousand replacements at least, and on until the readers have matched a while
    // (on a loaded machine they may not have run at all after the thousand)
    for (int i = 0; i < 1000 || seen.load() < 1000; ++i) patterns.refresh(i % 2 ? *a : *b);
    done = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(seen.load(), 0);
}
