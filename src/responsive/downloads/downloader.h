#pragma once
// Resources fetched over HTTP: the file a download yields, the downloader over an HTTP
// client of the caller's loop, the blocking resources with a private loop, and the two
// wrappers that count a rendering's outstanding operations and collect the errors that
// their answers cause.
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include "http/client/file.h"
#include "http/client/ipaddresses.h"
#include "responsive/elements/resources.h"

namespace Tavolen::Magic {
class Cookie;
}
namespace Tavolen::Event {
class ThreadLoop;
}
namespace Tavolen::Browse {
class Context;
}
namespace DNS {
class Context;
class LibEv;
} // namespace DNS

namespace Tavolen::Responsive {

// Error messages collected while a rendering runs.
class Errors : public std::list<std::string> {
public:
    void append(std::exception const& error) { push_back(error.what()); }
    void append(std::string message) { push_back(std::move(message)); }
};

// Address ranges that a rendering may not download from.
using Restrictions = Browse::IpAddresses;

// The resource of a completed download.
class File : public Resource {
public:
    File(Browse::File file, std::string detected) : file_(std::move(file)), detected_(std::move(detected)) {}
    char const* name() const override { return file_.name().c_str(); }
    char const* data() const override { return file_.body(); }
    // the detected type when there is one, else the server's
    char const* type() const override;
    std::size_t size() const override { return file_.size(); }

private:
    Browse::File file_;
    std::string detected_;
};

// Downloads through an HTTP client of the caller's loop; answers come from that loop.
class Downloader : public Resources {
public:
    Downloader(Downloader const&) = delete;
    Downloader& operator=(Downloader const&) = delete;
    ~Downloader() override;

    // an address the HTTP client cannot parse is answered (empty) before this returns
    void get(char const* url, ResourceCallback const& callback) override;
    // downloads started and not yet answered
    std::size_t outstanding() const { return count_; }

    // the type of a body that came without one: by name (.js, .html, .css), else
    // libmagic, else "application/octet-stream"; empty when detection throws
    static std::string detect(Magic::Cookie& cookie, char const* name, char const* data, std::size_t size);

protected:
    // the client is not owned
    explicit Downloader(Browse::Context* client);
    void client(Browse::Context* client) { client_ = client; }

    std::unique_ptr<Magic::Cookie> cookie_;
    Browse::Context* client_;
    std::size_t count_ = 0;
};

// Downloads on a private loop; run() waits until every download is answered.
class DefaultResources : public Downloader {
public:
    // the largest body of one download (16 MiB); a larger one is answered empty
    static constexpr std::size_t maxBody = 16u << 20;

    explicit DefaultResources(Restrictions const& restrictions);
    ~DefaultResources() override;
    void run() override;

private:
    std::unique_ptr<Event::ThreadLoop> loop_;
    std::unique_ptr<::DNS::LibEv> libev_;
    std::unique_ptr<::DNS::Context> resolver_;
    std::unique_ptr<Browse::Context> context_;
};

// In front of other resources: counts what runs, collects the std::runtime_error
// messages that callbacks throw, and completes (then deletes itself) after run() and
// the last answer, whichever comes later. Make it with new.
class WrappedResources : public Resources {
public:
    using Completion = std::function<void(Errors const&)>;
    WrappedResources(Resources* wrapped, Completion completion)
        : completion_(std::move(completion)), wrapped_(wrapped) {}
    WrappedResources(WrappedResources const&) = delete;
    WrappedResources& operator=(WrappedResources const&) = delete;

    void get(char const* url, ResourceCallback const& callback) override;
    void image(Image const& image, ResourceCallback const& callback) override;
    void dimension(Image const& image, DimensionCallback const& callback) override;
    // releases the creator's hold
    void run() override { release(); }

protected:
    // the completion: the completion callback with the errors
    ~WrappedResources() override;
    void release();
    // one more hold, released by release()
    void hold() { ++hold_; }
    Errors& errors() { return errors_; }

private:
    Completion completion_;
    Resources* wrapped_;
    Errors errors_;
    int hold_ = 1;
};

// The same with the errors as a list handed over at completion.
class CountedResources : public Resources {
public:
    using Completion = std::function<void(std::list<std::string>&&)>;
    CountedResources(Resources* wrapped, Completion completion)
        : wrapped_(wrapped), completion_(std::move(completion)) {}
    CountedResources(CountedResources const&) = delete;
    CountedResources& operator=(CountedResources const&) = delete;

    void get(char const* url, ResourceCallback const& callback) override;
    void image(Image const& image, ResourceCallback const& callback) override;
    void dimension(Image const& image, DimensionCallback const& callback) override;
    void run() override { release(); }

protected:
    ~CountedResources() override;
    void release();

private:
    Resources* wrapped_;
    int hold_ = 1;
    Completion completion_;
    std::list<std::string> errors_;
};

} // namespace Tavolen::Responsive
