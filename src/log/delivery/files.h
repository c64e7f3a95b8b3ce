#pragma once
// The two files of a delivery log: the text file (lines through a template, in a
// stream that several logs may share) and the record file; both follow rotation.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>
#include "base/event/inotify.h"
#include "base/event/watchers.h"
#include "template/template.h"

namespace Quillet {
class Source;
}
namespace Tavolen::Event {
class Loop;
}
namespace Grindel {
class Output;
class Settings;
} // namespace Grindel

namespace Log {

class LineValues;
class Record;

// The system user that new log files are handed to; both ids 0 for no name or an
// unknown user, and then files are left as they are.
class Owner {
public:
    Owner() = default;
    explicit Owner(char const* name);
    virtual ~Owner() = default;

    uint32_t uid() const { return uid_; }
    uint32_t gid() const { return gid_; }
    // hands the open file to the owner (only when both ids are non-zero); the
    // outcome is ignored
    void apply(int descriptor) const;

private:
    uint32_t uid_ = 0;
    uint32_t gid_ = 0;
};

// One open text file, shared by every log that writes to its path. Whole lines and
// reopens happen under its lock.
class File : public Tavolen::Event::FileHandler {
public:
    explicit File(std::string path);
    File(File const&) = delete;
    File& operator=(File const&) = delete;
    ~File() override;

    std::string const& path() const { return path_; }
    bool open() const;
    // The text and a newline, as one write. A write that fails (a full disk) loses the
    // line: it is counted, and one critical line goes to the process log at most every
    // minute; the next line that goes out again says how many were lost. A file that
    // could not be opened again is retried every few seconds.
    void line(std::string const& text);
    // Several lines in as few writes as the system takes: the texts one after the
    // other, each ending in its newline at the offsets given (a template may write a
    // line break of its own inside one). When a write fails, the lines that went out
    // whole are written and the others lost, counted as above.
    void lines(std::string const& texts, std::vector<std::size_t> const& ends);
    // the lines lost so far
    std::uint64_t lost() const;
    // Opens the path again when it no longer names the open file (moved away,
    // deleted, or replaced by a new file); false when the stream is closed now.
    bool follow();
    // the descriptor of the open stream, -1 when closed
    int descriptor() const;

private:
    bool reopen();
    void failed(double now, int error, std::uint64_t lines);
    void write(std::string_view texts, std::size_t const* ends, std::size_t count);

    std::string path_;
    FILE* stream_ = nullptr;
    std::uint64_t lost_ = 0;
    // when the last failure was reported and the last reopen tried (monotonic seconds)
    double warned_ = 0, reopened_ = 0;
    bool failing_ = false;
    // the last line went out only in part
    bool broken_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    mutable std::mutex lock_;
};

// The control characters of the text as escapes (\r, \n, \t, \xHH); other bytes stay.
// Every value of every text log goes through it.
std::string& escapeControls(std::string& text);

// Every text file of the process, one per path.
class Files {
public:
    Files() = default;
    Files(Files const&) = delete;
    Files& operator=(Files const&) = delete;
    virtual ~Files() = default;

    // the file of the path, opened on first use; empty for a null path or a file
    // that cannot be opened
    std::shared_ptr<File> get(char const* path);

private:
    std::vector<std::shared_ptr<File>> files_;
    std::mutex lock_;
};

// When a log file is moved away and nothing has taken its path yet, the file is opened
// again at the path only after this pause (seconds), so that a rotation that creates
// the new file itself is not raced; lines and records go to the moved file meanwhile.
// Deleted files are followed at once.
constexpr double rotationPause = 1.0;

// The text file of one log: renders records through the template into the shared
// file and follows rotation of its path. Used on the writer thread only.
class FormattedFile : public Tavolen::Event::FileHandler, private Tavolen::Event::TimerHandler {
public:
    // throws std::runtime_error ("file does not exist", "unable to watch file: <path>",
    // the watcher's and the template compiler's errors)
    FormattedFile(Tavolen::Event::Loop* loop, std::shared_ptr<File> file, Owner const& owner,
                  Quillet::Source const& source);
    FormattedFile(FormattedFile const&) = delete;
    FormattedFile& operator=(FormattedFile const&) = delete;
    ~FormattedFile() override;

    // the record's line, kept for the next flush (at most a few dozen kilobytes are
    // kept: beyond that the lines go out at once); a failing template throws before
    // anything is kept
    void add(Record const& record);
    // writes the lines kept so far, in one go
    void flush();
    void swap();

    File& file() const { return *file_; }

private:
    void onDeleted(std::string const& path) override;
    void onMoved(std::string const& path) override;
    void onMetadataChanged(std::string const& path) override;
    void onExpired() override;

    Tavolen::Event::Loop* loop_;
    std::shared_ptr<File> file_;
    Quillet::Template template_;
    std::string escaping_;
    // what the runs of the template and the records' variables keep from one line to
    // the next
    Quillet::Workspace workspace_;
    std::unique_ptr<LineValues> values_;
    // lines kept by add, each with its newline, and where each ends
    std::string kept_;
    std::vector<std::size_t> keptEnds_;
    Tavolen::Event::FileWatcher watcher_;
    // a file moved away is followed after a pause (see rotationPause)
    Tavolen::Event::TimerWatcher pause_;
};

// The record file of one log. Used on the writer thread only.
class OutputFile : public Tavolen::Event::FileHandler, private Tavolen::Event::TimerHandler {
public:
    // split and buffer sizes of every log's record file
    static Grindel::Settings const& settings();

    // throws the record writer's errors and the watcher's
    OutputFile(Tavolen::Event::Loop* loop, std::string path, Owner const& owner);
    OutputFile(OutputFile const&) = delete;
    OutputFile& operator=(OutputFile const&) = delete;
    ~OutputFile() override;

    // finishes the current file where it lies and opens the path again, moving an
    // unusable file aside to "<path>.bad"
    void open();
    // null once a reopen failed for good
    Grindel::Output* output() const { return output_.get(); }
    // whether the file was moved away and its path awaits the new file: records wait
    // for that one rather than go into the rotated file
    bool awaiting() const { return awaiting_; }
    std::string const& path() const { return path_; }

private:
    void onDeleted(std::string const& path) override;
    void onMoved(std::string const& path) override;
    void onMetadataChanged(std::string const& path) override;
    void onExpired() override;

    Tavolen::Event::Loop* loop_;
    std::string path_;
    std::unique_ptr<Grindel::Output> output_;
    Tavolen::Event::FileWatcher watcher_;
    Tavolen::Event::TimerWatcher pause_;
    bool awaiting_ = false;
};

} // namespace Log
