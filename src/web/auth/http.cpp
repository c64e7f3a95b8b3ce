#include "web/auth/http.h"
#include <strings.h>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include "base/logging/global.h"
#include "base/logging/log.h"
#include "dns/core/ip.h"
#include "dns/resolver/resolver.h"
#include "http/client/connection.h"
#include "http/client/context.h"
#include "http/client/header.h"
#include "mime/filter/codecs.h"
#include "mime/filter/sinks.h"
#include "web/auth/server.h"

namespace Tavolen::Auth::Http {

Authorization::Authorization(std::string const& user, std::string const& password) {
    std::string encoded;
    try {
        Filter::String sink(&encoded);
        Filter::Base64Encode encoder(&sink);
        std::string credentials = user + ":" + password;
        encoder.process(credentials.data(), credentials.size(), false);
        encoder.flush();
    } catch (std::exception const&) {
        encoded.clear();
    }
    value_ = "Basic " + encoded;
}

// --- operation

Operation::Operation(Browse::Url url, std::string const& user, std::string const& password, Auth::Handler* handler)
    : Auth::Operation(user, handler), url_(std::move(url)), authorization_(user, password) {}

void Operation::onAvailable(Browse::Connection* connection) {
    std::string path = url_.path();
    if (path.empty()) path = "/";
    connection->request("GET", path.data(), path.size());
    // HTTP/1.1 wants the port of a target that is not on the scheme's default port
    std::string host = url_.host().ascii() ? url_.host().ascii() : url_.hostname();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    uint16_t port = url_.port();
    bool secure = strcasecmp(url_.scheme().c_str(), "https") == 0;
    if (port != 0 && port != (secure ? 443 : 80)) host += ":" + std::to_string(port);
    connection->header("Host", 4, host.data(), host.size());
    char date[64];
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    size_t length = std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    connection->header("Date", 4, date, length);
    auto const& value = authorization_.value();
    connection->header("Authorization", 13, value.data(), value.size());
    connection->emptyline();
}

void Operation::onHeader(Browse::Connection*, Browse::Header const& header) {
    if (header.status() >= 200) status_ = header.status();
}

void Operation::onReceived(Browse::Connection*, char const*, size_t) {}

void Operation::onCompleted(Browse::Connection*) { end(); }

void Operation::onFailed(char const*) { end(); }

void Operation::onExpired(Browse::Connection*) {
    status_ = 0;
    end();
}

void Operation::onLost(Browse::Connection*) {
    status_ = 0;
    end();
}

void Operation::end() {
    report(status_ >= 200 && status_ <= 299);
    delete this;
}

// --- engine

Engine::Engine(Event::Loop* loop, std::string const& url) : loop_(loop), url_(url) {
    resolver_ = std::make_unique<Dns::Resolver>(loop, true);
    trust(nullptr);
    if (strcasecmp(url_.scheme().c_str(), "http") == 0 && !loopback(url_)) {
        Logging::Proxy(Global::log, Logging::warning)
            << "the HTTP login back end sends passwords unencrypted to " << url_.hostname()
            << "; use an https:// address";
    }
}

Engine::~Engine() {
    // running checks finish on the loop; the resolver outlives the client
    client_.reset();
}

bool Engine::loopback(Browse::Url const& url) {
    std::string host = url.hostname();
    if (strcasecmp(host.c_str(), "localhost") == 0) return true;
    auto address = DNS::Ip::strict(host.c_str());
    return address && Auth::loopback(*address);
}

void Engine::trust(char const* caFile) {
    client_ = std::make_unique<Browse::Context>(loop_, DNS::Ip("0.0.0.0"), *resolver_, nullptr, caFile);
    client_->timeout = timeout_;
}

void Engine::timeout(double seconds) {
    timeout_ = seconds;
    client_->timeout = seconds;
}

Auth::Operation* Engine::authenticate(char const* user, char const* password, Auth::Handler* handler) {
    auto* operation = new Operation(url_, user, password, handler);
    client_->connect(url_, operation);
    return operation;
}

} // namespace Tavolen::Auth::Http
