#pragma once
// The pid lock file: refuses to start while the process it names is alive, holds the
// own process id ("pid\n") for the life of the server, belongs to the run-as user and
// is removed when the server ends.
//
// The file is opened without following a symbolic link and must be a regular file with
// a single name; an exclusive flock is held on it for the life of the object, so the
// liveness test and the write are one step, and its owner is changed through the open
// descriptor. (In a shared directory such as /tmp a planted link would otherwise let
// the server overwrite and hand over any file.)
#include <string>

class Lock {
public:
    // A null or empty path means no lock file. Throws std::runtime_error:
    //   "Already running with pid N" (the file stays as it is),
    //   "Failed to create lock file for NAME: user does not exist",
    //   "Failed to open PATH for writing" (also for a link or anything but a plain file),
    //   the system's text when the process id cannot be written,
    //   "Failed to change ownership of PATH to user NAME" (the file is removed).
    Lock(char const* path, char const* user);
    Lock(Lock const&) = delete;
    Lock& operator=(Lock const&) = delete;
    // removes the file, whatever it holds
    virtual ~Lock();

    std::string const& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};
