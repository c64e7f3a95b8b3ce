/*
 * Tests how JSON entries become responsive elements and what those elements write as HTML. The
 * tests build a context with a version, a nesting flag and a width, pair it with parsed JSON, and
 * look either at the parsed settings or at the output. Blocks go through prepare, which gives a
 * generator for a set of flags, and the generator then writes into a libxml2 document that XPath
 * queries inspect. Resources, images, links and conditions are replaced by small in-memory
 * classes, so nothing is fetched from a network.
 */
#include <gtest/gtest.h>
#include <libxml/xpath.h>
#include <map>
#include <string>
#include "responsive/html/dom.h"
#include "responsive/elements/element.h"
#include "responsive/elements/modifier.h"
#include "responsive/elements/resources.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

JSON::Value json(char const* text) { return JSON::Parsed(text).value(); }

class TestContext : public Context {
public:
    TestContext(std::uint64_t version, bool nested, int width) : version_(version), nested_(nested), width_(width) {}
    bool nested() const override { return nested_; }
    int width() const override { return width_; }
    Responsive::Version const& version() const override { return version_; }

private:
    Responsive::Version version_;
    bool nested_;
    int width_;
};

// The defaults describe a top-level block 580 wide at version 28. Tests override the version to
// reach older behaviour, and the other two values to imitate a column.
std::shared_ptr<Context const> context(std::uint64_t version = 28, bool nested = false, int width = 580) {
    return std::make_shared<TestContext const>(version, nested, width);
}

// A block that writes one paragraph and counts the modifiers it saw.
class TestBlock : public IndependentBlock {
public:
    using IndependentBlock::IndependentBlock;
    // Both personalize and modifyImage copy through this constructor. It hands only the base class
    // its source, so the two call counters of a copy start at 0 again.
    TestBlock(TestBlock const& source, Quillet::Data const* data) : IndependentBlock(source, data) {}
    char const* type() const override { return "heading"; }
    Pointer personalize(Quillet::Data const* data) const override { return std::make_shared<TestBlock const>(*this, data); }
    void generate(Html::Dom::Element& cell) const override { cell.append("p", "content"); }
    // Returning a new object signals a replacement, while the empty pointer from modifyLink
    // signals no change. The tests rely on this difference to see what modify passes on.
    Pointer modifyImage(ImageModifier&) const override {
        ++imageCalls;
        return std::make_shared<TestBlock const>(*this, nullptr);
    }
    Pointer modifyLink(LinkModifier&) const override {
        ++linkCalls;
        return {};
    }
    // The modify methods are const, so the counters must be mutable to record calls on a block
    // held as a pointer to const.
    mutable int imageCalls = 0;
    mutable int linkCalls = 0;
};

TEST(ElementFactory, UnknownTypesGiveDummies) {
    // An entry without a usable type still gives an element: absent, null, numeric, array and
    // unknown types, a wrongly capitalised name and a value that is no object all end as a dummy.
    char const* const entries[] = {
        R"({"text":"no type"})", R"({"type":null})", R"({"type":5})", R"({"type":"Text"})", R"({"type":"nothing"})",
        R"({"type":["text"]})", R"("not an object")",
    };
    for (char const* entry : entries) {
        JSON::Value value = json(entry);
        Element::Pointer element = Element::create(context(), value);
        ASSERT_TRUE(element) << entry;
        EXPECT_STREQ(element->type(), "dummy") << entry;
        // A dummy has no generator, so prepare gives an empty pointer that callers must test
        // before writing output.
        EXPECT_FALSE(element->prepare(nullptr, 0)) << entry;
        EXPECT_EQ(element->json().object(), value.object()) << entry;
        // a personalised copy shares what was parsed
        Element::Pointer copy = element->personalize(nullptr);
        // Comparing addresses, not contents, proves that the copy refers to the same parsed state
        // and did not parse or duplicate it.
        EXPECT_EQ(&copy->shared(), &element->shared());
    }
}

