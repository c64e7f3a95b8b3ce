#include <gtest/gtest.h>
#include <libxml/xpath.h>
#include <string>
#include <vector>
#include "responsive/html/dom.h"
#include "responsive/document/stylesheets.h"

using namespace Tavolen;
using Responsive::Stylesheet;

namespace {

TEST(BuiltinStylesheets, RecordByVersion) {
    struct Case {
        std::uint64_t version;
        int record;
    };
    Case const cases[] = {{0, 17},  {17, 17}, {18, 18},   {19, 19},   {20, 26},
                          {26, 26}, {27, 27}, {28, 28},   {1000, 28}, {std::uint64_t(-1), 28}};
    auto const& sheets = Stylesheet::instance();
    for (auto const& c : cases) EXPECT_EQ(sheets.forVersion(c.version).record(), c.record) << c.version;
}

TEST(BuiltinStylesheets, Texts) {
    auto const& sheets = Stylesheet::instance();
    for (std::size_t i = 0; i < Stylesheet::count; ++i) {
        auto const& record = sheets.record(i);
        SCOPED_TRACE(record.record());
        bool separate = record.record() >= 26;
        EXPECT_EQ(record.mediaQueries().minified().empty(), !separate);
        std::string const& pretty = record.complete().pretty();
        std::string const& minified = record.complete().minified();
        // the media queries come first where they are separate
        EXPECT_EQ(pretty.rfind(record.mediaQueries().pretty(), 0), 0u);
        EXPECT_EQ(minified.rfind(record.mediaQueries().minified(), 0), 0u);
        EXPECT_NE(minified.find("@media only screen and (max-width:600px){"), std::string::npos);
        EXPECT_EQ(minified.find("/*"), std::string::npos);
        EXPECT_EQ(minified.find('\n'), std::string::npos);
        EXPECT_EQ(minified.find(";}"), std::string::npos);
        EXPECT_EQ(minified.find(":0px"), std::string::npos);
        EXPECT_NE(minified.find("table.radius td{"), std::string::npos);
        EXPECT_NE(minified.find("border-radius:500px"), std::string::npos);
        bool header = Stylesheet::styleText(record.record()).rfind("/* Responsive e-mail layout", 0) == 0;
        EXPECT_EQ(header, record.record() != 17);
        bool sizedButtons = minified.find("table.tiny-button") != std::string::npos;
        EXPECT_EQ(sizedButtons, record.record() <= 18);
        bool oldBody = minified.find("table[class=\"body\"]") != std::string::npos;
        EXPECT_EQ(oldBody, !separate);
    }
    std::string const current = sheets.forVersion(28).complete().minified();
    EXPECT_NE(current.find(".body .columns td.one,.body .column td.one{width:8.333333%}"), std::string::npos);
    EXPECT_NE(current.find(".body .columns td.eleven,.body .column td.eleven{width:91.666666%}"), std::string::npos);
    EXPECT_NE(current.find("img{outline:0;"), std::string::npos);
    EXPECT_NE(current.find("hr{color:#d9d9d9;background-color:#d9d9d9;height:1px;border:0}"), std::string::npos);
    EXPECT_NE(current.find("td.wrapper{padding:0 20px 0 0;"), std::string::npos);
    EXPECT_NE(sheets.forVersion(17).complete().minified().find("color:#222;"), std::string::npos);
    EXPECT_NE(sheets.forVersion(28).mediaQueries().minified().find("table.body img{width:100%}"), std::string::npos);
    EXPECT_EQ(sheets.forVersion(27).mediaQueries().minified().find("table.body img{"), std::string::npos);
}

// The pretty and the minified variant give the same rules, apart from the forms the
// minifier shortens.
TEST(BuiltinStylesheets, PrettyAndMinifiedAgree) {
    auto normal = [](std::string const& property, std::string value) {
        if (value == "0px" || (value == "none" && (property == "border" || property == "outline")))
            return std::string("0");
        for (std::size_t at; (at = value.find(", ")) != std::string::npos;) value.erase(at + 1, 1);
        if (value == "#222222") return std::string("#222");
        for (std::size_t at; (at = value.find(" 0px")) != std::string::npos;) value.replace(at, 4, " 0");
        if (value.rfind("0px ", 0) == 0) value.replace(0, 3, "0");
        return value;
    };
    for (int record : {17, 18, 19, 26, 27, 28}) {
        SCOPED_TRACE(record);
        for (std::string const& text : {Stylesheet::styleText(record), Stylesheet::mediaText(record)}) {
            Stylesheet::Parsed pretty, minified;
            pretty.append(text);
            minified.append(Stylesheet::minify(text));
            ASSERT_EQ(pretty.rules().size(), minified.rules().size());
            ASSERT_EQ(pretty.atBlocks().size(), minified.atBlocks().size());
            for (std::size_t i = 0; i < pretty.rules().size(); ++i) {
                std::string a = pretty.rules()[i]->toString(), b = minified.rules()[i]->toString();
                if (a == b) continue;
                // compare declaration by declaration after the shortening
                std::string normalised;
                std::size_t pos = 0;
                while (pos < a.size()) {
                    std::size_t colon = a.find(':', pos), end = a.find_first_of(";}", colon);
                    if (colon == std::string::npos || end == std::string::npos) {
                        normalised += a.substr(pos);
                        break;
                    }
                    normalised += a.substr(pos, colon + 1 - pos);
                    std::string value = a.substr(colon + 1, end - colon - 1);
                    bool important = value.size() > 10 && value.compare(value.size() - 10, 10, "!important") == 0;
                    if (important) value.resize(value.size() - 10);
                    while (!value.empty() && value.back() == ' ') value.pop_back();
                    std::size_t start = a.find_last_of("{;", colon);
                    normalised += normal(a.substr(start + 1, colon - start - 1), value) + (important ? "!important" : "");
                    normalised += a[end];
                    pos = end + 1;
                }
                EXPECT_EQ(normalised, b);
            }
        }
    }
}

TEST(BuiltinStylesheets, Minifier) {
    struct Case {
        char const* css;
        char const* expected;
    };
    Case const cases[] = {
        {"/* c */ a  b ,\n c > d {\n  color : red ;\n  margin: 0px 10px 0px;\n}\n", "a b,c>d{color:red;margin:0 10px 0}"},
        {"e {}\nf { }\ng{x:1}", "g{x:1}"},
        {"a { border: none; outline: none; float: none; b: 10px; c: 0px !important; }",
         "a{border:0;outline:0;float:none;b:10px;c:0!important}"},
        {"a { color: #222222; background: #2222223; }", "a{color:#222;background:#2222223}"},
        {"@media only screen and (max-width: 600px) {\n  a { b: c; }\n}\n", "@media only screen and (max-width:600px){a{b:c}}"},
        {"a { font-family: \"Helvetica\", \"Arial\", sans-serif; }", "a{font-family:\"Helvetica\",\"Arial\",sans-serif}"},
    };
    for (auto const& c : cases) EXPECT_EQ(Stylesheet::minify(c.css), c.expected) << c.css;
}

class Page {
public:
    explicit Page(std::string const& html) : document_(html.data(), html.size(), "utf-8", true) {}
    Html::Dom::Document& document() { return document_; }
    Html::Dom::Element find(char const* tag) {
        xmlNode* found = nullptr;
        document_.traverse([&](Html::Dom::Node& node) {
            if (!found && node.isElement() && std::string(node.name()) == tag) found = node.node();
            return !found;
        });
        return Html::Dom::Element(Html::Dom::Node(found));
    }
    std::string value(std::string const& expression) {
        xmlXPathContextPtr context = xmlXPathNewContext(document_.doc());
        xmlXPathObjectPtr result =
            xmlXPathEvalExpression(reinterpret_cast<xmlChar const*>(("string(" + expression + ")").c_str()), context);
        std::string text = result && result->stringval ? reinterpret_cast<char const*>(result->stringval) : "";
        xmlXPathFreeObject(result);
        xmlXPathFreeContext(context);
        return text;
    }

private:
    Html::Dom::Document document_;
};

TEST(BuiltinStylesheets, EmbedAndInline) {
    auto const& current = Stylesheet::instance().forVersion(28);
    Page page("<html><head></head><body><table class=\"body\"><tr><td><table class=\"row\"><tr><td class=\"wrapper last\">"
              "<table class=\"twelve columns\"><tr><td class=\"three\">x</td><td class=\"expander\"></td></tr></table>"
              "</td></tr></table></td></tr></table></body></html>");
    {
        Html::Dom::Element head = page.find("head");
        head.append("meta");
        current.mediaQueries().embed(head, false);
        Stylesheet::instance().forVersion(17).complete().embed(head, true);
    }
    EXPECT_EQ(page.value("/html/head/style[1]"), current.mediaQueries().minified());
    EXPECT_EQ(page.value("name(/html/head/style[1]/@*[1])"), "rel");
    EXPECT_EQ(page.value("/html/head/style[1]/@rel"), "stylesheet");
    EXPECT_EQ(page.value("name(/html/head/style[1]/@*[2])"), "type");
    EXPECT_EQ(page.value("/html/head/style[1]/@type"), "text/css");
    EXPECT_EQ(page.value("/html/head/style[2]"), Stylesheet::instance().forVersion(17).complete().pretty());
    EXPECT_EQ(page.value("name(/html/head/*[last()])"), "style");

    EXPECT_TRUE(current.parsed().inlinize(page.document()));
    std::string const style = page.value("//td[@class='three']/@style");
    EXPECT_NE(style.find("width:25%"), std::string::npos) << style;
    EXPECT_NE(page.value("//td[@class='expander']/@style").find("visibility:hidden"), std::string::npos);
    EXPECT_NE(page.value("//td[@class='wrapper last']/@style").find("padding-right:0"), std::string::npos);

    // an empty text still gets its text child
    Page empty("<html><head></head><body></body></html>");
    {
        Html::Dom::Element head = empty.find("head");
        Stylesheet::instance().forVersion(17).mediaQueries().embed(head, false);
    }
    EXPECT_EQ(empty.value("count(/html/head/style/node())"), "1");
}

} // namespace
