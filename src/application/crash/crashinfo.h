#pragma once
// What the crash handler learns about the process for one fatal signal, gathered at
// construction in the order of the members.
#include <map>
#include <string>
#include "application/crash/platform.h"
#include "base/toolbox/backtrace.h"

namespace Crash {

// "type:what" of the exception being handled on this thread ("type:other" for one that
// is no std::exception), empty when there is none
class ActiveException {
public:
    ActiveException();
    virtual ~ActiveException() = default;
    std::string const& text() const { return text_; }

private:
    bool initialize();
    std::string text_;
};

// the executable mappings of the process, one line each, each ended by a newline
class Libraries {
public:
    Libraries();
    virtual ~Libraries() = default;
    std::string const& text() const { return text_; }

private:
    std::string text_;
};

// uname's sysname, nodename, release, version and machine joined by "; "
class OS {
public:
    OS();
    virtual ~OS() = default;
    std::string const& text() const { return text_; }

private:
    std::string text_;
};

// the host name, empty when it cannot be had
class Hostname {
public:
    Hostname();
    virtual ~Hostname() = default;
    char const* text() const { return buffer_; }

private:
    char buffer_[256] = {};
};

// the name of the calling thread
class Threadname {
public:
    Threadname();
    virtual ~Threadname() = default;
    std::string const& text() const { return text_; }

private:
    std::string text_;
};

// every thread name of the process with the number of threads that carry it
class ThreadNames {
public:
    ThreadNames();
    virtual ~ThreadNames() = default;
    std::map<std::string, unsigned long> const& counts() const { return counts_; }
    // "name:count\n" per name, in name order
    std::string text() const;

private:
    std::map<std::string, unsigned long> counts_;
};

class CrashInfo {
public:
    explicit CrashInfo(int signal) : signal(signal) {}
    virtual ~CrashInfo() = default;

    // one line per frame, innermost first: "name (object) [symbol line]\n"
    std::string stack() const;

    Tavolen::Toolbox::Backtrace backtrace;
    ActiveException exception;
    Libraries libraries;
    Tavolen::Hardware::Platform platform;
    OS os;
    Hostname hostname;
    Threadname threadname;
    ThreadNames threads;
    int signal;
};

} // namespace Crash
