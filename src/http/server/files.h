#pragma once
// Static files: resolved paths, entity tags, content types and a document root served
// with conditional answers. Files go out from the loop in pieces as the peer takes them
// (Connection::sendBody).
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace Tavolen::Httpd {

class Connection;
class Features;
class Header;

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
    // the modification time's nanoseconds
    long nanoseconds() const { return nanoseconds_; }

private:
    std::string path_;
    bool directory_ = false;
    bool regular_ = false;
    std::uint64_t size_ = 0;
    std::time_t modified_ = 0;
    long nanoseconds_ = 0;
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

// The path of a request target, percent-decoded once; throws std::runtime_error for
// what no file name may hold: an encoded "/" or NUL, a NUL, a "." or ".." segment, a
// broken escape.
class DecodedPath {
public:
    DecodedPath(char const* target, std::size_t length);
    std::string const& str() const { return path_; }

private:
    std::string path_;
};

// The entity tag of a file version: its size and modification time in quoted
// hexadecimal, computed from its status without reading it.
class ETag {
public:
    explicit ETag(Realpath const& path);
    ETag(std::uint64_t size, std::time_t seconds, long nanoseconds);
    virtual ~ETag() = default;
    std::string const& str() const { return tag_; }

private:
    std::string tag_;
};

// A resolved file written as the whole answer.
class File {
public:
    // files up to this size are read whole and leave with their header
    static constexpr std::size_t smallFile = 16384;

    explicit File(Realpath const& path) : path_(path) {}
    virtual ~File() = default;

    // opens the file (throws std::runtime_error with the system's error text when it
    // cannot be opened; nothing is written then), answers 200 or 304 and hands the
    // body to the connection, which finalizes once it is sent
    void sendto(Connection* connection, Features const& features, std::vector<std::string> const& extra) const;

    // the content type by the name's extension (any case), else libmagic's answer
    // (one cookie for the process, used under a mutex), else "application/octet-stream"
    static std::string contentType(char const* path);
    // the same for one version of the file (its entity tag): what libmagic found for a
    // name outside the table is kept for that version (a bounded cache)
    static std::string contentType(char const* path, std::string const& version);
    // the versions whose types are kept at most
    static constexpr std::size_t typeCache = 1024;
    // whether the request's conditions let 304 answer for this tag and time
    static bool notModified(Features const& features, std::string const& tag, std::time_t modified);

private:
    Realpath const& path_;
};

// GET and HEAD requests served from a directory tree: a default file for directories,
// extra header lines on every 200 answer, entity tags and 304 answers. Every target
// that is not served gets the same 404 "not found".
class Directory {
public:
    // throws std::runtime_error with the system's error text, or "document root is not
    // a directory"
    Directory(char const* path, std::string defaultFile);
    virtual ~Directory() = default;

    // complete header lines without CR LF
    std::vector<std::string>& extra() { return extra_; }
    Realpath const& root() const { return root_; }

    // false for anything but GET and HEAD (the caller answers); otherwise the request
    // is answered
    bool process(Connection* connection, Header const& header);
    // a path already joined with the root (and decoded); false when it was answered 404
    bool process(Connection* connection, Features const& features, std::string const& path);

private:
    Realpath root_;
    std::string default_;
    std::vector<std::string> extra_;
};

} // namespace Tavolen::Httpd
