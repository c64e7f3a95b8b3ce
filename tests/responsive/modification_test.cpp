// Modified and personalised copies of documents (blocks, tracking pixel, raw HTML), the
// tracking pixel on the page, and the JSON a copy writes back.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "responsive/output/creator.h"
#include "responsive/document/document.h"
#include "responsive/html/dom.h"
#include "responsive/document/implementation.h"
#include "responsive/elements/rawhtml.h"
#include "responsive/elements/tracking.h"
#include "responsive/elements/variables.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

JSON::Value json(std::string const& text) { return JSON::Parsed(text).value(); }

// A block with one link (its "href") and a number of images.
class LinkBlock : public Dummy {
public:
    // Holds an address and nothing else: attributes read as null and writes to them are ignored,
    // so a modifier can affect a LinkBlock through url() alone.
    class Address : public LinkImpl {
    public:
        explicit Address(std::string text) : text(std::move(text)) {}
        char const* url() const override { return text.c_str(); }
        // Null is accepted and stored as an empty address, because assigning a null pointer to a
        // std::string is undefined.
        void url(char const* value) override { text = value ? value : ""; }
        char const* attribute(char const*) const override { return nullptr; }
        void attribute(char const*, char const*) override {}
        void removeAttribute(char const*) override {}
        void attributes(AttributeCallback const&) const override {}
        std::string text;
    };

    LinkBlock(std::shared_ptr<Context const> const& context, JSON::Value const& json)
        : Dummy(context, json), href_(json.get("href").str()) {}
    // Copies a block onto other data. The address is taken over as it stands, and modifyLink()
    // replaces it in the copy where needed.
    LinkBlock(LinkBlock const& source, Quillet::Data const* data) : Dummy(source, data), href_(source.href_) {}

    char const* type() const override { return "links"; }
    // Does not rewrite anything itself: the copy has the same address, and a changed one comes
    // from modifyLink().
    Pointer personalize(Quillet::Data const* data) const override { return std::make_shared<LinkBlock>(*this, data); }
    // The number comes straight from the block's JSON, so a test can claim images without having
    // any in the markup.
    std::size_t images() const override { return json().get("images").numeric(); }
    // Offers the link to the modifier and returns an empty pointer when the address is unchanged,
    // which lets the caller go on sharing this block. Otherwise it returns a changed copy; the
    // block itself is const and stays as it was.
    Pointer modifyLink(LinkModifier& modifier) const override {
        Address address(href_);
        // The link works on the local Address, so a new value set by the modifier is found in
        // address.text afterwards.
        Link link(address, std::string("label"));
        if (link) modifier.replaceLink(link);
        // Compares values, so a modifier that sets the same address again counts as having changed
        // nothing.
        if (address.text == href_) return {};
        // Passes on the block's own data, so a personalised block keeps its data when its link is
        // changed.
        auto copy = std::make_shared<LinkBlock>(*this, data());
        copy->href_ = address.text;
        return copy;
    }
    std::string const& href() const { return href_; }

private:
    std::string href_;
};

// a document whose blocks are link blocks made from "content"."blocks"
std::shared_ptr<DocumentImplementation const> withLinkBlocks(std::string const& text) {
    // Parsed as an ordinary document first, to obtain the settings such as "tracking" and
    // "rewrite". The blocks are then replaced by link blocks made from the same JSON.
    Document document(json(text));
    // Refers to an object held by the local document, which therefore has to live until the copy
    // at the end has been made.
    auto const& implementation = *document.implementation();
    std::vector<Element::Pointer> blocks;
    JSON::Value list = json(text).get("content").get("blocks");
    for (std::size_t i = 0; i < list.size(); ++i)
        blocks.push_back(std::make_shared<LinkBlock>(implementation.readOnly(), list.get(int(i))));
    return std::make_shared<DocumentImplementation const>(implementation, Elements(std::move(blocks)));
}

// Fails loudly on a wrong assumption: at() throws for an index out of range, and the cast to a
// reference throws if the block is not a LinkBlock.
std::string href(DocumentImplementation const& implementation, std::size_t index) {
    return dynamic_cast<LinkBlock const&>(*implementation.blocks().list().at(index)).href();
}

// Overrides nothing, so it stands for a modifier that asks for neither links nor images.
class Nothing : public Modifier {};

class PixelChanger : public ImageModifier {
public:
    void replaceImage(Image& image) override {
        // The old address is recorded before it is overwritten, so the list shows what was offered
        // and in which order.
        seen.push_back(image.attribute("src"));
        image.attribute("src", "http://t/changed.gif");
    }
    std::vector<std::string> seen;
};

