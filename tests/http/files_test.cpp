// Static files from a document root and single files, fetched with curl: default files,
// entity tags and 304 answers, content types, and paths that leave the root.
#include <gtest/gtest.h>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>
#include "../support/fixture.h"
#include "served.h"
#include "site.h"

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
        put(root() + "/a b.txt", "blank");
        put(root() + "/a%20b.txt", "percent");
        put(root() + "/\xc3\xa9t\xc3\xa9.txt", "summer");
        put(root() + "/picture.png", "<html><script>alert(1)</script></html>");
        put(root() + "/noextension", "<html><body>x</body></html>\n");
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
        {"/notes.txt", 200, "plain words\n", "text/plain"},
        {"/in.txt", 200, "plain words\n", "text/plain"},
        // the target is decoded once before the lookup
        {"/a%20b.txt", 200, "blank", nullptr},
        {"/a%2520b.txt", 200, "percent", nullptr},
        {"/%C3%A9t%C3%A9.txt", 200, "summer", nullptr},
        {"/%69ndex.html", 200, "<p>home</p>", nullptr},
        // the type comes from the name, not from what the bytes look like
        {"/picture.png", 200, "<html><script>alert(1)</script></html>", "image/png"},
        {"/noextension", 200, "<html><body>x</body></html>\n", "text/html; charset=us-ascii"},
        // every refusal looks the same, whether the file exists or not
        {"/sub/", 404, "not found", nullptr},
        {"/sub", 404, "not found", nullptr},
        {"/missing.txt", 404, "not found", nullptr},
        {"/../secret.txt", 404, "not found", nullptr},
        {"/sub/../../secret.txt", 404, "not found", nullptr},
        {"/../docs2/secret.txt", 404, "not found", nullptr},
        {"/out.txt", 404, "not found", nullptr},
        {"/leaky/", 404, "not found", nullptr},
        {"/../nowhere.txt", 404, "not found", nullptr},
        {"/%2e%2e/secret.txt", 404, "not found", nullptr},
        {"/sub/%2E%2E/%2e%2e/secret.txt", 404, "not found", nullptr},
        {"/%252e%252e/secret.txt", 404, "not found", nullptr},
        {"/..%2fsecret.txt", 404, "not found", nullptr},
        {"/sub%2fdata.bin", 404, "not found", nullptr},
        {"/notes.txt%00.png", 404, "not found", nullptr},
        {"/..%5csecret.txt", 404, "not found", nullptr},
        {"/..\\secret.txt", 404, "not found", nullptr},
        {"/%", 404, "not found", nullptr},
        {"/%zz", 404, "not found", nullptr},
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
        EXPECT_EQ(field(answer, "x-content-type-options"), c.status == 200 ? "nosniff" : "");
        EXPECT_EQ(field(answer, "connection"), c.status == 200 ? "keep-alive" : "close");
    }
    // a POST is not taken by the directory: the handler answers it
    EXPECT_EQ(get(running.port, "/index.html", "-d a=b").status, 405);
    // HEAD: the same header, no body
    Answer head = get(running.port, "/notes.txt", "-I");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(field(head, "content-length"), "12");
    EXPECT_EQ(head.body, "");
}

// a type found by libmagic is kept per version of the file: a new version is looked
// at again, the same version is not
TEST(HttpdFiles, TypesArePerFileVersion) {
    Testing::TempDir dir;
    std::string path = dir.file("noextension");
    auto write = [&path](std::string const& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    };
    write("<html><body>x</body></html>\n");
    std::string html = Tavolen::Httpd::File::contentType(path.c_str(), "\"v1\"");
    EXPECT_EQ(html.rfind("text/html", 0), 0u) << html;
    write(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 33));
    EXPECT_EQ(Tavolen::Httpd::File::contentType(path.c_str(), "\"v2\"").rfind("image/png", 0), 0u);
    // the first version's answer, kept
    EXPECT_EQ(Tavolen::Httpd::File::contentType(path.c_str(), "\"v1\""), html);
    // but not past the bound: after that many other versions it is looked at again
    // (whatever the process kept before, the cache was emptied once meanwhile)
    for (std::size_t i = 0; i < Tavolen::Httpd::File::typeCache; ++i)
        Tavolen::Httpd::File::contentType(path.c_str(), "\"other-" + std::to_string(i) + "\"");
    EXPECT_EQ(Tavolen::Httpd::File::contentType(path.c_str(), "\"v1\"").rfind("image/png", 0), 0u);
}

