#pragma once
// The result of a whole download: the response header, the body, the content type and
// a file name; and the download that makes the calling thread wait.
#include <cstddef>
#include <memory>
#include <string>
#include "http/client/download.h"

namespace Tavolen::Browse {

class Header;
class Url;

// A value: copies share one Members.
class File {
public:
    class Members {
    public:
        // from a live response header; the data begins with the header text, the body
        // is appended by the download
        Members(Url const& url, Header const& header);
        // from stored bytes (a cache entry): a header followed by the body; throws
        // std::runtime_error when they do not begin with a valid header
        Members(Url const& url, char const* data, size_t size, bool secure);
        Members(Members const&) = delete;
        Members& operator=(Members const&) = delete;
        ~Members();

        // the name from the URL's last path segment (before any "?")
        void name(Url const& url);
        // the name from a Content-Disposition value's filename (null: nothing)
        void disposition(char const* value);
        // type and (when still unnamed) name from a Content-Type value (null: nothing)
        void type(char const* value);

        // the header text (clean: every ":" and line end as received) and the body
        std::string data;
        std::string contentType;
        // a bare file name (no directories, no "." or "..", no control bytes), or empty
        std::string fileName;
        // parsed over a copy of the header text of data
        std::unique_ptr<Header> header;

    private:
        void describe(Url const& url);
    };

    File() = default;
    // GET while the calling thread waits; throws std::runtime_error with the failure
    explicit File(Url const& url);
    // a form post while the calling thread waits; throws likewise
    File(Url const& url, PostData const& post);
    virtual ~File() = default;

    bool empty() const { return !members_; }
    char const* body() const;
    size_t size() const;
    std::string const& type() const;
    std::string const& name() const;
    // null for an empty file
    Header const* header() const;
    // the header text followed by the body
    std::string const& data() const;
    std::shared_ptr<Members> const& members() const { return members_; }

protected:
    std::shared_ptr<Members> members_;
};

// A file name fit to be used as the last part of a path: empty when the text holds a
// control byte or is "." or "..", else the text after its last "/" or "\".
std::string safeFileName(std::string const& text);

// Where the private resolver of a blocking download reads its configuration: null
// paths mean the system's resolver configuration and hosts file.
struct Resolution {
    char const* resolvconf = nullptr;
    char const* hosts = nullptr;
};

// Downloads on a private loop with a resolver of its own while the caller waits.
class BlockingFile : public File, public Downloader {
public:
    // throw std::runtime_error with the failure message
    explicit BlockingFile(Url const& url, Resolution const& resolution = {});
    BlockingFile(Url const& url, PostData const& post, Resolution const& resolution = {});

    std::string const& error() const { return error_; }

    void onDownloaded(File const& file) override;
    void onFailed(int code, char const* message) override;

private:
    void run(Url const& url, PostData const* post, Resolution const& resolution);

    std::string error_;
    bool done_ = false;
};

} // namespace Tavolen::Browse
