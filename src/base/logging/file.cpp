#include "base/logging/file.h"
#include <ev.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <stdexcept>
#include "base/logging/global.h"
#include "base/logging/line.h"

namespace Tavolen::Logging {

int openLogFile(char const* path) { return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640); }

File::Descriptor::~Descriptor() {
    if (fd >= 0) ::close(fd);
}

File::File(Log& log, char const* path)
    : Listener(log), file_(openLogFile(path)),
      watcher_(path, Event::FileWatcher::Moved | Event::FileWatcher::MetadataChanged,
               static_cast<Event::FileHandler*>(this)) {
    if (file_.fd < 0) throw std::runtime_error("failed to open logfile");
    add();
    try {
        loop([this](Event::Loop*) { start(); });
    } catch (...) {
        // not constructed: the log must not keep a writer that is about to vanish
        remove();
        throw;
    }
}

File::~File() {
    remove();
    loop([this](Event::Loop*) { watcher_.stop(); });
}

// on the log thread, once: without file watching (no inotify instance to be had)
// the target cannot work as promised, so its construction fails
void File::start() {
    std::shared_ptr<Event::INotify> inotify = log()->loop()->inotify();
    if (watcher_.start(inotify)) return;
    Proxy(*log(), warning) << "[Log] Cannot watch " << watcher_.path()
                           << ": the file is not reopened when it is moved or deleted";
}

// on the log thread, after the file was moved or deleted
void File::watch() {
    try {
        if (watcher_.start(log()->loop()->inotify())) return;
    } catch (std::exception const&) {
        // reported below
    }
    Proxy(*log(), warning) << "[Log] Cannot watch " << watcher_.path()
                           << ": the file is not reopened when it is moved or deleted";
}

void File::write(priority const& prio, std::string const& text) {
    std::string output = line(prio, text, ev_time());
    size_t done = 0;
    while (done < output.size()) {
        ssize_t n = ::write(file_.fd, output.data() + done, output.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // nowhere to report a failed write: the line is lost
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void File::onMoved(std::string const& path) { swap(path); }

void File::onMetadataChanged(std::string const& path) {
    // deleted (its link count changed), or deleted and already made anew by someone
    // else: reopen whenever the path no longer names the file we write to
    struct stat current, named;
    if (::fstat(file_.fd, &current) == 0 && ::stat(path.c_str(), &named) == 0 && current.st_dev == named.st_dev &&
        current.st_ino == named.st_ino)
        return;
    swap(path);
}

void File::swap(std::string const& path) {
    int fd = openLogFile(path.c_str());
    if (fd < 0) return;
    watch();
    int old = file_.fd;
    file_.fd = fd;
    ::close(old);
}

} // namespace Tavolen::Logging
