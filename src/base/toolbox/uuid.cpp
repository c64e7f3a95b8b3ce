#include "base/toolbox/uuid.h"
#include "dynamic/library.h"

namespace Tavolen::Toolbox {

// the file names libuuid is sought under, in this order
char const* versions[] = {"libuuid.so", "libuuid.so.1", "libuuid.so.1.3", "libuuid.so.1.3.0", nullptr};

Dynamic::Library& library() {
    static Dynamic::Library library(versions);
    return library;
}

bool Uuid::valid() { return library().valid(); }

// Each binding is made on its first call; a missing function throws and is tried
// again at the next call.
void Uuid::generate(unsigned char* uuid) {
    static Dynamic::Function<void(unsigned char*)> function(library(), "uuid_generate");
    function(uuid);
}

void Uuid::unparse(unsigned char* uuid, char* text) {
    static Dynamic::Function<void(unsigned char const*, char*)> function(library(), "uuid_unparse");
    function(uuid, text);
}

} // namespace Tavolen::Toolbox
