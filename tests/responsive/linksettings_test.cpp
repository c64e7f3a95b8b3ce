// Link settings over single links: conditions, parameters, protocol, "unique" and
// "last", the link test, and the truth rule of document settings.
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include "base/json/value.h"
#include "responsive/elements/linksettings.h"
#include "responsive/elements/tracking.h"
#include "responsive/elements/variables.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

JSON::Value json(std::string const& text) { return JSON::Parsed(text).value(); }

// a link that is only an address
class AddressLink : public LinkImpl {
public:
    explicit AddressLink(std::optional<std::string> address) : address_(std::move(address)) {}
    char const* url() const override { return address_ ? address_->c_str() : nullptr; }
    void url(char const* text) override {
        address_ = text;
        ++writes;
    }
    char const* attribute(char const* name) const override { return std::string(name) == "href" ? url() : nullptr; }
    void attribute(char const* name, char const* value) override {
        if (std::string(name) == "href") url(value);
    }
    void removeAttribute(char const*) override {}
    void attributes(AttributeCallback const& callback) const override {
        if (address_) callback("href", address_->c_str());
    }
    int writes = 0;

private:
    std::optional<std::string> address_;
};

// the address after the settings ran over it (links that fail the link test are not
// handed to them)
std::string rewrite(LinkSettings const& settings, std::optional<std::string> address, int* writes = nullptr) {
    AddressLink impl(address);
    Link link(impl, std::string("label"));
    if (link) settings.replaceLink(link);
    if (writes) *writes = impl.writes;
    return link.url() ? link.url() : "(null)";
}

std::string rewrite(std::string const& settings, std::string const& address) {
    return rewrite(LinkSettings(Version(28), json(settings)), address);
}

