#include <gtest/gtest.h>
#include <cstdio>
#include <random>
#include <string>
#include <vector>
#include "responsive/html/url.h"
#include "fixture.h"

using Tavolen::Html::Url;

namespace {

std::string written(std::string const& text) { return Url(text).str(); }

TEST(Url, Errors) {
    struct Case {
        std::string text;
        char const* error;
    };
    Case const cases[] = {
        {"", "Empty url supplied"},
        {"example.com/path", "No protocol is set"},
        {"ftp://example.com/", "Unknown protocol"},
        {"mailto:someone@example.com", "Unknown protocol"},
        {"http:/example.com", "Invalid protocol separator"},
        {"http:", "Invalid protocol separator"},
        // a protocol after the fragment does not count
        {"example#http://x", "No protocol is set"},
        // the text ends at a NUL byte
        {std::string("http\0://x", 9), "No protocol is set"},
    };
    for (auto const& c : cases) {
        try {
            Url url(c.text.data(), c.text.size());
            ADD_FAILURE() << c.text << " parsed";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), c.error) << c.text;
        }
    }
}

TEST(Url, WrittenBackNormalised) {
    struct Case {
        char const* text;
        char const* expected;
    };
    Case const cases[] = {
        {"HTTPS://Example.COM", "https://example.com"},
        {"http://example.com/", "http://example.com"},
        {"http://example.com?q=1", "http://example.com/?q=1"},
        {"http://example.com:8080/x", "http://example.com:8080/x"},
        {"http://example.com:0/x", "http://example.com/x"},
        {"http://example.com:abc/x", "http://example.com/x"},
        {"http://example.com:99999", "http://example.com:34463"},
        {"http://example.com:-1", "http://example.com:65535"},
        {"http://user:pass@example.com/", "http://user:pass@example.com"},
        {"http://user@example.com/a", "http://user@example.com/a"},
        {"http://:secret@example.com/a", "http://example.com/a"},
        {"http://example.com/?a=1&b&c=3", "http://example.com/?a=1&c=3"},
        {"http://example.com/?a=1&a=2", "http://example.com/?a=1&a=2"},
        {"http://example.com/?&&a=", "http://example.com/?a="},
        {"http://example.com/?x=b+c%2Fd", "http://example.com/?x=b+c%2fd"},
        {"http://example.com/?x=%41%e9", "http://example.com/?x=A%e9"},
        {"http://example.com/?k-._~=a*b", "http://example.com/?k-._~=a%2ab"},
        {"http://example.com/a b/%20c", "http://example.com/a%20b/%20c"},
        {"http://example.com/p#frag ment", "http://example.com/p#frag ment"},
        {"http://example.com#a#b", "http://example.com/#a#b"},
        {"http://example.com/a@b/c", "http://example.com/a@b/c"},
        {"http://example.com?a@b=c", "http://example.com/?a%40b=c"},
        {"http:///x", "http:///x"},
        // bracketed IPv6 literals are not recognised: the first ":" ends the host
        {"http://[::1]:80/", "http://["},
        // a "%" too near the end goes with what follows it
        {"http://example.com/?a=x%4", "http://example.com/?a=x"},
        {"http://example.com/?a=x%", "http://example.com/?a=x"},
    };
    for (auto const& c : cases) EXPECT_EQ(written(c.text), c.expected) << c.text;
}

TEST(Url, Parts) {
    Url url(std::string("http://u:p:q@Host.Example:81/a/b?x=1&y=%20&x=3#f#g"));
    EXPECT_EQ(url.protocol, "http");
    EXPECT_EQ(url.user, "u");
    EXPECT_EQ(url.password, "p:q");
    EXPECT_EQ(url.host, "host.example");
    EXPECT_EQ(url.port, 81);
    EXPECT_EQ(url.path, "a/b");
    EXPECT_EQ(url.fragment, "f#g");
    ASSERT_EQ(url.vars.size(), 3u);
    EXPECT_EQ(url.vars.values("x"), (std::list<std::string>{"1", "3"}));
    EXPECT_EQ(url.vars.values("y"), (std::list<std::string>{" "}));

    // removing a name takes every variable of it; new ones go to the end
    EXPECT_EQ(url.vars.remove("x"), 2u);
    EXPECT_TRUE(url.vars.add("x=a+b"));
    EXPECT_FALSE(url.vars.add("novalue"));
    EXPECT_TRUE(url.vars.add("z", std::string("1%2F2")));
    EXPECT_EQ(url.str(), "http://u:p:q@host.example:81/a/b?y=+&x=a+b&z=1%2f2#f#g");

    // a copy keeps its own index
    Url copy = url;
    copy.vars.remove("y");
    EXPECT_EQ(url.vars.values("y").size(), 1u);
    EXPECT_EQ(copy.vars.size(), 2u);
    EXPECT_EQ(copy.vars.values("z"), (std::list<std::string>{"1/2"}));
}

// Decoding against Python's unquote_plus on random texts of plain bytes, "+" and valid
// escapes in both letter cases.
TEST(Url, DecodingAgreesWithPython) {
    std::mt19937 random(20261216);
    std::vector<std::string> texts;
    static char const hex[] = "0123456789abcdefABCDEF";
    for (int n = 0; n < 200; ++n) {
        std::string text;
        int length = random() % 24;
        for (int i = 0; i < length; ++i) {
            switch (random() % 4) {
            case 0:
                text.push_back('%');
                text.push_back(hex[random() % 22]);
                text.push_back(hex[random() % 22]);
                break;
            case 1: text.push_back('+'); break;
            default: {
                char c = char(0x20 + random() % 0x5f);
                if (c == '%') c = '!';
                text.push_back(c);
            }
            }
        }
        texts.push_back(text);
    }
    Testing::TempDir dir;
    std::string input = dir.file("input");
    FILE* out = std::fopen(input.c_str(), "w");
    ASSERT_TRUE(out);
    for (auto const& text : texts) std::fprintf(out, "%s\n", text.c_str());
    std::fclose(out);
    int status = 0;
    std::string decoded = Testing::capture(
        "/usr/bin/python3 -c 'import sys, urllib.parse\n"
        "for line in open(sys.argv[1], encoding=\"latin-1\"):\n"
        "    sys.stdout.write(urllib.parse.unquote_plus(line.rstrip(\"\\n\"), encoding=\"latin-1\").encode(\"latin-1\").hex() + \"\\n\")' " +
            input,
        &status);
    ASSERT_EQ(status, 0);
    std::size_t pos = 0;
    for (auto const& text : texts) {
        std::size_t end = decoded.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string expected = decoded.substr(pos, end - pos);
        pos = end + 1;
        std::string ours = Url::decode(text);
        std::string hexed;
        for (unsigned char c : ours) {
            char buffer[3];
            std::snprintf(buffer, sizeof buffer, "%02x", c);
            hexed += buffer;
        }
        EXPECT_EQ(hexed, expected) << text;
    }
}

} // namespace
