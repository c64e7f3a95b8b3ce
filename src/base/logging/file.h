#pragma once
#include <string>
#include "base/event/inotify.h"
#include "base/logging/log.h"

namespace Tavolen::Logging {

// Appends each message as one line to a file, and reopens the file at its path
// when it is moved away or deleted, so the log can be rotated with mv or rm.
class File : public Listener, private Event::FileHandler {
public:
    // throws std::runtime_error when the file cannot be opened or watched
    File(Log& log, char const* path);
    ~File() override;

protected:
    void write(priority const& prio, std::string const& text) override;

private:
    // an owned descriptor
    struct Descriptor {
        explicit Descriptor(int fd) : fd(fd) {}
        Descriptor(Descriptor const&) = delete;
        Descriptor& operator=(Descriptor const&) = delete;
        ~Descriptor();
        int fd;
    };

    void onMoved(std::string const& path) override;
    void onMetadataChanged(std::string const& path) override;
    // opens the path anew and goes on with the new file; stays with the old one
    // when that fails
    void swap(std::string const& path);
    void start();
    void watch();

    Descriptor file_;
    Event::FileWatcher watcher_;
};

// Opens a log file for appending, created with the mode 0640 (less the umask).
int openLogFile(char const* path);

} // namespace Tavolen::Logging
