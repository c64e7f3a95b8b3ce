// The HTML of an editable message as a tree: the walks over nodes, links (also inside
// conditional comments) and images, CSS inlining, and what each does to the HTML text
// and the signing state.
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>
#include "mail/message.h"
#include "responsive/html/dom.h"

using namespace Tavolen;
using Mail::Message;

namespace {

std::string const page =
    "<html><head><title>t</title></head><body>"
    "<p><a href=\"https://one.example/\">one <img src=\"in-link.png\"></a></p>"
    "<a href=\"https://outer.example/\">outer</a>"
    "<!--[if mso]><table><tr><td><a href=\"https://mso.example/\">mso</a><img src=\"mso.png\"></td></tr>"
    "</table><![endif]-->"
    "<!-- a plain comment <a href=\"https://plain.example/\">p</a> -->"
    "<!--[if mso]><p>no link</p><![endif]-->"
    "<img src=\"body.png\">"
    "</body></html>";

std::vector<std::string> attributes(Html::Dom::Node const& node, char const* name) {
    auto value = node.attribute(name);
    return {value ? *value : std::string()};
}

// the text of every comment of the message's HTML, in order
std::vector<std::string> comments(Message& message) {
    std::vector<std::string> out;
    message.nodes([&](Html::Dom::Node& node) {
        if (node.isComment()) out.push_back(node.content());
        return true;
    });
    return out;
}

} // namespace

TEST(MessageHtml, WithoutHtmlNothingHappens) {
    Message message;
    message.text(std::string("plain only"));
    int signing = message.signing();
    int calls = 0;
    EXPECT_FALSE(message.nodes([&](Html::Dom::Node&) { return ++calls, true; }));
    EXPECT_FALSE(message.hyperlinks([&](Html::Dom::Node&) { ++calls; }));
    EXPECT_FALSE(message.images([&](Html::Dom::Node&) { ++calls; }));
    EXPECT_FALSE(message.inlinize());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(message.signing(), signing);
    EXPECT_TRUE(message.htmlCurrent());
    EXPECT_EQ(message.html(), nullptr);
}

TEST(MessageHtml, LinksAlsoInsideConditionalComments) {
    Message message;
    message.html(page.data(), page.size(), true);
    std::vector<std::string> seen;
    ASSERT_TRUE(message.hyperlinks([&](Html::Dom::Node& node) {
        seen.push_back(attributes(node, "href")[0]);
        if (seen.back() == "https://mso.example/") node.attribute("href", "https://changed.example/");
    }));
    // the one inside the conditional comment, not the one in a plain comment
    EXPECT_EQ(seen, (std::vector<std::string>{"https://one.example/", "https://outer.example/", "https://mso.example/"}));
    EXPECT_FALSE(message.htmlCurrent());

    auto texts = comments(message);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0].rfind("[if mso]>", 0), 0u) << texts[0];
    EXPECT_NE(texts[0].find("https://changed.example/"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[0].find("https://mso.example/"), std::string::npos);
    EXPECT_EQ(texts[0].substr(texts[0].size() - 9), "<![endif]");
    EXPECT_EQ(texts[1], " a plain comment <a href=\"https://plain.example/\">p</a> ");
    // every conditional comment is rewritten, with or without links
    EXPECT_EQ(texts[2], "[if mso]><p>no link</p><![endif]");
    // the change reaches the HTML text when it is read
    std::string html = message.html();
    EXPECT_NE(html.find("https://changed.example/"), std::string::npos);
    EXPECT_TRUE(message.htmlCurrent());
}

TEST(MessageHtml, ImagesOutsideConditionalCommentsAndNoLinkInsideALink) {
    Message message;
    message.html(page.data(), page.size(), true);
    std::vector<std::string> seen;
    ASSERT_TRUE(message.images([&](Html::Dom::Node& node) { seen.push_back(attributes(node, "src")[0]); }));
    EXPECT_EQ(seen, (std::vector<std::string>{"in-link.png", "body.png"}));

    // the parser closes a link before the next one opens: nest one through the tree
    seen.clear();
    ASSERT_TRUE(message.hyperlinks([&](Html::Dom::Node& node) {
        std::string href = attributes(node, "href")[0];
        seen.push_back(href);
        if (href == "https://outer.example/") Html::Dom::Element(node).append("a").attribute("href", "https://inner/");
    }));
    ASSERT_NE(std::string(message.html()).find("<a href=\"https://inner/\"></a></a>"), std::string::npos);
    seen.clear();
    ASSERT_TRUE(message.hyperlinks([&](Html::Dom::Node& node) { seen.push_back(attributes(node, "href")[0]); }));
    EXPECT_EQ(seen, (std::vector<std::string>{"https://one.example/", "https://outer.example/", "https://mso.example/"}));
}