TEST(ElementFactory, KeysByVersion) {
    struct Case {
        char const* entry;
        std::uint64_t version;
        char const* key;
    };
    // The name "text" maps to "html" up to version 14 and stays "text" from 15 on. The match is
    // case-sensitive, so "Text" is kept even at 14. A number is turned into text, 12 giving "12",
    // whereas null or an absent type gives no key at all.
    Case const cases[] = {
        {R"({"type":"text"})", 14, "html"},
        {R"({"type":"text"})", 15, "text"},
        {R"({"type":"text"})", 0, "html"},
        {R"({"type":"Text"})", 14, "Text"},
        {R"({"type":"image"})", 14, "image"},
        {R"({"type":12})", 28, "12"},
        {R"({"type":null})", 28, nullptr},
        {R"({})", 28, nullptr},
    };
    for (auto const& c : cases) {
        auto key = Element::factoryKey(*context(c.version), json(c.entry));
        // The fallback text makes a missing key fail as an ordinary comparison, with the entry and
        // version in the message.
        if (c.key) EXPECT_EQ(key.value_or("(none)"), c.key) << c.entry << " v" << c.version;
        else EXPECT_FALSE(key) << c.entry;
    }
}

TEST(ElementVisibility, OutputDeviceAndClasses) {
    struct Case {
        char const* visibility;
        int output;
        int device;
        bool any;
    };
    // For output, 2 stands for "mailonly" and 1 for "webonly"; for device, 2 is "mobile" and 1
    // "desktop"; 0 means no restriction. The "client" value wins over "output" and "render", so
    // the first case gives 2 although its render says "webonly". Device and output values are
    // case-sensitive, and a bare string instead of an object restricts nothing.
    Case const cases[] = {
        {R"({"client":"mailonly","render":"webonly"})", 2, 0, false},
        {R"({"client":"webonly","output":"mailonly","render":"nothing"})", 1, 0, false},
        {R"({"output":"MailOnly","device":"Mobile"})", 0, 0, false},
        {R"({"device":"mobile","conditions":{"operator":"or"}})", 0, 2, true},
        {R"({"device":"desktop","conditions":{"operator":"AND"}})", 0, 1, false},
        {R"({"conditions":{}})", 0, 0, false},
        {R"("mailonly")", 0, 0, false},
    };
    for (auto const& c : cases) {
        Visibility visibility(json(c.visibility), 28);
        EXPECT_EQ(visibility.output, c.output) << c.visibility;
        EXPECT_EQ(visibility.device, c.device) << c.visibility;
        EXPECT_EQ(visibility.conditions.any, c.any) << c.visibility;
    }
    // The last of the three is default-constructed and stands for an element without restrictions.
    // A flags value of 0 means mail output, which is why the web-only element is refused there and
    // accepted with the web and lenient flags.
    Visibility mail(json(R"({"output":"mailonly"})"), 28), web(json(R"({"output":"webonly"})"), 28), all;
    EXPECT_TRUE(mail.enabled(0, nullptr));
    EXPECT_FALSE(mail.enabled(Flags::web, nullptr));
    EXPECT_FALSE(web.enabled(0, nullptr));
    EXPECT_TRUE(web.enabled(Flags::web | Flags::lenient, nullptr));
    EXPECT_TRUE(all.enabled(0, nullptr));

    Visibility mobile(json(R"({"device":"mobile"})"), 28), desktop(json(R"({"device":"desktop"})"), 28);
    EXPECT_STREQ(mobile.classname(*context(28, false)), "show-for-small");
    // Nesting adds a second class for mobile elements only; the desktop class is the same in a
    // column.
    EXPECT_STREQ(mobile.classname(*context(28, true)), "show-for-small hide-from-gmail");
    EXPECT_STREQ(desktop.classname(*context(28, true)), "hide-for-small");
    // Without a device the result is a null pointer, not an empty string, so callers have to check
    // it before use.
    EXPECT_EQ(all.classname(*context()), nullptr);
}

