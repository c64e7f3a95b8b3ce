#pragma once
// Whole-file downloads and form posts over the HTTP client: the caller's Downloader,
// the Cache a context may consult, and the body of a form post.
#include <cstddef>
#include <memory>
#include <string>

namespace Tavolen::Browse {

class File;

// Hears the end of one download: exactly one of the two, never inside the call that
// started the download.
class Downloader {
public:
    virtual ~Downloader() = default;
    virtual void onDownloaded(File const& file) = 0;
    // code 0: a failure below HTTP (resolution, connection, time-out); otherwise the
    // HTTP status that was neither a success nor a usable redirect
    virtual void onFailed(int code, char const* message) = 0;
};

// Where a context keeps whole responses, keyed by the URL text without its fragment.
// How keys map to storage and how long entries live is the cache's business.
class Cache {
public:
    class Fetcher {
    public:
        virtual ~Fetcher() = default;
        virtual void onFound(std::string const& key, char const* data, size_t size) = 0;
        virtual void onNotFound(std::string const& key) = 0;
    };
    class Storer {
    public:
        virtual ~Storer() = default;
        virtual void onStored(std::string const& key) = 0;
    };

    virtual ~Cache() = default;
    // answers exactly once through the fetcher, possibly later from the loop
    virtual void load(std::string const& key, Fetcher* fetcher) = 0;
    // the bytes stay valid until onStored; seconds to live, -1 when the response gave
    // no lifetime
    virtual void store(std::string const& key, char const* data, size_t size, long ttl, Storer* storer) = 0;
};

// The body of a form post, shared between copies until one of them changes.
class PostData {
public:
    // the type is not copied: a constant
    explicit PostData(char const* contentType = "application/x-www-form-urlencoded")
        : contentType_(contentType), body_(std::make_shared<std::string>()) {}

    // appends "name=value" (after "&"), both URL-encoded
    void add(char const* name, char const* value);

    char const* contentType() const { return contentType_; }
    std::string const& body() const { return *body_; }

private:
    char const* contentType_;
    std::shared_ptr<std::string> body_;
};

// The seconds since the epoch of an Expires or Date value; a value in none of the
// accepted forms counts as now.
double httpTime(char const* value, double now);

} // namespace Tavolen::Browse
