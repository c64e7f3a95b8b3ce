/*
 * Turns the kernel's inotify records into calls on file and directory handlers. Watchers register
 * with the loop's shared instance when they start and hold a reference to it while active. A
 * record travels from onReadable through deliver, which picks watchers by watch descriptor and
 * mask, to onReceived and on to the handler. The kernel keeps one watch and one mask per inode and
 * instance, so start and stop must combine the masks of watchers that share one. Callbacks may
 * destroy watchers, handlers or the instance, hence the Monitor tests around them.
 */
#include "base/event/inotify.h"
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>
#include "base/logging/global.h"

namespace Tavolen::Event {

// --- Loop

std::shared_ptr<INotify> Loop::inotify() {
    // The caller has to hold the result until a watcher has started on it; otherwise the instance
    // goes at once and the next call makes another.
    if (auto existing = inotify_.lock()) return existing;
    auto created = std::make_shared<INotify>(this);
    inotify_ = created;
    return created;
}

// --- INotify

// The descriptor is non-blocking and not inherited by programs that children
// execute: a spurious readiness must not block the loop's thread.
INotify::INotify(Loop* loop)
    : loop_(loop), fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), reader_(static_cast<IoHandler*>(this), fd_, EV_READ) {
    // Thrown before the loop's count is touched: the destructor does not run for a half-built
    // object, so nothing could give the reference back.
    if (fd_ < 0) throw std::runtime_error("Could not create inotify file descriptor!");
    reader_.start(loop_->loop());
    // an instance without watchers does not keep the loop running
    loop_->unref();
    reading_ = true;
}

INotify::~INotify() {
    for (size_t i = 0; i < watchers_.size(); ++i) loop_->unref();
    watchers_.clear();
    // The reader stops before the descriptor closes, or the loop would go on polling a number that
    // the system may reuse for another file.
    halt();
    ::close(fd_);
}

// Called after a failed read and again by the destructor; reading_ makes the second call do
// nothing, so the reference released at construction comes back exactly once. It comes back before
// the stop, because stopping a libev watcher lowers the count itself.
void INotify::halt() {
    if (!reading_) return;
    reading_ = false;
    loop_->ref();
    reader_.stop();
}

// One read takes as many whole records as fit; what remains keeps the descriptor readable and
// brings another call.
void INotify::onReadable(int fd) {
    alignas(inotify_event) char buffer[0x11000];
    ssize_t size;
    do {
        size = ::read(fd, buffer, sizeof buffer);
    } while (size < 0 && errno == EINTR);
    if (size < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        int error = errno;
        Logging::Proxy(Global::log, Logging::critical)
            << "[Event] Could not read from inotify buffer: " << std::strerror(error) << "; file watching stopped";
        halt();
        return;
    }

    Monitor monitor(this);
    size_t offset = 0;
    while (offset + sizeof(inotify_event) <= static_cast<size_t>(size)) {
        auto const* event = reinterpret_cast<inotify_event const*>(buffer + offset);
        // Records vary in length: the fixed part is 16 bytes and len counts the name with its
        // padding, so a len of 16 puts the next record 32 bytes on.
        size_t length = sizeof(inotify_event) + event->len;
        if (offset + length > static_cast<size_t>(size)) break;
        offset += length;
        deliver(event);
        // A callback may have stopped the last watcher and so destroyed this instance; from then
        // on no member may be touched, and the remaining records are dropped.
        if (!monitor.valid()) return;
    }
}

void INotify::deliver(inotify_event const* event) {
    // callbacks may stop, restart or destroy watchers: walk a copy and test each in turn
    std::vector<INotifyWatcher*> candidates(watchers_.begin(), watchers_.end());
    Monitor monitor(this);
    for (auto* watcher : candidates) {
        // Only the pointer is compared, so a watcher destroyed by an earlier callback is skipped
        // without being read.
        if (!watchers_.count(watcher)) continue;
        // The kernel's mask may be wider than this watcher's own, since others can share the
        // watch, so each record is filtered again here.
        if (watcher->watch_ != event->wd || !(watcher->mask_ & event->mask)) continue;
        // a throwing handler must not cost the other watchers and records their events
        try {
            watcher->onReceived(event);
        } catch (...) {
            Detail::reportException("inotify");
        }
        if (!monitor.valid()) return;
    }
}

