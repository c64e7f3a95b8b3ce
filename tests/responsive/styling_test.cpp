#include <gtest/gtest.h>
#include <map>
#include <string>
#include "responsive/html/dom.h"
#include "responsive/elements/styling.h"

using namespace Tavolen;
using Responsive::Version;
using Properties = std::map<std::string, std::string>;

namespace {

JSON::Value json(char const* text) { return JSON::Parsed(text).value(); }

// what the helper wrote into a fresh element: its inline style and its attributes
struct Written {
    Properties css;
    Properties attributes;
};

template <class Apply>
Written write(Apply&& apply) {
    Html::Dom::Document document;
    Html::Dom::Element element = document.createElement("td");
    apply(element);
    Written result;
    if (auto const* css = element.inlineCss()) result.css = css->properties();
    for (xmlAttr* a = element.node()->properties; a; a = a->next) {
        auto value = element.attribute(reinterpret_cast<char const*>(a->name));
        result.attributes[reinterpret_cast<char const*>(a->name)] = value.value_or("");
    }
    return result;
}

TEST(Font, DefaultsAndVersions) {
    struct Case {
        char const* font;
        unsigned version;
        Properties expected;
    };
    Case const cases[] = {
        {"{}", 17,
         {{"font-family", "Arial, Helvetica, sans-serif"}, {"color", "#000000"}, {"line-height", "1em"}}},
        {"null", 0,
         {{"font-family", "Arial, Helvetica, sans-serif"}, {"color", "#000000"}, {"line-height", "1em"}}},
        {"{}", 18, {}},
        {"{}", 28, {}},
        // no weight or style up to 17, even when given
        {R"({"weight":"bold","style":"italic","size":14,"family":"Georgia","color":null})", 17,
         {{"font-family", "Georgia"}, {"color", "#000000"}, {"line-height", "1em"}, {"font-size", "14"}}},
        {R"({"weight":700,"style":"italic","size":"14px","line-height":1.5})", 28,
         {{"font-weight", "700"}, {"font-style", "italic"}, {"font-size", "14px"}, {"line-height", "1.5"}}},
        {R"({"lineHeight":"2em","line-height":"3em"})", 28, {{"line-height", "2em"}}},
        {R"(["family"])", 28, {}},
    };
    for (auto const& c : cases) {
        Version version(c.version);
        Responsive::Font font(json(c.font), version);
        EXPECT_EQ(write([&](auto& e) { font.css(e); }).css, c.expected) << c.font << " v" << c.version;
    }
}

TEST(Background, ColourSources) {
    struct Case {
        char const* json;
        Properties expected;
    };
    Case const cases[] = {
        {R"({"background":{"color":"#111"},"backgroundColor":"#222"})", {{"background-color", "#111"}}},
        {R"({"background":{"color":null},"background-color":"#333"})", {{"background-color", "#333"}}},
        {R"({"background":"red","backgroundColor":"#444"})", {{"background-color", "#444"}}},
        {R"({"backgroundColor":null,"background-color":"#555"})", {}},
        {R"({"backgroundColor":""})", {}},
        {R"({})", {}},
        {R"("text")", {}},
    };
    for (auto const& c : cases) {
        Responsive::Background background(json(c.json));
        EXPECT_EQ(write([&](auto& e) { background.css(e); }).css, c.expected) << c.json;
    }
    // an empty text removes a colour set before
    Responsive::Background clear(json(R"({"backgroundColor":""})"));
    auto written = write([&](auto& e) {
        e.css("background-color", "#fff");
        clear.css(e);
    });
    EXPECT_TRUE(written.css.empty());
}

TEST(AdvancedProperties, CssAndAttributesStayApart) {
    Responsive::AdvancedProperties properties(
        json(R"({"css":{"color":"red","margin":null,"width":10},"attributes":{"title":"t","align":null,"data-n":3}})"));
    auto written = write([&](auto& e) {
        e.attribute("title", "old");
        properties.css(e);
        properties.attributes(e);
    });
    EXPECT_EQ(written.css, (Properties{{"color", "red"}, {"width", "10"}}));
    EXPECT_EQ(written.attributes, (Properties{{"title", "t"}, {"data-n", "3"}}));

    Responsive::AdvancedProperties none(json(R"({"css":"color:red","attributes":[1]})"));
    auto nothing = write([&](auto& e) {
        none.css(e);
        none.attributes(e);
    });
    EXPECT_TRUE(nothing.css.empty());
    EXPECT_TRUE(nothing.attributes.empty());
}

TEST(NonEmpty, OnlyNonEmptyValues) {
    Responsive::NonEmpty building;
    building.set("a", std::string());
    building.set("b", json("[]"));
    building.set("c", json("{}"));
    building.set("d", JSON::Value());
    building.set("e", json("\"\""));
    EXPECT_EQ(building.json().type(), fjson_type_null);
    building.set("f", JSON::Value(false));
    building.set("g", JSON::Value(0));
    building.set("h", std::string("x"));
    JSON::Value shared = json("[1]");
    building.set("i", shared);
    building.set("h", std::string("y"));
    EXPECT_STREQ(building.json().c_str(), R"({ "f": false, "g": 0, "h": "y", "i": [ 1 ] })");
    // the value is shared, not copied
    shared.append(JSON::Value(2));
    EXPECT_EQ(building.json().get("i").size(), 2u);

    // a value that is not an object is dropped at the first member
    Responsive::NonEmpty over(JSON::Value("text"));
    over.set("a", std::string("1"));
    EXPECT_STREQ(over.json().c_str(), R"({ "a": "1" })");
}

TEST(CamelCase, LookupAndTrainCase) {
    JSON::Value both = json(R"({"replyTo":null,"reply-to":"a@b"})");
    JSON::Value train = json(R"({"reply-to":"a@b"})");
    EXPECT_EQ(Responsive::CamelCase(both).get("replyTo").type(), fjson_type_null);
    EXPECT_STREQ(Responsive::CamelCase(train).get("replyTo").c_str(), "a@b");
    EXPECT_EQ(Responsive::CamelCase(json(R"([{"replyTo":1}])")).get("replyTo").type(), fjson_type_null);
    EXPECT_EQ(Responsive::CamelCase(json(R"({})")).get("replyTo").type(), fjson_type_null);

    EXPECT_EQ(Responsive::TrainCase("backgroundColor").str(), "background-color");
    EXPECT_EQ(Responsive::TrainCase("lineHeight").str(), "line-height");
    EXPECT_EQ(Responsive::TrainCase("ABC").str(), "-a-b-c");
    EXPECT_EQ(Responsive::TrainCase("plain").str(), "plain");
}

} // namespace
