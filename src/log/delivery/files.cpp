#include "log/delivery/files.h"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include "base/event/loop.h"
#include "base/logging/global.h"
#include "log/grindel/output.h"
#include "log/delivery/writer.h"
#include "template/data.h"
#include "template/escapers.h"
#include "template/source.h"

namespace Log {

using Tavolen::Event::FileWatcher;
using Tavolen::Logging::Proxy;

namespace {

constexpr int watched = FileWatcher::Deleted | FileWatcher::Moved | FileWatcher::MetadataChanged;

bool missing(std::string const& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) != 0;
}

// The watchers of a file are told of its removal before its name is gone: for a moment
// the path still finds the removed file, with no links left, and an open of the path
// (even one that may create) can open it again. An exclusive create waits for the
// directory, and so for the removal to end; the empty file it leaves is what both kinds
// of log file start anew with.
void awaitRemoval(std::string const& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || status.st_nlink > 0) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
}

// a failing file is reported at most this often (seconds), and opened again at most
// this often while it is closed
constexpr double warningInterval = 60.0;
constexpr double reopenInterval = 5.0;
// the lines a writer keeps for one write, in bytes: beyond that they go out at once
constexpr std::size_t keptBytes = 64 * 1024;

double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Control characters of a logged value as escapes (\r, \n, \t, \xHH): whoever
// chooses a value (an envelope, a recipient, a URL) cannot start a line of their own.
// The template's declared escaping runs first.
class LineEscaper : public Quillet::Internal::Escaper {
public:
    LineEscaper(char const* name, char const* inner) : Escaper(name), inner_(inner) {}
    std::string& encode(std::string& text) const override {
        Escaper::get(inner_)->encode(text);
        return escapeControls(text);
    }
    std::string& decode(std::string& text) const override { return Escaper::get(inner_)->decode(text); }

private:
    char const* inner_;
};

LineEscaper const plainLine("log-line", "null");
LineEscaper const htmlLine("log-line-html", "html");

// the escaping a template runs with: its own, with control characters escaped
char const* lineEscaping(std::string const& declared) {
    if (declared == "html") return "log-line-html";
    // these two write no control character
    if (declared == "url" || declared == "base64") return declared.c_str();
    return "log-line";
}

} // namespace

std::string& escapeControls(std::string& text) {
    auto control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
    if (std::none_of(text.begin(), text.end(), [&](char c) { return control(static_cast<unsigned char>(c)); }))
        return text;
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (!control(byte)) out += c;
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else {
            static char const hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    text.swap(out);
    return text;
}

// ---------------------------------------------------------------------------------------

Owner::Owner(char const* name) {
    if (!name || !*name) return;
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return;
    uid_ = found->pw_uid;
    gid_ = found->pw_gid;
}

void Owner::apply(int descriptor) const {
    // by descriptor: the file that was opened, whatever the path names by now
    if (uid_ == 0 || gid_ == 0 || descriptor < 0) return;
    (void)::fchown(descriptor, uid_, gid_);
}

// ---------------------------------------------------------------------------------------

File::File(std::string path) : path_(std::move(path)) { reopen(); }

File::~File() {
    if (stream_) std::fclose(stream_);
}

bool File::reopen() {
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
    awaitRemoval(path_);
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !(stream_ = ::fdopen(fd, "ab"))) {
        ::close(fd);
        return false;
    }
    device_ = status.st_dev;
    inode_ = status.st_ino;
    return true;
}

bool File::open() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stream_ != nullptr;
}

int File::descriptor() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stream_ ? ::fileno(stream_) : -1;
}

void File::line(std::string const& text) {
    std::string whole;
    whole.reserve(text.size() + 1);
    whole += text;
    whole += '\n';
    std::size_t const end = whole.size();
    std::lock_guard<std::mutex> guard(lock_);
    write(whole, &end, 1);
}

void File::lines(std::string const& texts, std::vector<std::size_t> const& ends) {
    if (ends.empty()) return;
    std::lock_guard<std::mutex> guard(lock_);
    write(std::string_view(texts.data(), ends.back()), ends.data(), ends.size());
}

