#include "plugin/list.h"
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include "base/logging/global.h"
#include "config/sections/sections.h"

namespace Plugin {

namespace {

// code that any local user may replace runs with the server's rights: say so
void warnWritable(std::string const& path, char const* what) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || (status.st_mode & S_IWOTH) == 0) return;
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning)
        << what << " " << path << " is writable by every user";
}

} // namespace

List::List(Config::Plugins const& config) : List(config.directory()) {}

List::List(std::string const& directory) {
    if (directory.empty()) return;
    std::vector<std::string> paths = scan(directory);
    warnWritable(directory, "Plugin directory");
    try {
        for (auto const& path : paths) {
            warnWritable(path, "Plugin");
            objects_.push_back(std::make_unique<Object>(path));
            Object const& object = *objects_.back();
            bool const bound[] = {bool(object.contextInitialize), bool(object.contextCleanup), bool(object.outData),
                                  bool(object.outSent),           bool(object.inConnect),      bool(object.inSecure),
                                  bool(object.inAuthenticate),    bool(object.inMailFrom),     bool(object.inRcptTo),
                                  bool(object.inData),            bool(object.inMessage),      bool(object.inClose)};
            for (int i = 0; i < int(Hook::count); ++i) counters_[i] += bound[i] ? 1 : 0;
        }
    } catch (...) {
        clear();
        throw;
    }
}

List::~List() { clear(); }

void List::clear() {
    // first loaded, first cleaned up
    for (auto& object : objects_) object.reset();
    objects_.clear();
}

std::vector<std::string> List::scan(std::string const& directory) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        int error = errno;
        throw std::runtime_error("Error reading plugin directory (" + directory +
                                 "). The following error occurred: " + std::strerror(error));
    }
    std::set<std::string> names;
    int fd = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        char const* name = entry->d_name;
        if (name[0] == '.') continue;
        struct stat status;
        if (fstatat(fd, name, &status, 0) != 0) continue;
        if (!S_ISREG(status.st_mode)) continue;
        char const* found = std::strstr(name, ".so");
        if (found == nullptr || found[3] != '\0') continue;
        names.insert(name);
    }
    closedir(dir);
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (auto const& name : names) paths.push_back(directory + "/" + name);
    return paths;
}

} // namespace Plugin