// --- INotifyWatcher

INotifyWatcher::INotifyWatcher(char const* path) : path_(path ? path : "") {
    // A null path has become an empty one, which fails here too.
    if (::access(path_.c_str(), R_OK) != 0)
        throw std::runtime_error("Cannot access file/directory for reading: " + path_);
}

INotifyWatcher::~INotifyWatcher() { stop(); }

uint32_t INotifyWatcher::shared(INotify* inotify) const {
    uint32_t mask = 0;
    for (auto* other : inotify->watchers_) {
        if (other != this && other->watch_ == watch_) mask |= other->mask_;
    }
    return mask;
}

bool INotifyWatcher::start(std::shared_ptr<INotify> const& inotify) {
    // An earlier watch ends first, so after a refused start the watcher is inactive even if it was
    // running before.
    stop();
    if (!inotify) return false;
    std::shared_ptr<INotify> instance = inotify;
    int watch = inotify_add_watch(instance->fd_, path_.c_str(), mask_);
    if (watch < 0) {
        watch_ = watch;
        return false;
    }
    // Set before the call to shared, which finds the other watchers by this number.
    watch_ = watch;
    // the watch replaced the kernel's mask of the inode: give back the others' bits
    uint32_t others = shared(instance.get());
    instance->watchers_.insert(this);
    instance->loop_->ref();
    // With a running watcher for Modified (2) and this one for Deleted (1024), the first call left
    // the kernel with 1024 alone; this one sets 1026. It is skipped when the others add no bits.
    if ((others | mask_) != mask_) inotify_add_watch(instance->fd_, path_.c_str(), others | mask_);
    inotify_ = std::move(instance);
    return true;
}

void INotifyWatcher::stop() {
    if (!inotify_) return;
    // the instance may go with the last reference: keep it until the watch is settled
    std::shared_ptr<INotify> instance = std::move(inotify_);
    inotify_.reset();
    // Unregistered before the scan below, so that the scan counts the remaining watchers only.
    instance->watchers_.erase(this);
    instance->loop_->unref();
    bool others = false;
    uint32_t mask = 0;
    for (auto* other : instance->watchers_) {
        if (other->watch_ == watch_) {
            others = true;
            mask |= other->mask_;
        }
    }
    if (!others) {
        // The result does not matter: when the file has been deleted, the kernel has already
        // dropped the watch and the call merely fails.
        inotify_rm_watch(instance->fd_, watch_);
        return;
    }
    // the kernel changes a watch only through a path; when the path has come to
    // name another file since the start, the new watch made there is undone and
    // the old one keeps its wider mask (the watchers' masks still filter)
    int watch = inotify_add_watch(instance->fd_, path_.c_str(), mask);
    if (watch < 0 || watch == watch_) return;
    // Say the old watch is 3 and the path now leads to 5. Watchers already on 5 have just had
    // their mask overwritten, so it is put back; with none there, 5 is removed.
    uint32_t theirs = 0;
    for (auto* other : instance->watchers_) {
        if (other->watch_ == watch) theirs |= other->mask_;
    }
    if (theirs) {
        inotify_add_watch(instance->fd_, path_.c_str(), theirs);
    } else {
        inotify_rm_watch(instance->fd_, watch);
    }
}

// --- FileWatcher

