#include "nosql/dir.h"
#include <fcntl.h>
#include <strings.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <stdexcept>
#include <vector>
#include "base/toolbox/crc32.h"
#include "base/toolbox/threadproperties.h"
#include "base/toolbox/uniquekey.h"

namespace Tavolen::NoSql::Dir {

namespace {

constexpr mode_t directoryMode = 0750;
constexpr mode_t fileMode = 0640;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool isDirectory(int dirfd, char const* path) {
    struct stat info;
    return fstatat(dirfd, path, &info, 0) == 0 && S_ISDIR(info.st_mode);
}

// makes the entries of the directory (relative to dirfd; empty: dirfd itself) durable
bool syncDirectory(int dirfd, std::string const& relative) {
    int fd = openat(dirfd, relative.empty() ? "." : relative.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// a signed decimal number as strtoll reads it, clamped to 64 bits; 0 without digits
std::int64_t number(char const* text, char const* end) {
    while (text < end && (*text == ' ' || (*text >= '\t' && *text <= '\r'))) ++text;
    bool negative = false;
    if (text < end && (*text == '-' || *text == '+')) negative = *text++ == '-';
    std::int64_t value = 0;
    for (; text < end && *text >= '0' && *text <= '9'; ++text) {
        int digit = *text - '0';
        if (!negative) value = value > (INT64_MAX - digit) / 10 ? INT64_MAX : value * 10 + digit;
        else value = value < (INT64_MIN + digit) / 10 ? INT64_MIN : value * 10 - digit;
    }
    return value;
}

std::mutex mutex;
std::map<std::string, std::weak_ptr<GarbageCollector>> collectors;
double nextPeriod = 300.0;
std::int64_t nextBudget = 60;

} // namespace

Address::Address(std::string const& address) {
    auto scheme = address.find("://");
    auto begin = scheme == std::string::npos ? 0 : scheme + 3;
    auto query = address.find('?', begin);
    path_ = address.substr(begin, query == std::string::npos ? std::string::npos : query - begin);
    if (path_.empty() || path_.back() != '/') path_ += '/';
    if (query == std::string::npos) return;
    auto depth = address.find("?depth=", query);
    if (depth == std::string::npos) return;
    char const* text = address.c_str() + depth + 7;
    std::int64_t value = number(text, address.c_str() + address.size());
    value = std::clamp<std::int64_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX), 1, 4);
    depth_ = static_cast<unsigned>(value);
}

KeyPath::KeyPath(std::string const& base, std::string const& key, unsigned depth) : base_(base), key_(key) {
    std::uint32_t sum = Toolbox::crc32(key.data(), key.size(), 0);
    static char const digits[] = "0123456789ABCDEF";
    for (unsigned level = 0; level < depth; ++level) {
        unsigned byte = (sum >> (24 - 8 * level)) & 0xFF;
        levels_ += digits[byte >> 4];
        levels_ += digits[byte & 0xF];
        levels_ += '/';
    }
}

File::File(char const* path) : path_(path) {
    int fd = open(path_, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) throw std::runtime_error("cannot open file");
    if (fd < 0) throw Unreadable("cannot open file");
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        throw std::runtime_error("not a regular file");
    }
    device_ = info.st_dev;
    inode_ = info.st_ino;
    contents_.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            close(fd);
            throw Unreadable("cannot read file");
        }
        if (got == 0) break;
        contents_.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    auto newline = contents_.find('\n');
    // no header line: nothing to go by, the file is left alone
    if (newline == std::string::npos) throw std::runtime_error("no header line");
    char const* begin = contents_.data();
    expiry_ = number(begin, begin + newline);
    start_ = newline + 1;
    auto colon = contents_.find(':');
    if (colon < newline) encoding_ = Encoding(begin + colon + 1, newline - colon - 1);
}

std::string File::value() && {
    contents_.erase(0, start_);
    return std::move(contents_);
}

bool safeKey(std::string const& key) {
    return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
           key.find('\0') == std::string::npos;
}

void removeIfSame(std::string const& path, dev_t device, ino_t inode) {
    // a writer may have renamed a new value over the name since it was read; that one
    // stays. The window between this check and the unlink is left to the sweeper.
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return;
    if (info.st_dev != device || info.st_ino != inode) return;
    unlink(path.c_str());
}

Iterator::Iterator(char const* path) : path_(path), stream_(opendir(path)) {
    if (!stream_) throw std::runtime_error("failed to open dir");
}

