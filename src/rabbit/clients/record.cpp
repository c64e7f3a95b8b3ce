/*
 * Keeps a set of queue names in memory and mirrors each change to a journal file. Opening replays
 * the complete lines into the set, copies the result as the names left over, and writes the file
 * back compacted. Later changes append one line at the tracked end of the file, or rewrite it
 * whole when the journal has grown too long or an earlier write failed. One mutex guards the set
 * and the file state, and without a usable file the set still works in memory.
 */
#include "rabbit/clients/record.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include "base/logging/global.h"
#include "base/logging/log.h"

namespace Rabbit {

namespace Logging = Tavolen::Logging;

namespace {

// more is not read: a record this large was not written by us
constexpr off_t maxSize = 16 * 1024 * 1024;
// changes written before the journal is compacted, beyond twice the names held
constexpr size_t slack = 1024;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

// Escaping keeps line breaks and spaces out of the text, so one name always fills exactly one
// line: "a b" becomes "a%20b" and "%" becomes "%25".
std::string QueueRecord::encode(std::string const& name) {
    static char const digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    // The unsigned type matters: a byte from 0x80 up could be negative as a plain char and would
    // then index outside the digits.
    for (unsigned char c : name) {
        if (c > ' ' && c < 0x7f && c != '%') {
            out += char(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::optional<std::string> QueueRecord::decode(std::string const& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '%') {
            // Bytes that encode would have escaped are refused when they appear raw, as a sign of
            // a damaged line.
            if ((unsigned char)c <= ' ' || (unsigned char)c >= 0x7f) return std::nullopt;
            out += c;
            continue;
        }
        // Both digits must be present: "%4" has size 2 and fails at i = 0, while "%41" has size 3
        // and passes.
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += char(high * 16 + low);
        i += 2;
    }
    return out;
}

QueueRecord::QueueRecord(std::string path, std::optional<std::pair<uint32_t, uint32_t>> owner)
    : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        failed("cannot be opened", errno);
        return;
    }
    struct stat info {};
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read and written later.
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        ::close(fd_);
        fd_ = -1;
        failed("is not a plain file with one name", 0);
        return;
    }
    // A new file belongs to the effective user, and one handed over by an earlier run belongs to
    // the owner, so both are accepted.
    if (info.st_uid != ::geteuid() && (!owner || info.st_uid != owner->first)) {
        ::close(fd_);
        fd_ = -1;
        failed("belongs to another user", 0);
        return;
    }
    if (info.st_size > maxSize) {
        ::close(fd_);
        fd_ = -1;
        failed("is too large to be a record", 0);
        return;
    }
    if (owner && (info.st_uid != owner->first || info.st_gid != owner->second) &&
        ::fchown(fd_, owner->first, owner->second) != 0) {
        // Saved first, because close may change errno before the warning is written.
        int error = errno;
        ::close(fd_);
        fd_ = -1;
        failed("cannot be handed to the server's user", error);
        return;
    }
    std::string text(size_t(info.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::pread(fd_, text.data() + done, text.size() - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    // The file may have ended before the size that fstat gave, so the unread tail of zero bytes is
    // cut off.
    text.resize(done);
    // complete lines only; anything unreadable is passed over
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        if (end == start) continue;
        char sign = text[start];
        auto name = decode(text.substr(start + 1, end - start - 1));
        if (!name || (sign != '+' && sign != '-')) continue;
        // Lines are replayed in file order, so the last one for a name decides: "+a", "-a", "+a"
        // leaves a held.
        if (sign == '+') names_.insert(*name);
        else names_.erase(*name);
    }
    // A fixed copy: later changes alter names_ but not this list, which is why left() can hand out
    // a reference without the lock.
    left_.assign(names_.begin(), names_.end());
    std::lock_guard<std::mutex> guard(mutex_);
    if (rewrite()) dirty_ = false;
}

QueueRecord::~QueueRecord() {
    if (fd_ >= 0) ::close(fd_);
}

bool QueueRecord::usable() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fd_ >= 0;
}

std::set<std::string> QueueRecord::names() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return names_;
}

void QueueRecord::add(std::string const& name) { change('+', name); }

void QueueRecord::remove(std::string const& name) { change('-', name); }

void QueueRecord::change(char sign, std::string const& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The set changes first, and a change that makes no difference (a name added twice, or removed
    // while absent) writes nothing.
    if (sign == '+' ? !names_.insert(name).second : names_.erase(name) == 0) return;
    if (fd_ < 0) return;
    // With 10 names held the limit is 1044 lines, so the append that would make 1045 becomes a
    // rewrite. The set already includes this change, so no separate line is needed.
    if (dirty_ || lines_ + 1 > 2 * names_.size() + slack) {
        rewrite();
        return;
    }
    std::string line = sign + encode(name) + "\n";
    // On failure size_ stays put, though part of the line may be in the file; the dirty mark makes
    // the next change replace everything.
    if (!write(line, size_)) {
        dirty_ = true;
        return;
    }
    size_ += off_t(line.size());
    ++lines_;
}

// the whole record anew: emptied first, so that an interrupted rewrite leaves less, never
// an older state behind newer lines
bool QueueRecord::rewrite() {
    if (fd_ < 0) return false;
    std::string text;
    for (auto const& name : names_) text += "+" + encode(name) + "\n";
    if (::ftruncate(fd_, 0) != 0) {
        failed("cannot be rewritten", errno);
        dirty_ = true;
        return false;
    }
    size_ = 0;
    lines_ = 0;
    if (!write(text, 0)) {
        dirty_ = true;
        return false;
    }
    size_ = off_t(text.size());
    lines_ = names_.size();
    dirty_ = false;
    return true;
}

bool QueueRecord::write(std::string const& text, off_t offset) {
    size_t done = 0;
    while (done < text.size()) {
        // pwrite may take only part of the text, so the loop goes on from the bytes already
        // written.
        ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, offset + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so it is reported as a full disk.
            failed("cannot be written", n < 0 ? errno : ENOSPC);
            return false;
        }
        done += size_t(n);
    }
    // A success arms the warning again, so the next series of failures is logged once more.
    warned_ = false;
    return true;
}

void QueueRecord::failed(std::string const& what, int error) {
    if (warned_) return;
    warned_ = true;
    Logging::Proxy(Global::log, Logging::warning)
        << "record of temporary queues " << path_ << " " << what << (error ? ": " : "")
        << (error ? std::strerror(error) : "")
        << " (queues left by a server that ends without flushing them return their messages only after an hour)"
        << std::endl;
}

} // namespace Rabbit
