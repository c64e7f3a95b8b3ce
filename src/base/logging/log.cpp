#include "base/logging/log.h"
#include <unistd.h>
#include <exception>
#include <new>
#include "base/logging/global.h"
#include "base/toolbox/threadproperties.h"

namespace Tavolen::Logging {

// --- Proxy

Proxy::Proxy(Log& log, priority prio) : handler_(&log), priority_(prio) {}

void Proxy::send() {
    handler_->onMessage(priority_, std::move(text_).str());
    text_.str(std::string());
    text_.clear();
    sent_ = true;
}

// --- Instructions

Instructions::Instructions(Event::Loop* loop) : wakeup_(loop, this) {}

void Instructions::add(std::shared_ptr<Instruction> const& instruction) {
    std::lock_guard<std::mutex> guard(lock_);
    pending_.push_back(instruction);
    wakeup_.synchronize();
}

void Instructions::onSynchronize() {
    std::vector<std::shared_ptr<Instruction>> taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        taken.swap(pending_);
    }
    // each instruction runs and is answered, whatever the others do
    for (auto& instruction : taken) {
        std::exception_ptr error;
        try {
            instruction->function();
        } catch (...) {
            error = std::current_exception();
        }
        if (error && !instruction->waited) {
            try {
                std::rethrow_exception(error);
            } catch (...) {
                Event::Detail::reportException("log instruction");
            }
            error = nullptr;
        }
        // the error goes to the caller whole: this thread keeps no reference to it (the
        // caller may be reading it, or releasing it, as soon as the lock is released)
        std::lock_guard<std::mutex> guard(instruction->guard);
        instruction->error = std::move(error);
        instruction->done = true;
        instruction->signal.notify_all();
    }
}

// --- Log

// While the process forks, the log thread waits here, between two instructions.
struct Log::Park {
    std::mutex mutex;
    std::condition_variable signal;
    bool parked = false;
    bool released = false;
};

Log::Log(priority prio, Preprocessor* preprocessor)
    : loop_(0), wakeup_(&loop_, this), instructions_(&loop_), priority_(prio),
      preprocessor_(preprocessor ? preprocessor : this) {
    startThread();
}

void Log::startThread() {
    thread_ = std::make_unique<std::thread>([this] { run(); });
    threadId_.store(thread_->get_id());
    owner_ = getpid();
}

Log::~Log() {
    execute([this] {
        process();
        loop_.stop();
    });
    if (getpid() != owner_) {
        // a child forked without fork(): the log thread does not exist here
        static_cast<void>(thread_.release());
    } else if (thread_ && thread_->joinable()) {
        thread_->join();
    }
    // the writers list is discarded: the forwards must not deregister on a stopped thread
    writers_.clear();
}

void Log::run() {
    Toolbox::ThreadProperties().setName("log");
    loop_.run();
}

void Log::onMessage(priority const& prio, std::string&& text) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        messages_.push_back(Message{prio, std::move(text)});
    }
    wakeup_.synchronize();
}

void Log::onSynchronize() { process(); }

void Log::process() {
    std::vector<Message> taken;
    {
        // in a child forked without fork() the queue's lock may have been held by a
        // thread that does not exist here: never wait for it there
        std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
        if (foreign_) {
            if (!guard.try_lock()) return;
        } else {
            guard.lock();
        }
        taken.swap(messages_);
    }
    for (auto& message : taken) preprocessor_->preprocess(this, message.prio, message.text);
}

void Log::preprocess(Writer* writer, priority const& prio, std::string const& text) { writer->write(prio, text); }

void Log::write(priority const& prio, std::string const& text) {
    for (auto* listener : writers_) listener->report(prio, text);
}

void Log::execute(std::function<void()> const& function, bool wait) {
    // on the log thread, or in a child process that was forked without fork() and so
    // has no log thread: run at once instead of waiting for a thread
    if (std::this_thread::get_id() == threadId_.load()) {
        function();
        return;
    }
    if (getpid() != owner_) {
        foreign_ = true;
        function();
        return;
    }
    auto instruction = std::make_shared<Instruction>(function);
    instruction->waited = wait;
    instructions_.add(instruction);
    if (!wait) return;
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> guard(instruction->guard);
        instruction->signal.wait(guard, [&] { return instruction->done; });
        // taken out whole: the caller is its one owner from here on
        error = std::move(instruction->error);
    }
    // what failed on the log thread fails here, in the caller
    if (error) std::rethrow_exception(error);
}

