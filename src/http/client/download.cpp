/*
 * Fetches a whole response for a downloader, from the cache or over a connection, and stores what
 * may be kept. A download asks the cache first; an entry that is missing, stale, too large or
 * unreadable leads to a connection, whose callbacks write the request, judge the header, collect
 * the body and hand over the file. downloader_ turns null once it was told or passed on to a
 * redirect's download, which keeps it from hearing twice. A download deletes itself at its end.
 * Form bodies and HTTP dates are handled here too.
 */
#include "http/client/download.h"
#include <strings.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include "base/event/loop.h"
#include "http/client/connection.h"
#include "http/client/context.h"
#include "http/client/file.h"
#include "http/client/handler.h"
#include "http/client/header.h"
#include "http/client/url.h"
#include "mime/filter/codecs.h"
#include "mime/filter/sinks.h"

namespace Tavolen::Browse {

namespace {

// a year, for responses that carry an entity tag
constexpr long tagLifetime = 31536000;

// the lifetime a Cache-Control value gives
struct Age {
    bool present = false;
    long seconds = 0;
    // taken from max-age (not s-maxage)
    bool maxAge = false;
    // the max-age directive had no digits
    bool empty = false;
};

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

// calls the function with every token of a Cache-Control value
template <typename Function>
void tokens(char const* value, Function function) {
    if (!value) return;
    char const* p = value;
    while (*p) {
        while (*p && isSeparator(*p)) ++p;
        char const* start = p;
        while (*p && !isSeparator(*p)) ++p;
        if (p > start) function(start, size_t(p - start));
    }
}

bool tokenIs(char const* token, size_t length, char const* name) {
    return std::strlen(name) == length && strncasecmp(token, name, length) == 0;
}

// s-maxage wins over max-age unless it is 0, and the first of repeated directives counts.
// "max-age=60, s-maxage=300" gives 300 with maxAge false; "s-maxage=0, max-age=60" gives 60 with
// maxAge true; "max-age = 60" falls apart at the spaces and gives nothing.
Age age(char const* cacheControl) {
    bool shared = false, max = false, maxEmpty = true;
    long sharedSeconds = 0, maxSeconds = 0;
    tokens(cacheControl, [&](char const* token, size_t length) {
        auto const* equals = static_cast<char const*>(std::memchr(token, '=', length));
        if (!equals) return;
        size_t nameLength = size_t(equals - token);
        long seconds = 0;
        bool digits = false;
        for (char const* d = equals + 1; d < token + length && *d >= '0' && *d <= '9'; ++d) {
            digits = true;
            // saturates far beyond any useful lifetime
            if (seconds < 100000000000L) seconds = seconds * 10 + (*d - '0');
        }
        if (tokenIs(token, nameLength, "s-maxage") && !shared) {
            shared = true;
            sharedSeconds = seconds;
        } else if (tokenIs(token, nameLength, "max-age") && !max) {
            max = true;
            maxSeconds = seconds;
            maxEmpty = !digits;
        }
    });
    Age result;
    if (shared && sharedSeconds != 0) {
        result.present = true;
        result.seconds = sharedSeconds;
    } else if (max) {
        result.present = true;
        result.maxAge = true;
        result.seconds = maxSeconds;
        result.empty = maxEmpty;
    }
    return result;
}

bool uncacheable(char const* cacheControl) {
    bool found = false;
    tokens(cacheControl, [&](char const* token, size_t length) {
        if (tokenIs(token, length, "private") || tokenIs(token, length, "no-store")) found = true;
    });
    return found;
}

// Holds a copy of a stored file until the cache has taken its bytes.
class Waiter final : public Cache::Storer {
public:
    explicit Waiter(File file) : file_(std::move(file)) {}
    File const& file() const { return file_; }
    void onStored(std::string const&) override { delete this; }

private:
    File file_;
};

// The File of a download, which the download fills.
class Data : public File {
public:
    void assign(std::shared_ptr<Members> members) { members_ = std::move(members); }
    void append(char const* data, size_t size) { members_->data.append(data, size); }
};

// One GET: from the cache, or over a connection. Owns itself.
class Download : public Handler, public Cache::Fetcher {
public:
    Download(Context* context, Url const& url, Downloader* downloader, unsigned redirects, bool storable)
        : context_(context), alive_(context->alive()), loop_(context->loop()), maxBody_(context->maxBody),
          url_(url), downloader_(downloader), redirects_(redirects), cache_(storable ? context->cache() : nullptr) {}

