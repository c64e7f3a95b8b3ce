#pragma once
// The log writer: records from any thread, written by a "logwriter" thread of the
// log's own into its text file (one template line each) and its record file.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "log/delivery/files.h"

namespace Config {
class Log;
}
namespace Quillet {
class Data;
}
namespace Grindel {
class Output;
}

namespace Log {

// Template variables that a text file keeps from one line to the next: a record type
// of a busy log binds its values once and sets them anew for each line, instead of a
// new data set for each.
class LineValues {
public:
    virtual ~LineValues() = default;
    // the data set the values are bound in
    virtual Quillet::Data const& data() const = 0;
    // lets go of what the values of the last line hold (documents, texts beyond a bound)
    virtual void release() = 0;
};

// One entry of a delivery log.
class Record {
public:
    virtual ~Record() = default;
    // binds the record's template variables
    virtual void write(Quillet::Data& data) const = 0;
    // appends the record to a record file
    virtual Grindel::Output& write(Grindel::Output& output) const = 0;
    // Sets the record's template variables in the values that the text file keeps,
    // making them when it keeps none of this record type's (at first, or another
    // type's); false for a record type that binds a new data set (write above).
    virtual bool bind(std::unique_ptr<LineValues>& kept) const {
        (void)kept;
        return false;
    }
};

namespace Detail {

// What every writer shares, apart from the record type.
class Core : public Tavolen::Event::SyncHandler, public Tavolen::Event::TimerHandler {
public:
    // records a writer keeps queued at most, unless told otherwise
    static constexpr std::size_t defaultLimit = 1000000;

protected:
    Core(Files& files, Config::Log const& settings, char const* name, std::size_t limit);
    virtual ~Core();

    // starts the wake-up and the thread; the derived constructor calls it last
    void start();
    // the stop sequence: every record queued so far is written, the files close
    void stop();
    // writes one record to both files: the record file first, then the line (kept for
    // the flush after the batch, one write for all the lines of a wake-up)
    void put(Record const& record);
    // writes the lines kept by put
    void flush();
    // a record that could not be written: reported once per log, the writer goes on
    void failed(char const* why);
    // called with the queue lock held when a record does not fit
    void overflow(std::unique_lock<std::mutex>& guard);
    // after a drain: closes the files when stopping
    void drained(bool stopping);
    // every second: the record file flushed when records went into it, and the records
    // that waited for a rotated record file's new file written
    void onExpired() override;
    // whether the record file's path awaits its new file after a rotation
    bool awaiting() const { return output_ && output_->awaiting(); }

    void run();

    Tavolen::Event::ThreadLoop loop_;
    Config::Log const& settings_;
    std::string name_;
    Owner owner_;
    std::unique_ptr<OutputFile> output_;
    std::unique_ptr<FormattedFile> text_;
    Tavolen::Event::TimerWatcher timer_;
    Tavolen::Event::SyncWatcher wakeup_;
    std::mutex lock_;
    bool stop_ = false;
    // a test may hold the writer: it then takes nothing from the queue
    bool held_ = false;
    // records went into the record file since its last flush (writer thread)
    bool unflushed_ = false;
    // records were left queued while the record file awaited its new file (writer thread)
    bool deferred_ = false;
    // records queued in all, and how many of them the writer has written and let go
    std::uint64_t queuedTotal_ = 0;
    std::uint64_t releasedTotal_ = 0;
    std::condition_variable released_;
    std::size_t limit_;
    // records dropped since the last report, and in all
    std::uint64_t dropped_ = 0;
    std::uint64_t droppedTotal_ = 0;
    std::chrono::steady_clock::time_point reported_{};
    bool reportedOnce_ = false;
    bool warned_ = false;
    std::thread thread_;
};

} // namespace Detail

// The writer of one log, over its record type. The writer thread calls into the
// object through its virtual functions, so the most derived class starts it as the
// last step of its constructor (start()) and stops it as the first step of its
// destructor (stop()).
template <typename T>
class Base : public Detail::Core {
public:
    // builds both files; throws std::runtime_error when a file cannot be set up
    Base(Files& files, Config::Log const& settings, char const* name, std::size_t limit = defaultLimit)
        : Core(files, settings, name, limit) {}
    Base(Base const&) = delete;
    Base& operator=(Base const&) = delete;
    ~Base() override { stop(); }

    // Queues a record for the writer; never waits for the disk. Beyond the limit the
    // record is dropped and counted.
    void enqueue(T record) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            if (queue_.size() >= limit_) {
                overflow(guard);
                return;
            }
            queue_.push_back(std::move(record));
            ++queuedTotal_;
        }
        wakeup_.synchronize();
    }

    // Waits (at most the seconds) until every record queued so far has been written and
    // destroyed, so that what the records hold is let go before the caller goes on; false
    // when the time ran out (a held or stopped writer).
    bool settle(double seconds = 10) {
        std::unique_lock<std::mutex> guard(lock_);
        std::uint64_t target = queuedTotal_;
        if (releasedTotal_ >= target) return true;
        guard.unlock();
        wakeup_.synchronize();
        guard.lock();
        return released_.wait_for(guard, std::chrono::duration<double>(seconds),
                                  [&] { return releasedTotal_ >= target; });
    }

    // Holds the writer (it takes nothing from the queue) or lets it go on; for tests.
    void hold(bool held) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            held_ = held;
        }
        wakeup_.synchronize();
    }
    std::size_t queued() {
        std::lock_guard<std::mutex> guard(lock_);
        return queue_.size();
    }
    std::uint64_t dropped() {
        std::lock_guard<std::mutex> guard(lock_);
        return droppedTotal_;
    }

protected:
    void onSynchronize() override {
        std::vector<T> taken;
        bool stopping;
        std::uint64_t upTo;
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping = stop_;
            if (held_ && !stopping) return;
            // records of the second after a rotation go into the new file, not the old
            deferred_ = awaiting() && !stopping;
            if (deferred_) return;
            taken.swap(queue_);
            upTo = queuedTotal_;
        }
        // a stop does not wait for the new file: it is made now
        if (awaiting() && output_) output_->open();
        for (auto const& record : taken) {
            try {
                write(record);
            } catch (std::exception const& error) {
                failed(error.what());
            }
        }
        // the lines are out before the records go (letting go of a message
        // acknowledges it)
        flush();
        {
            // the acknowledgements of the batch wake their consumers once, before
            // the release is told (a drain may end their threads then)
            Tavolen::Event::GatheredWakeups wakeups;
            taken.clear();
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            releasedTotal_ = upTo;
        }
        released_.notify_all();
        drained(stopping);
    }

    virtual void write(T const& record) { put(record); }

    std::vector<T> queue_;
};

} // namespace Log
