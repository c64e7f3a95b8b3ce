// Writes the pages of two documents (versions 25 and 28) with rows of follow and share
// icons, rendered as the server renders them (flags 0), as social-<version>.html into the
// folder given; their icons are named "icons/<Style>/<name>.png" relative to the page.
// Used by social_check.sh, which draws the icons and shows the pages in headless Chromium.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include "base/json/value.h"
#include "responsive/document/document.h"
#include "responsive/downloads/downloader.h"
#include "responsive/social/platform.h"

using namespace Tavolen;
using namespace Tavolen::Responsive;

namespace {

// n platforms the registry does not know, linked to web addresses
std::string dummies(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":\"https://p.test/" + std::to_string(i) + "\"";
    return out;
}

std::string document(int version) {
    std::string blocks =
        R"({"type":"follow","label":"Follow us","platforms":{"twitter":"@acme","facebook":"acme","linkedin":"acme",)"
        R"("googleplus":"+acme","mysite":{"identifier":"https://acme.test/"}}},)"
        R"({"type":"follow","align":"center","margin":20,"padding":10,"icon":{"size":40,"type":"roundedcorners"},)"
        R"("platforms":{"twitter":"a","twitter2":"b","facebook":"c","linkedin":"d","googleplus":"e","plain":"no link"}},)"
        R"({"type":"share","align":"right","label":"Share","icon":{"type":"square"},"description":"Look",)"
        R"("platforms":["twitter","facebook","linkedin","googleplus"],"link":"https://shop.test/"},)"
        R"({"type":"columns","columns":[{"size":6,"blocks":[{"type":"follow","label":"In a column","platforms":{)" +
        dummies(10) + R"(}}]},{"size":6,"blocks":[{"type":"share","label":"Share","platforms":["twitter","facebook","linkedin"],)"
        R"("link":"https://shop.test/"}]}]})";
    return R"({"version":)" + std::to_string(version) +
           R"(,"subject":"Social","font":{"family":"DejaVu Sans","size":"14px","color":"#222222"},)"
           R"("background":{"color":"#eeeeee"},"content":{"background":{"color":"#ffffff"},"blocks":[)" + blocks + "]}}";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    try {
        Platform::Hosts hosts;
        hosts.icons = "icons/";
        Platform::Base::configure(hosts);
        for (int version : {25, 28}) {
            Document doc(JSON::Parsed(document(version).c_str()).value());
            std::ofstream out(std::string(argv[1]) + "/social-" + std::to_string(version) + ".html");
            out << doc.html(Restrictions(), 0);
            if (!out) throw std::runtime_error("cannot write the page");
        }
    } catch (std::exception const& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