    void start() {
        // Goes on in onFound() or onNotFound(). A download made as not storable has no cache_ and
        // connects at once.
        if (cache_) return cache_->load(url_.text(), this);
        context_->connect(url_, this);
    }

    void onFailed(char const* message) override { fail(message); }
    void onExpired(Connection*) override { fail("connection timed out"); }
    void onLost(Connection*) override { fail("connection lost"); }

    void onAvailable(Connection* connection) override {
        std::string path = target();
        connection->request("GET", path.data(), path.size());
        connection->header("connection", 10, "keep-alive", 10);
        // Only a cached copy is confirmed by its entity tag; cached_ is tested first, as file_ has
        // no header to ask before that.
        if (char const* tag = cached_ ? file_.header()->get("etag") : nullptr) {
            connection->header("if-none-match", 13, tag, std::strlen(tag));
        }
        connection->emptyline();
    }

    void onHeader(Connection* connection, Header const& header) override {
        unsigned status = header.status();
        // interim answers are followed by the real one
        if (status < 200 || !downloader_) return;
        char const* location = header.get("location");
        // With redirects_ at 1 one redirect is followed and the next download gets 0; a further
        // 3xx answer then falls through to "download failed" with its status.
        if (status >= 300 && status <= 399 && location && redirects_ > 0) {
            std::unique_ptr<Url> next;
            try {
                next = std::strstr(location, "://") ? std::make_unique<Url>(std::string(location))
                                                   : std::make_unique<Url>(url_, location);
            } catch (std::exception const&) {
                // a location that is no URL ends the chain like a missing one
            }
            if (next) {
                Downloader* downloader = downloader_;
                // Cleared before the hand-over: this exchange still runs to its end, and
                // onCompleted() must not tell the same downloader again.
                downloader_ = nullptr;
                // the client went while this exchange finished: nothing more starts (the
                // rest of this answer is read and dropped)
                if (alive_.expired()) return downloader->onFailed(0, "operation cancelled");
                context_->download(*next, downloader, redirects_ - 1);
                return;
            }
        }
        if (status >= 200 && status <= 299) {
            if (tooLarge(header.contentLength())) return abort(connection);
            file_.assign(std::make_shared<File::Members>(url_, header));
            cached_ = false;
            fresh_ = true;
            return;
        }
        if (status == 304 && cached_ && file_.header()->get("etag")) {
            // The cached copy still holds and is handed over now; fresh_ makes onCompleted() store
            // it again with a newly reckoned lifetime.
            fresh_ = true;
            Downloader* downloader = downloader_;
            downloader_ = nullptr;
            downloader->onDownloaded(file_);
            return;
        }
        Downloader* downloader = downloader_;
        downloader_ = nullptr;
        downloader->onFailed(int(status), "download failed");
    }

    void onReceived(Connection* connection, char const* data, size_t size) override {
        if (!downloader_ || file_.empty()) return;
        // Tested before the bytes are added, so the body does not grow past the limit: with a
        // limit of 1000 and 900 held, a piece of 100 is taken and one of 101 aborts.
        if (tooLarge(file_.size() + size)) return abort(connection);
        file_.append(data, size);
    }