// Conditions: an empty group matches; AND needs all, OR one.
TEST(ElementVisibility, ConditionGroups) {
    // A condition with a constant answer, so that only the way the group combines its members is
    // tested.
    class Fixed : public ConditionBase {
    public:
        explicit Fixed(bool answer) : answer_(answer) {}
        bool match(Quillet::Data const*) const override { return answer_; }

    private:
        bool answer_;
    };
    auto yes = std::make_shared<Fixed const>(true), no = std::make_shared<Fixed const>(false);
    Conditions group;
    EXPECT_TRUE(group.match(nullptr));
    group.any = true;
    EXPECT_TRUE(group.match(nullptr));
    // The group is changed in place, so each expectation depends on the assignments before it. The
    // same list of one failing and one matching condition passes while any is true and fails once
    // it is false.
    group.list = {no, yes};
    EXPECT_TRUE(group.match(nullptr));
    group.any = false;
    EXPECT_FALSE(group.match(nullptr));
    group.list = {yes, yes};
    EXPECT_TRUE(group.match(nullptr));
    group.any = true;
    group.list = {no, no};
    EXPECT_FALSE(group.match(nullptr));
}

TEST(BlockSettings, MarginAndPaddingByVersion) {
    using Sides = std::array<int, 4>;  // left, right, top, bottom
    struct Case {
        char const* entry;
        std::uint64_t version;
        Sides margin;
        Sides padding;
    };
    // From version 17 margin and padding are separate. At 16 the margin of 10 takes the place of
    // the padding of 5 and the margin itself becomes 0. Inside an object, sides are converted one
    // by one: "12" gives 12, 2.9 gives 2, true gives 1 and -3 is raised to 0. As a single value
    // for all sides, 7.5, "7", -4 and an array all count as 0.
    Case const cases[] = {
        {R"({"margin":10,"padding":5})", 17, {10, 10, 10, 10}, {5, 5, 5, 5}},
        {R"({"margin":10,"padding":5})", 16, {0, 0, 0, 0}, {10, 10, 10, 10}},
        {R"({"padding":{"left":"12","top":-3,"right":2.9,"bottom":true}})", 28, {0, 0, 0, 0}, {12, 2, 0, 1}},
        {R"({"padding":7.5,"margin":-4})", 28, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {R"({"padding":"7","margin":[1]})", 28, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {R"({"margin":{"left":20,"right":30}})", 17, {20, 30, 0, 0}, {0, 0, 0, 0}},
    };
    for (auto const& c : cases) {
        TestBlock block(context(c.version), json(c.entry));
        auto const& s = block.settings();
        // The extra parentheses keep the commas of the braced list from being read as separate
        // macro arguments.
        EXPECT_EQ((Sides{s.margin.left, s.margin.right, s.margin.top, s.margin.bottom}), c.margin) << c.entry;
        EXPECT_EQ((Sides{s.padding.left, s.padding.right, s.padding.top, s.padding.bottom}), c.padding) << c.entry;
    }
}

TEST(ElementModify, ModifiersInOrder) {
    // Takes all three modifier roles at once, to show the order in which modify applies them.
    class Blocks : public BlockModifier, public ImageModifier, public LinkModifier {
    public:
        JSON::Value replaceBlock(JSON::Value const&) override { return json(R"({"type":"unknown"})"); }
        void replaceImage(Image&) override {}
        void replaceLink(Link&) override {}
    };
    class Images : public ImageModifier {
    public:
        void replaceImage(Image&) override {}
    };
    class Links : public LinkModifier {
    public:
        void replaceLink(Link&) override {}
    };
    class Nothing : public Modifier {};

    auto block = std::make_shared<TestBlock const>(context(), json(R"({"type":"heading"})"));
    Nothing nothing;
    // An empty result means that nothing was replaced and the caller keeps the element it has.
    EXPECT_FALSE(block->modify(nothing));
    Links links;
    EXPECT_FALSE(block->modify(links));
    // The link step was reached even though it changed nothing, so the empty result above comes
    // from modifyLink itself.
    EXPECT_EQ(block->linkCalls, 1);
    Images images;
    Element::Pointer changed = block->modify(images);
    ASSERT_TRUE(changed);
    EXPECT_NE(changed.get(), block.get());
    EXPECT_EQ(&changed->shared(), &block->shared());

    // the replacement of a block modifier goes on to the image and link steps
    Blocks all;
    // The block step comes first and turns the heading into a dummy, since "unknown" is no known
    // type. The image and link steps then run on that dummy, so the image counter of the original
    // block stays at the 1 left by the earlier call.
    Element::Pointer replaced = block->modify(all);
    ASSERT_TRUE(replaced);
    EXPECT_STREQ(replaced->type(), "dummy");
    EXPECT_STREQ(replaced->json().get("type").c_str(), "unknown");
    EXPECT_EQ(block->imageCalls, 1);
}

TEST(IndependentBlock, OneGeneratorPerFlags) {
    auto block = std::make_shared<TestBlock const>(context(), json(R"({})"));
    auto mail = block->prepare(nullptr, 0);
    auto web = block->prepare(nullptr, Flags::web);
    EXPECT_NE(mail, web);
    // Equal flags give back the same generator object, so repeated calls to prepare do not build a
    // new one.
    EXPECT_EQ(block->prepare(nullptr, 0), mail);
    // The cast is unchecked and relies on an independent block preparing generators derived from
    // BlockGenerator.
    EXPECT_EQ(static_cast<BlockGenerator const*>(web.get())->flags(), Flags::web);
    // a personalised copy makes generators of its own
    auto copy = block->personalize(nullptr);
    // The first generator is still held here, so its address cannot be reused and unequal pointers
    // really mean two objects.
    EXPECT_NE(copy->prepare(nullptr, 0), mail);
}

// Resources that answer from memory and record the addresses asked for.
class MemoryResources : public Resources {
public:
    // The bytes are owned by the object, but the type is kept as a bare pointer, so it must
    // outlive the file; the tests pass literals or null.
    class File : public Resource {
    public:
        File(std::string data, char const* type) : data_(std::move(data)), type_(type) {}
        char const* name() const override { return ""; }
        char const* data() const override { return data_.data(); }
        char const* type() const override { return type_; }
        std::size_t size() const override { return data_.size(); }

    private:
        std::string data_;
        char const* type_;
    };
    // The address is recorded before the lookup, so failed requests are listed too. The callback
    // runs before this returns, with a null pointer for an unknown address.
    void get(char const* url, ResourceCallback const& callback) override {
        asked.push_back(url);
        auto found = files.find(url);
        callback(found == files.end() ? nullptr : found->second);
    }
    std::map<std::string, std::shared_ptr<Resource const>> files;
    std::vector<std::string> asked;
};

class SourceImage : public ImageImpl {
public:
    explicit SourceImage(char const* src) : src_(src) {}
    // Compares the text of the name, as comparing the two pointers would not find equal strings.
    char const* attribute(char const* name) const override { return std::string(name) == "src" ? src_ : nullptr; }
    void attribute(char const*, char const*) override {}
    void removeAttribute(char const*) override {}

private:
    char const* src_;
};

TEST(Resources, DefaultsNormaliseFetchAndMeasure) {
    // the head of a PNG of 123 by 45 pixels
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x7b\0\0\0\x2d\x08\x02\0\0\0\0\0\0\0", 33);
    MemoryResources resources;
    resources.files["http://example.com/a.png"] = std::make_shared<MemoryResources::File const>(png, "image/png");
    resources.files["http://example.com/text"] = std::make_shared<MemoryResources::File const>("plain text", nullptr);

    std::vector<std::pair<std::size_t, std::size_t>> sizes;
    // The image and its source live on the stack of this lambda, which works because the callback
    // is called before dimension returns. It also keeps the sizes in the order of the calls.
    auto measure = [&](char const* src) {
        SourceImage impl(src);
        Image image(&impl);
        resources.dimension(image, [&](Dimension const& d) { sizes.emplace_back(d.width, d.height); });
    };
    measure("HTTP://Example.COM/a.png");
    measure("http://example.com/text");
    measure("not a url");
    EXPECT_EQ(sizes, (std::vector<std::pair<std::size_t, std::size_t>>{{123, 45}, {0, 0}, {0, 0}}));
    // Scheme and host are lowercased before the request, while text that is no address is passed
    // on unchanged. Both the plain text and the unknown address measure 0 by 0.
    EXPECT_EQ(resources.asked, (std::vector<std::string>{"http://example.com/a.png", "http://example.com/text", "not a url"}));
}

TEST(Links, RealLinksOnly) {
    class Address : public LinkImpl {
    public:
        explicit Address(char const* url) : url_(url) {}
        char const* url() const override { return url_; }
        void url(char const*) override {}
        char const* attribute(char const*) const override { return nullptr; }
        void attribute(char const*, char const*) override {}
        void removeAttribute(char const*) override {}
        void attributes(AttributeCallback const&) const override {}

    private:
        char const* url_;
    };
    struct Case {
        char const* url;
        bool real;
    };
    // Only the prefix with its colon excludes a mail address, so "mailto" alone counts as a link.
    // Empty addresses and fragments do not count, but "tel:1" does.
    Case const cases[] = {{"http://x", true}, {"", false}, {"#top", false}, {"mailto:a@b", false}, {"mailto", true}, {"tel:1", true}};
    for (auto const& c : cases) {
        Address impl(c.url);
        EXPECT_EQ(bool(Link(&impl, nullptr)), c.real) << c.url;
    }
}

// --- the nest of tables, checked with XPath

class Page {
public:
    Page() : document_(skeleton().data(), skeleton().size(), "utf-8", true) {}
    static std::string const& skeleton() {
        static std::string const text = "<html><body><table><tr><td id=\"main\"></td></tr></table></body></html>";
        return text;
    }

    // The returned element refers to a node owned by the document, so the page must outlive it.
    // Returning false from the callback ends the walk at the first match.
    Html::Dom::Element main() {
        xmlNode* found = nullptr;
        document_.traverse([&](Html::Dom::Node& node) {
            if (!found && node.isElement() && node.attribute("id").value_or("") == "main") found = node.node();
            return !found;
        });
        return Html::Dom::Element(Html::Dom::Node(found));
    }

    // XPath string() takes the first matching node in document order and gives empty text when
    // none matches. An expected empty value therefore cannot prove that a node exists; count does
    // that.
    std::string value(std::string const& expression) {
        xmlXPathContextPtr context = xmlXPathNewContext(document_.doc());
        xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<xmlChar const*>(("string(" + expression + ")").c_str()), context);
        // The text is copied before the result object that owns it is freed.
        std::string text = result && result->stringval ? reinterpret_cast<char const*>(result->stringval) : "";
        xmlXPathFreeObject(result);
        xmlXPathFreeContext(context);
        return text;
    }

    double count(std::string const& expression) {
        xmlXPathContextPtr context = xmlXPathNewContext(document_.doc());
        xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<xmlChar const*>(("count(" + expression + ")").c_str()), context);
        // An expression that cannot be evaluated gives -1, which no real count can equal, so it is
        // not mistaken for zero matches.
        double number = result ? result->floatval : -1;
        xmlXPathFreeObject(result);
        xmlXPathFreeContext(context);
        return number;
    }

    std::string html() const { return document_.html(); }

private:
    Html::Dom::Document document_;
};

