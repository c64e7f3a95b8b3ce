/*
 * Opens a pickup file under an exclusive lock and gathers its bytes in memory as the event loop
 * finds it readable. The constructor opens, locks and starts the watcher; onReadable() then
 * collects content until end of file, an error or the limit, and makes one report to the handler.
 * The watcher is stopped before that report, because the handler may destroy the object, whose
 * destructor closes the descriptor.
 */
#include "spool/file.h"
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include "base/logging/global.h"

namespace Spool {

namespace {

void warn(std::string const& text) { Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning) << text; }

} // namespace

// O_NONBLOCK keeps a named pipe from stalling the open until a writer comes; the fstat below then
// turns it away. Each throw after a successful open closes the descriptor first, as no object owns
// it yet.
int File::open(char const* path) {
    // a writer of the directory must not make us read through a link what it cannot read
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error != ENOENT) warn("Could not open file " + std::to_string(error));
        throw std::runtime_error("could not open file " + std::to_string(error));
    }
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        std::string text = "Could not open " + std::string(path) + " (not a regular file)";
        warn(text);
        throw std::runtime_error(text);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            throw std::runtime_error("Could not open " + std::string(path) + " (locked by another Postvane instance)");
        warn("Could not open file " + std::to_string(error));
        throw std::runtime_error("could not open file " + std::to_string(error));
    }
    // removed (or replaced) between opening and locking: another process has dealt with it
    struct stat named;
    // The lock belongs to the opened inode, not to the name, so device and inode are compared with
    // what the path names now.
    if (::lstat(path, &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        ::close(fd);
        throw std::runtime_error("The file " + std::string(path) + " no longer exists");
    }
    return fd;
}

// path_ is declared before descriptor_, so open() gets the member already filled; the parameter
// has been moved from by then.
File::File(Tavolen::Event::Loop* loop, std::string path, Handler* handler, uint64_t limit)
    : path_(std::move(path)),
      descriptor_(open(path_.c_str())),
      reader_(static_cast<Tavolen::Event::IoHandler*>(this), descriptor_, EV_READ),
      handler_(handler),
      limit_(limit) {
    struct stat info;
    if (limit_ > 0 && ::fstat(descriptor_, &info) == 0 && uint64_t(info.st_size) > limit_) oversized_ = true;
    reader_.start(loop);
}

File::~File() {
    reader_.stop();
    ::close(descriptor_);
}

void File::onReadable(int fd) {
    // the handler may destroy this object: nothing is touched after a report
    if (oversized_) {
        reader_.stop();
        handler_->onLoaded(this);
        return;
    }
    char buffer[1024];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            content_.append(buffer, size_t(got));
            // Catches a file that grew after the size check at opening: with a limit of 1500, a
            // second full read makes 2048 bytes and ends it.
            if (limit_ > 0 && content_.size() > limit_) {
                oversized_ = true;
                reader_.stop();
                handler_->onLoaded(this);
                return;
            }
            continue;
        }
        if (got == 0) {
            reader_.stop();
            handler_->onLoaded(this);
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        warn("Could not read " + path_ + ": " + std::strerror(errno));
        reader_.stop();
        handler_->onFailed(this);
        return;
    }
}

} // namespace Spool
