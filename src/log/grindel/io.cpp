/*
 * Wraps the C stream calls so that EINTR and EIO are tried again, and finds, walks and extends the
 * removal trailer at the end of a file. The retrying wrappers loop until the call works, fails for
 * another reason or uses up the attempts of the shared policy; running out is noted, with errno
 * kept for the caller. Flushing is the exception and is tried once. RawRemoved stores just two
 * lengths, the data before the trailer and the trailer itself, and gets the stream with each call,
 * so it must be handed the same file every time.
 */
#include "log/grindel/io.h"
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "log/grindel/errors.h"
#include "log/grindel/number.h"
#include "log/grindel/record.h"

namespace Grindel {

// Built on the first call, so static objects of other files can use it whatever their order of
// construction.
IoPolicy& iopolicy() {
    static IoPolicy policy;
    return policy;
}

namespace {

// Notes a call that kept failing: in the process log, and as a line of the error log.
// The error log is never opened through a symbolic link and is left alone when
// somebody else owns it.
void note(std::string const& line) {
    // ioopen hands errno on to its own caller, and the logging and file calls below may change it.
    int saved = errno;
    Tavolen::Logging::Proxy(Global::log, Tavolen::Logging::warning) << "[Grindel] " << line;
    std::string const& path = iopolicy().errors;
    // An empty path turns the error log off; a failed open merely skips the line.
    int fd = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        struct stat info {};
        // fstat looks at the descriptor just opened, so the checks hold for the very file that
        // gets the line, even if the path is replaced meanwhile.
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
            std::string text = line + "\n";
            ssize_t written = ::write(fd, text.data(), text.size());
            (void)written;
        }
        ::close(fd);
    }
    errno = saved;
}

bool retryable(int error) { return error == EINTR || error == EIO; }

// With the default policy a call that keeps failing takes 100 attempts and 99 pauses of 0.1 s,
// about 9.9 s, before it gives up.
void pause() { ::usleep(iopolicy().pause); }

} // namespace

FILE* ioopen(char const* path, char const* mode) {
    for (unsigned attempt = 1;; ++attempt) {
        FILE* file = std::fopen(path, mode);
        if (file) return file;
        if (!retryable(errno)) return nullptr;
        if (attempt >= iopolicy().attempts) break;
        pause();
    }
    note(std::string("failed to open ") + path + " with mode " + mode);
    return nullptr;
}

FILE* ioopen(int directory, char const* path) {
    int fd = -1;
    for (unsigned attempt = 1;; ++attempt) {
        fd = ::openat(directory, path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) break;
        if (!retryable(errno)) return nullptr;
        if (attempt >= iopolicy().attempts) {
            note("failed to open directory file");
            return nullptr;
        }
        pause();
    }
    // fd has no owner until fdopen succeeds, after which closing the stream closes it too; giving
    // up here has to close it by hand.
    for (unsigned attempt = 1;; ++attempt) {
        FILE* file = ::fdopen(fd, "r");
        if (file) return file;
        if (!retryable(errno) || attempt >= iopolicy().attempts) {
            if (retryable(errno)) note("failed to upgrade directory file");
            int saved = errno;
            ::close(fd);
            errno = saved;
            return nullptr;
        }
        pause();
    }
}

namespace {

// One stream transfer with retries: the count of a call that moved bytes (or 0 at the
// end of the file, or for another error); after the last failed attempt the failure
// is noted
template <typename Transfer>
size_t transfer(FILE* file, unsigned long size, Transfer&& call, char const* what, char const* direction) {
    for (unsigned attempt = 1;; ++attempt) {
        size_t count = call();
        // A short count goes back as it is, so callers compare it with the size they asked for or
        // loop.
        if (count > 0 || size == 0) return count;
        if (std::feof(file) || !std::ferror(file)) return 0;
        if (!retryable(errno)) return 0;
        if (attempt >= iopolicy().attempts) break;
        pause();
        // The error flag stays set until cleared, and the ferror test above must speak of the next
        // attempt alone. After the last attempt it is left set, which lets a caller tell an error
        // from the end of the file.
        std::clearerr(file);
    }
    int error = errno;
    std::string descriptor = std::to_string(::fileno(file));
    errno = error;
    note(std::string("failed to ") + what + " " + std::to_string(size) + " bytes " + direction + " file descriptor " +
         descriptor);
    return 0;
}

} // namespace

size_t ioread(FILE* file, void* data, unsigned long size) {
    return transfer(file, size, [&] { return std::fread(data, 1, size, file); }, "read", "from");
}

size_t iowrite(FILE* file, void const* data, unsigned long size) {
    return transfer(file, size, [&] { return std::fwrite(data, 1, size, file); }, "write", "to");
}

