/*
 * Supplies the file names under which the TLS library is looked for, built once on the first call.
 * Order matters, because the loader stops at the first name that opens.
 */
#include "template/crypto.h"

namespace Quillet::Internal {

// Kept in a file of its own: a test program can link its own list instead.
std::vector<std::string> const& OpenSSL::defaultNames() {
    static std::vector<std::string> const names = [] {
        std::vector<std::string> list{"libssl.so", "libssl.so.3", "libssl.so.1", "libssl.so.1.1",
                                      "libssl.so.1.1.1b", "libssl.so.1.1.1a", "libssl.so.1.1.1"};
        // The letters run backwards so that later releases come first: 1.1.0j, then 1.1.0i, down
        // to 1.1.0a, and the bare 1.1.0 last.
        for (char letter = 'j'; letter >= 'a'; --letter) list.push_back(std::string("libssl.so.1.1.0") + letter);
        list.push_back("libssl.so.1.1.0");
        list.push_back("libssl.so.1.0");
        for (char letter = 'r'; letter >= 'a'; --letter) list.push_back(std::string("libssl.so.1.0.2") + letter);
        list.push_back("libssl.so.1.0.2");
        for (char letter = 'v'; letter >= 'e'; --letter) list.push_back(std::string("libssl.so.1.0.1") + letter);
        list.push_back("libssl.so.1.0.1");
        list.push_back("libssl.so.1.0.0");
        return list;
    }();
    return names;
}

} // namespace Quillet::Internal
