/*
 * Builds the JSON object that describes a pickup file, from its path split at the last slash and
 * its owner's login name.
 */
#include "spool/metadata.h"
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Spool {

MetaData::MetaData(std::string const& path, uint64_t size, int descriptor) : Value(fjson_type_object) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return;
    set("directory", Value(path.substr(0, slash)));
    set("file", Value(path.substr(slash + 1)));
    set("size", Value(static_cast<long long>(size)));
    struct stat info;
    // The descriptor still leads to the file that was read, even when the path has come to name
    // another.
    int result = descriptor >= 0 ? ::fstat(descriptor, &info) : ::stat(path.c_str(), &info);
    if (result != 0) return;
    struct passwd entry, *found = nullptr;
    std::vector<char> buffer(16384);
    // A user id without an account also returns 0, but leaves found null.
    if (getpwuid_r(info.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        set("user", Value(found->pw_name));
}

} // namespace Spool
