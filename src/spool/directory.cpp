#include "spool/directory.h"
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <stdexcept>
#include "base/toolbox/threadproperties.h"
#include "config/sections/sections.h"
#include "spool/files.h"
#include "spool/task.h"

namespace Spool {

double Directory::retakeDelay = 30.0;

Directory::Directory(Rabbit::Connection& connection, Config::Spool const& settings, uint64_t maxSize)
    : loop_(std::make_unique<Tavolen::Event::ThreadLoop>()),
      stop_(this),
      settings_(settings),
      connection_(connection),
      maxSize_(maxSize) {
    std::string const& directory = settings.directory();
    if (::access(directory.c_str(), R_OK) != 0)
        throw std::runtime_error("Cannot access file/directory for reading: " + directory);
    // only files closed in the directory, never the directory itself or its subdirectories;
    // the watcher's path ends in "/"
    watcher_ = std::make_unique<Tavolen::Event::DirWatcher>(directory.c_str(), Tavolen::Event::DirWatcher::Closed,
                                                           this, Tavolen::Event::DirWatcher::File);
    path_ = watcher_->path();
    pool_ = std::make_unique<Threadpool>(this, loop_.get());
    pool_->start(uint64_t(std::max<int64_t>(1, settings.threads())));
    if (!watcher_->start(loop_->inotify())) throw std::runtime_error("unable to watch directory: " + directory);
    if (!settings.failDirectory().empty()) failDirectory_ = settings.failDirectory();
    stop_.start(loop_.get());
    thread_ = std::thread([this] { run(); });
    Tavolen::Toolbox::ThreadProperties(thread_).setName("spooldir");
}

Directory::~Directory() {
    // a task waiting for the broker's answers lets go at once
    stopping_ = true;
    stop_.synchronize();
    if (thread_.joinable()) thread_.join();
    if (pool_->running()) pool_->stop();
    // tasks handed back after the loop ended are destroyed with the pool
    pool_.reset();
    watcher_.reset();
}

void Directory::run() {
    // files present at start; links are followed here, the opening refuses them
    Files(settings_.directory()).traverse([this](char const* name) {
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
        std::string path = path_ + name;
        struct stat info;
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) add(std::move(path));
    });
    loop_->run();
}

void Directory::add(std::string path) {
    queue_.push_back(std::move(path));
    ++queued_;
    next();
}

void Directory::next() {
    if (stopped_) return;
    while (inflight_.load() < uint64_t(std::max<int64_t>(1, settings_.openFiles())) && !queue_.empty()) {
        try {
            auto* loader = new FileLoader(loop_.get(), this, settings_.delay(), queue_.front(), maxSize_);
            if (settings_.delay() > 0) {
                loader->start();
            } else {
                try {
                    loader->load();
                } catch (...) {
                    delete loader;
                    throw;
                }
            }
            ++inflight_;
        } catch (std::exception const&) {
            // the file stays in the directory (the opening logged what deserves it)
        }
        queue_.pop_front();
        --queued_;
    }
}

void Directory::onClosed(std::string const& path, bool written) {
    if (written) add(path);
}

void Directory::onSynchronize() {
    stopped_ = true;
    stopping_ = true;
    watcher_->stop();
    stop_.stop();
    retakeTimer_.stop();
    later_.clear();
    queue_.clear();
    queued_ = 0;
    pool_->stop();
}

void Directory::onFailed(FileLoader const*) {
    --inflight_;
    next();
}

void Directory::onLoaded(FileLoader const*, std::unique_ptr<File> file) {
    if (stopped_) {
        // loaded while stopping: not processed, the file stays for the next start
        file.reset();
        --inflight_;
        return;
    }
    pool_->add(new Task(loop_->now(), settings_, connection_, failDirectory_, std::move(file), &stopping_));
}

void Directory::onFinished(Task* task) {
    --inflight_;
    // a file that stayed with nothing of it queued is taken again a while later (its
    // lock goes with the task)
    if (task->again() && !stopped_) {
        later_.emplace_back(loop_->now() + retakeDelay, task->file().path());
        if (!retakeTimer_.active()) {
            retakeTimer_.set(std::max(0.0, later_.front().first - loop_->now()));
            retakeTimer_.start(loop_.get());
        }
    }
    next();
}

void Directory::retake() {
    double const now = loop_->now();
    while (!later_.empty() && later_.front().first <= now) {
        std::string path = std::move(later_.front().second);
        later_.pop_front();
        struct stat info;
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) add(std::move(path));
    }
    if (later_.empty() || stopped_) return;
    retakeTimer_.set(std::max(0.0, later_.front().first - now));
    retakeTimer_.start(loop_.get());
}

} // namespace Spool
