#include "nosql/s3/store.h"
#include <strings.h>
#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>
#include "base/event/loop.h"
#include "base/event/watchers.h"
#include "dns/core/context.h"
#include "dns/core/loop.h"
#include "http/client/connection.h"
#include "http/client/context.h"
#include "http/client/handler.h"
#include "http/client/header.h"

namespace Tavolen::NoSql::S3 {

namespace {

std::mutex settingsMutex;
Settings current;

constexpr std::int64_t day = 86400;
constexpr std::int64_t week = 604800;

char const* const lifecycleFailure = "Could not configure AWS S3 bucket lifecycle";

} // namespace

void configure(Settings const& settings) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    current = settings;
}

Settings settings() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return current;
}

// --- addresses

namespace {

// labels of letters, digits and hyphens, 1 to 63 bytes each, joined by dots
bool hostName(std::string const& name) {
    if (name.empty() || name.size() > Uri::maxDomain) return false;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    return label > 0;
}

} // namespace

Uri::Uri(std::string const& address, Settings const& settings) {
    std::string text = address.substr(0, address.find('?'));
    auto scheme = text.find("://");
    if (scheme == std::string::npos) throw std::runtime_error("invalid AWS S3 address: :// separator missing");
    auto colon = text.find(':', scheme + 3);
    if (colon == std::string::npos) throw std::runtime_error("invalid AWS S3 address: : separator missing");
    auto at = text.find('@', colon + 1);
    if (at == std::string::npos) throw std::runtime_error("invalid AWS S3 address: @ separator missing");
    auto slash = text.find('/', at + 1);
    if (slash == std::string::npos) throw std::runtime_error("invalid AWS S3 address: / separator missing");
    keyId = text.substr(scheme + 3, colon - scheme - 3);
    secret = text.substr(colon + 1, at - colon - 1);
    region = text.substr(at + 1, slash - at - 1);
    bucket = text.substr(slash + 1);

    auto query = address.find('?');
    if (query != std::string::npos) {
        for (std::size_t start = query + 1; start <= address.size();) {
            auto end = std::min(address.find('&', start), address.size());
            std::string option = address.substr(start, end - start);
            if (option.rfind("domain=", 0) == 0) domain = option.substr(7);
            if (option.rfind("namespace=", 0) == 0) xmlNamespace = option.substr(10);
            start = end + 1;
        }
    }
    if (domain.empty())
        throw std::runtime_error("invalid AWS S3 address: the service domain is missing (add the option "
                                 "domain=DOMAIN after the bucket: s3://KEYID:SECRET@REGION/BUCKET?domain=DOMAIN)");
    if (!hostName(domain)) throw std::runtime_error("invalid AWS S3 address: the domain option is not a host name");
    if (xmlNamespace.empty()) xmlNamespace = "http://s3." + domain + "/doc/2006-03-01/";
    if (xmlNamespace.size() > maxNamespace)
        throw std::runtime_error("invalid AWS S3 address: the namespace option is longer than " +
                                 std::to_string(maxNamespace) + " bytes");
    for (unsigned char c : xmlNamespace)
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>')
            throw std::runtime_error("invalid AWS S3 address: the namespace option holds a blank, a control byte, "
                                     "'\"', '<' or '>'");

    std::string name = bucket + ".s3." + region + "." + domain;
    endpoint = "http://" + name + "/";
    host = bucket + ".s3." + domain;
    target = (settings.scheme.empty() ? std::string("http") : settings.scheme) + "://" +
             (settings.host.empty() ? name : settings.host) +
             (settings.port ? ":" + std::to_string(settings.port) : std::string()) + "/";
}

Endpoint::Endpoint(std::string const& address, Settings const& settings)
    : Uri(address, settings), Browse::Url(Uri::target) {}

// --- documents and headers

std::string lifecycle(std::string const& xmlNamespace) {
    std::string root = "<LifecycleConfiguration xmlns=\"" + xmlNamespace + "\">";
    auto rule = [](char const* id, int days, char const* tag) {
        return std::string("  <Rule>\n    <ID>") + id + "</ID>\n    <Expiration>\n      <Days>" +
               std::to_string(days) + "</Days>\n    </Expiration>\n    <Filter>\n      <Tag>\n" +
               "        <Key>expire</Key>\n        <Value>" + tag + "</Value>\n      </Tag>\n    </Filter>\n" +
               "    <Status>Enabled</Status>\n  </Rule>\n";
    };
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + root + "\n" + rule("expire-day", 1, "day") +
           rule("expire-week", 7, "week") + "</LifecycleConfiguration>\n";
}

