// Patterns over the host names of mail exchangers.
#include <gtest/gtest.h>
#include <stdexcept>
#include "status/groups/mxpattern.h"

using Status::MxPattern;
using Tavolen::Dns::Hostname;

namespace {

bool matches(char const* pattern, char const* host) {
    return MxPattern(pattern).matches(Hostname(host, false));
}

} // namespace

TEST(MxPattern, Labels) {
    EXPECT_TRUE(MxPattern("example.co.uk").labels().empty());
    EXPECT_EQ(MxPattern("*.example.co.uk").labels(), std::vector<std::string>{"*"});
    EXPECT_EQ(MxPattern("a..b.example.com").labels(), (std::vector<std::string>{"a", "", "b"}));
    // a prefix ending in a dot adds no empty label
    EXPECT_EQ(MxPattern("a..example.com").labels(), std::vector<std::string>{"a"});
    EXPECT_STREQ(MxPattern("MX?.Example.CO.uk").domain().ascii(), "Example.CO.uk");
}

TEST(MxPattern, Matching) {
    struct Case {
        char const* pattern;
        char const* host;
        bool result;
    };
    Case cases[] = {
        // one wildcard label in front of a multi-label public suffix
        {"*.example.co.uk", "mx1.example.co.uk", true},
        {"*.EXAMPLE.co.uk", "MX1.Example.CO.UK", true},
        {"*.example.co.uk", "example.co.uk", false},
        {"*.example.co.uk", "a.b.example.co.uk", false},
        // the bare organisational domain
        {"example.co.uk", "EXAMPLE.co.uk", true},
        {"example.co.uk", "mx.example.co.uk", false},
        // question mark and brackets within one label
        {"mx?.example.com", "mx1.example.com", true},
        {"mx?.example.com", "mx12.example.com", false},
        {"mx[0-9].*.example.com", "mx3.eu.example.com", true},
        {"mx[0-9].*.example.com", "mxa.eu.example.com", false},
        // another organisational domain never matches
        {"*.example.com", "mx.example.net", false},
        {"*.example.com", "mx.sub.example.net", false},
        // a wildcard in the organisational domain is literal
        {"mx.*.com", "mx.example.com", false},
        {"*.co.uk", "mx.example.co.uk", false},
        // empty labels match empty labels only
        {"a..example.com", "a.example.com", true},
        {"a..b.example.com", "a..b.example.com", true},
        {"a..b.example.com", "a.x.b.example.com", false},
        // labels compared in their Unicode form
        {"bücher.example.com", "bücher.example.com", true},
        {"xn--bcher-kva.example.com", "bücher.example.com", false},
        {"*.bücher.de", "mx.xn--bcher-kva.de", true},
        // hosts without an organisational domain
        {"*.example.com", "", false},
        {"*.example.com", "co.uk", false},
        {"*.example.com", "localhost", false},
    };
    for (auto const& c : cases) EXPECT_EQ(matches(c.pattern, c.host), c.result) << c.pattern << " ~ " << c.host;
}

TEST(MxPattern, PatternsWithoutOrganisationalDomain) {
    for (char const* text : {"co.uk", "com", "", "a..co.uk"}) {
        try {
            MxPattern pattern(text);
            ADD_FAILURE() << "built from " << text;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "No organization found") << text;
        }
    }
}
