#pragma once
// Reports fatal signals (SIGSEGV, SIGABRT, SIGILL): the crashing thread logs what it can
// learn about the process at critical priority, optionally posts it to a collector, and
// then lets the same signal end the process under the action that was there before.
#include <string>

namespace Crash {

// Where reports are posted.
struct Collector {
    // the collector's HTTPS base URL; empty: reports are only logged
    std::string url;
    // certificates trusted besides the system's when connecting to it (empty: none)
    std::string caFile;
    // the longest time in seconds that collecting and posting may take before the
    // signal is re-sent anyway (a lock held by the crashed thread can hang either)
    unsigned bound = 60;

    // the collector chosen when the program was built (none by default)
    static Collector built();
};

// One per process, from server start-up to its end.
class CrashReporter {
public:
    // enabled false: nothing is installed; post: whether reports go to the collector
    CrashReporter(bool enabled, bool post);
    CrashReporter(bool enabled, bool post, Collector const& collector);
    CrashReporter(CrashReporter const&) = delete;
    CrashReporter& operator=(CrashReporter const&) = delete;
    // puts the previous actions back
    virtual ~CrashReporter();

private:
    bool enabled_;
};

} // namespace Crash
