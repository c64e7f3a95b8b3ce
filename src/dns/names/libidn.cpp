/*
 * Opens a shared library at run time, on first use and from a list of file names, and forwards
 * three calls to functions that each wrapper looks up once and then keeps.
 */
#include "dns/names/libidn.h"
#include "dynamic/library.h"

namespace Tavolen::Dns::LibIDN {

// Filled with string literals at compile time, so the list is ready even when a static initialiser
// elsewhere is the first to call library().
char const* versions[] = {"libidn.so",         "libidn.so.12",      "libidn.so.11",     "libidn.so.11.6.16",
                          "libidn.so.11.6.15", "libidn.so.11.6.11", "libidn.so.11.6.6", nullptr};

Tavolen::Dynamic::Library const& library() {
    static Tavolen::Dynamic::Library instance(versions);
    return instance;
}

bool valid() { return library().valid(); }

char const* idna_strerror(Idna_rc rc) {
    static Tavolen::Dynamic::Function<char const*(Idna_rc)> function(library(), "idna_strerror");
    return function(rc);
}

Idna_rc idna_to_unicode_8z8z(char const* input, char** output, int flags) {
    static Tavolen::Dynamic::Function<Idna_rc(char const*, char**, int)> function(library(), "idna_to_unicode_8z8z");
    return function(input, output, flags);
}

Idna_rc idna_to_ascii_8z(char const* input, char** output, int flags) {
    static Tavolen::Dynamic::Function<Idna_rc(char const*, char**, int)> function(library(), "idna_to_ascii_8z");
    return function(input, output, flags);
}

} // namespace Tavolen::Dns::LibIDN
