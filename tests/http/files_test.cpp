// Static files from a document root and single files, fetched with curl: default files,
// entity tags and 304 answers, content types, and paths that leave the root.
#include <gtest/gtest.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "../support/fixture.h"
#include "served.h"

namespace {

std::string curl(std::string const& arguments) {
    return Testing::capture("curl -s --path-as-is --max-time 10 " + arguments + " 2>&1");
}

void put(std::string const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }

// the served tree: docs/ is the root, docs2/ a sibling with the same prefix
struct Tree {
    Tree() {
        mkdir(root().c_str(), 0755);
        mkdir((root() + "/sub").c_str(), 0755);
        mkdir((root() + "/leaky").c_str(), 0755);
        mkdir((dir.path() + "/docs2").c_str(), 0755);
        put(root() + "/index.html", "<p>home</p>");
        put(root() + "/PAGE.HTML", "<p>upper</p>");
        put(root() + "/style.css", "p{}");
        put(root() + "/notes.txt", "plain words\n");
        put(root() + "/a%20b.txt", "percent");
        put(root() + "/sub/data.bin", "x");
        put(dir.path() + "/secret.txt", "secret");
        put(dir.path() + "/docs2/secret.txt", "sibling secret");
        symlink((dir.path() + "/secret.txt").c_str(), (root() + "/out.txt").c_str());
        symlink((dir.path() + "/secret.txt").c_str(), (root() + "/leaky/index.html").c_str());
        symlink("notes.txt", (root() + "/in.txt").c_str());
    }
    std::string root() const { return dir.path() + "/docs"; }
    Testing::TempDir dir;
};

struct Answer {
    int status = 0;
    std::string body;
    std::string headers;
};

Answer get(std::uint16_t port, std::string const& target, std::string const& extra = "") {
    std::string out = curl("-i " + extra + " 'http://127.0.0.1:" + std::to_string(port) + target + "'");
    Answer answer;
    auto end = out.find("\r\n\r\n");
    answer.headers = out.substr(0, end);
    answer.body = end == std::string::npos ? "" : out.substr(end + 4);
    if (out.size() > 12) answer.status = std::atoi(out.c_str() + 9);
    return answer;
}

std::string field(Answer const& answer, std::string const& name) {
    auto at = answer.headers.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return answer.headers.substr(at, answer.headers.find("\r\n", at) - at);
}

} // namespace

TEST(HttpdFiles, DocumentRoot) {
    Tree tree;
    Served::Running running(tree.root());
    struct Case {
        char const* target;
        int status;
        char const* body;
        char const* type;
    } const cases[] = {
        {"/", 200, "<p>home</p>", "text/html"},
        {"/index.html?x=1", 200, "<p>home</p>", "text/html"},
        {"/PAGE.HTML", 200, "<p>upper</p>", "text/html"},
        {"/style.css", 200, "p{}", "text/css"},
        {"/notes.txt", 200, "plain words\n", "text/plain; charset=us-ascii"},
        {"/in.txt", 200, "plain words\n", "text/plain; charset=us-ascii"},
        {"/a%20b.txt", 200, "percent", nullptr},
        {"/sub/", 404, "not a real file", nullptr},
        {"/sub", 404, "not a real file", nullptr},
        {"/missing.txt", 404, "No such file or directory", nullptr},
        {"/../secret.txt", 404, "illegal path", nullptr},
        {"/sub/../../secret.txt", 404, "illegal path", nullptr},
        {"/../docs2/secret.txt", 404, "illegal path", nullptr},
        {"/out.txt", 404, "illegal path", nullptr},
        {"/leaky/", 404, "illegal path", nullptr},
        {"/../nowhere.txt", 404, "No such file or directory", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        Answer answer = get(running.port, c.target);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        if (c.type) {
            EXPECT_EQ(field(answer, "content-type"), c.type);
        }
        EXPECT_EQ(field(answer, "x-extra"), c.status == 200 ? "yes" : "");
        EXPECT_EQ(field(answer, "connection"), c.status == 200 ? "keep-alive" : "close");
    }
    // a POST is not taken by the directory: the handler answers it
    EXPECT_EQ(get(running.port, "/index.html", "-d a=b").status, 405);
}

TEST(HttpdFiles, Revalidation) {
    Tree tree;
    Served::Running running(tree.root());
    Answer first = get(running.port, "/notes.txt");
    ASSERT_EQ(first.status, 200);
    std::string tag = field(first, "etag");
    std::string modified = field(first, "last-modified");
    std::string md5 = Testing::capture("md5sum '" + tree.root() + "/notes.txt' | cut -c1-32");
    EXPECT_EQ(tag, "\"" + md5.substr(0, 32) + "\"");
    EXPECT_EQ(field(first, "cache-control"), "no-cache");
    ASSERT_FALSE(modified.empty());

    std::string both = "-H 'if-none-match: " + tag + "' -H 'if-modified-since: " + modified + "'";
    Answer again = get(running.port, "/notes.txt", both);
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(field(again, "content-length"), "0");
    EXPECT_EQ(field(again, "etag"), tag);
    EXPECT_EQ(again.body, "");

    struct Case {
        std::string headers;
        int status;
    } const cases[] = {
        {"-H 'if-none-match: " + tag + "'", 200},
        {"-H 'if-none-match: *' -H 'if-modified-since: " + modified + "'", 304},
        {"-H 'if-none-match: \"other\"' -H 'if-modified-since: " + modified + "'", 200},
        {"-H 'if-none-match: " + tag + "' -H 'if-modified-since: Mon, 01 Jan 2001 00:00:00 GMT'", 200},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.headers);
        EXPECT_EQ(get(running.port, "/notes.txt", c.headers).status, c.status);
    }
}

TEST(HttpdFiles, LentSocketComesBack) {
    Tree tree;
    Served::Running running(tree.root());
    // two files on one keep-alive connection: the socket returns to the loop in between
    std::string url = "http://127.0.0.1:" + std::to_string(running.port);
    std::string out = Testing::capture("curl -sv --max-time 10 " + url + "/style.css " + url + "/notes.txt 2>&1");
    EXPECT_NE(out.find("p{}"), std::string::npos) << out;
    EXPECT_NE(out.find("plain words"), std::string::npos) << out;
    EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
}

TEST(HttpdFiles, SingleFiles) {
    Tree tree;
    Served::Running running("");
    Answer one = get(running.port, "/file?" + tree.root() + "/style.css");
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.body, "p{}");
    EXPECT_EQ(get(running.port, "/file?" + tree.root()).body, "not a real file");
    // examined fine, but reading fails: 404 and the connection ends, no announced body
    Answer unreadable = get(running.port, "/file?/proc/self/mem");
    EXPECT_EQ(unreadable.status, 404);
    EXPECT_EQ(unreadable.body, "Input/output error");
}