TEST(BlockRows, TopLevelNest) {
    Page page;
    // Version 17 keeps margin and padding apart, so each can be followed to its own cell in the
    // nest.
    auto block = std::make_shared<TestBlock const>(
        context(17), json(R"({"margin":{"left":20,"right":30},"padding":4,"background":{"color":"#abc"},)"
                          R"("container":{"css":{"border":"1px solid"},"attributes":{"align":"center"}},)"
                          R"("visibility":{"device":"mobile"}})"));
    {
        auto generator = block->prepare(nullptr, Flags::dataType);
        Html::Dom::Element main = page.main();
        generator->outerrow(main);
    }
    std::string const row = "//td[@id='main']/table[@class='row show-for-small'][@data-type='heading']";
    EXPECT_EQ(page.count(row), 1) << page.html();
    std::string const marginCell = row + "/tr/td[@width='100%']";
    // The margin is written as padding of the outer cell, with the properties in alphabetical
    // order.
    EXPECT_EQ(page.value(marginCell + "/@style"), "padding-bottom:0px;padding-left:20px;padding-right:30px;padding-top:0px;");
    std::string const columns = marginCell + "/table/tr/td[@class='wrapper last']/table[@class='twelve columns show-for-small']";
    // The width is what the margins leave of the context: 580 - 20 - 30 = 530. The padding of 4 is
    // not subtracted.
    EXPECT_EQ(page.value(columns + "/@width"), "530");
    EXPECT_EQ(page.value(columns + "/@style"), "width:530px;");
    std::string const content = columns + "/tr/td[1]";
    EXPECT_EQ(page.value(content + "/@width"), "530");
    EXPECT_EQ(page.value(content + "/@align"), "center");
    // Background, container style and padding are merged into one style on the content cell.
    EXPECT_EQ(page.value(content + "/@style"),
              "background-color:#abc;border:1px solid;padding-bottom:4px;padding-left:4px;padding-right:4px;padding-top:4px;");
    EXPECT_EQ(page.value(content + "/p"), "content");
    // the expander between the two halves of a conditional comment
    EXPECT_EQ(page.value(columns + "/tr/td[1]/following-sibling::node()[1]"), "[if !mso]><!-- ");
    EXPECT_EQ(page.count(columns + "/tr/td[1]/following-sibling::node()[2][self::td][@class='expander']"), 1);
    EXPECT_EQ(page.value(columns + "/tr/td[1]/following-sibling::node()[3]"), "<![endif]");
    // XPath sees only separate comment and cell nodes, so the serialised text is searched as well
    // to prove that they join into one unbroken conditional sequence.
    EXPECT_NE(page.html().find("<!--[if !mso]><!-- --><td class=\"expander\"></td><!--<![endif]-->"), std::string::npos)
        << page.html();
}

