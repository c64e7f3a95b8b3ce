// Writes the page of a fixture document with rows of 1, 2, 3, 4 and 12 columns between
// separators and spacers, rendered as the server renders it (flags 0). Used by
// columns_check.mjs, which shows it in headless Chromium.
#include <cstdio>
#include <exception>
#include <string>
#include "base/json/value.h"
#include "responsive/document/document.h"
#include "responsive/downloads/downloader.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

char const* const colours[] = {"#dbe9f6", "#f6e3db", "#e3f6db", "#f6f3db"};

// Returns one columns block as JSON. No column carries a size, so the widths are left to the
// renderer. The fill repeats every four columns through i % 4, so the fifth gets the first colour
// again and a row of 12 runs through the palette three times.
std::string row(int n) {
    std::string list;
    for (int i = 0; i < n; ++i) {
        if (i) list += ",";
        // With 12 columns the label is the bare number, "7" instead of "Column 2 of 3", and the
        // font below drops to 11px, so that the text needs little width.
        std::string label = n == 12 ? std::to_string(i + 1) : "Column " + std::to_string(i + 1) + " of " + std::to_string(n);
        list += R"({"backgroundColor":")" + std::string(colours[i % 4]) + R"(","blocks":[{"type":"text","content":")" +
                label + R"(","font":{"size":")" + (n == 12 ? "11px" : "14px") + R"("}}]})";
    }
    return R"({"type":"columns","columns":[)" + list + "]}";
}

std::string document() {
    // The commas between blocks sit inside the separator and spacer literals, so a row added here
    // must bring its own.
    std::string blocks = row(1) + R"(,{"type":"separator"},)" + row(2) + R"(,{"type":"spacer","height":20},)" + row(3) +
                         R"(,{"type":"separator","height":2,"color":"#336699","padding":{"left":20,"right":20}},)" + row(4) +
                         R"(,{"type":"spacer","height":30},)" + row(12);
    return R"({"version":28,"subject":"Columns","font":{"family":"DejaVu Sans","size":"14px","lineHeight":"20px","color":"#222222"},)"
           R"("background":{"color":"#eeeeee"},"content":{"background":{"color":"#ffffff"},"blocks":[)" + blocks + "]}}";
}

} // namespace

int main() {
    try {
        Document doc(JSON::Parsed(document().c_str()).value());
        std::fputs(doc.html(Restrictions(), 0).c_str(), stdout);
    } catch (std::exception const& error) {
        // Messages go to stderr because stdout carries the page.
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
