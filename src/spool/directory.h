#pragma once
// The pickup directory: a "spooldir" thread watches the directory for files closed
// after writing (and scans it once at start), keeps their paths in a queue, loads a
// bounded number of files at a time and hands each loaded file as a task to the
// "spoolworker" threads, which publish it to the inbox and remove or move it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include "base/event/inotify.h"
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "spool/fileloader.h"
#include "spool/threadpool.h"

namespace Config {
class Spool;
}
namespace Rabbit {
class Connection;
}

namespace Spool {

class Directory : public Tavolen::Event::DirHandler,
                  public Tavolen::Event::SyncHandler,
                  public FileLoader::Handler,
                  public Threadpool::Handler {
public:
    // Starts the workers, the watch and the "spooldir" thread. maxSize: the largest
    // file that is read (0: no limit); a larger one goes to the fail directory. Throws
    // std::runtime_error: "Cannot access file/directory for reading: <dir>", "Path does
    // not point to a valid directory!", "unable to watch directory: <dir>".
    Directory(Rabbit::Connection& connection, Config::Spool const& settings, uint64_t maxSize = 0);
    Directory(Directory const&) = delete;
    Directory& operator=(Directory const&) = delete;
    // stops watching, drops the queued paths, lets the workers finish what they hold and
    // returns when every thread has ended
    ~Directory() override;

    // the files being loaded or processed, and the paths waiting (any thread, for tests)
    uint64_t inflight() const { return inflight_.load(); }
    uint64_t queued() const { return queued_.load(); }

    // how long a file that stayed with nothing of it queued (the broker refused or did
    // not answer its documents) waits before it is taken again, in seconds
    static double retakeDelay;

private:
    // directory thread
    void run();
    void add(std::string path);
    void next();
    void stopAll();

    void onClosed(std::string const& path, bool written) override;
    void onSynchronize() override;
    void onFailed(FileLoader const* loader) override;
    void onLoaded(FileLoader const* loader, std::unique_ptr<File> file) override;
    void onFinished(Task* task) override;

    // the files to be taken again, with their times (directory thread)
    class Retake : public Tavolen::Event::TimerHandler {
    public:
        explicit Retake(Directory* directory) : directory_(directory) {}
        void onExpired() override { directory_->retake(); }

    private:
        Directory* directory_;
    };
    void retake();
    std::deque<std::pair<double, std::string>> later_;
    Retake retake_{this};
    Tavolen::Event::TimerWatcher retakeTimer_{&retake_, 1.0};
    // the stop has begun: tasks waiting for the broker let go
    std::atomic<bool> stopping_{false};

    std::unique_ptr<Tavolen::Event::ThreadLoop> loop_;
    std::string path_;
    std::unique_ptr<Tavolen::Event::DirWatcher> watcher_;
    Tavolen::Event::SyncWatcher stop_;
    Config::Spool const& settings_;
    Rabbit::Connection& connection_;
    uint64_t maxSize_;
    std::deque<std::string> queue_;
    std::unique_ptr<Threadpool> pool_;
    std::atomic<uint64_t> inflight_{0};
    std::atomic<uint64_t> queued_{0};
    std::optional<std::string> failDirectory_;
    bool stopped_ = false;
    std::thread thread_;
};

} // namespace Spool
