#pragma once
// The work for one loaded file of the pickup directory, run on a worker thread: one
// inbox document per recipient, then the file is removed (every document confirmed),
// kept (a document was lost) or moved into the fail directory (no recipients, a parse
// failure, too large).
#include <atomic>
#include <memory>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>
#include "base/json/value.h"
#include "rabbit/clients/operation.h"
#include "spool/file.h"

namespace Config {
class Spool;
}
namespace Rabbit {
class Connection;
}

namespace Spool {

class Progress;

class Task {
public:
    // time: when the file finished loading (seconds since the epoch); failDirectory:
    // ending in "/", or none; stopping (may be null): set when the directory stops, which
    // ends the wait for the broker's answers within stopWait (the file stays without them)
    Task(double time, Config::Spool const& settings, Rabbit::Connection& connection,
         std::optional<std::string> failDirectory, std::unique_ptr<File> file,
         std::atomic<bool> const* stopping = nullptr);
    Task(Task const&) = delete;
    Task& operator=(Task const&) = delete;
    // closes the file, which releases its lock
    virtual ~Task();

    // worker thread, once; lets no exception escape: start() then finish()
    void run();
    // Worker thread: parses and hands the documents to the publishers, or moves the file
    // when there is nothing to publish. A worker starts every task it took before it
    // finishes the first, so that the broker's answers to a batch are awaited together.
    void start();
    // worker thread, after start(): waits for the broker's answers, then removes or keeps
    // the file
    void finish();
    // the file stayed with nothing of it queued: it is to be taken again (not at a stop)
    bool again() const { return again_; }
    // moves the file into the fail directory (nothing without one); false when it stays
    bool move();

    File const& file() const { return *file_; }
    double time() const { return time_; }

    // how long after start() the broker's answers are awaited while none is confirmed
    // (seconds): then what is not written to the broker is taken back, and the answers of
    // what was written are awaited (a stop of the directory ends that wait)
    static double confirmTimeout;
    // at a stop of the directory, what is not written to the broker is taken back and the
    // answers of what was written are awaited this long (seconds; the file stays without
    // them), within the stop's bounds
    static double stopWait;
    // how often documents the broker did not take go again while others are queued
    static constexpr unsigned republishes = 3;

private:
    struct Answers;
    void publish();
    // hands the document of the position to a publisher (again: once more)
    void hand(size_t index, bool again);

    double time_;
    Config::Spool const& settings_;
    Rabbit::Connection& connection_;
    std::optional<std::string> failDirectory_;
    std::unique_ptr<File> file_;
    // the documents handed to the publishers and their answers (shared with the
    // completions, which may come after the task has gone)
    size_t published_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    std::shared_ptr<Answers> answers_;
    // every document, kept to go again, and the withdrawal of its publish in flight
    std::vector<Tavolen::JSON::Value> documents_;
    std::vector<Rabbit::Withdrawal> withdrawals_;
    std::atomic<bool> const* stopping_;
    bool again_ = false;
    // the record of what is queued (a file of several documents), and how many of the
    // confirmed documents it holds
    std::unique_ptr<Progress> progress_;
    size_t recorded_ = 0;
    // records the positions (all confirmed so far) when they are more than it holds
    void record(std::vector<size_t> const& confirmed);
};

} // namespace Spool