HeaderList requestHeaders(Uri const& uri, char const* method, std::string const& path, std::string const& body,
                          Encoding const& encoding, std::int64_t ttl, Timestamp const& timestamp) {
    HeaderList headers = {{"Host", uri.host}, {"x-amz-date", timestamp.full()}};
    if (!body.empty()) {
        headers.emplace_back("content-encoding", encoding.mode() == Encoding::gzip ? "gzip" : "identity");
        headers.emplace_back("content-length", std::to_string(body.size()));
        headers.emplace_back("content-md5", Signature(Signature::md5, body).str());
        if (ttl >= 0 && ttl <= day) {
            headers.emplace_back("x-amz-tagging", "expire=day");
        } else if (ttl >= 0 && ttl <= week) {
            headers.emplace_back("x-amz-tagging", "expire=week");
        }
    }
    headers.emplace_back("x-amz-content-sha256", Signature(Signature::sha256, body).str());
    Canonical canonical(method, path, headers, body);
    SigningKey key(uri.secret, timestamp.date(), uri.region);
    headers.emplace_back("Authorization", Authorization(uri.region, uri.keyId, timestamp, canonical, key).value());
    return headers;
}

// --- requests

// One exchange; owns itself and reports once, when it ends.
class Request : public Browse::Handler {
public:
    Request(Uri const* uri, std::string const& key, std::string body = {}, Encoding encoding = Encoding(),
            std::int64_t ttl = -1)
        : body_(std::move(body)), encoding_(encoding), uri_(uri), path_(key.empty() || key[0] != '/' ? "/" + key : key),
          ttl_(ttl) {}
    ~Request() override = default;

    // what follows the end, once
    std::function<void()> ended;

    void onFailed(char const*) override {
        status_ = 0;
        end();
    }
    void onExpired(Browse::Connection*) override {
        status_ = 0;
        end();
    }
    void onLost(Browse::Connection*) override {
        status_ = 0;
        end();
    }

    void onAvailable(Browse::Connection* connection) override {
        HeaderList headers = requestHeaders(*uri_, type(), path_, body_, encoding_, ttl_, Timestamp());
        connection->request(type(), path_.data(), path_.size());
        for (auto const& [name, value] : headers)
            connection->header(name.data(), name.size(), value.data(), value.size());
        connection->emptyline();
        if (!body_.empty()) {
            connection->buffer(body_.data(), body_.size());
            connection->flush();
        }
        // from now on it collects the response
        body_.clear();
        encoding_ = Encoding();
    }

    void onHeader(Browse::Connection*, Browse::Header const& header) override {
        if (header.status() < 200) return;
        status_ = header.status();
        if (char const* value = header.get("content-encoding")) {
            if (*value == '\0' || strcasecmp(value, "identity") == 0) {
                encoding_ = Encoding::identity;
            } else if (strcasecmp(value, "gzip") == 0) {
                encoding_ = Encoding::gzip;
            }
        }
    }

    void onReceived(Browse::Connection*, char const* data, size_t size) override { body_.append(data, size); }

    void onCompleted(Browse::Connection*) override { end(); }

    virtual char const* type() const = 0;

protected:
    virtual unsigned success() const = 0;
    virtual void succeeded() = 0;
    virtual void failed(std::string const& body) = 0;
    // the response's status, 0 without one
    unsigned status() const { return status_; }

    std::string body_;
    Encoding encoding_;

private:
    void end() {
        if (status_ == success()) {
            succeeded();
        } else {
            failed(body_);
        }
        auto after = std::move(ended);
        delete this;
        if (after) after();
    }

    Uri const* uri_;
    std::string path_;
    std::int64_t ttl_;
    unsigned status_ = 0;
};

