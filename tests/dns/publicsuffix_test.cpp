#include <gtest/gtest.h>
#include <atomic>
#include <dirent.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "dns/names/publicsuffixes.h"

using Tavolen::Dns::Organization;
using Tavolen::Dns::PublicSuffixes;
using Tavolen::Dns::SplittedDomain;

namespace {

std::string text(char const* value) { return value ? value : "(null)"; }

struct Case {
    char const* domain;
    char const* suffix;
    char const* organization;
};

void check(PublicSuffixes const& list, Case const& c) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(text(list.suffix(c.domain)), text(c.suffix));
    EXPECT_EQ(text(list.organization(c.domain)), text(c.organization));
}

} // namespace

// the list of this system, built into the program
TEST(PublicSuffixes, RealRules) {
    auto const& list = PublicSuffixes::instance();
    EXPECT_GT(list.rules(), 5000u);
    Case const cases[] = {
        {"example.com", "com", "example.com"},
        {"mail.Example.COM", "com", "Example.COM"},
        {"com", "com", nullptr},
        {"www.example.co.uk", "co.uk", "example.co.uk"},
        {"co.uk", "co.uk", nullptr},
        {"uk", "uk", nullptr},
        // *.ck with the exception !www.ck: www.ck is registrable under ck
        {"shop.foo.ck", "foo.ck", "shop.foo.ck"},
        {"a.shop.foo.ck", "foo.ck", "shop.foo.ck"},
        {"foo.ck", "foo.ck", nullptr},
        {"www.ck", "ck", "www.ck"},
        {"mail.www.ck", "ck", "www.ck"},
        // names under a top-level label that no rule names
        {"host.example.invalidtld", nullptr, nullptr},
        // a trailing dot and an empty label leave no candidate that is a rule
        {"example.com.", nullptr, nullptr},
        {"a..example.com", nullptr, nullptr},
        // internationalised rules match the Unicode form
        {"beispiel.\xe4\xb8\xad\xe5\x9b\xbd", "\xe4\xb8\xad\xe5\x9b\xbd", "beispiel.\xe4\xb8\xad\xe5\x9b\xbd"},
    };
    for (auto const& c : cases) check(list, c);
    // the result points into the caller's text
    char const* name = "a.b.example.org";
    EXPECT_EQ(list.organization(name), name + 4);
}

TEST(PublicSuffixes, OrganizationThrowsForNamesWithoutOne) {
    EXPECT_STREQ(Organization("mail.example.co.uk").unicode(), "example.co.uk");
    auto message = [](char const* name) {
        try {
            Organization organization(name);
        } catch (std::runtime_error const& error) {
            return std::string(error.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message("com"), "No organization found");
    EXPECT_EQ(message("co.uk"), "No organization found");
    EXPECT_EQ(message(nullptr), "null domain");
}

// the organisational domain is a host name with both forms, whichever was given
TEST(PublicSuffixes, OrganizationIsAHostName) {
    struct Case {
        char const* name;
        char const* unicode;
    } const cases[] = {
        // the Unicode form keeps the text as given
        {"mail.B\xc3\xbc" "cher.de", "B\xc3\xbc" "cher.de"},
        {"mail.xn--bcher-kva.de", "b\xc3\xbc" "cher.de"},
    };
    for (auto const& c : cases) {
        Organization organization(c.name);
        EXPECT_STREQ(organization.unicode(), c.unicode) << c.name;
        EXPECT_STREQ(organization.ascii(), "xn--bcher-kva.de") << c.name;
        EXPECT_TRUE(organization.contains(Tavolen::Dns::Hostname(c.name, false))) << c.name;
    }
}

TEST(PublicSuffixes, CallersList) {
    PublicSuffixes list("// a small list\n\nexample\n*.example\n!keep.example\ntest\r\nrule with words\n");
    Case const cases[] = {
        {"a.b.example", "b.example", "a.b.example"},
        {"b.example", "b.example", nullptr},
        // an exception rule names a registrable domain: its suffix is one label shorter
        {"keep.example", "example", "keep.example"},
        {"x.keep.example", "example", "keep.example"},
        // a plain rule gives its own text as the suffix
        {"MAIL.Host.Test", "test", "Host.Test"},
        // a line with more than the rule is not taken
        {"x.rule", nullptr, nullptr},
    };
    for (auto const& c : cases) check(list, c);
    ASSERT_NE(list.match("keep.example"), nullptr);
    EXPECT_TRUE(list.match("keep.example")->exception());
    EXPECT_STREQ(Organization(list, "a.b.c.d.test").ascii(), "d.test");
}

// a wildcard stands for exactly one label, also where its suffix text appears
// earlier in the name
TEST(PublicSuffixes, WildcardCoversOneLabel) {
    PublicSuffixes list("*.ck\n");
    Case const cases[] = {
        {"a.foo.ckx.ck", "ckx.ck", "foo.ckx.ck"},
        {"x.ck.ck", "ck.ck", "x.ck.ck"},
        {"ck", nullptr, nullptr},
    };
    for (auto const& c : cases) check(list, c);
}

TEST(PublicSuffixes, SplitStopsAtEmptyLabels) {
    auto split = [](char const* domain) {
        std::vector<std::string> out;
        for (char const* candidate : SplittedDomain(domain)) out.emplace_back(candidate);
        return out;
    };
    EXPECT_EQ(split("a.b.c"), (std::vector<std::string>{"a.b.c", "b.c", "c"}));
    EXPECT_EQ(split("com"), (std::vector<std::string>{"com"}));
    EXPECT_EQ(split("a..b"), (std::vector<std::string>{"a..b"}));
    EXPECT_EQ(split("a.b."), (std::vector<std::string>{"a.b.", "b."}));
}

// the built-in list is made once even when threads ask for it together
TEST(PublicSuffixes, InstanceFromManyThreads) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            auto const& list = PublicSuffixes::instance();
            if (text(list.organization("x.example.co.uk")) != "example.co.uk") ++wrong;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
