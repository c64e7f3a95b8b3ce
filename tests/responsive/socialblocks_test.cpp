// Social platforms, their follow and share links, and the follow and share blocks: the
// addresses the platforms build, the icon tables read back with libxml2's XPath, the JSON
// written back, link modifiers, and icons embedded into messages read by Python's email
// package (from a stand-in and from the Python resource server on 127.0.0.1).
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include "fixture.h"
#include "rendered.h"
#include "resource_server.h"
#include "responsive/document/document.h"
#include "responsive/downloads/downloader.h"
#include "responsive/social/followblock.h"
#include "responsive/elements/linkcontainer.h"
#include "responsive/output/mime.h"
#include "responsive/social/platform.h"
#include "responsive/social/shareblock.h"
#include "responsive/social/sociallink.h"
#include "responsive/html/url.h"
#include "responsive/elements/variables.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;
using namespace Rendered;

namespace {

// Expected icon addresses are formed by plain concatenation, as in icons + "Rounded/twitter.png",
// so the trailing slash has to stay part of the base.
std::string const icons = "http://icons.test/";

Platform::Hosts testHosts() {
    Platform::Hosts hosts;
    hosts.facebookProfile = "https://fb.test/";
    hosts.facebookShare = "https://fb.test/dialog/feed";
    hosts.twitterProfile = "https://tw.test/";
    hosts.twitterShare = "https://tw.test/intent/tweet/";
    hosts.linkedinProfile = "https://li.test/";
    hosts.linkedinShare = "http://li.test/shareArticle";
    hosts.googleplusProfile = "https://gp.test/";
    hosts.googleplusShare = "https://gp.test/share";
    hosts.icons = icons;
    // These two are the Facebook defaults. They replace the block's own pair as a whole when
    // either of its values is missing or empty.
    hosts.facebookAppId = "123456789012345";
    hosts.facebookRedirect = "https://app.test/done";
    return hosts;
}

// the test addresses for every test
class Hosts : public ::testing::Environment {
public:
    // The hosts are process-wide state, set once before the first test runs. GoogleTest takes
    // ownership of the registered environment, so the plain new below has no matching delete. A
    // test that changes the hosts must put them back, as IconBase does.
    void SetUp() override { Platform::Base::configure(testHosts()); }
};
::testing::Environment* const hosts = ::testing::AddGlobalTestEnvironment(new Hosts);

// The blocks are pasted in as raw JSON text: one object, or several separated by commas, without
// the brackets. The version matters because the follow block lays out its cells differently from
// 26 on.
std::string page(std::string const& blocks, int version = 28) {
    return R"({"version":)" + std::to_string(version) + R"(,"subject":"Social","content":{"blocks":[)" + blocks + "]}}";
}

// Start of the XPath expressions. The first row of this table holds the label, so icon rows start
// at tr[2]. Appending "//a[1]" selects the first anchor within each parent; the first of the whole
// table needs parentheses, as in (table//a)[1].
std::string const table = "//table[@class='socialmedia']";

// The settings are JSON text, so a bare string needs its own quotes: R"("acme")". An unregistered
// name makes create() return null, and a Dummy takes its place, so callers can use the result
// without a null check.
std::unique_ptr<Platform::Base> platform(char const* name, std::string const& settings) {
    auto made = Platform::Base::create(Version(28), name, json(settings));
    if (!made) made = std::make_unique<Platform::Dummy>(Version(28), name, json(settings));
    return made;
}

} // namespace

TEST(SocialPlatforms, RegistryNamesAndIcons) {
    struct Case {
        char const* name;
        char const* alt; // null: not a registry name
    } const cases[] = {{"twitter", "Twitter"},   {"twitter2", "Twitter"}, {"facebook", "Facebook"},
                       {"linkedin", "LinkedIn"}, {"googleplus", "Google+"}, {"Twitter", nullptr},
                       {" twitter", nullptr},    {"mysite", nullptr},       {"", nullptr}};
    for (auto const& c : cases) {
        // The lookup is exact: neither "Twitter" with a capital nor " twitter" with a leading
        // blank finds the registered "twitter".
        auto made = Platform::Base::create(Version(28), c.name, json(R"("x")"));
        ASSERT_EQ(made != nullptr, c.alt != nullptr) << c.name;
        // EXPECT_STREQ compares the characters, where EXPECT_EQ on two char pointers would compare
        // addresses. The other branch converts one side to std::string for the same reason; there
        // the alternative text of a Dummy is its own name.
        if (made) EXPECT_STREQ(made->alt(), c.alt) << c.name;
        else EXPECT_EQ(Platform::Dummy(Version(28), c.name, json("{}")).alt(), std::string(c.name));
    }
    // the icon file bears the stored name; the style is normalised
    struct Style {
        char const* name;
        char const* style;
        char const* icon;
    } const styles[] = {{"twitter2", "rounded", "Rounded/twitter2.png"},
                        {"twitter", "ROUNDED", "Rounded/twitter.png"},
                        {"facebook", "roundedcorners", "RoundedCorners/facebook.png"},
                        {"facebook", "ROUNDEDCORNERS", "RoundedCorners/facebook.png"},
                        {"linkedin", "square", "Square/linkedin.png"},
                        {"My Site", "sQuArE", "Square/My Site.png"}};
    // The name goes into the file name unchanged: "twitter2" keeps an icon of its own although its
    // alternative text is "Twitter", and the blank in "My Site" is not escaped. Styles match in
    // any case, but the folder has one fixed spelling, so "ROUNDEDCORNERS" gives
    // "RoundedCorners/".
    for (auto const& s : styles) EXPECT_EQ(platform(s.name, "{}")->icon(s.style), icons + s.icon) << s.style;
}

