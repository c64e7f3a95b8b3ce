#include "config/files/dirmonitor.h"
#include <stdexcept>
#include <unistd.h>
#include "base/event/loop.h"
#include "config/values/values.h"

namespace Config {

namespace {

// the directory of a path: the text before its last "/"
std::string directoryOf(std::string const& path) {
    // built by appending rather than inserting at the front: the optimiser's overlap
    // check (-Wrestrict) misreads an insert at position 0
    std::string absolute;
    if (path.empty() || path[0] != '/') absolute = "/";
    absolute += path;
    return absolute.substr(0, absolute.rfind('/'));
}

} // namespace

DirMonitor::~DirMonitor() {
    for (auto& watcher : watchers_) {
        // the started watchers gave their loop reference back
        if (watcher->active()) loop_->ref();
        watcher->stop();
    }
    watchers_.clear();
    files_.clear();
}

bool DirMonitor::contains(std::string const& directory) const {
    for (auto const& [path, handler] : files_) {
        if (directoryOf(path) == directory) return true;
    }
    return false;
}

bool DirMonitor::add(AbsolutePath const& file, FileHandler* handler) {
    try {
        std::string directory = directoryOf(file.path());
        if (!contains(directory)) {
            if (::access(directory.empty() ? "/" : directory.c_str(), R_OK) != 0)
                throw std::runtime_error("Cannot access file/directory for reading: " + directory);
            auto watcher = std::make_unique<Tavolen::Event::DirWatcher>(
                directory.empty() ? "/" : directory.c_str(),
                Tavolen::Event::DirWatcher::Created | Tavolen::Event::DirWatcher::MovedTo |
                    Tavolen::Event::DirWatcher::Modified,
                this, Tavolen::Event::DirWatcher::File);
            auto* started = watcher.get();
            watchers_.push_back(std::move(watcher));
            if (!started->start(loop_->inotify())) return false;
            // the watch never keeps the loop running
            loop_->unref();
        }
        files_.emplace(file.path(), handler);
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

void DirMonitor::onChanged(std::string const& path) {
    // a handler may register further files: walk a copy of the matches
    std::vector<FileHandler*> handlers;
    auto range = files_.equal_range(path);
    for (auto it = range.first; it != range.second; ++it) handlers.push_back(it->second);
    for (auto* handler : handlers) handler->onModified(path);
}

} // namespace Config
