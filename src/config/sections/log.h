#pragma once
// The settings of one delivery log (send, received, download, www): its record file,
// its text file, the template of one text line and the run-as user.
#include <string>
#include "config/values/values.h"
#include "template/source.h"

namespace Config {

class Proxy;

class Log {
public:
    // Reads <name>-bin-log, <name>-log, <name>-log-format and user. The record file may
    // be claimed by one log of the process only ("logfile already in use"); the line
    // template is compiled once to check it (the compiler's error, after a line on
    // standard error).
    Log(Proxy const& proxy, std::string const& name, char const* format);
    Log(Log const&) = delete;
    Log& operator=(Log const&) = delete;
    virtual ~Log() = default;

    RealPath const& binLog() const { return binLog_; }
    RealPath const& textLog() const { return textLog_; }
    Quillet::Buffer const& format() const { return format_; }
    std::string const& user() const { return user_; }

    // forgets every claimed record file (for tests that read several configurations)
    static void release();

private:
    RealPath binLog_;
    RealPath textLog_;
    Quillet::Buffer format_;
    std::string user_;
};

// the default line templates
extern char const* const sendLogFormat;
extern char const* const downloadLogFormat;
extern char const* const receivedLogFormat;
extern char const* const wwwLogFormat;

} // namespace Config