TEST(BlockRows, DefaultsWideMarginsAndNoDataType) {
    Page page;
    auto plain = std::make_shared<TestBlock const>(context(28), json(R"({})"));
    auto wide = std::make_shared<TestBlock const>(context(28), json(R"({"margin":{"left":400,"right":400}})"));
    {
        Html::Dom::Element main = page.main();
        // Both blocks are appended to the same cell, plain first, which fixes the positions used
        // in the queries below.
        plain->prepare(nullptr, 0)->outerrow(main);
        wide->prepare(nullptr, 0)->outerrow(main);
    }
    EXPECT_EQ(page.count("//table[@data-type]"), 0);
    EXPECT_EQ(page.count("//table[@class='row']"), 2);
    std::string const zero = "padding-bottom:0px;padding-left:0px;padding-right:0px;padding-top:0px;";
    EXPECT_EQ(page.value("(//table[@class='row'])[1]/tr/td/@style"), zero);
    // The parentheses make the index count over the whole document; without them it would count
    // within each parent.
    EXPECT_EQ(page.value("(//table[@class='twelve columns'])[1]/@width"), "580");
    EXPECT_EQ(page.value("(//table[@class='twelve columns'])[1]/tr/td[1]/@style"), zero);
    // margins wider than the context leave a width of 0
    EXPECT_EQ(page.value("(//table[@class='twelve columns'])[2]/@width"), "0");
    EXPECT_EQ(page.value("(//table[@class='twelve columns'])[2]/@style"), "width:0px;");
}

