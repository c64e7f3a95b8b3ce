#pragma once
// The HTTP back end: a GET of the URL with "Authorization: Basic"; any 2xx admits.
#include <memory>
#include <string>
#include "http/client/handler.h"
#include "http/client/url.h"
#include "web/auth/context.h"

namespace Tavolen::Browse {
class Context;
}
namespace Tavolen::Dns {
class Resolver;
}

namespace Tavolen::Auth::Http {

// "Basic " and the Base64 of "user:password"; never logged
class Authorization {
public:
    Authorization(std::string const& user, std::string const& password);
    virtual ~Authorization() = default;
    std::string const& value() const { return value_; }

private:
    std::string value_;
};

class Operation : public Auth::Operation, public Browse::Handler {
public:
    Operation(Browse::Url url, std::string const& user, std::string const& password, Auth::Handler* handler);
    // the request runs on; the operation ends without a report when the client is done
    void cancel() override { handler_ = nullptr; }

    void onFailed(char const* message) override;
    void onExpired(Browse::Connection* connection) override;
    void onAvailable(Browse::Connection* connection) override;
    void onHeader(Browse::Connection* connection, Browse::Header const& header) override;
    void onReceived(Browse::Connection* connection, char const* data, size_t size) override;
    void onCompleted(Browse::Connection* connection) override;
    void onLost(Browse::Connection* connection) override;

private:
    void end();

    Browse::Url url_;
    Authorization authorization_;
    unsigned status_ = 0;
};

class Engine : public Auth::Engine {
public:
    // throws for a URL or host name that does not parse; warns when passwords would
    // travel in the clear to another machine
    Engine(Event::Loop* loop, std::string const& url);
    ~Engine() override;
    Auth::Operation* authenticate(char const* user, char const* password, Auth::Handler* handler) override;

    // extra trusted certificates (PEM file) for https; rebuilds the client
    void trust(char const* caFile);
    // seconds to connect and to finish each exchange
    void timeout(double seconds);

    // whether the host is this machine
    static bool loopback(Browse::Url const& url);

private:
    Event::Loop* loop_;
    Browse::Url url_;
    std::unique_ptr<Dns::Resolver> resolver_;
    std::unique_ptr<Browse::Context> client_;
    double timeout_ = 10.0;
};

} // namespace Tavolen::Auth::Http
