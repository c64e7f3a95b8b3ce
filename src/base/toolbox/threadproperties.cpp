#include "base/toolbox/threadproperties.h"
#include <pthread.h>
#include "dynamic/library.h"

namespace Tavolen::Toolbox {

ThreadProperties::ThreadProperties() : handle_(pthread_self()) {}

namespace {
Dynamic::Library& program() {
    static Dynamic::Library library;
    return library;
}
} // namespace

bool ThreadProperties::setName(char const* name) {
    try {
        static Dynamic::Function<int(unsigned long, char const*)> setname(program(), "pthread_setname_np");
        return setname(static_cast<unsigned long>(handle_), name) == 0;
    } catch (...) {
        return false;
    }
}

} // namespace Tavolen::Toolbox