TEST(SocialPlatforms, FollowAddresses) {
    struct Case {
        char const* name;
        // The identifier is either the settings string itself or the "identifier" member of an
        // object. A value that is neither, such as 42 or null, counts as no identifier: Facebook
        // then links to its bare profile base and a Dummy has no address.
        char const* settings;
        // One leading "@" (Twitter) or "+" (Google+) is dropped, so "@@acme" still gives "/@acme".
        // An http or https address replaces the profile base, with scheme and host in lower case
        // and the path untouched. An ftp address does not count as one and is appended like a
        // name. A Dummy has an address only if its identifier is such a web address.
        char const* follow;
    } const cases[] = {
        {"twitter", R"("@acme")", "https://tw.test/acme"},
        {"twitter2", R"("acme")", "https://tw.test/acme"},
        {"twitter", R"("@@acme")", "https://tw.test/@acme"},
        {"twitter", R"("HTTPS://WWW.Example.COM/Acme")", "https://www.example.com/Acme"},
        {"googleplus", R"("+acme")", "https://gp.test/acme"},
        {"googleplus", R"("++acme")", "https://gp.test/+acme"},
        {"linkedin", R"("acme")", "https://li.test/in/acme"},
        {"linkedin", R"("")", "https://li.test/in/"},
        {"facebook", R"({"identifier":"acme.page"})", "https://fb.test/acme.page"},
        {"facebook", R"(42)", "https://fb.test/"},
        {"facebook", R"({"identifier":"ftp://acme.test/"})", "https://fb.test/ftp://acme.test/"},
        {"mysite", R"({"identifier":"http://Acme.TEST/me"})", "http://acme.test/me"},
        {"mysite", R"("acme")", ""},
        {"mysite", R"(null)", ""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(platform(c.name, c.settings)->follow(nullptr), c.follow) << c.name << " " << c.settings;
    }
    // the identifier is a template run on the recipient's data
    Variables data(json(R"({"handle":"@joe"})"));
    // The template runs before the sign is stripped: "{$handle}" becomes "@joe" and then "joe". In
    // the other order the "@" would stay in the address.
    EXPECT_EQ(platform("twitter", R"("{$handle}")")->follow(&data), "https://tw.test/joe");
}

TEST(SocialPlatforms, ShareAddresses) {
    struct Case {
        char const* name;
        // Only the strings of a "hashtags" array are used, joined by commas: ["a",1,"b"] gives
        // "a,b", written as a%2cb. If none are left, as with [] or [1,2], the parameter is
        // dropped. A plain string is taken as it stands.
        char const* settings;
        // Either a bare address or an object with "url" and an optional "title". LinkedIn sends
        // the title as "title" and Facebook as "caption"; Google+ takes the address alone.
        char const* link; // the block's link value
        char const* text; // the share text
        // The comparison is exact, so parameter order, lower-case hex digits and "+" for a blank
        // all count. An empty title or share text adds no parameter. A Dummy has no share address,
        // hence the empty string for "mysite".
        char const* share;
    } const cases[] = {
        {"twitter", R"({"via":"acme","hashtags":["a",1,"b"]})", R"("https://shop.test/p?id=1")", "Buy now",
         "https://tw.test/intent/tweet/?url=https%3a%2f%2fshop.test%2fp%3fid%3d1&via=acme&text=Buy+now&hashtags=a%2cb"},
        {"twitter", R"({"hashtags":[]})", R"("https://shop.test/")", "", "https://tw.test/intent/tweet/?url=https%3a%2f%2fshop.test%2f"},
        {"twitter", R"({"hashtags":[1,2]})", R"("https://shop.test/")", "", "https://tw.test/intent/tweet/?url=https%3a%2f%2fshop.test%2f"},
        {"twitter", R"({"hashtags":"a,b"})", R"("https://shop.test/")", "", "https://tw.test/intent/tweet/?url=https%3a%2f%2fshop.test%2f&hashtags=a%2cb"},
        // "+" arrives as a blank and "%41" as its byte
        {"twitter", "{}", R"("https://shop.test/")", "1+1 %41",
         "https://tw.test/intent/tweet/?url=https%3a%2f%2fshop.test%2f&text=1+1+A"},
        {"linkedin", "{}", R"({"url":"https://shop.test/"})", "",
         "http://li.test/shareArticle?mini=true&url=https%3a%2f%2fshop.test%2f"},
        {"linkedin", "{}", R"({"url":"https://shop.test/","title":"T"})", "S",
         "http://li.test/shareArticle?mini=true&url=https%3a%2f%2fshop.test%2f&title=T&summary=S"},
        {"googleplus", "{}", R"({"url":"https://shop.test/","title":"T"})", "S", "https://gp.test/share?url=https%3a%2f%2fshop.test%2f"},
        // either one missing: both defaults
        {"facebook", R"({"appid":"999","redirect_uri":""})", R"("https://shop.test/")", "",
         "https://fb.test/dialog/feed?display=popup&link=https%3a%2f%2fshop.test%2f&app_id=123456789012345&redirect_uri=https%3a%2f%2fapp.test%2fdone"},
        {"facebook", R"({"appid":"999","redirect_uri":"https://r.test/"})", R"({"url":"https://shop.test/","title":"T"})", "S",
         "https://fb.test/dialog/feed?display=popup&link=https%3a%2f%2fshop.test%2f&app_id=999&redirect_uri=https%3a%2f%2fr.test%2f&caption=T&description=S"},
        {"mysite", "{}", R"("https://shop.test/")", "S", ""},
    };
    Template none("", 2);
    for (auto const& c : cases) {
        auto made = platform(c.name, c.settings);
        LinkContainer links(Version(28), json(c.link), nullptr);
        EXPECT_EQ(made->share(links, c.text, nullptr), c.share) << c.name << " " << c.settings;
    }
    // "via" with text is written even when it personalises to nothing
    Variables empty(json(R"({"via":""})"));
    // "via" differs from the share text here: its presence is decided on the template "{$via}",
    // which is not empty, so "&via=" stays although the value turns out empty.
    LinkContainer links(Version(28), json(R"("https://shop.test/")"), nullptr);
    EXPECT_EQ(platform("twitter", R"({"via":"{$via}"})")->share(links, "", &empty),
              "https://tw.test/intent/tweet/?url=https%3a%2f%2fshop.test%2f&via=");
}

// Recipient texts reach the share address only as escaped query values.
TEST(SocialPlatforms, RecipientTextsStayQueryValues) {
    // Each value carries characters that mean something in an address. Unescaped, the title
    // "x&app_id=1#top" would add a second app_id and start a fragment, which would swallow the
    // parameters behind it.
    Variables data(json(R"({"title":"x&app_id=1#top","text":"a&redirect_uri=https://evil.test/?q=1","via":"v&url=z"})"));
    Template text("{$text}", 2);
    LinkContainer source(Version(28), json(R"({"url":"https://shop.test/","title":"{$title}"})"), nullptr);
    // Personalising takes two steps. This copy of the container resolves "{$title}"; the share
    // text and "via" are still templates and are resolved when the second ShareLink is built from
    // the first with the same data.
    LinkContainer links(source, &data);
    for (char const* name : {"facebook", "twitter", "linkedin"}) {
        auto made = platform(name, R"({"via":"{$via}"})");
        ShareLink first(made.get(), &links, &text);
        ShareLink link(first, &links, &data);
        // Parsing the finished address again shows what a receiver would see. The values come back
        // unescaped, so they can be compared with the recipient's original texts.
        Html::Url url(link.url());
        std::vector<std::string> names;
        // The names are collected in address order, so comparing the whole list catches an added,
        // missing or moved parameter.
        for (auto const& var : url.vars.list()) names.push_back(var.name);
        EXPECT_EQ(url.fragment, "") << name;
        // Facebook names the shared address "link", the other two "url". Adding both counts lets
        // one check cover all three platforms; a second "url" from the "via" text would make it 2.
        EXPECT_EQ(url.vars.values("url").size() + url.vars.values("link").size(), 1u) << name;
        if (std::string(name) == "facebook") {
            // Facebook has no use for "via", so that setting leaves no trace here.
            EXPECT_EQ(names, (std::vector<std::string>{"display", "link", "app_id", "redirect_uri", "caption", "description"}));
            EXPECT_EQ(url.vars.values("caption").front(), "x&app_id=1#top");
            EXPECT_EQ(url.vars.values("app_id").front(), "123456789012345");
        } else if (std::string(name) == "twitter") {
            EXPECT_EQ(names, (std::vector<std::string>{"url", "via", "text"}));
            EXPECT_EQ(url.vars.values("via").front(), "v&url=z");
        } else {
            EXPECT_EQ(url.vars.values("summary").front(), "a&redirect_uri=https://evil.test/?q=1");
        }
    }
}

TEST(SocialLinks, OverridesAndAttributes) {
    auto twitter = platform("twitter", R"({"identifier":"acme","attributes":{"class":"tw","n":3}})");
    FollowLink first(twitter.get());
    std::vector<std::string> seen;
    // The walk reports the address first, as "href", and then the attributes with string values.
    // The number 3 is left out of it, yet a lookup by name still returns it as "3".
    first.attributes([&](char const* name, char const* value) { seen.push_back(std::string(name) + "=" + value); });
    EXPECT_EQ(seen, (std::vector<std::string>{"href=https://tw.test/acme", "class=tw"}));
    EXPECT_STREQ(first.attribute("n"), "3");
    // A null result means the attribute does not exist, which differs from one with an empty
    // value.
    EXPECT_EQ(first.attribute("none"), nullptr);

    // a copy owns its attributes; an address given from outside holds for good
    Variables data(json("{}"));
    // The changes below go to the copy. The checks on the first link would fail if both shared one
    // attribute store, because "class" is removed and "rel" added here.
    FollowLink changed(first, &data);
    changed.attribute("rel", "me");
    changed.removeAttribute("class");
    changed.url("https://track.test/1");
    EXPECT_STREQ(first.attribute("class"), "tw");
    EXPECT_EQ(first.attribute("rel"), nullptr);
    FollowLink later(changed, nullptr);
    EXPECT_STREQ(later.url(), "https://track.test/1");
    EXPECT_STREQ(later.attribute("rel"), "me");
    EXPECT_STREQ(first.url(), "https://tw.test/acme");

    // platform attributes over the container's
    auto facebook = platform("facebook", R"({"attributes":{"b":"3","c":"4"}})");
    // Both sides define "b" so that the merge order shows: "a" comes from the container, "c" from
    // the platform, and "b" is the platform's 3, not the container's 2.
    LinkContainer links(Version(28), json(R"({"url":"https://shop.test/","attributes":{"a":"1","b":"2"}})"), nullptr);
    ShareLink share(facebook.get(), &links, nullptr);
    EXPECT_STREQ(share.attribute("a"), "1");
    EXPECT_STREQ(share.attribute("b"), "3");
    EXPECT_STREQ(share.attribute("c"), "4");
}

namespace {

// n dummy platforms linked to web addresses
std::string dummies(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += ",";
        out += "\"p" + std::to_string(i) + "\":\"https://p.test/" + std::to_string(i) + "\"";
    }
    return out;
}

} // namespace

TEST(FollowBlock, IconRows) {
    struct Case {
        char const* settings; // members after "platforms"
        // The icons per row are the available width divided by icon size plus padding, rounded
        // down. At size 32 with the default 5, an icon takes 37 pixels: 15 of them need 555 and
        // fit, 16 would need 592 and do not, so 20 icons split into 15 and 5.
        int platforms;
        int version;
        // The label cell spans the widest icon row, the smaller of the row limit and the number of
        // icons: 15 for 20 icons, but 3 for 3.
        char const* colspan;
        // Without platforms there is still one icon row, with no cells in it, so the list is {0}
        // and not empty.
        std::vector<std::size_t> rows; // icons per row
    } const cases[] = {
        {R"("icon":{"size":32})", 20, 28, "15", {15, 5}},
        {R"("icon":{"size":32})", 3, 28, "3", {3}},
        {R"("icon":{"size":32})", 15, 28, "15", {15}},
        {R"("icon":{"size":40},"margin":20,"padding":10)", 12, 26, "11", {11, 1}},
        {"", 0, 28, "0", {0}},
        // size + 5 of 0 counts as 1
        {R"("icon":{"size":-5})", 3, 28, "3", {3}},
        // icons wider than the width: one per row
        {R"("icon":{"size":-20})", 3, 28, "1", {1, 1, 1}},
        {R"("icon":{"size":600})", 3, 28, "1", {1, 1, 1}},
        // margins wider than the context: no limit
        {R"("margin":{"left":400,"right":400})", 20, 28, "20", {20}},
    };
    Files files;
    for (auto const& c : cases) {
        // The comma goes in only when there are further settings; a trailing one would make the
        // block invalid JSON.
        std::string block = R"({"type":"follow","platforms":{)" + dummies(c.platforms) + "}" +
                            (*c.settings ? std::string(",") + c.settings : "") + "}";
        Output out = html(files, Document(json(page(block, c.version))));
        // The text after << is evaluated only when the check fails, so front() is not called on an
        // empty list.
        ASSERT_TRUE(out.errors.empty()) << out.errors.front();
        Parsed parsed(out.text);
        EXPECT_EQ(parsed.attr(table + "/tr[1]/td", "colspan"), c.colspan) << c.settings;
        // The extra row is the label's, present even though these blocks set no label. This has to
        // be an ASSERT, because the loop below relies on the rows being there.
        ASSERT_EQ(parsed.count(table + "/tr"), c.rows.size() + 1) << c.settings;
        for (std::size_t r = 0; r < c.rows.size(); ++r) {
            // XPath counts from 1 and the label takes the first row, so icon row 0 is tr[2].
            EXPECT_EQ(parsed.count(table + "/tr[" + std::to_string(r + 2) + "]/td"), c.rows[r]) << c.settings << " row " << r;
        }
    }
}

TEST(FollowBlock, CellsByVersion) {
    // Three cases in one block: a registered platform with a string and a number attribute, a
    // Dummy with a web address, and a Dummy whose plain name yields no address.
    std::string block = R"({"type":"follow","align":"center","label":"<b>Follow</b> {$name}","font":{"color":"#123456"},
        "platforms":{"twitter":{"identifier":"@acme","attributes":{"class":"tw","n":3}},
                     "mysite":{"identifier":"https://acme.test/"},"plain":"acme"}})";
    // The two versions lie on either side of a layout change: 25 spaces the icons with margins on
    // the images, 26 with padding on the cells of a nested table.
    for (int version : {25, 26}) {
        Files files;
        // The personalised document is a temporary; it lives until the full expression ends, so
        // html() can read it, but no reference to it may be kept afterwards.
        Output out = html(files, *Document(json(page(block, version))).personalize(json(R"({"name":"Ann"})")));
        ASSERT_TRUE(out.errors.empty()) << out.errors.front();
        Parsed parsed(out.text);
        std::string const at = " in version " + std::to_string(version);
        EXPECT_EQ(parsed.attr(table, "align"), "center");
        EXPECT_EQ(property(parsed.attr(table, "style"), "text-align"), "center");
        EXPECT_EQ(property(parsed.attr("//td[table[@class='socialmedia']]", "style"), "text-align"), "center");
        // the label is text, personalised, with the font
        EXPECT_EQ(parsed.text(table + "/tr[1]/td"), "<b>Follow</b> Ann");
        EXPECT_EQ(property(parsed.attr(table + "/tr[1]/td", "style"), "color"), "#123456");
        // icons in member order; the third has no address and so no anchor
        EXPECT_EQ(parsed.text("(" + table + "//img)[1]/@alt") + "|" + parsed.text("(" + table + "//img)[2]/@alt") + "|" +
                      parsed.text("(" + table + "//img)[3]/@alt"),
                  "Twitter|mysite|plain");
        EXPECT_EQ(parsed.count(table + "//a"), 2u);
        EXPECT_EQ(parsed.attr(table + "//a[1]", "href"), "https://tw.test/acme");
        EXPECT_EQ(parsed.attr("(" + table + "//a)[1]", "class"), "tw");
        // "(none)" is how the helper reports an absent attribute: the numeric attribute does not
        // reach the HTML.
        EXPECT_EQ(parsed.attr("(" + table + "//a)[1]", "n"), "(none)");
        EXPECT_EQ(parsed.attr("(" + table + "//a)[2]", "href"), "https://acme.test");
        EXPECT_EQ(parsed.attr("(" + table + "//img)[2]", "src"), icons + "Rounded/mysite.png");
        EXPECT_EQ(parsed.attr("(" + table + "//img)[1]", "width"), "32");
        EXPECT_EQ(parsed.attr(table + "/tr[2]/td[1]", "align"), "center");

        std::string img = parsed.attr("(" + table + "//img)[1]", "style");
        EXPECT_EQ(property(img, "width"), "32px");
        EXPECT_EQ(property(img, "height"), "auto");
        if (version == 25) {
            EXPECT_EQ(parsed.count(table + "//table"), 0u) << at;
            // Joining the three values checks them at once, and a missing one would show up as
            // "(none)" in the joined text. The left side has no spacing in either version.
            EXPECT_EQ(property(img, "margin-right") + property(img, "margin-top") + property(img, "margin-bottom"), "5px5px5px") << at;
            EXPECT_EQ(property(img, "margin-left"), "(none)") << at;
        } else {
            EXPECT_EQ(parsed.count(table + "/tr[2]/td/table/tr/td"), 3u) << at;
            std::string box = parsed.attr("(" + table + "/tr[2]/td/table/tr/td)[1]", "style");
            EXPECT_EQ(property(box, "padding-top") + property(box, "padding-right") + property(box, "padding-bottom"), "5px5px5px") << at;
            EXPECT_EQ(property(box, "padding-left"), "(none)") << at;
            EXPECT_EQ(property(img, "margin-right"), "(none)") << at;
        }
    }
}

TEST(FollowBlock, IconSettings) {
    struct Case {
        char const* icon;
        // A size is converted to a whole number: "48" gives 48, 2.9 is cut to 2, true is 1, and
        // null is 0 and not the default. The default 32 applies when "size" is missing or when
        // "icon" is no object at all, as with "big".
        char const* width;
        char const* src;
    } const cases[] = {
        {R"({"size":"48"})", "48", "Rounded/twitter.png"},
        {R"({"size":2.9})", "2", "Rounded/twitter.png"},
        {R"({"size":null})", "0", "Rounded/twitter.png"},
        {R"({"size":true,"type":"ROUNDED"})", "1", "Rounded/twitter.png"},
        {R"({"type":"roundedcorners"})", "32", "RoundedCorners/twitter.png"},
        {R"({"type":"square"})", "32", "Square/twitter.png"},
        {R"("big")", "32", "Rounded/twitter.png"},
    };
    Files files;
    for (auto const& c : cases) {
        Output out = html(files, Document(json(page(std::string(R"({"type":"follow","platforms":{"twitter":"acme"},"icon":)") + c.icon + "}"))));
        Parsed parsed(out.text);
        EXPECT_EQ(parsed.attr(table + "//img", "width"), c.width) << c.icon;
        EXPECT_EQ(parsed.attr(table + "//img", "src"), icons + c.src) << c.icon;
    }
}

TEST(FollowBlock, Json) {
    std::string block = R"({"type":"follow","label":"Hi {$name}","platforms":{"twitter":"acme",
        "facebook":{"identifier":"fb"},"linkedin":{"identifier":"li","attributes":{"rel":"me"}}}})";
    JSON::Value source = json(page(block));
    Document document(source);
    JSON::Value plain = document.json().get("content").get("blocks").get(0);
    EXPECT_EQ(plain.get("label").str(), "Hi {$name}");
    JSON::Value platforms = plain.get("platforms");
    // Writing brings both input forms to the same shape: the short form "acme" becomes an object,
    // and "attributes" appears even when empty. str() returns a string value bare but an object as
    // JSON text, so the blanks in these expectations count.
    EXPECT_EQ(platforms.get("twitter").str(), R"({ "identifier": "acme", "attributes": { } })");
    EXPECT_EQ(platforms.get("facebook").str(), R"({ "identifier": "fb", "attributes": { } })");
    EXPECT_EQ(platforms.get("linkedin").str(), R"({ "identifier": "li", "attributes": { "rel": "me" } })");
    // the document's own JSON is left as it was
    EXPECT_EQ(source.get("content").get("blocks").get(0).get("platforms").get("twitter").str(), "acme");
    // Filling in "attributes" must happen on a copy. If the writer changed the value the document
    // was created from, the member would turn up here.
    EXPECT_FALSE(source.get("content").get("blocks").get(0).get("platforms").get("facebook").contains("attributes"));
    EXPECT_EQ(document.personalize(json(R"({"name":"Ann"})"))->json().get("content").get("blocks").get(0).get("label").str(), "Hi Ann");
}

namespace {

// Gives the Facebook link a new address and every link an attribute; records what it saw.
struct Rewriter : LinkModifier {
    void replaceLink(Link& link) override {
        // The address is recorded before it is replaced, so the list holds what the modifier was
        // given. It is stored as a std::string, which stays valid after the link changes.
        seen.push_back(link.url());
        if (std::string(link.url()).find("fb.test") != std::string::npos) link.url("https://track.test/fb");
        link.attribute("data-t", "1");
    }
    std::vector<std::string> seen;
};

} // namespace

TEST(FollowBlock, LinkModifiers) {
    // Modifying comes before personalising here, so the modifier sees the address with "{$handle}"
    // still in it.
    std::string block = R"({"type":"follow","platforms":{"twitter":"{$handle}","facebook":"acme","plain":"acme"}})";
    Rewriter rewriter;
    auto modified = Document(json(page(block))).modify(rewriter);
    // the dummy without an address is no link
    EXPECT_EQ(rewriter.seen, (std::vector<std::string>{"https://tw.test/{$handle}", "https://fb.test/acme"}));
    Files files;
    // The Twitter link got an attribute but no new address, so its template still resolves to
    // "joe". The replaced Facebook address survives personalising unchanged.
    Parsed parsed(html(files, *modified->personalize(json(R"({"handle":"joe"})"))).text);
    EXPECT_EQ(parsed.attr("(" + table + "//a)[1]", "href"), "https://tw.test/joe");
    EXPECT_EQ(parsed.attr("(" + table + "//a)[2]", "href"), "https://track.test/fb");
    EXPECT_EQ(parsed.count(table + "//a[@data-t='1']"), 2u);
    // The added attribute is written back, but the new address is not: "identifier" remains
    // "acme".
    EXPECT_EQ(modified->json().get("content").get("blocks").get(0).get("platforms").get("facebook").str(),
              R"({ "identifier": "acme", "attributes": { "data-t": "1" } })");
}

TEST(ShareBlock, PlatformsLinksAndCells) {
    // "platforms" is a list of names here, and each platform's settings sit in a block member of
    // the same name. The entry 5 is no string and is skipped, leaving three icons. Since "link" is
    // present, the block's own "url" has no effect.
    std::string share = R"({"type":"share","platforms":["twitter",5,"facebook","mysite"],"description":"Look {$name}",
        "facebook":{"appid":"1","redirect_uri":"https://r.test/","attributes":{"class":"fb"}},"twitter":{"via":"acme"},
        "link":{"url":"https://shop.test/{$id}","attributes":{"rel":"nofollow"}},"url":"https://ignored.test/"})";
    std::string cell;
    for (int version : {25, 26}) {
        Files files;
        Output out = html(files, *Document(json(page(share, version))).personalize(json(R"({"name":"Ann","id":7})")));
        ASSERT_TRUE(out.errors.empty()) << out.errors.front();
        Parsed parsed(out.text);
        EXPECT_EQ(parsed.count(table + "//img"), 3u);
        // Unlike the follow block, a platform without an address still gets its anchor, with an
        // empty href, so all three images sit inside one.
        EXPECT_EQ(parsed.count(table + "//a/img"), 3u);
        EXPECT_EQ(parsed.count(table + "//table"), 0u);
        EXPECT_EQ(parsed.attr("(" + table + "//a)[1]", "href"),
                  "https://tw.test/intent/tweet/?url=https%3a%2f%2fshop.test%2f7&via=acme&text=Look+Ann");
        EXPECT_EQ(parsed.attr("(" + table + "//a)[1]", "rel"), "nofollow");
        EXPECT_EQ(parsed.attr("(" + table + "//a)[2]", "href"),
                  "https://fb.test/dialog/feed?display=popup&link=https%3a%2f%2fshop.test%2f7&app_id=1&redirect_uri=https%3a%2f%2fr.test%2f&description=Look+Ann");
        EXPECT_EQ(parsed.attr("(" + table + "//a)[2]", "class"), "fb");
        EXPECT_EQ(parsed.attr("(" + table + "//a)[3]", "href"), "");
        EXPECT_EQ(parsed.attr("(" + table + "//img)[3]", "alt"), "mysite");
        std::string img = parsed.attr("(" + table + "//img)[1]", "style");
        EXPECT_EQ(property(img, "margin-right") + property(img, "margin-top") + property(img, "margin-bottom"), "5px5px5px");
        // the same cells in both versions
        std::size_t start = out.text.find("<table class=\"socialmedia\"");
        // Cutting at the first "</table>" yields the whole icon table only because it holds no
        // nested table, as checked above.
        std::string now = out.text.substr(start, out.text.find("</table>", start) - start);
        // The first pass stores the text and the second compares with it, so the check takes
        // effect in version 26.
        if (cell.empty()) cell = now;
        else EXPECT_EQ(now, cell);
    }
    // without "link" the block object itself is the link
    Files files;
    Parsed parsed(html(files, Document(json(page(R"({"type":"share","platforms":["googleplus"],"url":"https://page.test/"})")))).text);
    EXPECT_EQ(parsed.attr(table + "//a", "href"), "https://gp.test/share?url=https%3a%2f%2fpage.test%2f");
}

TEST(ShareBlock, Json) {
    struct Case {
        char const* block; // members after "type"
        // The last case shows both outcomes: "Hi {$name}" becomes "Hi Ann", while "{$none}"
        // resolves to an empty text and so stays in the JSON as the template.
        char const* data;  // null: not personalised
        // What is written per platform is the difference from the attributes in "link". In the
        // second case both have rel=me, so "twitter" ends up as an empty object. In the third
        // there is no "link" to compare with, so the block's class=c counts as a difference, and
        // the unusable "twitter":"x" gives way to an object.
        char const* expected;
    } const cases[] = {
        // unchanged links: a platform's own attributes come back, none give no member
        {R"("platforms":["twitter","facebook"],"link":"https://shop.test/","twitter":{"attributes":{"rel":"me"}},"facebook":{"appid":"1","attributes":{}}})",
         nullptr,
         R"({ "type": "share", "platforms": [ "twitter", "facebook" ], "link": "https:\/\/shop.test\/", "twitter": { "attributes": { "rel": "me" } }, "facebook": { "appid": "1" } })"},
        // the link's attributes are the reference
        {R"("platforms":["twitter"],"link":{"url":"https://shop.test/","attributes":{"rel":"me"}},"twitter":{"attributes":{"rel":"me"}}})",
         nullptr,
         R"({ "type": "share", "platforms": [ "twitter" ], "link": { "url": "https:\/\/shop.test\/", "attributes": { "rel": "me" } }, "twitter": { } })"},
        // no "link": the block's attributes reach every platform, also one without a member
        {R"("platforms":["twitter","linkedin"],"url":"https://shop.test/","attributes":{"class":"c"},"twitter":"x"})",
         nullptr,
         R"({ "type": "share", "platforms": [ "twitter", "linkedin" ], "url": "https:\/\/shop.test\/", "attributes": { "class": "c" }, "twitter": { "attributes": { "class": "c" } }, "linkedin": { "attributes": { "class": "c" } } })"},
        // personalised texts, each only when not empty
        {R"("platforms":[],"label":"Hi {$name}","description":"{$none}"})", R"({"name":"Ann","none":""})",
         R"({ "type": "share", "platforms": [ ], "label": "Hi Ann", "description": "{$none}" })"},
    };
    for (auto const& c : cases) {
        Document document(json(page(std::string(R"({"type":"share",)") + c.block)));
        auto written = c.data ? document.personalize(json(c.data))->json() : document.json();
        EXPECT_EQ(written.get("content").get("blocks").get(0).str(), c.expected) << c.block;
    }
}

TEST(ShareBlock, LinkModifierChangesOneIcon) {
    std::string share = R"({"type":"share","platforms":["twitter","facebook"],"link":"https://shop.test/"})";
    Rewriter rewriter;
    auto modified = Document(json(page(share))).modify(rewriter);
    // The addresses seen here already contain the share host, so the modifier's search for
    // "fb.test" finds the Facebook icon's address although the shared page is on shop.test.
    ASSERT_EQ(rewriter.seen.size(), 2u);
    Files files;
    Parsed parsed(html(files, *modified).text);
    EXPECT_EQ(parsed.attr("(" + table + "//a)[1]", "href"), "https://tw.test/intent/tweet/?url=https%3a%2f%2fshop.test%2f");
    EXPECT_EQ(parsed.attr("(" + table + "//a)[2]", "href"), "https://track.test/fb");
    // the changed attributes are written back to the platforms
    JSON::Value written = modified->json().get("content").get("blocks").get(0);
    EXPECT_EQ(written.get("twitter").str(), R"({ "attributes": { "data-t": "1" } })");
    // The new address belongs to one icon. The link shared by all platforms must stay, or the
    // Twitter icon would change as well.
    EXPECT_EQ(written.get("link").str(), "https://shop.test/");
}

namespace {

// the message read by Python's email package: PNG parts by Content-ID, every "cid:" of
// the HTML part resolved; prints the number of parts and of references
std::string checkEmbedded(std::string const& text) {
    Testing::TempDir dir;
    // The stream is a temporary, closed and flushed at the end of the statement, so the file is
    // complete before Python opens it. Binary mode keeps the message's line endings as they are.
    std::ofstream(dir.file("m.eml"), std::ios::binary) << text;
    std::ofstream(dir.file("check.py")) << R"PY(
import email, email.policy, re, sys
m = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=email.policy.default)
ids, html = [], ""
for part in m.walk():
    if part.get_content_maintype() == "image":
        ids.append(part["Content-ID"].strip("<>"))
        assert part.get_content().startswith(b"\x89PNG"), part["Content-ID"]
    elif part.get_content_type() == "text/html":
        html = part.get_content()
assert len(ids) == len(set(ids)), ids
cids = re.findall(r'src="cid:([^"]+)"', html)
for cid in cids:
    assert cid in ids, (cid, ids)
print(len(ids), len(cids))
)PY";
    int status = 0;
    // A failed assertion in the script ends it with a non-zero status, checked below. The script
    // does not complain about an image part that nothing refers to; callers find that by comparing
    // the two numbers. The result ends with the newline of print, hence "3 6\n".
    std::string out = Testing::capture("/usr/bin/python3 " + dir.file("check.py") + " " + dir.file("m.eml"), &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

// The checks look only at the start of the data, so the signature and a few letters are enough;
// this is no picture that could be displayed. The hex escape \x89 ends before "P" because that is
// no hex digit.
std::string const png = std::string("\x89PNG\r\n\x1a\n", 8) + "icon";

} // namespace

TEST(SocialBlocks, EmbeddedIcons) {
    Files files;
    for (char const* name : {"twitter", "facebook", "linkedin"}) files.add(icons + "Rounded/" + name + ".png", png);
    // Two icons per block make six references. Twitter occurs in all three blocks and Facebook in
    // two, so three different files remain and each must be embedded once.
    std::string blocks = R"({"type":"follow","platforms":{"twitter":"a","facebook":"b"}},
        {"type":"follow","platforms":{"twitter":"c","linkedin":"d"}},
        {"type":"share","platforms":["twitter","facebook"],"link":"https://shop.test/"})";
    // Flags::trackingImage is the bit that requests embedded icons here; without it the images
    // keep their remote addresses, as the second half of the test shows.
    Output out = message(files, Document(json(page(blocks))), Flags::trackingImage);
    EXPECT_TRUE(out.errors.empty()) << out.errors.front();
    // three icons, six references
    EXPECT_EQ(checkEmbedded(out.text), "3 6\n");
    // Any icon address left in the message would mean an image that still points to the server
    // instead of to an embedded part.
    EXPECT_EQ(out.text.find(icons), std::string::npos);

    // without the embedding bit, or in a web rendering, nothing is fetched
    for (unsigned flags : {0u, unsigned(Flags::trackingImage | Flags::web)}) {
        Files none;
        Output plain = html(none, Document(json(page(blocks))), flags | Flags::noInlining);
        EXPECT_TRUE(none.asked.empty()) << flags;
        EXPECT_EQ(Parsed(plain.text).attr("(" + table + "//img)[1]", "src"), icons + "Rounded/twitter.png");
    }
}

TEST(SocialBlocks, IconFetchErrors) {
    Files files;
    // Twitter's icon is available, so the first block must report exactly one error, for the other
    // icon, even though a sibling was fetched.
    files.add(icons + "Rounded/twitter.png", png);
    // reported whatever the lenient bit
    for (auto const& [block, error] : {
             std::pair{R"({"type":"follow","platforms":{"twitter":"a","missing":"b"}})",
                       "Follow: Unable to retrieve image http://icons.test/Rounded/missing.png"},
             std::pair{R"({"type":"share","platforms":["missing"],"icon":{"type":"SQUARE"}})",
                       "Share: Unable to retrieve image http://icons.test/Square/missing.png"}}) {
        // The lenient bit covers errors met while generating the output, as IconNeverFetched
        // shows, but not a failed fetch: both rounds expect the same single error.
        for (unsigned lenient : {0u, unsigned(Flags::lenient)}) {
            Output out = message(files, Document(json(page(block))), Flags::trackingImage | lenient);
            ASSERT_EQ(out.errors.size(), 1u) << block;
            EXPECT_EQ(out.errors.front(), error);
        }
    }
}

namespace {

// A minimal outermost context that lets a test create an element directly, without a Document.
// That leaves out the fetching of images, which is the state IconNeverFetched needs.
class Top : public Context {
public:
    bool nested() const override { return false; }
    int width() const override { return 580; }
    Responsive::Version const& version() const override { return version_; }

private:
    Responsive::Version version_{28};
};

// puts the loopback icon base back when the test ends
struct IconBase {
    // configure() replaces the whole set of hosts, so the test hosts are filled in first and just
    // the icon base is changed.
    explicit IconBase(std::string const& base) {
        Platform::Hosts hosts = testHosts();
        hosts.icons = base;
        Platform::Base::configure(hosts);
    }
    // The destructor also runs when an ASSERT leaves the test early or an exception passes
    // through. Otherwise later tests would look for their icons at the server's address instead of
    // at icons.test.
    ~IconBase() { Platform::Base::configure(testHosts()); }
};

} // namespace

// An embedding generator whose icon never arrived fails the message unless lenient.
TEST(SocialBlocks, IconNeverFetched) {
    auto context = std::make_shared<Top const>();
    for (auto const& [block, error] : {
             std::pair{R"({"type":"follow","platforms":{"twitter":"a"}})", "Follow: Unable to retrieve image http://icons.test/Rounded/twitter.png"},
             std::pair{R"({"type":"share","platforms":["twitter"]})", "Share: Unable to retrieve image http://icons.test/Rounded/twitter.png"}}) {
        auto element = Element::create(context, json(block));
        // The element announces one image to fetch. The test does not supply it, so the generator
        // below starts without its icon.
        EXPECT_EQ(element->images(), 1u);
        MIME mime;
        try {
            // The inner prepare() builds the generator and the outer one adds its images to the
            // message; either may throw within this block. The line after it is reached only if
            // neither did.
            element->prepare(nullptr, Flags::trackingImage)->prepare(mime);
            ADD_FAILURE() << "no error for " << block;
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), error);
        }
        // The same message object is used again, so the empty list also shows that the failed
        // attempt above added nothing.
        element->prepare(nullptr, Flags::trackingImage | Flags::lenient)->prepare(mime);
        EXPECT_TRUE(mime.embedded().empty());
    }
}

// Icons fetched from the Python resource server on 127.0.0.1 and embedded into a message.
TEST(SocialBlocks, IconsFromTheResourceServer) {
    Server& server = Server::instance();
    ASSERT_TRUE(server.ready());
    // This must come before the documents are rendered, and the object must live to the end of the
    // test, because the missing icon further down is looked up at the server too.
    IconBase base(server.url("/icons/"));
    // Four references but three files, since both blocks use Twitter's icon; hence "3 4\n" below.
    std::string blocks = R"({"type":"follow","icon":{"type":"square"},"platforms":{"twitter":"a","facebook":"b"}},
        {"type":"share","icon":{"type":"square"},"platforms":["twitter","linkedin"],"link":"https://shop.test/"})";
    std::string text = Document(json(page(blocks))).mimeString(Restrictions(), Flags::trackingImage);
    EXPECT_EQ(checkEmbedded(text), "3 4\n");
    // At least one request, not exactly one: the server object is shared, so its counter need not
    // start at zero here.
    EXPECT_GE(server.hits("/icons/Square/linkedin.png"), 1);
    // a missing icon is the rendering's error
    try {
        // No style is given, so the default folder "Rounded" appears in the expected address.
        // mimeString() throws the error, where the html() and message() helpers collect errors in
        // a list.
        Document(json(page(R"({"type":"follow","platforms":{"missing":"a"}})"))).mimeString(Restrictions(), Flags::trackingImage);
        ADD_FAILURE() << "no error";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "Follow: Unable to retrieve image " + server.url("/icons/Rounded/missing.png"));
    }
}

TEST(FollowBlock, LabelTemplateErrors) {
    Files files;
    Document document(json(page(R"({"type":"follow","label":"Hi {if}","platforms":{"twitter":"a"}})")));
    // The incomplete "{if}" does not make personalising fail at this point; the error surfaces
    // when the result is rendered, so one personalised document serves both renderings.
    auto personal = document.personalize(json(R"({"name":"Ann"})"));
    Output strict = html(files, *personal);
    ASSERT_EQ(strict.errors.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(strict.errors.front().rfind("Personalization: ", 0), 0u) << strict.errors.front();
    Output lenient = html(files, *personal, Flags::noInlining | Flags::lenient);
    EXPECT_TRUE(lenient.errors.empty());
    // In the lenient rendering the label falls back to its source text, so the recipient's copy
    // shows "{if}" literally instead of losing the label.
    EXPECT_EQ(Parsed(lenient.text).text(table + "/tr[1]/td"), "Hi {if}");
}