TEST(HttpdFiles, Revalidation) {
    Tree tree;
    Served::Running running(tree.root());
    Answer first = get(running.port, "/notes.txt");
    ASSERT_EQ(first.status, 200);
    std::string tag = field(first, "etag");
    std::string modified = field(first, "last-modified");
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    EXPECT_EQ(field(first, "cache-control"), "no-cache");
    ASSERT_FALSE(modified.empty());
    // the same version has the same tag
    EXPECT_EQ(field(get(running.port, "/in.txt"), "etag"), tag);

    struct Case {
        std::string headers;
        int status;
    } const cases[] = {
        {"-H 'if-none-match: " + tag + "' -H 'if-modified-since: " + modified + "'", 304},
        {"-H 'if-none-match: " + tag + "'", 304},
        {"-H 'if-none-match: W/" + tag + "'", 304},
        {"-H 'if-none-match: \"other\", " + tag + "'", 304},
        {"-H 'if-none-match: *'", 304},
        {"-H 'if-modified-since: " + modified + "'", 304},
        {"-H 'if-modified-since: Sat, 01 Jan 2100 00:00:00 GMT'", 304},
        {"-H 'if-none-match: \"other\"' -H 'if-modified-since: " + modified + "'", 200},
        {"-H 'if-modified-since: Mon, 01 Jan 2001 00:00:00 GMT'", 200},
        {"-H 'if-modified-since: yesterday'", 200},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.headers);
        Answer answer = get(running.port, "/notes.txt", c.headers);
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 304) {
            EXPECT_EQ(field(answer, "content-length"), "");
            EXPECT_EQ(field(answer, "etag"), tag);
            EXPECT_EQ(answer.body, "");
        }
    }
    // a new version has a new tag
    put(tree.root() + "/notes.txt", "other words, more of them\n");
    EXPECT_NE(field(get(running.port, "/notes.txt"), "etag"), tag);
}

TEST(HttpdFiles, KeepAliveAcrossFiles) {
    Tree tree;
    Served::Running running(tree.root());
    // two files on one keep-alive connection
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
    EXPECT_EQ(get(running.port, "/file?" + tree.root()).body, "not found");
    EXPECT_EQ(get(running.port, "/file?" + tree.root() + "/missing").body, "not found");
}

namespace {

// the resident memory and the threads of this process (the server runs inside it)
struct Usage {
    Usage() {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6)) * 1024;
            if (line.rfind("Threads:", 0) == 0) threads = std::stol(line.substr(8));
        }
    }
    long rss = 0, threads = 0;
};

} // namespace

// clients that ask for a large file and never read hold neither a thread nor a copy of
// the file; pipelined requests behind a file are answered in order; a client that
// reads slowly gets every byte
TEST(HttpdFiles, LargeFilesAndSlowReaders) {
    Tree tree;
    std::string big(5u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    put(tree.root() + "/big.bin", big);
    Served::Running running(tree.root());
    // two files and a dynamic answer pipelined on one connection, read slowly
    int fd = Site::dial(running.port);
    Site::send(fd, "GET /big.bin HTTP/1.1\r\nhost: x\r\n\r\nGET /style.css HTTP/1.1\r\nhost: x\r\n\r\n"
                   "HEAD /notes.txt HTTP/1.1\r\nhost: x\r\n\r\nGET /notes.txt HTTP/1.0\r\n\r\n");
    std::string all;
    while (true) {
        std::string piece = Site::receive(fd, 5.0, [](std::string const& in) { return in.size() >= 262144; });
        if (piece.empty()) break;
        all += piece;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(fd);
    auto first = all.find("\r\n\r\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(all.substr(first + 4, big.size()), big);
    std::string rest = all.substr(first + 4 + big.size());
    EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << rest.substr(0, 300);
    auto css = rest.find("\r\n\r\np{}HTTP/1.1 200 OK\r\n");
    EXPECT_NE(css, std::string::npos) << rest;
    // the HEAD answer has no body: the next status line follows its header at once
    auto head = rest.find("content-length: 12\r\n", css);
    auto tail = rest.find("\r\n\r\nHTTP/1.0 200 OK\r\n", head);
    EXPECT_NE(tail, std::string::npos) << rest;
    EXPECT_EQ(rest.substr(rest.size() - 12), "plain words\n");
    // a file large enough that a copy per client stands far above what the checked build
    // shows for 50 connections whatever they ask for (about 4 MiB each on two cores)
    std::string huge(20u << 20, '\0');
    for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = char('a' + i % 26);
    put(tree.root() + "/huge.bin", huge);
    huge = std::string();
    Usage before;
    std::vector<int> clients;
    for (int i = 0; i < 50; ++i) {
        int fd = Site::dial(running.port);
        Site::send(fd, "GET /huge.bin HTTP/1.1\r\nhost: x\r\n\r\n");
        clients.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Usage during;
    // no thread per request, and no copy of the file per client (50 would be 1000 MiB)
    EXPECT_LE(during.threads, before.threads);
    EXPECT_LT(during.rss - before.rss, 400l << 20);
    for (int fd : clients) close(fd);
}
