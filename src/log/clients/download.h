#pragma once
// Reading the send log's record files backwards for a download: the folder of the
// record file (files are chosen by name inside it only), one file read split by split
// from its last, and a download that walks from the newest file to the oldest.
#include <deque>
#include <memory>
#include <string>
#include <vector>
#include "log/delivery/attempts.h"
#include "log/clients/filter.h"

namespace Log {

// The number a file of the log carries behind the base name: 0 for the base name
// itself, n for base.n, base-n and base_n, -1 for a name that does not begin with the
// base, or whose rest holds no number that fits an int.
int extract(std::string const& name, std::string const& base);
// The order of a log's files: the numbered ones by their number (the record file
// first, then the older ones), then the others by name.
bool earlier(std::string const& a, std::string const& b, std::string const& base);

// The directory of the record file, held open. Files are opened relative to it by a
// name without a directory part, never through a symbolic link, regular files only.
class LogFolder {
public:
    // throws std::runtime_error when the directory cannot be opened
    explicit LogFolder(std::string const& recordPath);
    LogFolder(LogFolder const&) = delete;
    LogFolder& operator=(LogFolder const&) = delete;
    virtual ~LogFolder();

    std::string const& base() const { return base_; }
    // null (errno set) for a name with a "/", ".", "..", a link, or no regular file
    FILE* open(std::string const& name) const;
    // the names that begin with the base name, in the log's order; throws
    // std::runtime_error when the directory cannot be listed
    std::vector<std::string> files() const;

private:
    int directory_ = -1;
    std::string base_;
};

// One file read backwards: its splits from the last to the first, the matching
// attempts of each split handed out from the last to the first.
class ReverseInput {
public:
    // the most attempts of one split held at once (the newest are kept)
    static constexpr std::size_t maxAttempts = 100000;

    // throws std::runtime_error when the file cannot be opened
    ReverseInput(LogFolder const& folder, std::string name, Filter const& filter);
    virtual ~ReverseInput() = default;

    // loads the previous split that has matching attempts; false when none is left
    bool nextsplit();
    // an attempt is at hand, or splits are left to read
    bool pending() const { return !attempts_.empty() || next_ != -1; }
    bool atHand() const { return !attempts_.empty(); }
    AttemptJson& current() { return attempts_.back(); }
    // drops the attempt at hand and moves to the one before it; false when this file
    // has none left
    bool back();

private:
    LogFolder const& folder_;
    std::string name_;
    Filter const& filter_;
    long next_ = 0;
    std::deque<AttemptJson> attempts_;
};

// Which attempts a download gives, newest first: the file the request named (or the
// record file), and with stitching the older files after it.
class Download {
public:
    Download(std::string const& recordPath, Tavolen::Httpd::Variables const& variables,
             std::shared_ptr<Database::Snapshot const> const& snapshot);
    virtual ~Download() = default;

    // the first file; false when it cannot be read or holds no matching attempt
    bool open();
    // an attempt at hand, moving on to the next file when stitching; false: nothing left
    bool available();
    AttemptJson& current() { return input_->current(); }
    // past the attempt at hand; false when nothing is left
    bool back();

    std::string const& name() const { return name_; }
    bool stitch() const { return stitch_; }

private:
    bool openFile();
    bool next();

    LogFolder folder_;
    Filter filter_;
    std::string name_;
    bool stitch_ = false;
    std::unique_ptr<ReverseInput> input_;
};

} // namespace Log
