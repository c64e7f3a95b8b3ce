/*
 * Turns an address into a heap-allocated request that the HTTP client answers and that frees
 * itself, so its destructor is the one place where the count falls and the callback runs.
 * DefaultResources builds a loop, resolver and client of its own and turns that loop by hand until
 * the count is zero. The two wrappers take a hold for every operation they pass on and delete
 * themselves when the last hold goes, which is when their completion runs.
 */
#include "responsive/downloads/downloader.h"
#include <cstring>
#include <stdexcept>
#include "base/event/loop.h"
#include "dns/core/context.h"
#include "dns/core/loop.h"
#include "dynamic/magic.h"
#include "http/client/context.h"
#include "http/client/url.h"

namespace Tavolen::Responsive {

namespace {

// One download: tells its callback exactly once, when it is destroyed.
class Request : public Browse::Downloader {
public:
    Request(std::size_t* count, Magic::Cookie* cookie, Resources::ResourceCallback callback)
        : count_(count), cookie_(cookie), callback_(std::move(callback)) {}
    ~Request() override {
        // Lowered before the callback, so that code run by it no longer sees this download in
        // outstanding(). The result is still null unless onDownloaded() has set it.
        --*count_;
        callback_(result_);
    }

    void onDownloaded(Browse::File const& file) override {
        std::string detected;
        // Detection is for a missing type; otherwise the detected text stays empty and
        // File::type() gives the server's.
        if (file.type().empty()) {
            detected = Responsive::Downloader::detect(*cookie_, file.name().c_str(), file.body(), file.size());
        }
        result_ = std::make_shared<File>(file, std::move(detected));
        delete this;
    }
    void onFailed(int, char const*) override { delete this; }

private:
    std::size_t* count_;
    Magic::Cookie* cookie_;
    std::shared_ptr<Resource const> result_;
    Resources::ResourceCallback callback_;
};

// Cuts the parameters off a type: "text/html ; charset=utf-8" becomes "text/html " at the
// semicolon, and the loop then takes the blank.
std::string bare(std::string type) {
    auto end = type.find(';');
    if (end != std::string::npos) type.erase(end);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    return type;
}

} // namespace

char const* File::type() const {
    return detected_.empty() ? file_.type().c_str() : detected_.c_str();
}

Downloader::Downloader(Browse::Context* client) : cookie_(std::make_unique<Magic::Cookie>(0x410)), client_(client) {}

Downloader::~Downloader() = default;

std::string Downloader::detect(Magic::Cookie& cookie, char const* name, char const* data, std::size_t size) {
    try {
        std::string type = name && *name ? Magic::MimeType(cookie, name, data, size).str()
                                         : Magic::MimeType(cookie, data, size).str();
        type = bare(type);
        // Detection that ran without finding a type gives the generic one, while a throw gives an
        // empty string.
        return type.empty() ? "application/octet-stream" : type;
    } catch (...) {
        return {};
    }
}

void Downloader::get(char const* url, ResourceCallback const& callback) {
    std::unique_ptr<Browse::Url> parsed;
    try {
        // A null address is parsed as empty text. If parsing throws, no request exists yet, so the
        // count stays as it is and the callback is called directly.
        parsed = std::make_unique<Browse::Url>(url ? url : "", url ? std::strlen(url) : 0);
    } catch (std::exception const&) {
        callback(nullptr);
        return;
    }
    auto* request = new Request(&count_, cookie_.get(), callback);
    // Raised before the client sees the request, whose destructor lowers it again even if that
    // happens inside download().
    ++count_;
    client_->download(*parsed, request, 10);
}

// --- DefaultResources

DefaultResources::DefaultResources(Restrictions const& restrictions) : Downloader(nullptr) {
    // The base was built with a null client because its constructor runs before these members
    // exist; client() supplies the pointer at the end.
    loop_ = std::make_unique<Event::ThreadLoop>();
    libev_ = std::make_unique<::DNS::LibEv>(loop_->loop(), false);
    resolver_ = std::make_unique<::DNS::Context>(libev_.get(), true);
    context_ = std::make_unique<Browse::Context>(loop_.get(), ::DNS::Ip("0.0.0.0"), *resolver_);
    for (auto const& entry : restrictions) context_->blocked.push_back(entry);
    context_->maxBody = maxBody;
    client(context_.get());
}

DefaultResources::~DefaultResources() {
    // The client goes first, while the loop and the resolver it was built on still exist.
    context_.reset();
    // whatever the client's end started finishes before the loop goes
    loop_->run();
    resolver_.reset();
}

void DefaultResources::run() {
    while (count_ != 0) ev_run(loop_->loop(), EVRUN_ONCE);
}

// --- wrappers

void WrappedResources::release() {
    // The creator's hold makes the count start at 1. With two downloads it is 3, run() makes it 2,
    // and the answers make it 1 and 0. Nothing may touch the object after the call that reaches 0.
    if (--hold_ == 0) delete this;
}

WrappedResources::~WrappedResources() {
    completion_(errors_);
}

void WrappedResources::get(char const* url, ResourceCallback const& callback) {
    // Taken before the call, since the wrapped resources may answer before get() returns.
    ++hold_;
    wrapped_->get(url, [this, callback](std::shared_ptr<Resource const> const& resource) {
        try {
            callback(resource);
        } catch (std::runtime_error const& error) {
            errors_.append(error);
        }
        release();
    });
}

void WrappedResources::image(Image const& image, ResourceCallback const& callback) {
    ++hold_;
    wrapped_->image(image, [this, callback](std::shared_ptr<Resource const> const& resource) {
        try {
            callback(resource);
        } catch (std::runtime_error const& error) {
            errors_.append(error);
        }
        release();
    });
}

void WrappedResources::dimension(Image const& image, DimensionCallback const& callback) {
    ++hold_;
    wrapped_->dimension(image, [this, callback](Dimension const& size) {
        try {
            callback(size);
        } catch (std::runtime_error const& error) {
            errors_.append(error);
        }
        release();
    });
}

void CountedResources::release() {
    if (--hold_ == 0) delete this;
}

CountedResources::~CountedResources() {
    // An empty completion is allowed; the messages are then dropped.
    if (completion_) completion_(std::move(errors_));
    errors_.clear();
}

void CountedResources::get(char const* url, ResourceCallback const& callback) {
    ++hold_;
    wrapped_->get(url, [this, callback](std::shared_ptr<Resource const> const& resource) {
        try {
            callback(resource);
        } catch (std::runtime_error const& error) {
            errors_.push_back(error.what());
        }
        release();
    });
}

void CountedResources::image(Image const& image, ResourceCallback const& callback) {
    ++hold_;
    wrapped_->image(image, [this, callback](std::shared_ptr<Resource const> const& resource) {
        try {
            callback(resource);
        } catch (std::runtime_error const& error) {
            errors_.push_back(error.what());
        }
        release();
    });
}

void CountedResources::dimension(Image const& image, DimensionCallback const& callback) {
    ++hold_;
    wrapped_->dimension(image, [this, callback](Dimension const& size) {
        try {
            callback(size);
        } catch (std::runtime_error const& error) {
            errors_.push_back(error.what());
        }
        release();
    });
}

} // namespace Tavolen::Responsive
