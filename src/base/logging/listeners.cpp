#include "base/logging/listeners.h"
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <iostream>
#include <sstream>
#include "base/logging/file.h"
#include "base/logging/options.h"
#include "base/logging/stream.h"
#include "base/logging/syslog.h"
#include "base/toolbox/trimmed.h"

namespace Tavolen::Logging {

// --- Options

Options::Options(std::string const& text) {
    std::istringstream input(text);
    std::string item;
    while (std::getline(input, item, ',')) {
        std::string trimmed = Toolbox::Trimmed(item).str();
        if (trimmed == "stdout") {
            useStdout = true;
        } else if (trimmed == "stderr") {
            useStderr = true;
        } else if (trimmed == "syslog") {
            useSyslog = true;
        } else {
            files.push_back(trimmed);
        }
    }
}

// --- Listeners

namespace {

// A log file that does not exist yet is created with the mode 0640 and, when a
// user is named, given to that user through the new descriptor. An existing
// file keeps its owner and mode.
void precreate(std::string const& path, char const* user) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) return;
    if (user) {
        struct passwd entry, *found = nullptr;
        char buffer[4096];
        if (getpwnam_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found) {
            // a refusal leaves the file to the current user; opening reports what remains wrong
            if (::fchown(fd, found->pw_uid, found->pw_gid) != 0) {
                // ignored
            }
        }
    }
    ::close(fd);
}

} // namespace

Listeners::Listeners(Log& log, Options const& options, char const* user) {
    try {
        if (options.useStdout || isatty(1)) writers_.push_back(std::make_unique<Stream>(log, std::cout));
        if (options.useStderr) writers_.push_back(std::make_unique<Stream>(log, std::cerr));
        if (options.useSyslog) writers_.push_back(std::make_unique<Syslog>(log));
        for (auto const& path : options.files) {
            precreate(path, user);
            writers_.push_back(std::make_unique<File>(log, path.c_str()));
        }
    } catch (...) {
        clear();
        throw;
    }
}

Listeners::~Listeners() { clear(); }

void Listeners::clear() {
    for (auto& writer : writers_) writer.reset();
    writers_.clear();
}

} // namespace Tavolen::Logging
