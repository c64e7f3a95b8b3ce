#include "http/client/file.h"
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/core/context.h"
#include "dns/core/loop.h"
#include "http/client/context.h"
#include "http/client/header.h"
#include "http/client/url.h"
#include "mime/fields.h"

namespace Tavolen::Browse {

namespace {

// the most bytes reserved ahead for a body whose length the response announces
constexpr size_t reserveLimit = 16 * 1024 * 1024;

// the header as received: the status line, then each line as its name, ":" and the
// rest of the line after the colon, and the empty line
std::string cleanHeader(Header const& header) {
    std::string text;
    char const* start = header.text();
    char const* newline = static_cast<char const*>(std::memchr(start, '\n', header.size()));
    size_t statusLength = newline ? size_t(newline - start) + 1 : 0;
    text.append(start, statusLength);
    for (auto const& line : header.lines()) {
        text.append(line.name, line.nameLength);
        text += ':';
        char const* rest = line.name + line.nameLength + 1;
        text.append(rest, size_t(line.value + line.valueLength - rest));
        text += "\r\n";
    }
    text += "\r\n";
    return text;
}

} // namespace

std::string safeFileName(std::string const& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return {};
    }
    size_t slash = text.find_last_of("/\\");
    std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    if (name == "." || name == "..") return {};
    return name;
}

// --- members

File::Members::Members(Url const& url, Header const& header) {
    data = cleanHeader(header);
    // the header is parsed over a copy: the data may move while the body grows
    this->header = std::make_unique<Header>(data.data(), data.size(), header.secure(), true);
    data.reserve(data.size() + std::min(header.contentLength(), reserveLimit));
    describe(url);
}

File::Members::Members(Url const& url, char const* bytes, size_t size, bool secure) : data(bytes, size) {
    // parsing writes NULs into what it parses: a copy keeps the data intact for
    // storing it again
    header = std::make_unique<Header>(data.data(), data.size(), secure, true);
    describe(url);
}

File::Members::~Members() = default;

void File::Members::describe(Url const& url) {
    disposition(header->get("content-disposition"));
    type(header->get("content-type"));
    if (fileName.empty()) name(url);
}

void File::Members::name(Url const& url) {
    if (url.pointers().path == Url::Pointers::none) return;
    std::string path = url.path();
    path = path.substr(0, path.find('?'));
    fileName = safeFileName(path.substr(path.rfind('/') + 1));
}

void File::Members::disposition(char const* value) {
    if (!value) return;
    try {
        Mime::ContentDisposition parsed(value, std::strlen(value));
        fileName = safeFileName(parsed.params().get("filename"));
    } catch (std::exception const&) {
        // a value that does not parse names nothing
    }
}

void File::Members::type(char const* value) {
    if (!value) return;
    try {
        Mime::ContentType parsed(value, std::strlen(value), true);
        if (fileName.empty()) fileName = safeFileName(parsed.params().get("name"));
        contentType = parsed.type().str();
    } catch (std::exception const&) {
        // neither type nor name from a value that does not parse
    }
}

// --- file

File::File(Url const& url) : members_(BlockingFile(url).members_) {}

File::File(Url const& url, PostData const& post) : members_(BlockingFile(url, post).members_) {}

namespace {
std::string const nothing;
}

char const* File::body() const { return members_ ? members_->data.data() + members_->header->size() : nullptr; }

size_t File::size() const { return members_ ? members_->data.size() - members_->header->size() : 0; }

std::string const& File::type() const { return members_ ? members_->contentType : nothing; }

std::string const& File::name() const { return members_ ? members_->fileName : nothing; }

Header const* File::header() const { return members_ ? members_->header.get() : nullptr; }

std::string const& File::data() const { return members_ ? members_->data : nothing; }

// --- blocking download

namespace {

// Keeps the private loop running while the download has not reported (the resolver's
// watchers do not count), then lets it end with the last connection.
class Keeper final : public Event::TimerHandler {
public:
    Keeper(Event::Loop* loop, bool const* done) : done_(done), timer_(loop, this, 0.02, 0.02) {}

private:
    void onExpired() override {
        if (*done_) timer_.stop();
    }

    bool const* done_;
    Event::TimerWatcher timer_;
};

} // namespace

BlockingFile::BlockingFile(Url const& url, Resolution const& resolution) { run(url, nullptr, resolution); }

BlockingFile::BlockingFile(Url const& url, PostData const& post, Resolution const& resolution) {
    run(url, &post, resolution);
}

void BlockingFile::run(Url const& url, PostData const* post, Resolution const& resolution) {
    {
        Event::ThreadLoop loop;
        DNS::LibEv libev(loop.loop(), false);
        std::unique_ptr<DNS::Context> resolver;
        if (!resolution.resolvconf && !resolution.hosts) {
            resolver = std::make_unique<DNS::Context>(&libev, true);
        } else {
            resolver = std::make_unique<DNS::Context>(&libev, resolution.resolvconf, resolution.hosts);
        }
        auto context = std::make_unique<Context>(&loop, DNS::Ip("0.0.0.0"), *resolver);
        if (post) {
            context->download(url, *post, this, 10);
        } else {
            context->download(url, this, 10);
        }
        Keeper keeper(&loop, &done_);
        loop.run();
        context.reset();
        // whatever the context's end started finishes before the loop goes
        loop.run();
    }
    if (!error_.empty()) throw std::runtime_error(error_);
}

void BlockingFile::onDownloaded(File const& file) {
    members_ = file.members();
    done_ = true;
}

void BlockingFile::onFailed(int, char const* message) {
    error_ = message && *message ? message : "download failed";
    done_ = true;
}

} // namespace Tavolen::Browse