TEST(ResponsiveLinkSettings, Rewriting) {
    struct Case {
        char const* settings;
        char const* address;
        char const* expected;
    } const cases[] = {
        // parameters: appended in name order, a present one moves to the end
        {R"([{"params":{"utm_source":"mail"}}])", "http://x.com/p?a=1", "http://x.com/p?a=1&utm_source=mail"},
        {R"([{"params":{"b":"3","a":"4"}}])", "http://x.com/p?b=1&c=2", "http://x.com/p?c=2&a=4&b=3"},
        {R"([{"params":{"a":"9"}}])", "http://x.com/?a=1&a=2&b=3", "http://x.com/?b=3&a=9"},
        // removed by the name as written, added decoded
        {R"([{"params":{"a%20b":"v+w"}}])", "http://x.com/?a%20b=1", "http://x.com/?a+b=1&a+b=v+w"},
        {R"([{"params":{"n":"x%"}}])", "http://x.com/", "http://x.com/?n=x%25"},
        {R"([{"params":{"n":12}}])", "http://x.com/", "http://x.com/?n="},
        // an applied setting normalises the address, none leaves it byte for byte
        {R"([{}])", "http://x.com/", "http://x.com"},
        {R"([{"equals":"y.com"}])", "http://x.com/", "http://x.com/"},
        {R"([])", "HTTP://X.com:80/", "HTTP://X.com:80/"},
        // top-level conditions test the host
        {R"([{"contains":"exa","params":{"p":"1"}}])", "http://www.example.com/", "http://www.example.com/?p=1"},
        {R"([{"contains":"exa","params":{"p":"1"}}])", "http://other.com/exa?exa=1", "http://other.com/exa?exa=1"},
        {R"([{"match":"*.example.com","params":{"p":"1"}}])", "http://a.example.com/x", "http://a.example.com/x?p=1"},
        {R"([{"match":"*.example.com","params":{"p":"1"}}])", "http://example.com/x", "http://example.com/x"},
        // path without its leading "/"
        {R"([{"path":{"match":"news/*"},"params":{"p":"1"}}])", "http://x.com/news/today", "http://x.com/news/today?p=1"},
        {R"([{"path":{"equals":"/news"},"params":{"p":"1"}}])", "http://x.com/news", "http://x.com/news"},
        {R"([{"path":{"equals":"a%20b"},"params":{"p":"1"}}])", "http://x.com/a b", "http://x.com/a%20b?p=1"},
        // domain: lower case, without port; a plain string sets no condition
        {R"([{"domain":{"equals":"example.com"},"params":{"p":"1"}}])", "http://EXAMPLE.COM:8080/a",
         "http://example.com:8080/a?p=1"},
        {R"([{"domain":"nowhere.org","params":{"p":"1"}}])", "http://x.com/a", "http://x.com/a?p=1"},
        // regex: whole text, case-insensitive; one that does not compile is met
        {R"([{"regex":"(","params":{"p":"1"}}])", "http://x.com/a", "http://x.com/a?p=1"},
        {R"([{"url":{"regex":"https://.*"},"params":{"p":"1"}}])", "HTTPS://x.com/a", "https://x.com/a?p=1"},
        {R"([{"url":{"regex":"https://.*"},"params":{"p":"1"}}])", "http://x.com/?u=https://y.com",
         "http://x.com/?u=https://y.com"},
        {R"([{"url":{"contains":"p=1"},"params":{"q":"2"}},{"url":{"contains":"q=2"},"params":{"r":"3"}}])",
         "http://x.com/?p=1", "http://x.com/?p=1&q=2&r=3"},
        // protocol verbatim
        {R"([{"protocol":"https"}])", "http://x.com/a?b=1", "https://x.com/a?b=1"},
        {R"([{"protocol":"Gopher"}])", "http://x.com/a", "Gopher://x.com/a"},
        // unique: skipped after an applied setting; last: stops
        {R"([{"params":{"a":"1"}},{"unique":true,"params":{"b":"2"}}])", "http://x.com/", "http://x.com/?a=1"},
        {R"([{"equals":"y.com","params":{"a":"1"}},{"unique":"no","params":{"b":"2"}}])", "http://x.com/",
         "http://x.com/?b=2"},
        {R"([{"last":1,"params":{"a":"1"}},{"params":{"b":"2"}}])", "http://x.com/", "http://x.com/?a=1"},
        {R"([{"last":0,"params":{"a":"1"}},{"params":{"b":"2"}}])", "http://x.com/", "http://x.com/?a=1&b=2"},
        // links that pass the test but do not parse stay unchanged
        {R"([{"params":{"a":"1"}}])", "MAILTO:a@b.c", "MAILTO:a@b.c"},
        {R"([{"params":{"a":"1"}}])", "ftp://x.com/f", "ftp://x.com/f"},
        {R"([{"params":{"a":"1"}}])", "/relative?x=1", "/relative?x=1"},
        // failing the link test: never given to the settings
        {R"([{"regex":"("}])", "#top", "#top"},
        {R"([{"regex":"("}])", "mailto:a@b.c", "mailto:a@b.c"},
        {R"([{"regex":"("}])", "", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(rewrite(c.settings, c.address), c.expected) << c.settings << " " << c.address;
}

TEST(ResponsiveLinkSettings, LinkTestAndUntouchedLinks) {
    LinkSettings settings(Version(28), json(R"([{"params":{"a":"1"}}])"));
    int writes = -1;
    EXPECT_EQ(rewrite(settings, std::nullopt, &writes), "(null)");
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(rewrite(settings, std::string("#x"), &writes), "#x");
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(rewrite(settings, std::string("ftp://x"), &writes), "ftp://x");
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(rewrite(settings, std::string("http://x"), &writes), "http://x/?a=1");
    EXPECT_EQ(writes, 1);
}

// "rewrite"."links" that is not an array makes no settings (settings without rules would
// rewrite every link)
TEST(ResponsiveLinkSettings, NonArrayGivesNoSettings) {
    for (char const* value : {R"({"a":{"params":{"x":"1"}}})", R"("abc")", "12", "true", "null"}) {
        LinkSettings settings(Version(28), json(value));
        EXPECT_TRUE(settings.empty()) << value;
        EXPECT_EQ(rewrite(settings, std::string("http://x.com/")), "http://x.com/") << value;
    }
    EXPECT_EQ(LinkSettings(Version(28), json(R"([null, 1, {}])")).size(), 3u);
}

TEST(ResponsiveLinkSettings, PersonalisedParameters) {
    LinkSettings raw(Version(28), json(R"([{"params":{"n":"{$name}","id":"{$id + 1}"}}])"));
    // without data the raw template text, decoded and escaped again
    EXPECT_EQ(rewrite(raw, std::string("http://x.com/")), "http://x.com/?id=%7b%24id+++1%7d&n=%7b%24name%7d");
    Variables data(json(R"({"name":"Ann Lee","id":41})"));
    LinkSettings personal(raw, &data);
    EXPECT_EQ(rewrite(personal, std::string("http://x.com/")), "http://x.com/?id=42&n=Ann+Lee");
    // personalised copies share the compiled templates
    raw.compile();
    LinkSettings again(raw, &data);
    ASSERT_TRUE(raw.list()[0].params().at("n").shared());
    EXPECT_EQ(again.list()[0].params().at("n").shared(), raw.list()[0].params().at("n").shared());
    // a value that fails while it runs gives its raw text
    Variables zero(json(R"({"id":"x"})"));
    LinkSettings broken(LinkSettings(Version(28), json(R"([{"params":{"d":"{1 / 0}"}}])")), &zero);
    EXPECT_EQ(rewrite(broken, std::string("http://x.com/")), "http://x.com/?d=%7b1+%2f+0%7d");

    LinkSettings syntax(Version(28), json(R"([{"params":{"n":"{$a $b}"}}])"));
    try {
        syntax.compile();
        ADD_FAILURE() << "no error";
    } catch (std::runtime_error const& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Personalization: ", 0), 0u) << error.what();
    }
}

// A document's pattern that backtracks without end is stopped by the engine's limit and
// counts as met, within bounded time.
TEST(ResponsiveLinkSettings, RunawayPatternCountsAsMet) {
    std::string host(40, 'a');
    std::string settings = R"([{"domain":{"regex":"(a|aa)*(a|aa)*(a|aa)*c"},"params":{"p":"1"}}])";
    EXPECT_EQ(rewrite(settings, "http://" + host + "/"), "http://" + host + "/?p=1");
}

TEST(ResponsiveSettings, TruthRule) {
    struct Case {
        char const* value;
        bool expected;
    } const cases[] = {
        {"true", true},  {"\"\"", true},  {"\"false\"", true}, {"1", true},    {"-3", true},  {"1.5", true},
        {"-1.0", true},  {"false", false}, {"0", false},        {"0.9", false}, {"-0.5", false}, {"null", false},
        {"{}", false},   {"[1]", false},
    };
    for (auto const& c : cases) EXPECT_EQ(truth(json(c.value)), c.expected) << c.value;
    EXPECT_FALSE(truth(JSON::Value()));
}

} // namespace
