// Writes the page of a document with a feed, fetched HTML and an imported list from the
// feed server at BASE (tests/fixtures/feeds.py), rendered as the server renders it
// (flags 0), as feed.html into the folder given. Used by feed_check.mjs.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include "base/json/value.h"
#include "responsive/document/document.h"
#include "responsive/downloads/downloader.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BASE FOLDER\n", argv[0]);
        return 2;
    }
    std::string base = argv[1];
    std::string source = R"({"version":28,"subject":"Feed","content":{"blocks":[)"
                         R"({"type":"feed","url":")" + base + R"(/feed/news.rss","heading":{"size":2}},)"
                         R"({"type":"html","url":")" + base + R"(/part.html"},)"
                         R"({"type":"import","url":")" + base + R"(/blocks/two.json"}]}})";
    try {
        Document document(JSON::Parsed(source).value());
        auto personal = document.personalize(JSON::Parsed(R"({"who":"Ann"})").value());
        std::ofstream(std::string(argv[2]) + "/feed.html") << personal->html(Restrictions(), 0);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
