// Writes the pages of three fixture documents (versions 15, 18 and 21) with buttons in
// their layouts of the version, link blocks and headings, rendered as the server renders
// them (flags 0), as linkblocks-<version>.html into the folder given. Used by
// linkblocks_check.mjs, which shows them in headless Chromium.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include "base/json/value.h"
#include "responsive/document/document.h"
#include "responsive/downloads/downloader.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

std::string document(int version) {
    // The shape of a button's size follows the version: 21 gets an object with four sides, 15 and
    // 18 get the name "large".
    std::string sizes = version >= 21 ? R"("size":{"top":12,"bottom":12,"left":24,"right":24})" : R"("size":"large")";
    // Covers a link given as a plain string, a link given as an object with url and title, and a
    // button without a link. The first button ends in a comma because the size member and the
    // closing brace are appended after it.
    std::string blocks =
        R"({"type":"heading","content":"Spring offers","size":1,"align":"center"},)"
        R"({"type":"heading","content":"Linked heading","size":3,"link":"http://example.com/h","font":{"color":"#336699"}},)"
        R"({"type":"button","label":"Shop now","link":"http://example.com/shop","color":"red","corners":"radius",)" + sizes + "}," +
        R"({"type":"button","label":"Default button","link":{"url":"http://example.com/b","title":"More"}},)"
        R"({"type":"button","label":"No link","color":"green","size":"small","margin":{"left":20,"right":20}},)"
        R"({"type":"link","label":"Read the full story","link":"http://example.com/story"},)"
        R"({"type":"unsubscribe","label":"Unsubscribe","link":"http://example.com/u","align":"center","font":{"size":"11px"}},)"
        R"({"type":"webversion","label":"View in your browser","link":"http://example.com/w","align":"right"})";
    return R"({"version":)" + std::to_string(version) +
           R"(,"subject":"Links","font":{"family":"DejaVu Sans","size":"14px","color":"#222222"},)"
           R"("background":{"color":"#eeeeee"},"content":{"background":{"color":"#ffffff"},"blocks":[)" + blocks + "]}}";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        // Exit code 2 means wrong arguments, 1 a failure while parsing, rendering or writing.
        return 2;
    }
    try {
        for (int version : {15, 18, 21}) {
            Document doc(JSON::Parsed(document(version).c_str()).value());
            // Opened before the page is rendered, so an exception from html() leaves an empty file
            // behind. The folder must already exist, as a file stream creates no directories.
            std::ofstream out(std::string(argv[1]) + "/linkblocks-" + std::to_string(version) + ".html");
            out << doc.html(Restrictions(), 0);
            // A failed open leaves the stream in its failed state and the output above does not
            // clear it, so this one test also catches a missing folder. The throw ends the loop,
            // and later versions are not written.
            if (!out) throw std::runtime_error("cannot write the page");
        }
    } catch (std::exception const& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