void File::write(std::string_view texts, std::size_t const* ends, std::size_t count) {
    double now = monotonic();
    if (!stream_) {
        // closed since a failed reopen (a full disk cannot take a new file): try again
        if (now - reopened_ < reopenInterval || !reopen()) {
            reopened_ = now;
            return failed(now, errno ? errno : EBADF, count);
        }
    }
    // a line that an earlier failure cut short is ended first, so that these start a
    // line of their own
    char const newline = '\n';
    int fd = ::fileno(stream_);
    std::size_t const prefix = broken_ ? 1 : 0;
    std::size_t const total = prefix + texts.size();
    std::size_t done = 0;
    while (done < total) {
        iovec parts[2];
        int used = 0;
        if (done < prefix) parts[used++] = {const_cast<char*>(&newline), 1};
        std::size_t const from = done > prefix ? done - prefix : 0;
        parts[used++] = {const_cast<char*>(texts.data() + from), texts.size() - from};
        ssize_t written = ::writev(fd, parts, used);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            int error = written < 0 ? errno : ENOSPC;
            // the lines that went out whole are written; a line that went out in part
            // is cut short; only the break: none
            std::size_t const out = done > prefix ? done - prefix : 0;
            std::size_t whole = 0;
            while (whole < count && ends[whole] <= out) ++whole;
            std::size_t const end = whole ? ends[whole - 1] : 0;
            if (done > prefix) broken_ = out > end;
            else if (done == prefix) broken_ = false;
            return failed(now, error, count - whole);
        }
        done += std::size_t(written);
    }
    broken_ = false;
    if (failing_) {
        failing_ = false;
        Proxy(Global::log, Tavolen::Logging::warning)
            << "[Logs] Writing to log file again: " << path_ << " (" << lost_ << " records lost)";
    }
}

void File::failed(double now, int error, std::uint64_t lines) {
    lost_ += lines;
    failing_ = true;
    if (warned_ > 0 && now - warned_ < warningInterval) return;
    warned_ = now;
    Proxy(Global::log, Tavolen::Logging::critical) << "[Logs] Failed to write to log file " << path_ << ": "
                                                     << std::strerror(error) << " (" << lost_ << " records lost)";
}

std::uint64_t File::lost() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lost_;
}

bool File::follow() {
    std::lock_guard<std::mutex> guard(lock_);
    struct stat status;
    // the path still names the open file, and the file is not being removed (see
    // awaitRemoval): nothing to do
    if (stream_ && ::stat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_ &&
        status.st_nlink > 0) {
        return true;
    }
    return reopen();
}

// ---------------------------------------------------------------------------------------

std::shared_ptr<File> Files::get(char const* path) {
    if (!path) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    for (auto const& file : files_) {
        if (file->path() == path) return file;
    }
    auto file = std::make_shared<File>(path);
    if (!file->open()) return nullptr;
    files_.push_back(file);
    return file;
}

// ---------------------------------------------------------------------------------------

namespace {

std::shared_ptr<File> present(std::shared_ptr<File> file) {
    if (!file) throw std::runtime_error("file does not exist");
    return file;
}

} // namespace

FormattedFile::FormattedFile(Tavolen::Event::Loop* loop, std::shared_ptr<File> file, Owner const& owner,
                             Quillet::Source const& source)
    : loop_(loop),
      file_(present(std::move(file))),
      template_(source),
      escaping_(lineEscaping(template_.encoding())),
      watcher_(file_->path().c_str(), watched, this),
      pause_(static_cast<TimerHandler*>(this), rotationPause) {
    owner.apply(file_->descriptor());
    if (!watcher_.start(loop_->inotify())) throw std::runtime_error("unable to watch file: " + file_->path());
}

FormattedFile::~FormattedFile() {
    flush();
    pause_.stop();
    watcher_.stop();
}

void FormattedFile::add(Record const& record) {
    // the values kept for the lines let go of the record's with its line, whether the
    // line was made or not
    struct Released {
        std::unique_ptr<LineValues> const& values;
        ~Released() {
            if (values) values->release();
        }
    };
    Released released{values_};
    if (record.bind(values_)) {
        template_.process(values_->data(), escaping_, workspace_, kept_);
    } else {
        Quillet::Data data;
        record.write(data);
        template_.process(data, escaping_, workspace_, kept_);
    }
    kept_ += '\n';
    keptEnds_.push_back(kept_.size());
    if (kept_.size() >= keptBytes) flush();
}

