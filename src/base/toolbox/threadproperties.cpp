#include "base/toolbox/threadproperties.h"
#include <pthread.h>
#include "dynamic/library.h"

namespace Tavolen::Toolbox {

ThreadProperties::ThreadProperties() : handle_(pthread_self()) {}

namespace {
// never destroyed, like the binding made from it below
Dynamic::Library& program() {
    static auto* library = new Dynamic::Library();
    return *library;
}
} // namespace

bool ThreadProperties::setName(char const* name) {
    try {
        // never destroyed: the process log's thread may name itself while the
        // process exits and destroys its statics
        static auto const* setname =
            new Dynamic::Function<int(unsigned long, char const*)>(program(), "pthread_setname_np");
        return (*setname)(static_cast<unsigned long>(handle_), name) == 0;
    } catch (...) {
        return false;
    }
}

} // namespace Tavolen::Toolbox
