// Writes the pages of three fixture documents (short, long, mixed visibility) into a
// folder, rendered as the server renders them (flags 0, personalised where the document
// has conditions). Used by page_check.mjs, which shows them in headless Chromium.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include "base/json/value.h"
#include "responsive/output/creator.h"
#include "responsive/document/document.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

// A bare member without enclosing braces, spliced into the document object.
std::string const font = R"("font":{"family":"DejaVu Sans","size":"16px","lineHeight":"24px","color":"#222222"})";

// The text goes into the JSON unescaped, so callers must escape it themselves. extra follows the
// padding directly and must start with a comma unless it is empty.
std::string block(std::string const& text, std::string const& extra = "") {
    return R"({"type":"text","content":")" + text + R"(","padding":10)" + extra + "}";
}

std::string document(std::string const& blocks) {
    return R"({"version":28,"subject":"Fixture",)" + font +
           R"(,"background":{"color":"#eeeeee"},"content":{"background":{"color":"#ffffff"},"blocks":[)" + blocks +
           "]}}";
}

std::string shortDocument() { return document(block("Hello, a short page.")); }

std::string longDocument() {
    std::string blocks;
    for (int i = 1; i <= 12; ++i) {
        if (!blocks.empty()) blocks += ",";
        // Odd paragraphs get a fill and even ones show the white content background, which makes
        // the edges of neighbouring blocks visible.
        std::string colour = i % 2 ? R"(,"background":{"color":"#dbe9f6"})" : "";
        // The doubled backslash puts the two characters \n into the JSON, and the parser turns
        // them into a line feed. A raw line feed is not allowed inside a JSON string.
        blocks += block("Paragraph " + std::to_string(i) +
                            ": a longer text that wraps over more than one line in the container of the page."
                            "\\nA second line after a line feed.",
                        colour);
    }
    return document(blocks);
}

// main renders this with age 40, so the condition >= 18 holds and < 18 fails.
std::string mixedDocument() {
    return document(
        block("Always shown", R"(,"background":{"color":"#dbe9f6"})") + "," +
        block("Shown to adults", R"(,"visibility":{"conditions":{"statements":[{"field":"{$age}","operator":">=","value":18}]}})") +
        "," +
        block("HIDDEN: shown to children", R"(,"visibility":{"conditions":{"statements":[{"field":"{$age}","operator":"<","value":18}]}})") +
        "," + block("HIDDEN: web only", R"(,"visibility":{"output":"webonly"})") + "," +
        block("Large screens only", R"(,"background":{"color":"#e3f6db"},"visibility":{"device":"desktop"})") + "," +
        block("Small screens only", R"(,"background":{"color":"#f6f3db"},"visibility":{"device":"mobile"})"));
}

// With PAGE_FIXTURES_FROM_MAIL set, every page is the HTML part of the document's
// message, extracted by Python's email package.
bool fromMail() { return std::getenv("PAGE_FIXTURES_FROM_MAIL") != nullptr; }

// Returns true only if the page was produced without reported errors. Both ways start from the
// personalised document, even when data is an empty object.
bool write(std::string const& path, std::string const& source, char const* data, unsigned flags = 0) {
    Document doc(JSON::Parsed(source.c_str()).value());
    auto personal = doc.personalize(JSON::Parsed(data).value());
    if (fromMail()) {
        try {
            // The temporary stream is closed at the end of this statement, so the message is
            // completely on disk before Python opens it.
            std::ofstream(path + ".eml", std::ios::binary) << personal->mimeString(Restrictions(), flags);
        } catch (std::exception const& error) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), error.what());
            return false;
        }
        // Takes the first text/html part and undoes its transfer encoding. Without such a part the
        // index raises an error, Python exits with a nonzero status and write returns false.
        std::string command = "/usr/bin/python3 -c 'import email,sys\n"
                              "m=email.message_from_binary_file(open(sys.argv[1],\"rb\"))\n"
                              "p=[x for x in m.walk() if x.get_content_type()==\"text/html\"][0]\n"
                              "open(sys.argv[2],\"wb\").write(p.get_payload(decode=True))' " +
                              path + ".eml " + path;
        return std::system(command.c_str()) == 0;
    }
    Html::Dom::Document page = emptyPage();
    DefaultResources resources{Restrictions()};
    // Starts as false, so a callback that never arrives counts as a failure.
    bool ok = false;
    auto* creator = new HTMLCreator(&resources, page, personal->implementation(), flags,
                                    [&](Errors const& errors) { ok = errors.empty(); });
    // The creator runs first, then the resources, and the page is read only after both. The
    // callback refers to the local ok, so it has to come before this function returns.
    creator->run();
    resources.run();
    std::ofstream(path) << page.html();
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    std::string folder = argv[1];
    // The && chain stops at the first failure, so later pages are then not written.
    bool ok = write(folder + "/short.html", shortDocument(), "{}") && write(folder + "/long.html", longDocument(), "{}") &&
              write(folder + "/mixed.html", mixedDocument(), R"({"age":40})");
    // older versions and flags: only their document mode is checked
    std::string old = shortDocument();
    // The flags appear in the file names in decimal: 0x10 with version 27 gives mode-27-16.html.
    for (auto const& [version, flags] : {std::pair<int, unsigned>{12, 0}, {27, 0}, {27, 0x02}, {27, 0x10}}) {
        std::string source = old;
        // The first "28" in the text is the version, because that member opens the document. Each
        // round works on a fresh copy, so the number is there to be found again.
        source.replace(source.find("28"), 2, std::to_string(version));
        ok = ok && write(folder + "/mode-" + std::to_string(version) + "-" + std::to_string(flags) + ".html", source,
                         "{}", flags);
    }
    return ok ? 0 : 1;
}