void FormattedFile::flush() {
    file_->lines(kept_, keptEnds_);
    kept_.clear();
    keptEnds_.clear();
    // a burst's buffer is not kept for the quiet time after it
    if (kept_.capacity() > 4 * keptBytes) kept_.shrink_to_fit();
}

void FormattedFile::swap() {
    std::string const& path = file_->path();
    if (!file_->follow()) {
        watcher_.stop();
        Proxy(Global::log, Tavolen::Logging::warning) << "[Logs] Failed to swap log file: " << path;
        return;
    }
    if (watcher_.start(loop_->inotify())) {
        Proxy(Global::log, Tavolen::Logging::info) << "[Logs] Re-opened log file: " << path;
    } else {
        Proxy(Global::log, Tavolen::Logging::warning) << "[Logs] Unable to watch log file: " << path;
    }
}

void FormattedFile::onDeleted(std::string const&) {
    pause_.stop();
    swap();
}

void FormattedFile::onMoved(std::string const&) {
    if (missing(file_->path())) return pause_.start(loop_);
    swap();
}

void FormattedFile::onMetadataChanged(std::string const&) {
    pause_.stop();
    swap();
}

void FormattedFile::onExpired() { swap(); }

// ---------------------------------------------------------------------------------------

Grindel::Settings const& OutputFile::settings() {
    static Grindel::Settings const fixed(10485760, 1048576);
    return fixed;
}

namespace {

std::unique_ptr<Grindel::Output> opened(std::string const& path) {
    return std::make_unique<Grindel::Output>(path.c_str(), OutputFile::settings(), false);
}

} // namespace

OutputFile::OutputFile(Tavolen::Event::Loop* loop, std::string path, Owner const& owner)
    : loop_(loop),
      path_(std::move(path)),
      output_(opened(path_)),
      watcher_(path_.c_str(), watched, this),
      pause_(static_cast<TimerHandler*>(this), rotationPause) {
    owner.apply(output_->raw().descriptor());
    if (!watcher_.start(loop_->inotify())) throw std::runtime_error("unable to watch file: " + path_);
}

OutputFile::~OutputFile() {
    pause_.stop();
    watcher_.stop();
    output_.reset();
}

void OutputFile::open() {
    pause_.stop();
    awaiting_ = false;
    // finishes the old file wherever it is now
    output_.reset();
    awaitRemoval(path_);
    try {
        output_ = opened(path_);
    } catch (std::runtime_error const& error) {
        Proxy(Global::log, Tavolen::Logging::warning) << "[Logs] failed to open log file " << path_ << ": "
                                                      << error.what() << ". renaming file if exists.";
        (void)std::rename(path_.c_str(), (path_ + ".bad").c_str());
        try {
            output_ = opened(path_);
        } catch (std::runtime_error const& again) {
            watcher_.stop();
            Proxy(Global::log, Tavolen::Logging::warning)
                << "[Logs] binary log disabled for " << path_ << ": " << again.what();
            return;
        }
    }
    if (watcher_.start(loop_->inotify())) {
        Proxy(Global::log, Tavolen::Logging::info) << "[Logs] opened " << path_;
    } else {
        Proxy(Global::log, Tavolen::Logging::warning) << "[Logs] unable to watch file: " << path_;
    }
}

void OutputFile::onDeleted(std::string const&) { open(); }
void OutputFile::onMoved(std::string const&) {
    if (missing(path_)) {
        // what was written so far is out in the rotated file
        if (output_) output_->flush();
        awaiting_ = true;
        return pause_.start(loop_);
    }
    open();
}

void OutputFile::onExpired() { open(); }
void OutputFile::onMetadataChanged(std::string const&) {
    // reopened when the path is gone, names another file than the open one (a file
    // renamed over it leaves the open one unlinked) or a file being removed
    struct stat named;
    if (::stat(path_.c_str(), &named) != 0 || named.st_nlink == 0) return open();
    struct stat current;
    int fd = output_ ? output_->raw().descriptor() : -1;
    if (fd >= 0 && ::fstat(fd, &current) == 0 && (current.st_dev != named.st_dev || current.st_ino != named.st_ino)) {
        open();
    }
}

} // namespace Log