    void onCompleted(Connection* connection) override {
        // Storing comes first, since it needs members that delete this destroys. The local file
        // keeps the data for the downloader.
        if (fresh_) store(connection);
        Downloader* downloader = downloader_;
        File file = file_;
        delete this;
        if (downloader) downloader->onDownloaded(file);
    }

    void onFound(std::string const& key, char const* data, size_t size) override {
        try {
            bool secure = key.size() >= 8 && strncasecmp(key.data(), "https://", 8) == 0;
            file_.assign(std::make_shared<File::Members>(url_, data, size, secure));
            cached_ = true;
        } catch (std::exception const&) {
            // an entry that does not parse is fetched again
            return connect();
        }
        // stored under a larger limit: the server is asked again
        if (tooLarge(file_.size())) {
            // Dropped entirely, so onAvailable() sends no entity tag and the server is asked for a
            // full answer.
            file_ = Data();
            cached_ = false;
            return connect();
        }
        // A stale copy stays in file_ with cached_ set, so the request can ask whether it still
        // holds.
        if (!isFresh()) return connect();
        Downloader* downloader = downloader_;
        File file = file_;
        delete this;
        downloader->onDownloaded(file);
    }

    void onNotFound(std::string const&) override { connect(); }

protected:
    std::string target() const {
        std::string path = url_.path();
        return path.empty() ? "/" : path;
    }

    // the downloader hears of the failure (unless it was told or handed on), and the
    // download ends
    void fail(char const* message) {
        Downloader* downloader = downloader_;
        // Deleted before the report, so a downloader that starts another download meets no trace
        // of this one; no member may be used after fail().
        delete this;
        if (downloader) downloader->onFailed(0, message);
    }

    // after the cache's answer: the client may have gone meanwhile
    void connect() {
        // context_ may dangle once alive_ has expired, so it is not touched before this test.
        if (alive_.expired()) return fail("operation cancelled");
        context_->connect(url_, this);
    }

    Context* context_;
    std::weak_ptr<Context*> alive_;
    Event::Loop* loop_;
    size_t maxBody_;
    Url url_;
    Downloader* downloader_;

private:
    double now() const { return loop_->now(); }

    bool tooLarge(size_t size) const { return maxBody_ != 0 && size > maxBody_; }

    // a body over the limit: the connection is dropped (no more callbacks for it) and
    // the downloader hears of the failure
    void abort(Connection* connection) {
        // The connection forgets its handler here; the operation that passed the callback on then
        // finds it unusable and finishes. Closing has to precede fail(), which deletes this
        // object.
        connection->close();
        fail("download too large");
    }

    bool isFresh() const {
        Header const& header = *file_.header();
        // Expires alone decides when it is present. An unreadable one comes back as the present
        // time, which is not later than now, so the copy counts as stale.
        if (char const* expires = header.get("expires")) return now() < httpTime(expires, now());
        Age lifetime = age(header.get("cache-control"));
        if (!lifetime.present) return false;
        char const* date = header.get("date");
        // Without a Date the lifetime is counted from 0, so an ordinary max-age has long run out.
        // With a Date of 1000 and a max-age of 60 the copy is fresh up to and including 1060.
        double since = date ? httpTime(date, now()) : 0;
        return now() <= since + double(lifetime.seconds);
    }

    void store(Connection* connection) {
        if (!cache_ || file_.empty()) return;
        if (connection->https() && !connection->secure()) return;
        Header const& header = *file_.header();
        char const* control = header.get("cache-control");
        if (uncacheable(control)) return;
        long ttl;
        if (header.get("etag")) {
            // With a tag the entry may outlast its own freshness: isFresh() turns it down later,
            // and the tag lets the server confirm it without sending the body.
            ttl = tagLifetime;
        } else {
            Age lifetime = age(control);
            // Without a tag, a max-age of 0 or one with no digits keeps the answer out, even
            // beside a later Expires.
            if (lifetime.present && lifetime.maxAge && (lifetime.empty || lifetime.seconds == 0)) return;
            char const* expires = header.get("expires");
            double left = 0;
            if (expires) {
                left = httpTime(expires, now()) - now();
                if (left <= 0) return;
            }
            if (lifetime.present) {
                // The shorter of the two counts: 30 seconds to Expires and max-age=60 give 30,
                // while 100 seconds and max-age=60 give 60.
                ttl = expires && left < double(lifetime.seconds) ? long(left) : lifetime.seconds;
            } else {
                ttl = expires ? long(left) : -1;
            }
        }
        auto* waiter = new Waiter(file_);
        cache_->store(url_.text(), waiter->file().data().data(), waiter->file().data().size(), ttl, waiter);
    }

