/*
 * Runs the writer of one log: a thread with an event loop that puts records into the record file
 * and the text file. start launches the thread, a timer flushes the record file every second, and
 * stop wakes the loop a last time and joins. The drop counters are shared with the threads that
 * queue records and change under a lock; the files are left to the writer thread once it runs.
 */
#include "log/delivery/writer.h"
#include "base/logging/global.h"
#include "base/toolbox/threadproperties.h"
#include "config/sections/log.h"
#include "log/grindel/output.h"

namespace Log::Detail {

using Tavolen::Logging::Proxy;

namespace {

// a record is in its file within about a second, so a killed process loses at most that
constexpr double flushInterval = 1.0;

} // namespace

Core::Core(Files& files, Config::Log const& settings, char const* name, std::size_t limit)
    : settings_(settings),
      name_(name ? name : ""),
      owner_(settings.user().c_str()),
      timer_(this, flushInterval, flushInterval),
      wakeup_(this),
      limit_(limit) {
    output_ = std::make_unique<OutputFile>(&loop_, settings.binLog().path(), owner_);
    text_ = std::make_unique<FormattedFile>(&loop_, files.get(settings.textLog().path().c_str()), owner_,
                                            settings.format());
    timer_.start(&loop_);
}

Core::~Core() {
    // a constructor that failed after the thread started still ends it
    stop();
}

void Core::start() {
    wakeup_.start(&loop_);
    thread_ = std::thread([this] { run(); });
    Tavolen::Toolbox::ThreadProperties(thread_).setName("logwriter");
}

void Core::stop() {
    // Makes a second call harmless: a derived log stops in its own destructor, and ~Core calls
    // this again.
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Set before the wakeup, so that the writer finds it when it wakes.
        stop_ = true;
    }
    wakeup_.synchronize();
    thread_.join();
}

void Core::run() { loop_.run(); }

void Core::put(Record const& record) {
    if (output_ && output_->output()) {
        record.write(*output_->output());
        unflushed_ = true;
    }
    if (text_) text_->add(record);
}

void Core::flush() {
    if (text_) text_->flush();
}

void Core::failed(char const* why) {
    if (warned_) return;
    warned_ = true;
    Proxy(Global::log, Tavolen::Logging::warning)
        << "[Logs] " << name_ << " log: a record could not be written: " << why;
}

// The caller holds the guard. It comes back unlocked when a warning is written, so that logging
// does not hold up other threads, and still locked otherwise. The first drop is reported at once
// as 1; if 40 follow within the minute, the next drop after it reports 41, or the timer reports
// the 40 before that.
void Core::overflow(std::unique_lock<std::mutex>& guard) {
    ++dropped_;
    ++droppedTotal_;
    auto now = std::chrono::steady_clock::now();
    if (reportedOnce_ && now - reported_ < std::chrono::minutes(1)) return;
    reportedOnce_ = true;
    reported_ = now;
    std::uint64_t count = dropped_;
    dropped_ = 0;
    guard.unlock();
    Proxy(Global::log, Tavolen::Logging::warning)
        << "[Logs] " << name_ << " writer behind, dropped " << count << " records";
}

void Core::drained(bool stopping) {
    if (!stopping) return;
    // The wakeup and the timer stop first, so neither fires while the files go. Each file is moved
    // out before it is destroyed, so the member is already null during its destructor.
    wakeup_.stop();
    timer_.stop();
    auto output = std::move(output_);
    output.reset();
    auto text = std::move(text_);
    text.reset();
}

void Core::onExpired() {
    // Work put off while the record file's path awaited its new file is taken up again here,
    // before the flush, so its records go out in the same turn.
    if (deferred_ && !awaiting()) {
        deferred_ = false;
        onSynchronize();
    }
    if (unflushed_ && output_ && output_->output()) output_->output()->flush();
    unflushed_ = false;
    // drops that no later drop has reported yet
    std::uint64_t count = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto now = std::chrono::steady_clock::now();
        if (dropped_ == 0 || (reportedOnce_ && now - reported_ < std::chrono::minutes(1))) return;
        reported_ = now;
        count = dropped_;
        dropped_ = 0;
    }
    Proxy(Global::log, Tavolen::Logging::warning)
        << "[Logs] " << name_ << " writer behind, dropped " << count << " records";
}

} // namespace Log::Detail