class Rewriter : public LinkModifier {
public:
    void replaceLink(Link& link) override {
        // Matches the complete address, so other links pass through unchanged and their blocks can
        // stay shared.
        if (std::string(link.url()) == "http://change/") link.url("http://changed/");
    }
};

// Renders a document into a page and returns its HTML. The creator writes into the local page, so
// the text is read after creator->run() and after resources.run() has dealt with any downloads.
// The error callback also writes to a local and must come before the return.
std::string renderHtml(std::shared_ptr<DocumentImplementation const> implementation, unsigned flags) {
    Html::Dom::Document page = emptyPage();
    DefaultResources resources{Restrictions()};
    std::list<std::string> errors;
    auto* creator = new HTMLCreator(&resources, page, std::move(implementation), flags,
                                    [&](Errors const& list) { errors = list; });
    creator->run();
    resources.run();
    EXPECT_TRUE(errors.empty()) << errors.front();
    return page.html();
}

TEST(ResponsiveTracking, StoreAndImage) {
    struct Case {
        char const* tracking;
        char const* expected;
    } const cases[] = {
        {"null", "<p><b></b></p>"},
        {R"({"force":true})", "<p><b></b></p>"},
        {R"({"pixel":null})", "<p><b></b></p>"},
        {R"({"pixel":12})", "<p><b></b><img src=\"12\" width=\"1\" height=\"1\" alt=\"\"></p>"},
        {R"({"pixel":"http://t/p.gif?a=1&b=2"})",
         "<p><b></b><img src=\"http://t/p.gif?a=1&amp;b=2\" width=\"1\" height=\"1\" alt=\"\"></p>"},
        {R"("http://t/p.gif")", "<p><b></b></p>"},
    };
    for (auto const& c : cases) {
        // 14 is the length of the markup: 3 for <p>, 3 for <b>, 4 for </b> and 4 for </p>.
        Html::Dom::Document document("<p><b></b></p>", 14, "utf-8", false);
        Html::Dom::Element p(document.firstChild());
        // The image is expected as the last child of the given element, after <b>. Nothing is
        // added when the pixel is null or absent, or when the setting is no object; the number 12
        // is taken as the text "12".
        Tracking(json(c.tracking)).store(p);
        // The serialised document ends in a line break, which the table leaves out.
        EXPECT_EQ(document.html(), std::string(c.expected) + "\n") << c.tracking;
    }

    JSON::Value source = json(R"({"pixel":"http://t/p.gif","force":1})");
    // Works on a deep copy, so the writes below must not show in source; its unchanged pixel is
    // checked further down.
    TrackingImage image(source.clone(true));
    // The attribute "src" stands for the member "pixel", while other attributes use the member of
    // their own name.
    EXPECT_STREQ(image.attribute("src"), "http://t/p.gif");
    EXPECT_STREQ(image.attribute("force"), "1");
    // An absent attribute reads as an empty string and not as null.
    EXPECT_STREQ(image.attribute("title"), "");
    EXPECT_FALSE(image.changed());
    image.attribute("src", "http://t/x.gif");
    image.attribute("title", "T");
    EXPECT_TRUE(image.changed());
    // A changed member keeps its place, a new one is appended, and slashes are written escaped.
    EXPECT_EQ(image.json().str(), R"({ "pixel": "http:\/\/t\/x.gif", "force": 1, "title": "T" })");
    EXPECT_EQ(source.get("pixel").str(), "http://t/p.gif");
    // removing "src" removes the pixel
    image.removeAttribute("src");
    EXPECT_STREQ(image.attribute("src"), "");
    EXPECT_FALSE(Tracking(image.json()).hasPixel());

    // A plain string is no settings object, so it yields no address. The first attribute written
    // turns it into an object holding just that attribute.
    TrackingImage text(JSON::Value("http://t/p.gif"));
    EXPECT_STREQ(text.attribute("src"), "");
    text.attribute("alt", "a");
    EXPECT_EQ(text.json().str(), R"({ "alt": "a" })");
    Image handle(&text);
    EXPECT_TRUE(static_cast<bool>(handle));
}

// When the page adds the pixel: flag 0x04, "force", or a document without images.
TEST(ResponsiveTracking, PageRules) {
    struct Case {
        int images;
        char const* tracking;
        unsigned flags;
        bool pixel;
    } const cases[] = {
        {0, R"({"pixel":"http://t/p.gif"})", 0, true},
        {2, R"({"pixel":"http://t/p.gif"})", 0, false},
        {2, R"({"pixel":"http://t/p.gif"})", 0x04, true},
        {2, R"({"pixel":"http://t/p.gif","force":true})", 0, true},
        {2, R"({"pixel":"http://t/p.gif","force":"no"})", 0, true},
        {2, R"({"pixel":"http://t/p.gif","force":1.5})", 0, true},
        {2, R"({"pixel":"http://t/p.gif","force":0.5})", 0, false},
        {2, R"({"pixel":"http://t/p.gif","force":false})", 0, false},
        {2, R"({"pixel":"http://t/p.gif","force":{}})", 0, false},
        {0, R"({"force":true})", 0x04, false},
    };
    for (auto const& c : cases) {
        // The image count goes into the block's JSON, from where LinkBlock::images() reports it to
        // the page.
        std::string text = R"({"subject":"s","tracking":)" + std::string(c.tracking) +
                           R"(,"content":{"blocks":[{"type":"links","href":"#","images":)" + std::to_string(c.images) +
                           "}]}}";
        std::string html = renderHtml(withLinkBlocks(text), c.flags);
        // Left without its closing bracket, because the inliner may add a style attribute after
        // alt.
        std::string const img = "<img src=\"http://t/p.gif\" width=\"1\" height=\"1\" alt=\"\"";
        std::size_t at = html.find(img);
        // For "force" the table expects true, "no" and 1.5 to count as set, but false, 0.5 and an
        // empty object not. Without a pixel address even flag 0x04 adds nothing.
        EXPECT_EQ(at != std::string::npos, c.pixel) << c.tracking << " " << c.flags;
        if (at == std::string::npos) continue;
        // the last child of the body, styled by the inliner like everything else
        std::size_t end = html.find('>', at);
        // From the end of the img tag the next 8 characters must be its bracket and the 7 of
        // </body>, so nothing follows the pixel.
        EXPECT_EQ(html.compare(end, 8, "></body>"), 0) << html.substr(at);
    }
}

TEST(ResponsiveModification, SharingAndTrackingPixel) {
    std::string text = R"({"tracking":{"pixel":"http://t/p.gif"},"content":{"blocks":[
        {"type":"links","href":"http://keep/"},{"type":"links","href":"http://change/"}]}})";
    Document source(withLinkBlocks(text));
    auto const& from = *source.implementation();

    // nothing asked: everything shared
    Nothing nothing;
    auto same = source.modify(nothing);
    // Comparing the lists compares the block pointers, so equality means the same objects and not
    // merely equal content.
    EXPECT_EQ(same->implementation()->blocks().list(), from.blocks().list());
    EXPECT_EQ(same->implementation()->tracking(), from.tracking());

    // a link modifier: the changed block is new, the other shared, the count kept
    Rewriter links;
    auto linked = source.modify(links);
    auto const& copy = *linked->implementation();
    ASSERT_EQ(copy.count(), from.count());
    // The first address is not the one Rewriter looks for, so modifyLink() returned an empty
    // pointer and the block is still the source's own.
    EXPECT_EQ(copy.blocks().list()[0], from.blocks().list()[0]);
    EXPECT_NE(copy.blocks().list()[1], from.blocks().list()[1]);
    EXPECT_EQ(href(copy, 1), "http://changed/");
    EXPECT_EQ(href(from, 1), "http://change/");

    // an image modifier changes the pixel of the copy only
    PixelChanger pixel;
    auto imaged = source.modify(pixel);
    // The two link blocks offer no images, so the pixel is the single image the modifier sees.
    EXPECT_EQ(pixel.seen, std::vector<std::string>{"http://t/p.gif"});
    EXPECT_EQ(imaged->implementation()->tracking()->json().get("pixel").str(), "http://t/changed.gif");
    EXPECT_EQ(from.tracking()->json().get("pixel").str(), "http://t/p.gif");
    EXPECT_EQ(imaged->json().get("tracking").get("pixel").str(), "http://t/changed.gif");
    EXPECT_EQ(source.json().get("tracking").get("pixel").str(), "http://t/p.gif");
    EXPECT_EQ(imaged->implementation()->blocks().list(), from.blocks().list());
}

TEST(ResponsiveModification, PersonalisedLinks) {
    std::string text = R"({"rewrite":{"links":[{"domain":{"equals":"shop.com"},"params":{"who":"{$name}"}}]},
        "content":{"blocks":[{"type":"links","href":"http://shop.com/a"},{"type":"links","href":"http://other.com/"}]}})";
    Document source(withLinkBlocks(text));
    auto personal = source.personalize(json(R"({"name":"Ann Lee"})"));
    // The domain matches, and {$name} gives "Ann Lee", whose space is encoded as a plus sign in
    // the query. The second link has another domain and stays as it is.
    EXPECT_EQ(href(*personal->implementation(), 0), "http://shop.com/a?who=Ann+Lee");
    EXPECT_EQ(href(*personal->implementation(), 1), "http://other.com/");
    EXPECT_EQ(href(*source.implementation(), 0), "http://shop.com/a");

    // a parameter template that does not compile fails the personalisation
    Document broken(withLinkBlocks(R"({"rewrite":{"links":[{"params":{"x":"{$a $b}"}}]},"content":{"blocks":[]}})"));
    try {
        // The document has no blocks, so the error must come from compiling the parameter template
        // and not from rewriting a link.
        broken.personalize(json("{}"));
        ADD_FAILURE() << "no error";
    } catch (std::runtime_error const& error) {
        // Tests the prefix alone, since the rest of the message is the template engine's own
        // wording.
        EXPECT_EQ(std::string(error.what()).rfind("Personalization: ", 0), 0u) << error.what();
    }
}

TEST(ResponsiveModification, RawDocuments) {
    // The two versions lie on either side of 24, where the way an img element is closed changes:
    // "/>" for 23 and ">" for 28.
    for (int version : {23, 28}) {
        SCOPED_TRACE(version);
        std::string text = R"({"version":)" + std::to_string(version) +
                           R"(,"tracking":{"pixel":"http://t/p.gif"},"rewrite":{"links":[{"params":{"who":"{$name}"}}]},)"
                           R"("content":"<p>Hi {$name} <a href=\"http://shop.com/a\">go</a><img src=\"i.png\"></p>"})";
        Document source(json(text));
        // Constructing the document does not build the tree; a personalised or modified copy does.
        EXPECT_FALSE(source.implementation()->rawHtml());

        // personalised: the content run on the data, its links rewritten
        auto personal = source.personalize(json(R"({"name":"Ann"})"));
        auto const& raw = personal->implementation()->rawHtml();
        ASSERT_TRUE(raw);
        // This rule has no domain condition, so the link gets its parameter without one:
        // who={$name} becomes ?who=Ann.
        EXPECT_EQ(raw->html(), "<p>Hi Ann <a href=\"http://shop.com/a?who=Ann\">go</a><img src=\"i.png\"" +
                                   std::string(version < 24 ? "/>" : ">") + "</p>");
        EXPECT_EQ(personal->json().get("content").str(), raw->html());
        // the page and the message take the tree's text
        std::string page = renderHtml(personal->implementation(), 0);
        EXPECT_NE(page.find("http://shop.com/a?who=Ann"), std::string::npos) << page;
        // The tracking pixel is set and the flags are 0, yet a raw document's page does not get
        // it.
        EXPECT_EQ(page.find("t/p.gif"), std::string::npos);
        std::string result = personal->html(Restrictions(), 0);
        EXPECT_NE(result.find("http://shop.com/a?who=Ann"), std::string::npos) << result;

        // a modifier that changes nothing keeps sharing the tree
        Rewriter links;
        auto modified = personal->modify(links);
        EXPECT_EQ(modified->implementation()->rawHtml(), raw);
        // the pixel is not offered, the img elements are
        PixelChanger images;
        auto imaged = personal->modify(images);
        EXPECT_EQ(images.seen, std::vector<std::string>{"i.png"});
        EXPECT_NE(imaged->implementation()->rawHtml()->html().find("changed.gif"), std::string::npos);
        // The modifier changes images, but the tracking settings are still the same shared object.
        EXPECT_EQ(imaged->implementation()->tracking(), personal->implementation()->tracking());

        // a modifier that asks for nothing still parses a document that had no tree
        Nothing nothing;
        auto parsed = source.modify(nothing);
        ASSERT_TRUE(parsed->implementation()->rawHtml());
        // The placeholder is still there, because modify() parses the content without running it
        // as a template.
        EXPECT_NE(parsed->json().get("content").str().find("Hi {$name}"), std::string::npos);
    }
    // a document without settings keeps its text: top-level text stays with libxml2 too
    Document plain(json(R"({"version":23,"content":"Dear {$name}, <b>welcome</b><!-- c --> bye"})"));
    auto plainCopy = plain.personalize(json(R"({"name":"Ann"})"));
    ASSERT_TRUE(plainCopy->implementation()->rawHtml());
    // The text before and after the elements comes back without a paragraph wrapped around it, and
    // the comment is kept.
    EXPECT_EQ(plainCopy->implementation()->rawText(false), "Dear Ann, <b>welcome</b><!-- c --> bye");
    // content that does not parse: no tree and no error
    Document empty(json(R"({"version":23,"content":""})"));
    Nothing nothing;
    // Empty content must leave the copy without a tree, both here and after personalising, and
    // neither call may throw.
    EXPECT_FALSE(empty.modify(nothing)->implementation()->rawHtml());
    EXPECT_FALSE(empty.personalize(json("{}"))->implementation()->rawHtml());
}

} // namespace