    unsigned redirects_;
    Cache* cache_;
    Data file_;
    // the file came from the cache
    bool cached_ = false;
    // this exchange produced the file or confirmed the cached copy: worth storing
    bool fresh_ = false;
};

// A form post; its answer is never stored and never served from the cache.
class Post final : public Download {
public:
    // The false keeps cache_ null, so start() connects at once and store() returns without effect.
    // A redirect goes through the base class and starts a plain download without the form body.
    Post(Context* context, Url const& url, PostData post, Downloader* downloader, unsigned redirects)
        : Download(context, url, downloader, redirects, false), post_(std::move(post)) {}

    void onAvailable(Connection* connection) override {
        std::string path = target();
        connection->request("POST", path.data(), path.size());
        connection->header("connection", 10, "keep-alive", 10);
        char const* type = post_.contentType();
        connection->header("content-type", 12, type, std::strlen(type));
        char length[32];
        int written = std::snprintf(length, sizeof length, "%lu", static_cast<unsigned long>(post_.body().size()));
        connection->header("content-length", 14, length, size_t(written));
        connection->emptyline();
        connection->buffer(post_.body().data(), post_.body().size());
        // emptyline() flushed before the body was buffered, so the body needs a flush of its own.
        connection->flush();
    }

private:
    PostData post_;
};

} // namespace

// --- post data

void PostData::add(char const* name, char const* value) {
    // copied before it changes while another copy shares it
    if (body_.use_count() > 1) body_ = std::make_shared<std::string>(*body_);
    // Pairs are joined as "a=1&b=2". The '&' and '=' go past the encoder, which would escape them.
    if (!body_->empty()) *body_ += '&';
    Filter::String sink(body_.get());
    Filter::UrlEncode encoder(&sink);
    encoder.process(name ? name : "", name ? std::strlen(name) : 0, false);
    *body_ += '=';
    encoder.process(value ? value : "", value ? std::strlen(value) : 0, false);
}

// --- dates

double httpTime(char const* value, double now) {
    if (!value) return now;
    static char const* const forms[] = {"%Y-%m-%d %H:%M:%S", "%a, %d %b %Y %H:%M:%S GMT",
                                        "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
    for (size_t i = 0; i < sizeof forms / sizeof forms[0]; ++i) {
        // Cleared for each form, as a failed strptime() may leave fields set.
        struct tm parts {};
        char const* end = strptime(value, forms[i], &parts);
        if (!end) continue;
        // Only the first form takes a fraction, which is skipped: 12:30:45.678 reads as 12:30:45.
        if (i == 0 && *end == '.') {
            ++end;
            while (*end >= '0' && *end <= '9') ++end;
        }
        if (*end != '\0') continue;
        // Reads the fields as UTC, whatever the local time zone.
        return double(timegm(&parts));
    }
    return now;
}

// --- context

void Context::download(Url const& url, Downloader* downloader, unsigned redirects) {
    (new Download(this, url, downloader, redirects, true))->start();
}

void Context::download(Url const& url, PostData post, Downloader* downloader, unsigned redirects) {
    // never looked up: the request starts at once
    (new Post(this, url, std::move(post), downloader, redirects))->start();
}

} // namespace Tavolen::Browse
