/*
 * Checks the INI parser through small files written to a temporary directory. Settings before the
 * first header belong to the File itself, and each accepted header opens a further Section, in
 * file order. A Handler, if given, is told of sections and settings as they are read and can stop
 * the parse by returning false. What was read before that point stays in the File.
 */
#include <gtest/gtest.h>
#include <fstream>
#include "dynamic/ini.h"
#include "fixture.h"

using namespace Tavolen::Ini;

namespace {

std::string write(Testing::TempDir const& dir, std::string const& content) {
    auto path = dir.file("settings.ini");
    // The temporary stream closes at the end of this statement, so the text is on disk when the
    // parser opens it. A second call with the same directory overwrites the file.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// records every callback and refuses the section and the key it is given
class Refuser : public Handler {
public:
    Refuser(std::string section, std::string key) : section_(std::move(section)), key_(std::move(key)) {}
    bool onSection(char const* name) override {
        // Recorded before the answer, so a refused name is the last entry in calls.
        calls.push_back("[" + std::string(name) + "]");
        return name != section_;
    }
    bool onSetting(char const* section, char const* key, char const* value) override {
        calls.push_back(std::string(section) + ":" + key + "=" + value);
        return key != key_;
    }
    std::vector<std::string> calls;

private:
    std::string section_, key_;
};

} // namespace

TEST(Ini, SyntaxTable) {
    Testing::TempDir dir;
    // Blanks around keys, values and header lines go, but those inside the brackets stay. The
    // first = splits the line, so the url keeps its later = and its semicolon. A header's name
    // runs to the last ], so [a[b]] gives a[b].
    std::string text =
        "  top = level value \r\n"
        "# a comment\r\n"
        "; another = comment\r\n"
        "\r\n"
        "url = http://host/?a=b;c=d\r\n"
        "empty =\r\n"
        "= no key\r\n"
        "top = second\r\n"
        " [ spaced name ] \r\n"
        "k = v\r\n"
        "[]\r\n"
        "e = 1\r\n"
        "[a[b]]\n"
        "x = ünïcode\n"
        "[ spaced name ]\n"
        "k = other";  // no line end at all
    File file(write(dir, text).c_str());

    EXPECT_EQ(file.name(), "");
    EXPECT_EQ(file.get("top"), "level value");  // the first occurrence wins
    EXPECT_EQ(file.get("url"), "http://host/?a=b;c=d");
    EXPECT_TRUE(file.contains("empty"));
    // A key with an empty value counts as present, so the fallback is not used.
    EXPECT_EQ(file.get("empty", "fallback"), "");
    EXPECT_EQ(file.get(std::string()), "no key");
    EXPECT_FALSE(file.contains("; another"));
    EXPECT_FALSE(file.contains("# a comment"));

    auto const& sections = file.sections();
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[0].name(), " spaced name ");
    EXPECT_EQ(sections[0].get("k"), "v");
    EXPECT_EQ(sections[1].name(), "");
    EXPECT_EQ(sections[1].get(std::string("e")), "1");
    EXPECT_EQ(sections[2].name(), "a[b]");
    EXPECT_EQ(sections[2].get("x"), "ünïcode");
    EXPECT_EQ(sections[3].name(), " spaced name ");  // a repeated header is a section of its own
    EXPECT_EQ(sections[3].get("k"), "other");
    EXPECT_EQ(sections[3].get("missing"), "");
    EXPECT_EQ(sections[3].get(std::string("missing"), "fallback"), "fallback");
}

TEST(Ini, KeysInByteOrder) {
    Section section("s");
    EXPECT_TRUE(section.add("b", "1"));
    EXPECT_TRUE(section.add("B", "2"));
    EXPECT_TRUE(section.add("a", "3"));
    EXPECT_FALSE(section.add("a", "4"));
    // Upper case sorts before lower case: B is 0x42 and a is 0x61.
    EXPECT_EQ(section.keys(), (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(section.get("a"), "3");
}

TEST(Ini, MalformedLinesFail) {
    Testing::TempDir dir;
    // A header without ], a line without = and a lone ] fail the constructor with the same text.
    for (std::string text : {"[open\n", "a = 1\njust words\n", "[\n", "]\n"}) {
        auto path = write(dir, text);
        try {
            File file(path.c_str());
            FAIL() << text;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "failed to parse file");
        }
    }
}

TEST(Ini, MissingFileIsEmpty) {
    File file("/nonexistent/postvane/settings.ini");
    EXPECT_TRUE(file.sections().empty());
    EXPECT_TRUE(file.keys().empty());
}

// The handler hears of repeated keys although the File keeps the first value, hence two calls for
// top. A refused section is not added, which leaves one; a refused setting leaves its section in
// place, so [two] exists but has no keys.
TEST(Ini, HandlerSeesEverythingAndMayRefuse) {
    Testing::TempDir dir;
    struct Case {
        char const* what;
        std::string section, key;  // what the handler refuses
        bool parsed;
        std::vector<std::string> calls;
        std::size_t sections;
        std::vector<std::string> keysOfLast;
    } cases[] = {
        {"accepts all", "none", "none", true,
         {":top=1", ":top=2", "[one]", "one:a=x", "one:a=y", "[two]", "two:secret=s", "two:b=z"}, 2, {"b", "secret"}},
        {"refuses a section", "two", "none", false,
         {":top=1", ":top=2", "[one]", "one:a=x", "one:a=y", "[two]"}, 1, {"a"}},
        {"refuses a setting", "none", "secret", false,
         {":top=1", ":top=2", "[one]", "one:a=x", "one:a=y", "[two]", "two:secret=s"}, 2, {}},
    };
    auto path = write(dir, "top = 1\ntop = 2\n[one]\na = x\na = y\n[two]\nsecret = s\nb = z\n");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Refuser handler(c.section, c.key);
        File file(&handler);
        EXPECT_EQ(file.parse(path.c_str()), c.parsed);
        EXPECT_EQ(handler.calls, c.calls);
        EXPECT_EQ(file.get("top"), "1");
        ASSERT_EQ(file.sections().size(), c.sections);
        EXPECT_EQ(file.sections().back().keys(), c.keysOfLast);
        EXPECT_EQ(file.sections().front().get("a"), "x");

        if (!c.parsed) {
            try {
                // The constructor throws where parse() returned false. The recorded calls were
                // compared earlier, so those added here do not disturb the test.
                File thrown(path.c_str(), &handler);
                FAIL();
            } catch (std::runtime_error const& e) {
                EXPECT_STREQ(e.what(), "failed to parse file");
            }
        }
    }
}

TEST(Ini, SecondParseAdds) {
    Testing::TempDir dir;
    File file;
    EXPECT_TRUE(file.parse(write(dir, "a = 1\n[s]\nb = 2\n").c_str()));
    EXPECT_TRUE(file.parse(write(dir, "a = 9\nc = 3\n[s]\nb = 4\n").c_str()));
    EXPECT_EQ(file.get("a"), "1");
    EXPECT_EQ(file.get("c"), "3");  // top-level again: the new parse starts at the file itself
    // The second [s] is not merged with the first; it becomes sections()[1].
    ASSERT_EQ(file.sections().size(), 2u);
    EXPECT_EQ(file.sections()[1].get("b"), "4");
}
