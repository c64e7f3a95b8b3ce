// Writes each HTML file given as NAME.before.html (as it is) and NAME.after.html (the
// same text as the body of a raw document whose links get two tracking parameters, one
// personalised) into a folder. Used by raw_links_check.mjs, which compares the two in
// headless Chromium.
//   responsive_raw_links FOLDER FILE...
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include "base/json/value.h"
#include "responsive/document/document.h"
#include "responsive/document/implementation.h"
#include "responsive/elements/rawhtml.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FOLDER FILE...\n", argv[0]);
        return 2;
    }
    std::string folder = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        JSON::Value json(fjson_type_object);
        json.set("version", JSON::Value(24));
        json.set("content", JSON::Value(text.str()));
        json.set("rewrite", JSON::Parsed(R"({"links":[{"params":{"utm_source":"mail","rid":"{$id}"}}]})").value());
        Document document(json);
        auto personal = document.personalize(JSON::Parsed(R"({"id":"r 7"})").value());
        auto const& raw = personal->implementation()->rawHtml();
        if (!raw) {
            std::fprintf(stderr, "%s: no tree\n", argv[i]);
            return 1;
        }
        std::string name = argv[i];
        name = name.substr(name.find_last_of('/') + 1);
        name = name.substr(0, name.rfind('.'));
        std::ofstream(folder + "/" + name + ".before.html", std::ios::binary) << text.str();
        std::ofstream(folder + "/" + name + ".after.html", std::ios::binary) << raw->html();
        std::printf("%s\n", name.c_str());
    }
    return 0;
}
