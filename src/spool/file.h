#pragma once
// One file of the pickup directory, opened, locked and read without blocking on the
// loop of the directory thread. The exclusive lock is held for the life of the object.
#include <cstdint>
#include <string>
#include "base/event/watchers.h"

namespace Spool {

class File : public Tavolen::Event::IoHandler {
public:
    class Handler {
    public:
        virtual void onLoaded(File const* file) = 0;
        virtual void onFailed(File const* file) = 0;

    protected:
        ~Handler() = default;
    };

    // Opens and locks the path (throws as open() does) and starts reading on the loop.
    // Reading stops after more than limit bytes (0: no limit): the file then reports
    // onLoaded with oversized() set and only part of its content.
    File(Tavolen::Event::Loop* loop, std::string path, Handler* handler, uint64_t limit = 0);
    File(File const&) = delete;
    File& operator=(File const&) = delete;
    // stops reading and closes the descriptor, which releases the lock
    ~File() override;

    // A read-only, non-blocking, locked descriptor of the regular file at the path;
    // symbolic links are not followed. Throws std::runtime_error: "could not open file
    // <errno>" (logged as a warning unless the file does not exist), "Could not open
    // <path> (locked by another Postvane instance)", "The file <path> no longer exists"
    // (removed or replaced between opening and locking).
    static int open(char const* path);

    std::string const& path() const { return path_; }
    void path(std::string path) { path_ = std::move(path); }
    std::string const& content() const { return content_; }
    int descriptor() const { return descriptor_; }
    // the file is larger than the limit; content() holds a part of it
    bool oversized() const { return oversized_; }
    uint64_t limit() const { return limit_; }

    void onReadable(int fd) override;

private:
    std::string path_;
    int descriptor_;
    Tavolen::Event::IoWatcher reader_;
    std::string content_;
    Handler* handler_;
    uint64_t limit_;
    bool oversized_ = false;
};

} // namespace Spool