Iterator::~Iterator() { closedir(stream_); }

std::shared_ptr<GarbageCollector> GarbageCollector::get(Address const& address) {
    double period;
    std::int64_t budget;
    {
        std::lock_guard<std::mutex> guard(mutex);
        period = nextPeriod;
        budget = nextBudget;
    }
    return get(address, period, budget);
}

std::shared_ptr<GarbageCollector> GarbageCollector::get(Address const& address, double period,
                                                        std::int64_t budget) {
    std::lock_guard<std::mutex> guard(mutex);
    auto& slot = collectors[address.path()];
    auto collector = slot.lock();
    if (!collector) {
        collector.reset(new GarbageCollector(address.path(), period, budget));
        slot = collector;
    }
    return collector;
}

void GarbageCollector::setTiming(double period, std::int64_t budget) {
    std::lock_guard<std::mutex> guard(mutex);
    nextPeriod = period;
    nextBudget = budget;
}

bool GarbageCollector::running(std::string const& path) {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = collectors.find(path);
    return found != collectors.end() && !found->second.expired();
}

GarbageCollector::GarbageCollector(std::string path, double period, std::int64_t budget)
    : path_(std::move(path)), budget_(budget), timer_(&loop_, this, period, period), wakeup_(&loop_, this) {
    thread_ = std::thread([this] { run(); });
    Toolbox::ThreadProperties(thread_).setName("nosql-gc");
}

GarbageCollector::~GarbageCollector() {
    wakeup_.synchronize();
    thread_.join();
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = collectors.find(path_);
        if (found != collectors.end() && found->second.expired()) collectors.erase(found);
    }
    wakeup_.stop();
    timer_.stop();
}

void GarbageCollector::run() {
    // the thread was started by a store worker that may have taken other file-system
    // ids; the sweeper works with the process's own
    setfsuid(geteuid());
    setfsgid(getegid());
    loop_.run();
}

void GarbageCollector::onSynchronize() {
    stop_ = true;
    loop_.stop();
}

void GarbageCollector::onExpired() {
    sweeps_.fetch_add(1);
    try {
        char* real = realpath(path_.c_str(), nullptr);
        if (!real) return;
        real_ = real;
        std::free(real);
        Iterator root(path_.c_str());
        check(root, 0, 0);
    } catch (...) {
        // a failed sweep ends quietly; the next one comes with the timer
    }
}

void GarbageCollector::check(Iterator& directory, std::int64_t deadline, unsigned depth) {
    if (deadline != 0 && now() > deadline) return;
    // level directories are at most four deep; anything deeper is not ours to walk
    if (depth > 8) return;
    struct Entry {
        std::string path;
        bool directory;
    };
    std::vector<Entry> entries;
    int dirfd = ::dirfd(directory.stream());
    std::string base = directory.path();
    if (base.empty() || base.back() != '/') base += '/';
    while (dirent* entry = readdir(directory.stream())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info;
        if (fstatat(dirfd, name.c_str(), &info, 0) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            struct stat link;
            if (fstatat(dirfd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
                // a link is followed only to a directory inside the store that is not
                // on the current path (no loops)
                char* real = realpath((base + name).c_str(), nullptr);
                if (!real) continue;
                std::string target = real;
                std::free(real);
                if (target.compare(0, real_.size() + 1, real_ + "/") != 0) continue;
                char* here = realpath(base.c_str(), nullptr);
                if (!here) continue;
                std::string current = here;
                std::free(here);
                if (current == target || current.compare(0, target.size() + 1, target + "/") == 0) continue;
            }
            entries.push_back({base + name, true});
        } else if (S_ISREG(info.st_mode)) {
            if (name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".tmp") == 0) continue;
            entries.push_back({base + name, false});
        }
    }
    for (std::size_t i = 1; i < entries.size(); ++i) std::swap(entries[i], entries[static_cast<std::size_t>(rand()) % (i + 1)]);
    for (auto const& entry : entries) {
        if (stop_) return;
        try {
            if (entry.directory) {
                Iterator sub(entry.path.c_str());
                check(sub, deadline, depth + 1);
                continue;
            }
            File file(entry.path.c_str());
            if (file.expiry() != 0 && now() >= file.expiry())
                removeIfSame(entry.path, file.device(), file.inode());
            if (deadline == 0) deadline = now() + budget_;
        } catch (...) {
            // the entry is skipped
        }
    }
}