namespace {

class GetRequest final : public Request {
public:
    GetRequest(Uri const* uri, std::string const& key, Engine::Handler* handler)
        : Request(uri, key), handler_(handler) {}
    char const* type() const override { return "GET"; }

private:
    unsigned success() const override { return 200; }
    void succeeded() override { handler_->onFound(encoding_, std::move(body_)); }
    // only the store's own "no such key" (404) is a missing value; no answer, an
    // error status or a refusal is a store that failed
    void failed(std::string const&) override {
        if (status() == 404) handler_->onNotFound();
        else handler_->onFailed();
    }
    Engine::Handler* handler_;
};

class PutRequest final : public Request {
public:
    PutRequest(Uri const* uri, std::string const& key, std::string body, Encoding encoding, std::int64_t ttl,
               Engine::Handler* handler)
        : Request(uri, key, std::move(body), encoding, ttl), handler_(handler) {}
    char const* type() const override { return "PUT"; }

private:
    unsigned success() const override { return 200; }
    void succeeded() override { handler_->onStored(); }
    void failed(std::string const&) override { handler_->onNotStored(); }
    Engine::Handler* handler_;
};

class DeleteRequest final : public Request {
public:
    DeleteRequest(Uri const* uri, std::string const& key, Engine::Handler* handler)
        : Request(uri, key), handler_(handler) {}
    char const* type() const override { return "DELETE"; }

private:
    unsigned success() const override { return 204; }
    void succeeded() override { handler_->onRemoved(); }
    void failed(std::string const&) override { handler_->onNotRemoved(); }
    Engine::Handler* handler_;
};

// The lifecycle rules, put once at the start.
class LifecycleRequest final : public Request {
public:
    LifecycleRequest(Uri const* uri, std::string document, Engine::Owner* owner)
        : Request(uri, "?lifecycle=", std::move(document), Encoding(), 0), owner_(owner) {}
    char const* type() const override { return "PUT"; }

private:
    unsigned success() const override { return 200; }
    void succeeded() override { owner_->onReady(); }
    void failed(std::string const&) override { owner_->onError(lifecycleFailure); }
    Engine::Owner* owner_;
};

} // namespace

// --- the engine

// Keeps the store's loop running while requests are out: the resolver's own watchers
// do not, so that a resolver with open sockets never holds the loop at the stop.
class Keeper final : public Event::TimerHandler {
public:
    explicit Keeper(Event::Loop* loop) : loop_(loop), timer_(this, 3600.0, 3600.0) {}
    void more() {
        if (count_++ == 0) timer_.start(loop_);
    }
    void less() {
        if (--count_ == 0) timer_.stop();
    }

private:
    Event::Loop* loop_;
    Event::TimerWatcher timer_;
    unsigned count_ = 0;
};


Connection::Connection(Engine::Owner* owner, Event::Loop* loop, std::string const& address)
    : owner_(owner), loop_(loop), endpoint_(address, settings()), keeper_(std::make_unique<Keeper>(loop)) {
    Settings options = settings();
    libev_ = std::make_unique<DNS::LibEv>(loop->loop(), false);
    if (options.resolvconf.empty() && options.hosts.empty()) {
        resolver_ = std::make_unique<DNS::Context>(libev_.get(), true);
    } else {
        resolver_ = std::make_unique<DNS::Context>(libev_.get(), options.resolvconf.empty() ? nullptr
                                                                                             : options.resolvconf.c_str(),
                                                   options.hosts.empty() ? nullptr : options.hosts.c_str());
    }
    client_ = std::make_unique<Browse::Context>(loop, DNS::Ip("0.0.0.0"), *resolver_, nullptr,
                                                options.caFile.empty() ? nullptr : options.caFile.c_str());
    client_->limit = 1;
    client_->hostLimit = 1;
    send(new LifecycleRequest(&endpoint_, lifecycle(endpoint_.xmlNamespace), owner_));
}

Connection::~Connection() = default;

void Connection::release() { client_.reset(); }

bool Connection::usableKey(std::string const& key) {
    if (key.empty() || key == "/") return false;
    for (unsigned char c : key) {
        if (c <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '%') return false;
    }
    return true;
}

void Connection::send(Request* request) {
    Keeper* keeper = keeper_.get();
    keeper->more();
    request->ended = [keeper] { keeper->less(); };
    client_->connect(endpoint_, request);
}

void Connection::get(std::string const& key, Handler* handler) {
    if (!client_) return handler->onFailed();
    if (!usableKey(key)) return handler->onNotFound();
    send(new GetRequest(&endpoint_, key, handler));
}

void Connection::set(std::string const& key, Encoding const& encoding, char const* data, std::uint64_t size,
                     std::int64_t expiry, Handler* handler) {
    if (!client_ || !usableKey(key)) return handler->onNotStored();
    // no expiry: no tag; an expiry already past: the shortest rule
    std::int64_t ttl = -1;
    if (expiry != 0) {
        double left = double(expiry) - loop_->now();
        ttl = left <= 0 ? 0 : std::int64_t(left);
    }
    send(new PutRequest(&endpoint_, key, std::string(data, size), encoding, ttl, handler));
}

void Connection::remove(std::string const& key, Handler* handler) {
    if (!client_ || !usableKey(key)) return handler->onNotRemoved();
    send(new DeleteRequest(&endpoint_, key, handler));
}

} // namespace Tavolen::NoSql::S3
