/*
 * Walks a send log backwards, from the last matching attempt of the chosen file towards older
 * ones. Download picks the file name, LogFolder opens it relative to a directory held open, and
 * ReverseInput loads one split at a time and hands out its attempts from the end. A caller uses
 * open(), then available() before current(), then back() to step on. ReverseInput keeps references
 * to the folder and the filter, so both have to outlive it. An error while reading records ends
 * that split, not the download.
 */
#include "log/clients/download.h"
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <tuple>
#include "http/server/header.h"
#include "log/grindel/errors.h"
#include "log/grindel/input.h"
#include "log/grindel/record.h"

namespace Log {

namespace {

// decimal as strtol reads it, cut to 32 bits
int32_t decimal(char const* text) {
    return static_cast<int32_t>(static_cast<uint32_t>(std::strtol(text, nullptr, 10)));
}

bool enabled(char const* text) {
    if (!text) return false;
    if (!strcasecmp(text, "yes") || !strcasecmp(text, "true") || !strcasecmp(text, "on")) return true;
    // Other text counts by its leading number: "1" and "2x" switch the option on, while "0", "off"
    // and an empty text read as 0.
    return decimal(text) != 0;
}

// the record's kind number as the error text of a foreign record
std::runtime_error foreign(uint32_t kind) {
    return std::runtime_error("invalid record for attempt with identifier " + std::to_string(kind));
}

} // namespace

int extract(std::string const& name, std::string const& base) {
    if (name.compare(0, base.size(), base) != 0 || name.size() < base.size()) return -1;
    std::string rest = name.substr(base.size());
    if (rest.empty()) return 0;
    // Drops one separator, so "-3" behind the base means file 3 and not minus 3. strtol stops at
    // the first other character, so base.2.gz carries 2 as well.
    if (rest[0] == '.' || rest[0] == '-' || rest[0] == '_') rest.erase(0, 1);
    char* end = nullptr;
    errno = 0;
    long number = std::strtol(rest.c_str(), &end, 10);
    // A number such as 3000000000 is refused rather than cut to an int, so earlier() sorts that
    // file by name after the numbered ones.
    if (end == rest.c_str() || errno == ERANGE || number < INT_MIN || number > INT_MAX) return -1;
    // a sign or white space alone reads no digits
    bool digits = false;
    for (char const* p = rest.c_str(); p < end; ++p) digits = digits || (*p >= '0' && *p <= '9');
    return digits ? int(number) : -1;
}

// Gives base, base.2, base.10, base.old: false sorts before true, and 2 before 10 because numbers
// are compared, not text. The name breaks ties such as base.1 and base-1.
bool earlier(std::string const& a, std::string const& b, std::string const& base) {
    int x = extract(a, base), y = extract(b, base);
    // a total order: numbered files by number, the others after them by name
    return std::make_tuple(x == -1, x, a) < std::make_tuple(y == -1, y, b);
}

// ---------------------------------------------------------------------------------------

LogFolder::LogFolder(std::string const& recordPath) {
    std::filesystem::path path(recordPath);
    base_ = path.filename().string();
    std::string parent = path.has_parent_path() ? path.parent_path().string() : std::string(".");
    directory_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_ < 0) throw std::runtime_error("cannot open the log directory " + parent);
}

LogFolder::~LogFolder() {
    if (directory_ >= 0) ::close(directory_);
}

FILE* LogFolder::open(std::string const& name) const {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return nullptr;
    }
    // not blocking on a FIFO; the flag means nothing for the regular file that passes
    int fd = ::openat(directory_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status {};
    // Checked on the open descriptor, so the answer holds for the very file that is read, even if
    // the name passes to another one meanwhile.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, O_RDONLY);
    // From here the stream owns the descriptor and fclose() closes it; only when fdopen() fails is
    // it still to be closed here.
    FILE* file = ::fdopen(fd, "r");
    if (!file) ::close(fd);
    return file;
}