int ioflush(FILE* file) {
    if (std::fflush(file) == 0) return 0;
    // no second attempt: the C library drops the buffered bytes when a flush fails,
    // and a retry would report success for data that never reached the file
    int error = errno;
    if (retryable(error)) {
        std::string descriptor = std::to_string(::fileno(file));
        errno = error;
        note("failed to flush file with descriptor " + descriptor);
    }
    errno = error;
    return -1;
}

int ioclose(FILE* file) {
    // The descriptor number is fetched first because the stream is gone after fclose, even a
    // failed one; for the same reason fclose is not tried again.
    int saved = errno;
    int descriptor = ::fileno(file);
    errno = saved;
    ioflush(file);
    if (std::fclose(file) == 0) return 0;
    note("failed to close file descriptor " + std::to_string(descriptor));
    return -1;
}

int FP::close() {
    if (!file_) return -1;
    FILE* file = file_;
    // Cleared before closing, so a second call or the destructor finds nothing left to close.
    file_ = nullptr;
    return ioclose(file);
}

uint64_t Filesize(FILE* file) {
    off_t position = ::ftello(file);
    if (position < 0) throw SystemError();
    if (::fseeko(file, 0, SEEK_END) != 0) throw SystemError();
    off_t length = ::ftello(file);
    if (length < 0) throw SystemError();
    if (::fseeko(file, position, SEEK_SET) != 0) throw SystemError();
    return uint64_t(length);
}

namespace {

constexpr unsigned char marker[4] = {0x00, 0x94, 0x5E, 0x13};

// reads count and marker (or marker and count) at an offset from the end
void readAt(FILE* file, off_t fromEnd, char* bytes) {
    if (::fseeko(file, -fromEnd, SEEK_END) != 0) throw SystemError();
    size_t count = ioread(file, bytes, 8);
    if (count < 8) {
        if (std::feof(file)) throw EofError();
        throw SystemError();
    }
}

} // namespace

// Expects marker, count, 8 bytes per identifier, count, marker. With 3 identifiers the trailer is
// 16 + 8 * 3 = 40 bytes, so a file of 1000 bytes ends up with size_ 960 and trailer_ 40. Without a
// trailer size_ is the whole file and trailer_ stays 0.
RawRemoved::RawRemoved(FILE* file) {
    off_t position = ::ftello(file);
    if (position < 0) throw SystemError();
    size_ = Filesize(file);
    if (size_ < overhead) return;
    // Puts the position back on every way out below, exceptions included.
    struct Restore {
        FILE* file;
        off_t position;
        ~Restore() { ::fseeko(file, position, SEEK_SET); }
    } restore{file, position};
    char end[8];
    readAt(file, 8, end);
    if (std::memcmp(end + 4, marker, 4) != 0) return;
    uint32_t count = Number<uint32_t, BigEndian>(end);
    uint64_t length = overhead + 8 * uint64_t(count);
    // A count too large for the file would send the next seek to before its start.
    if (size_ < length) return;
    char front[8];
    readAt(file, off_t(length), front);
    // Both ends have to agree, so record data that happens to end in the marker bytes is not taken
    // for a trailer.
    if (std::memcmp(front, marker, 4) != 0 || Number<uint32_t, BigEndian>(front + 4) != count) return;
    trailer_ = length;
    size_ -= length;
}

long RawRemoved::traverse(FILE* file, std::function<void(Identifier const&)> const& function) const {
    uint64_t count = identifiers();
    if (count == 0) return 0;
    try {
        // Skips the marker and count in front. The identifiers are then read in sequence from the
        // stream, so the function must not move its position; it may already have run for some of
        // them when -1 comes back.
        if (::fseeko(file, off_t(size_ + 8), SEEK_SET) != 0) return -1;
        for (uint64_t i = 0; i < count; ++i) function(Identifier(file));
    } catch (...) {
        return -1;
    }
    return long(count);
}

// Grows the trailer in place. With size_ 960 and 3 identifiers, the new head goes to 960, the seek
// skips the 24 old bytes to 992, and the tail replaces the old closing count and marker there,
// ending at 1008. Duplicates are not looked for.
bool RawRemoved::add(FILE* file, Identifier const& identifier) {
    uint64_t count = identifiers();
    if (::fseeko(file, off_t(size_), SEEK_SET) != 0) return false;
    char head[8];
    std::memcpy(head, marker, 4);
    Number<uint32_t, BigEndian>(uint32_t(count + 1)).write(head + 4);
    if (iowrite(file, head, 8) != 8) return false;
    if (::fseeko(file, off_t(data()), SEEK_CUR) != 0) return false;
    char tail[16];
    identifier.dump(tail);
    Number<uint32_t, BigEndian>(uint32_t(count + 1)).write(tail + 8);
    std::memcpy(tail + 12, marker, 4);
    if (iowrite(file, tail, 16) != 16) return false;
    // Changed only once both writes have succeeded, so after a failure the object still describes
    // the old list.
    trailer_ = overhead + 8 * (count + 1);
    return true;
}

} // namespace Grindel
