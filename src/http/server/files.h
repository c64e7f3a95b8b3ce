#pragma once
// Static files: the hand-off of a connection's socket to a worker thread, resolved
// paths, entity tags and a document root served with conditional answers.
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include "base/event/watchers.h"

namespace Tavolen::Event {
class Loop;
}

namespace Tavolen::Httpd {

class Connection;
class Features;
class Header;

// Runs a completion on the loop once a worker thread has finished: made on the loop
// thread, woken from the worker, destroyed on the loop after the completion ran.
class Detached : public Event::SyncHandler {
public:
    Detached(Event::Loop* loop, std::function<void()> completion);
    Detached(Detached const&) = delete;
    Detached& operator=(Detached const&) = delete;
    virtual ~Detached();

    // from the worker thread, as its last use of this object
    void wake() { watcher_.synchronize(); }

private:
    void onSynchronize() override;

    std::function<void()> completion_;
    Event::SyncWatcher watcher_;
};

// The canonical absolute path of a file or directory and its status. Throws
// std::runtime_error with the system's error text when the path cannot be resolved
// or examined.
class Realpath {
public:
    explicit Realpath(char const* path);
    virtual ~Realpath() = default;

    // examines the path again (throws like the constructor)
    void examine();

    std::string const& path() const { return path_; }
    bool directory() const { return directory_; }
    bool regular() const { return regular_; }
    std::uint64_t size() const { return size_; }
    std::time_t modified() const { return modified_; }

private:
    std::string path_;
    bool directory_ = false;
    bool regular_ = false;
    std::uint64_t size_ = 0;
    std::time_t modified_ = 0;
};

// A document root joined with a request target: the query is dropped, nothing is
// decoded.
class Fullpath {
public:
    Fullpath(std::string const& root, char const* target, std::size_t length);
    virtual ~Fullpath() = default;
    std::string const& str() const { return path_; }

private:
    std::string path_;
};

// The entity tag of contents: the quoted lower-case hexadecimal MD5 digest.
class ETag {
public:
    ETag(void const* data, std::size_t size);
    virtual ~ETag() = default;
    std::string const& str() const { return tag_; }

private:
    std::string tag_;
};

// A resolved file written as the whole answer (runs on a worker thread).
class File {
public:
    explicit File(Realpath const& path) : path_(path) {}
    virtual ~File() = default;

    // reads the file (throws std::runtime_error with the system's error text when it
    // cannot be read; nothing is written then), answers 200 or 304 and finalizes
    void sendto(Connection* connection, Features const& features, std::vector<std::string> const& extra) const;

    // the content type by the name's ending, else libmagic's answer (one cookie for the
    // process, used under a mutex), else "application/octet-stream"
    static std::string contentType(char const* path);

private:
    Realpath const& path_;
};

// GET requests served from a directory tree: a default file for directories, extra
// header lines on every 200 answer, entity tags and 304 answers.
class Directory {
public:
    // throws std::runtime_error with the system's error text, or "document root is not
    // a directory"
    Directory(char const* path, std::string defaultFile);
    virtual ~Directory() = default;

    // complete header lines without CR LF
    std::vector<std::string>& extra() { return extra_; }
    Realpath const& root() const { return root_; }

    // false for anything but GET (the caller answers); otherwise the file is sent from
    // a worker thread
    bool process(Connection* connection, Header const& header);
    // a path already joined with the root; false when the connection refused the
    // hand-off (it is closed then)
    bool process(Connection* connection, Features const& features, std::string const& path);

private:
    // on the worker thread
    static void send(Connection* connection, Features const& features, std::string const& path,
                     std::string const& root, std::string const& index, std::vector<std::string> const& extra);

    Realpath root_;
    std::string default_;
    std::vector<std::string> extra_;
};

} // namespace Tavolen::Httpd
