// Messages of responsive documents: built on both routes (the MIME class and a rendering
// result), read back with Python's email package, their signatures checked with the
// distribution's DKIM verifier, and the text version fetched from the Python resource
// server on 127.0.0.1.
#include <gtest/gtest.h>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "fixture.h"
#include "mail/message.h"
#include "responsive/document.h"
#include "responsive/downloader.h"
#include "responsive/generator.h"
#include "responsive/mime.h"
#include "responsive/result.h"
#include "responsive/textversion.h"
#include "resource_server.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

JSON::Value json(std::string const& text) { return JSON::Parsed(text.c_str()).value(); }

std::string const checks = POSTVANE_SOURCE_DIR "/tests/responsive/checks/";

// what Python's email package reads in a message text
struct Parsed {
    explicit Parsed(std::string const& text) {
        Testing::TempDir dir;
        std::ofstream(dir.file("m.eml"), std::ios::binary) << text;
        int status = 0;
        std::string out = Testing::capture("/usr/bin/python3 " + checks + "mime_check.py " + dir.file("m.eml"), &status);
        EXPECT_EQ(status, 0) << out;
        value = json(out);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        JSON::Value list = value.get("headers");
        for (std::size_t i = 0; i < list.size(); ++i) result.push_back(list.get(int(i)).get(0).str());
        return result;
    }
    std::string header(char const* name) const {
        JSON::Value list = value.get("headers");
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list.get(int(i)).get(0).str() == name) return list.get(int(i)).get(1).str();
        return "<none>";
    }
    // the tree of content types, e.g. {"multipart/alternative":["text/plain","text/html"]}
    bool tree(char const* expected) const {
        bool same = json(expected).equals(value.get("tree"));
        if (!same) ADD_FAILURE() << value.get("tree").c_str();
        return same;
    }
    JSON::Value value;
};

std::string encoded(Mail::Message const& message) { return message.object()->str(false); }

// the MIME route on private resources: the message, the errors, and whether the
// callback came before the constructor returned
struct Built {
    std::unique_ptr<MIME> mime;
    Errors errors;
    int calls = 0;
    bool inside = false;
};

Built build(Document const& document, unsigned flags) {
    Built built;
    DefaultResources resources{Restrictions()};
    bool constructing = true;
    built.mime = std::make_unique<MIME>(&resources, document, flags, [&](MIME* mime, Errors const& errors) {
        EXPECT_EQ(mime, built.mime ? built.mime.get() : mime);
        built.errors = errors;
        built.inside = constructing;
        ++built.calls;
    });
    constructing = false;
    resources.run();
    return built;
}

std::string document(std::string const& extra, char const* text = "Hi {$first}") {
    return R"({"version":28,"subject":"Hello {$first}","text":")" + std::string(text) + R"(")" + extra +
           R"(,"content":{"blocks":[{"type":"text","content":"Body for {$first}"}]}})";
}

std::shared_ptr<Document> personal(std::string const& source, char const* data = R"({"first":"Ann"})") {
    return Document(json(source)).personalize(json(data));
}

} // namespace

TEST(ResponsiveMime, HeadersPartsAndOrder) {
    auto doc = personal(document(
        R"(,"from":{"name":"Shop","address":"shop@example.com"},"to":"ann@example.org","cc":["c@example.org"],)"
        R"("bcc":"hidden@example.org","replyTo":"reply@example.com",)"
        R"("headers":{"X-Number":5,"X-Null":null,"X-Who":"{$first}","X-Inject":"a\r\nBcc: evil@example.net"})"));
    for (bool result : {false, true}) {
        SCOPED_TRACE(result ? "result route" : "MIME route");
        std::string text;
        if (result) {
            text = doc->mimeString(Restrictions(), 0);
        } else {
            Built built = build(*doc, 0);
            ASSERT_EQ(built.calls, 1);
            EXPECT_TRUE(built.inside) << "nothing to fetch: complete inside the constructor";
            EXPECT_TRUE(built.errors.empty()) << built.errors.front();
            text = encoded(*built.mime);
        }
        Parsed parsed(text);
        EXPECT_EQ(parsed.value.get("defects").numeric(), 0);
        EXPECT_TRUE(parsed.value.get("sevenbit").boolean());
        EXPECT_LE(parsed.value.get("longest").numeric(), 998);
        EXPECT_EQ(parsed.value.get("bare").numeric(), 0);
        EXPECT_EQ(parsed.header("Subject"), "Hello Ann");
        EXPECT_EQ(parsed.header("X-Number"), "5");
        EXPECT_EQ(parsed.header("X-Null"), "<none>");
        EXPECT_EQ(parsed.header("X-Who"), "Ann");
        EXPECT_EQ(parsed.header("Bcc"), "<none>") << "neither the blind copies nor an injected line";
        EXPECT_EQ(parsed.header("To"), "ann@example.org");
        EXPECT_EQ(parsed.header("Cc"), "c@example.org");
        EXPECT_EQ(parsed.header("Reply-To"), "reply@example.com");
        EXPECT_EQ(parsed.header("From"), "Shop <shop@example.com>");
        // custom headers in member order, then To, Cc, Reply-To, then From
        std::vector<std::string> order;
        for (auto const& name : parsed.names())
            if (name.rfind("X-", 0) == 0 || name == "To" || name == "Cc" || name == "Reply-To" || name == "From")
                order.push_back(name);
        EXPECT_EQ(order, (std::vector<std::string>{"X-Number", "X-Who", "X-Inject", "To", "Cc", "Reply-To", "From"}));
        EXPECT_TRUE(parsed.tree(R"({"multipart/alternative":["text/plain","text/html"]})"));
        EXPECT_EQ(parsed.value.get("text").str(), "Hi Ann");
        EXPECT_EQ(parsed.value.get("html").str(), doc->html(Restrictions(), 0));
        EXPECT_NE(parsed.value.get("html").str().find("Body for Ann"), std::string::npos);
    }
}