namespace {
bool isRegular(std::string const& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}
bool isDirectory(std::string const& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
} // namespace

FileWatcher::FileWatcher(char const* path, int mask, FileHandler* handler) : INotifyWatcher(path), handler_(handler) {
    // Bits outside these are dropped; if nothing is left, the kernel refuses the empty mask and
    // start returns false.
    mask_ = static_cast<uint32_t>(mask) & (Modified | MetadataChanged | Closed | Opened | Deleted | Moved);
    if (!isRegular(path_)) throw std::runtime_error("Path does not point to a valid file!");
}

void FileWatcher::onReceived(inotify_event const* event) {
    uint32_t bits = event->mask;
    Monitor self(this);
    Monitor handler(handler_);
    // Both monitors are tested before every call, since one record may carry several bits and the
    // first callback may destroy the watcher or the handler.
    auto call = [&](uint32_t bit, void (FileHandler::*method)(std::string const&)) {
        if (!(bits & bit) || !self.valid() || !handler.valid()) return;
        // the path is copied: the callback may destroy the watcher
        std::string path = path_;
        (handler_->*method)(path);
    };
    call(Modified, &FileHandler::onModified);
    call(Deleted, &FileHandler::onDeleted);
    call(Opened, &FileHandler::onOpened);
    call(Closed, &FileHandler::onClosed);
    call(Moved, &FileHandler::onMoved);
    call(MetadataChanged, &FileHandler::onMetadataChanged);
}

// --- DirWatcher

DirWatcher::DirWatcher(char const* path, int mask, DirHandler* handler, int subjects)
    : INotifyWatcher(path), handler_(handler), subjects_(subjects) {
    mask_ = static_cast<uint32_t>(mask);
    // The slash lets onReceived append an entry's name directly: "/srv/in" becomes "/srv/in/", and
    // the name "a" gives "/srv/in/a". Paths reported for the directory itself therefore end in a
    // slash.
    if (path_.empty() || path_.back() != '/') path_ += '/';
    if (!isDirectory(path_)) throw std::runtime_error("Path does not point to a valid directory!");
}

void DirWatcher::onReceived(inotify_event const* event) {
    if (!(subjects_ & (Self | Dir | File))) return;
    uint32_t bits = event->mask;
    bool named = event->len > 0 && event->name[0] != '\0';
    bool isdir = (bits & IN_ISDIR) != 0;
    Monitor self(this);
    Monitor handler(handler_);
    auto alive = [&] { return self.valid() && handler.valid(); };
    // copies: a callback may destroy the watcher
    std::string own = path_;
    std::string entry = named ? path_ + event->name : path_;
    unsigned cookie = event->cookie;
    auto call = [&](uint32_t bit, void (DirHandler::*method)(std::string const&)) {
        if ((bits & bit) && alive()) (handler_->*method)(entry);
    };
    // A rename within the directory comes as two records with the same cookie, one for the old
    // name and one for the new; pairing them is left to the handler.
    auto move = [&](uint32_t bit, void (DirHandler::*method)(std::string const&, unsigned)) {
        if ((bits & bit) && alive()) (handler_->*method)(entry, cookie);
    };

    if (isdir && !named) {
        if (!(subjects_ & Self)) return;
        call(AttributesChanged, &DirHandler::onAttributesChanged);
        if ((bits & Closed) && alive()) handler_->onClosed(own);
        call(Deleted, &DirHandler::onDeleted);
        call(Moved, &DirHandler::onMoved);
        call(Opened, &DirHandler::onOpened);
        return;
    }
    // Tested apart from the directory flag, which a record of the directory's own move may lack.
    // Nameless records with the flag have returned above, so onMoved runs at most once a record.
    if ((bits & Moved) && (subjects_ & Self) && alive()) handler_->onMoved(own);
    if (isdir && named) {
        if (!(subjects_ & Dir)) return;
        call(AttributesChanged, &DirHandler::onAttributesChanged);
        if ((bits & Closed) && alive()) handler_->onClosed(entry);
        call(Created, &DirHandler::onCreated);
        call(Deleted, &DirHandler::onDeleted);
        call(Opened, &DirHandler::onOpened);
        move(MovedTo, &DirHandler::onMovedTo);
        move(MovedFrom, &DirHandler::onMovedFrom);
    } else if (!isdir && named) {
        if (!(subjects_ & File)) return;
        call(Accessed, &DirHandler::onAccessed);
        call(AttributesChanged, &DirHandler::onAttributesChanged);
        // Closed (24) joins two kernel bits: 8, after opening for writing, gives true, and 16
        // gives false. Files use this two-argument overload, directories the other.
        if ((bits & Closed) && alive()) handler_->onClosed(entry, (bits & IN_CLOSE_WRITE) != 0);
        call(Created, &DirHandler::onCreated);
        call(Deleted, &DirHandler::onDeleted);
        call(Modified, &DirHandler::onModified);
        move(MovedTo, &DirHandler::onMovedTo);
        move(MovedFrom, &DirHandler::onMovedFrom);
        call(Opened, &DirHandler::onOpened);
    }
}

} // namespace Tavolen::Event
