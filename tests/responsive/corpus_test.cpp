/*
 * Checks the MyHTML fragment wrapper against saved files on disk and replays the saved fuzz
 * inputs. files() lists the inputs, read() loads each as raw bytes, and the tests loop over them
 * with the path in the failure message where they compare. The MyHTML tests rely on source
 * positions: untouched text must come out identical, and an edit must stay inside one start tag.
 * The fuzz tests compare no results, so they fail only through a crash, an exception or a check
 * inside the called code.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "fuzz/targets.h"
#include "responsive/html/myhtml.h"

namespace MyHTML = Tavolen::MyHTML;
namespace fs = std::filesystem;

namespace {

// Lists the regular files directly inside the directory, without descending. A missing directory
// throws from directory_iterator, while an empty one gives an empty list.
std::vector<fs::path> files(std::string const& directory) {
    std::vector<fs::path> result;
    for (auto const& entry : fs::directory_iterator(fs::path(POSTVANE_SOURCE_DIR) / directory))
        if (entry.is_regular_file()) result.push_back(entry.path());
    // Directory iteration order is unspecified, so sorting keeps runs and their failures in the
    // same order on every machine.
    std::sort(result.begin(), result.end());
    return result;
}

std::string read(fs::path const& path) {
    // Binary mode prevents newline translation, which would break the byte-for-byte comparisons
    // and shift source offsets.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Flattens a tree to its tag names in traversal order. Attributes are left out, so a document with
// a changed href still compares equal to the original.
std::string shape(MyHTML::Fragment& fragment) {
    std::string result;
    fragment.traverse([&](MyHTML::Node& node) {
        result += node.tagName() + " ";
        return true;
    });
    return result;
}

} // namespace

// Mail-like HTML (tables without tbody, conditional comments, entities, odd quoting,
// unclosed tags) comes back byte for byte.
TEST(MyHtmlCorpus, WritesBackUnchanged) {
    auto corpus = files("tests/fixtures/css");
    // Without this, an empty directory would let the loop run zero times and the test pass.
    ASSERT_FALSE(corpus.empty());
    for (auto const& path : corpus) {
        std::string text = read(path);
        MyHTML::Fragment fragment(MyHTML::Handle(), text);
        EXPECT_EQ(fragment.source(), text) << path;
    }
}

// A changed href replaces the start tag of its link and nothing else; the result parses
// to the same tree with the new address.
TEST(MyHtmlCorpus, ChangedHrefRewritesOnlyItsStartTag) {
    // The ampersand and double quotes need escaping inside a quoted attribute, so the address
    // survives the round trip only if writing escapes what parsing decodes.
    std::string const url = "https://changed.test/?q=1&r=\"2\"";
    for (auto const& path : files("tests/fixtures/css")) {
        std::string text = read(path);
        MyHTML::Fragment fragment(MyHTML::Handle(), text);
        MyHTML::Node link;
        fragment.traverse([&](MyHTML::Node& node) {
            // The first suitable link is kept even if the callback runs again, because a valid
            // link blocks reassignment. Virtual nodes are passed over since the test needs a start
            // tag present in the source.
            if (!link.valid() && node.tagName() == "a" && !MyHTML::virtualNode(node.node()) && node.attribute("href")) link = node;
            return !link.valid();
        });
        if (!link.valid()) continue;
        size_t begin = 0, length = 0;
        ASSERT_TRUE(MyHTML::sourceToken(link.node(), begin, length)) << path;
        MyHTML::Attribute(link.tree(), link.node(), "href") = url.c_str();
        std::string written = fragment.source();
        // Bytes after the old start tag. For x<a href="u">y</a>, begin is 1, length 12 and the
        // size 18, so tail is 5, the text y</a>.
        size_t tail = text.size() - begin - length;
        // The sizes are unsigned, so a shorter result would wrap in the subtractions below.
        ASSERT_GE(written.size(), begin + tail) << path;
        EXPECT_EQ(written.substr(0, begin), text.substr(0, begin)) << path;
        EXPECT_EQ(written.substr(written.size() - tail), text.substr(begin + length)) << path;
        std::string tag = written.substr(begin, written.size() - tail - begin);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(tag.rfind("<a ", 0), 0u) << tag;

        MyHTML::Fragment before(MyHTML::Handle(), text);
        MyHTML::Fragment after(MyHTML::Handle(), written);
        EXPECT_EQ(shape(after), shape(before)) << path;
        std::string href;
        after.traverse([&](MyHTML::Node& node) {
            // Any link with the new address counts. If none has it, href stays empty and the check
            // after the traversal fails.
            if (href.empty() && node.tagName() == "a" && node.attribute("href") && *node.attribute("href") == url) href = url;
            return true;
        });
        EXPECT_EQ(href, url) << path;
    }
}

// The saved fuzz corpora run through the same entry points as the fuzzers.
TEST(FuzzCorpus, Html5) {
    for (auto const& path : files("tests/responsive/corpus/html5")) {
        std::string data = read(path);
        Fuzz::html5(reinterpret_cast<uint8_t const*>(data.data()), data.size());
    }
}

TEST(FuzzCorpus, HtmlDom) {
    for (auto const& path : files("tests/responsive/corpus/htmlDom")) {
        std::string data = read(path);
        Fuzz::htmlDom(reinterpret_cast<uint8_t const*>(data.data()), data.size());
    }
}

TEST(FuzzCorpus, Css) {
    for (auto const& path : files("tests/responsive/corpus/css")) {
        std::string data = read(path);
        Fuzz::css(reinterpret_cast<uint8_t const*>(data.data()), data.size());
    }
}