TEST(MessageHtml, WalksRewriteTheHtmlButLeaveTheSigningState) {
    Mime::Object object(
        "From: a@example.test\r\nMessage-ID: <1@example.test>\r\nContent-Type: text/html; charset=utf-8\r\n"
        "\r\n<P CLASS=x>Hello<BR></P>\r\n");
    Message message(&object);
    ASSERT_EQ(message.signing(), 0);
    ASSERT_TRUE(message.hyperlinks([](Html::Dom::Node&) {}));
    EXPECT_EQ(message.signing(), 0);
    // the tree's serialisation, not the text that was there
    std::string html = message.html();
    EXPECT_EQ(html.find("<P CLASS=x>"), std::string::npos);
    EXPECT_NE(html.find("<p class=\"x\">Hello<br></p>"), std::string::npos) << html;

    // the callback decides the descent
    int visited = 0;
    ASSERT_TRUE(message.nodes([&](Html::Dom::Node& node) {
        ++visited;
        char const* name = node.name();
        return !(name && std::string(name) == "p");
    }));
    EXPECT_EQ(message.signing(), 0);
    EXPECT_EQ(visited, 4);  // html, body, p and the line end after it; not the text and br inside p
    EXPECT_TRUE(message.images([](Html::Dom::Node&) {}));
    EXPECT_EQ(message.signing(), 0);
}

TEST(MessageHtml, FailuresInsideAndOutsideComments) {
    Message message;
    message.html(page.data(), page.size(), true);
    // a throw inside a conditional comment ends the work on that comment only
    std::vector<std::string> seen;
    EXPECT_TRUE(message.hyperlinks([&](Html::Dom::Node& node) {
        std::string href = attributes(node, "href")[0];
        if (href == "https://mso.example/") {
            node.attribute("href", "https://before-throw.example/");
            throw std::runtime_error("callback");
        }
        seen.push_back(href);
    }));
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_NE(comments(message)[0].find("https://before-throw.example/"), std::string::npos);
    // in the document itself it reaches the caller
    EXPECT_THROW(message.images([](Html::Dom::Node&) { throw std::runtime_error("callback"); }), std::runtime_error);
}

TEST(MessageHtml, InlinizeAppliesEveryStyleElement) {
    std::string html =
        "<html><head><style>p { color: red } .b { font-weight: bold }</style></head><body>"
        "<p class=\"b\">x</p><style>p { margin: 0 }</style><div>y</div></body></html>";
    std::string text = "From: a@example.test\r\nMessage-ID: <1@example.test>\r\n"
                       "Content-Type: text/html; charset=utf-8\r\n\r\n" +
                       html;
    Mime::Object object(text.c_str());
    Message message(&object);
    ASSERT_EQ(message.signing(), 0);
    ASSERT_TRUE(message.inlinize());
    EXPECT_EQ(message.signing(), 1);
    std::string out = message.html();
    EXPECT_NE(out.find("<p class=\"b\" style=\"color:red;font-weight:bold;margin:0;\">"), std::string::npos) << out;
    EXPECT_NE(out.find("<style>p { color: red } .b { font-weight: bold }</style>"), std::string::npos);
    EXPECT_NE(out.find("<style>p { margin: 0 }</style>"), std::string::npos);
    EXPECT_NE(out.find("<div>y</div>"), std::string::npos);

    // nothing matches: still a content change
    Mime::Object plain("From: a@example.test\r\nMessage-ID: <2@example.test>\r\n"
                       "Content-Type: text/html\r\n\r\n<p>x</p>");
    Message other(&plain);
    ASSERT_TRUE(other.inlinize());
    EXPECT_EQ(other.signing(), 1);
}
