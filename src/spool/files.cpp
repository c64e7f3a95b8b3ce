/*
 * Passes each name found in a directory to a callback, opening path_ anew on every call.
 */
#include "spool/files.h"
#include <dirent.h>

namespace Spool {

bool Files::traverse(std::function<void(char const* name)> const& function) const {
    DIR* dir = ::opendir(path_.c_str());
    if (!dir) return false;
    while (dirent* entry = ::readdir(dir)) function(entry->d_name);
    ::closedir(dir);
    return true;
}

} // namespace Spool