std::vector<std::string> LogFolder::files() const {
    // fdopendir() takes the descriptor over and closedir() closes it, so a listing needs one of
    // its own. A dup() of directory_ would share its read position, and a second listing would
    // start at the end.
    int fd = ::openat(directory_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot list the log directory");
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.compare(0, base_.size(), base_) == 0) names.push_back(std::move(name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(),
              [&](std::string const& a, std::string const& b) { return earlier(a, b, base_); });
    return names;
}

// ---------------------------------------------------------------------------------------

ReverseInput::ReverseInput(LogFolder const& folder, std::string name, Filter const& filter)
    : folder_(folder), name_(std::move(name)), filter_(filter) {
    FILE* file = folder_.open(name_);
    if (!file) throw std::runtime_error("cannot open log file " + name_);
    try {
        next_ = long(Grindel::Metadata(file).splits()) - 1;
    } catch (std::exception const&) {
        // still tried at its first split
        next_ = 0;
    }
    std::fclose(file);
    // A count of no splits gives -1, which nextsplit() takes as nothing left; 0 makes it try the
    // first split all the same.
    if (next_ < 0) next_ = 0;
    nextsplit();
}

bool ReverseInput::nextsplit() {
    if (next_ == -1) return false;
    attempts_.clear();
    while (next_ != -1) {
        // Counted down before the split is read, so one that cannot be opened or read is passed
        // over instead of tried again forever. With 3 splits next_ runs 2, 1, 0 and ends at -1.
        unsigned long split = static_cast<unsigned long>(next_--);
        try {
            FILE* file = folder_.open(name_);
            if (!file) continue;
            Grindel::Input input(file, split, 1);
            // Only an exception leaves this loop; the attempts collected before it are kept.
            while (true) {
                auto record = std::make_unique<Grindel::Record>(input);
                if (record->kind() != AttemptRecord::kind) throw foreign(record->kind());
                AttemptJson attempt(std::move(record));
                if (!filter_.match(attempt)) continue;
                attempts_.push_back(std::move(attempt));
                // Records are added in reading order, so the front is the earliest: match 100001
                // pushes out match 1.
                if (attempts_.size() > maxAttempts) attempts_.pop_front();
            }
        } catch (std::exception const&) {
            // the end of the split, a foreign record or an unreadable one end it
        }
        if (!attempts_.empty()) return true;
    }
    return false;
}

bool ReverseInput::back() {
    // Destroys the attempt that current() refers to, so a reference taken from it must not be used
    // afterwards.
    if (!attempts_.empty()) attempts_.pop_back();
    if (!attempts_.empty()) return true;
    return nextsplit();
}

// ---------------------------------------------------------------------------------------

Download::Download(std::string const& recordPath, Tavolen::Httpd::Variables const& variables,
                   std::shared_ptr<Database::Snapshot const> const& snapshot)
    : folder_(recordPath), filter_(variables, snapshot), stitch_(enabled(variables.get("stitch"))) {
    char const* name = variables.get("name");
    // a name with a directory part reads the record file itself
    name_ = name && *name && !std::strchr(name, '/') ? std::string(name) : folder_.base();
}

bool Download::openFile() {
    // Dropped first, so a file that fails leaves input_ null and available() does not go on with
    // the previous file.
    input_.reset();
    try {
        auto input = std::make_unique<ReverseInput>(folder_, name_, filter_);
        // The constructor has already searched for a split with matches, so nothing pending means
        // that none was found in the file.
        if (input->pending()) input_ = std::move(input);
    } catch (std::exception const&) {
        // no input
    }
    return input_ != nullptr;
}

bool Download::open() { return openFile(); }

bool Download::next() {
    std::vector<std::string> names;
    try {
        names = folder_.files();
    } catch (std::exception const&) {
        // an unlistable directory ends the download
        return false;
    }
    auto at = std::find(names.begin(), names.end(), name_);
    // A requested file whose name does not begin with the base is not in the list, so stitching
    // has no place to go on from.
    if (at == names.end()) return false;
    for (++at; at != names.end(); ++at) {
        // Moves on even when the file gives nothing, so a later call starts behind it: from base.1
        // it tries base.2, then base.3.
        name_ = *at;
        if (openFile()) return true;
    }
    return false;
}

// Asking again while an attempt is at hand changes nothing. After a failed open() input_ is null,
// yet with stitching the older files are still tried.
bool Download::available() {
    if (input_ && input_->atHand()) return true;
    if (input_ && input_->nextsplit()) return true;
    while (stitch_ && next()) {
        if (input_->atHand() || input_->nextsplit()) return true;
    }
    return false;
}

bool Download::back() {
    if (input_ && input_->back()) return true;
    return available();
}

} // namespace Log
