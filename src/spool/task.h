#pragma once
// The work for one loaded file of the pickup directory, run on a worker thread: one
// inbox document per recipient, then the file is removed (every document confirmed),
// kept (a document was lost) or moved into the fail directory (no recipients, a parse
// failure, too large).
#include <memory>
#include <optional>
#include <string>
#include "spool/file.h"

namespace Config {
class Spool;
}
namespace Rabbit {
class Connection;
}

namespace Spool {

class Task {
public:
    // time: when the file finished loading (seconds since the epoch); failDirectory:
    // ending in "/", or none
    Task(double time, Config::Spool const& settings, Rabbit::Connection& connection,
         std::optional<std::string> failDirectory, std::unique_ptr<File> file);
    Task(Task const&) = delete;
    Task& operator=(Task const&) = delete;
    // closes the file, which releases its lock
    virtual ~Task() = default;

    // worker thread, once; lets no exception escape
    void run();
    // moves the file into the fail directory (nothing without one); false when it stays
    bool move();

    File const& file() const { return *file_; }
    double time() const { return time_; }

    // how long run() waits for the broker's answers before it keeps the file (seconds)
    static double confirmTimeout;

private:
    // publishes the documents; the number published, or nothing after a failure
    void publish();

    double time_;
    Config::Spool const& settings_;
    Rabbit::Connection& connection_;
    std::optional<std::string> failDirectory_;
    std::unique_ptr<File> file_;
};

} // namespace Spool