void Log::flush() {
    execute([this] { process(); });
}

void Log::add(Listener* listener) {
    execute([this, listener] {
        process();
        writers_.push_back(listener);
    });
}

void Log::remove(Listener* listener) {
    execute([this, listener] {
        process();
        writers_.remove(listener);
    });
}

void Log::forwardto(Log& target, char const* prefix) {
    execute([this, &target, prefix] {
        process();
        forwards_.emplace_back(*this, target, prefix);
    });
}

void Log::prepareFork() {
    if (std::this_thread::get_id() == threadId_.load()) return;
    park_ = std::make_shared<Park>();
    auto park = park_;
    execute(
        [this, park] {
            process();
            std::unique_lock<std::mutex> guard(park->mutex);
            park->parked = true;
            park->signal.notify_all();
            park->signal.wait(guard, [&] { return park->released; });
        },
        false);
    std::unique_lock<std::mutex> guard(park->mutex);
    park->signal.wait(guard, [&] { return park->parked; });
    guard.release();
    // the queues must be consistent in the child: hold their locks across fork()
    lock_.lock();
    instructions_.lock().lock();
}

void Log::parentAfterFork() {
    if (!park_) return;
    instructions_.lock().unlock();
    lock_.unlock();
    park_->released = true;
    park_->signal.notify_all();
    park_->mutex.unlock();
    park_.reset();
}

void Log::childAfterFork() {
    if (!park_) return;
    instructions_.lock().unlock();
    lock_.unlock();
    park_->mutex.unlock();
    // the parked thread does not exist here: its memory is left as it is
    new std::shared_ptr<Park>(std::move(park_));
    static_cast<void>(thread_.release());
    ev_loop_fork(loop_.loop());
    startThread();
}

pid_t Log::fork() {
    prepareFork();
    pid_t pid = ::fork();
    if (pid == 0) {
        childAfterFork();
    } else {
        parentAfterFork();
    }
    return pid;
}

// --- Listener

void Listener::loop(std::function<void(Event::Loop*)> const& function) {
    log_->execute([this, &function] { function(log_->loop()); });
}

// --- Forward

Forward::Forward(Log& source, Log& target, char const* prefix) : Listener(source), target_(&target), prefix_(prefix) {
    add();
}

Forward::~Forward() {
    // the source log's thread may have stopped (the source is being destroyed)
}

void Forward::write(priority const& prio, std::string const& text) {
    if (prio < target_->priority_) return;
    Proxy(*target_, prio) << prefix_ << text << std::endl;
}

} // namespace Tavolen::Logging

// --- the process log

namespace {
union GlobalLogStorage {
    constexpr GlobalLogStorage() : none() {}
    constexpr ~GlobalLogStorage() {}
    char none;
    Tavolen::Logging::Log log;
};
constinit GlobalLogStorage globalLogStorage;
int globalLogUsers = 0;
} // namespace

namespace Global {
constinit Tavolen::Logging::Log& log = globalLogStorage.log;
}

namespace Tavolen::Logging::Detail {

GlobalLogInit::GlobalLogInit() {
    // static initialisation runs on one thread
    if (globalLogUsers++ == 0) new (&globalLogStorage.log) Log(info, nullptr);
}

GlobalLogInit::~GlobalLogInit() {
    // never destroyed: statics that are destroyed later may still log
    if (--globalLogUsers == 0) Global::log.flush();
}

} // namespace Tavolen::Logging::Detail

namespace Tavolen::Event::Detail {

void reportException(char const* where) noexcept {
    try {
        try {
            throw;
        } catch (std::exception const& e) {
            Logging::Proxy(Global::log, Logging::critical) << "[Event] uncaught exception in " << where
                                                           << " callback: " << e.what();
        } catch (...) {
            Logging::Proxy(Global::log, Logging::critical) << "[Event] uncaught exception in " << where
                                                           << " callback";
        }
    } catch (...) {
    }
}

} // namespace Tavolen::Event::Detail