TEST(BlockRows, InAColumn) {
    Page page;
    auto block = std::make_shared<TestBlock const>(
        context(17, true, 290), json(R"({"margin":{"left":20,"right":30},"visibility":{"device":"mobile"}})"));
    {
        Html::Dom::Element main = page.main();
        // In a column the block is written by cell with the width of the column, instead of by
        // outerrow.
        block->prepare(nullptr, Flags::dataType)->cell(main, 290);
    }
    std::string const outer = "//td[@id='main']/table[@width='100%']";
    EXPECT_EQ(page.count(outer), 1) << page.html();
    EXPECT_EQ(page.value(outer + "/tr/td/@style"), "padding-bottom:0px;padding-left:20px;padding-right:30px;padding-top:0px;");
    std::string const content = outer + "/tr/td/table[@width='100%']/tr/td";
    // Unlike in a top-level row, the margins of 20 and 30 do not reduce the width written here.
    EXPECT_EQ(page.value(content + "/@width"), "290");
    EXPECT_EQ(page.value(content + "/@class"), "show-for-small hide-from-gmail");
    EXPECT_EQ(page.value(content + "/p"), "content");
    // None of the row parts appear in a column, and no data-type attribute is written although its
    // flag is set.
    EXPECT_EQ(page.count("//table[@class='row'] | //*[@data-type] | //td[@class='expander'] | //td[@class='wrapper last']"), 0);
}

} // namespace