Connection::Connection(Engine::Owner* owner, std::string const& address)
    : owner_(owner), address_(address), sweeper_(GarbageCollector::get(address_)) {
    std::string const& path = address_.path();
    // without the trailing slash, so that a file in the way is seen as one
    std::string name = path.size() > 1 ? path.substr(0, path.size() - 1) : path;
    struct stat info;
    if (stat(name.c_str(), &info) != 0) {
        if (mkdir(name.c_str(), directoryMode) != 0 && errno != EEXIST)
            throw std::runtime_error("failed to create directory " + path);
        if (stat(name.c_str(), &info) != 0) throw std::runtime_error("failed to create directory " + path);
    }
    if (!S_ISDIR(info.st_mode)) throw std::runtime_error(path + " is not a directory");
    owner_->onReady();
}

bool Connection::get(std::string const& key, Handler* handler, unsigned depth, bool* unreadable) {
    if (!safeKey(key)) return false;
    std::string path = KeyPath(address_.path(), key, depth).full();
    try {
        File file(path.c_str());
        if (file.expiry() != 0 && now() >= file.expiry()) {
            removeIfSame(path, file.device(), file.inode());
            return false;
        }
        Encoding encoding = file.encoding();
        handler->onFound(encoding, std::move(file).value());
        return true;
    } catch (File::Unreadable const&) {
        if (unreadable) *unreadable = true;
        return false;
    } catch (std::exception const&) {
        return false;
    }
}

void Connection::get(std::string const& key, Handler* handler) {
    bool unreadable = false;
    if (get(key, handler, address_.depth(), &unreadable)) return;
    if (address_.depth() != 4 && get(key, handler, 4, &unreadable)) return;
    // a file that is there but cannot be read, or a store directory that is gone (an
    // unmounted or moved volume), says nothing about the key: the store failed
    struct stat info;
    if (unreadable || stat(address_.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return handler->onFailed();
    handler->onNotFound();
}

bool Connection::write(KeyPath const& path, Encoding const& encoding, char const* data, std::uint64_t size,
                       std::int64_t expiry) {
    int dirfd = open(path.base().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{dirfd};
    std::string const& levels = path.levels();
    for (std::size_t slash = levels.find('/'); slash != std::string::npos; slash = levels.find('/', slash + 1)) {
        std::string prefix = levels.substr(0, slash);
        if (isDirectory(dirfd, prefix.c_str())) continue;
        // another connection may create the level at the same moment: that is fine
        if (mkdirat(dirfd, prefix.c_str(), directoryMode) != 0 && errno != EEXIST) return false;
        if (!isDirectory(dirfd, prefix.c_str())) return false;
        // a new level lasts once its parent's entry does
        std::size_t parent = prefix.rfind('/');
        if (!syncDirectory(dirfd, parent == std::string::npos ? std::string() : prefix.substr(0, parent)))
            return false;
    }
    std::string temporary = levels + Toolbox::UniqueKey().str() + ".tmp";
    int fd = openat(dirfd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fileMode);
    if (fd < 0) return false;
    std::string header = std::to_string(expiry) + ":" + encoding.name() + "\n";
    bool ok = true;
    auto put = [&](char const* bytes, std::uint64_t count) {
        while (ok && count > 0) {
            ssize_t done = ::write(fd, bytes, count);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) ok = false;
            else bytes += done, count -= static_cast<std::uint64_t>(done);
        }
    };
    put(header.data(), header.size());
    put(data, size);
    // "stored" is told only when a power loss can no longer take the value: the bytes
    // are on disk before the name points at them, and the new name after the rename
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && renameat(dirfd, temporary.c_str(), dirfd, (levels + path.key()).c_str()) != 0) ok = false;
    if (!ok) {
        unlinkat(dirfd, temporary.c_str(), 0);
        return false;
    }
    return syncDirectory(dirfd, levels.empty() ? std::string() : levels.substr(0, levels.size() - 1));
}

void Connection::set(std::string const& key, Encoding const& encoding, char const* data, std::uint64_t size,
                     std::int64_t expiry, Handler* handler) {
    if (safeKey(key) && write(KeyPath(address_.path(), key, address_.depth()), encoding, data, size, expiry))
        handler->onStored();
    else handler->onNotStored();
}

void Connection::remove(std::string const& key, Handler* handler) {
    if (safeKey(key) && unlink(KeyPath(address_.path(), key, address_.depth()).full().c_str()) == 0)
        handler->onRemoved();
    else handler->onNotRemoved();
}

} // namespace Tavolen::NoSql::Dir
