#include "web/request/connection.h"
#include <atomic>
#include <stdexcept>
#include "base/json/value.h"
#include "base/logging/global.h"
#include "web/request/webconnection.h"
#include "dns/core/ip.h"
#include "http/server/connection.h"
#include "http/server/server.h"
#include "web/context/context.h"
#include "web/request/members.h"

namespace Web {

using Tavolen::Logging::Proxy;
using Writer = std::function<void(Tavolen::Httpd::Connection*, Tavolen::Httpd::Features const&)>;

class Connection::Request {
public:
    Request(Context* context, Tavolen::Httpd::Connection* connection, Tavolen::Httpd::Header const& header)
        : context(context),
          http(connection),
          features(header),
          secure(connection->secure()),
          peer(DNS::Printable(connection->peer().ip()).data()),
          port(connection->peer().port()) {}

    ~Request() {
        if (answered.load()) return;
        int status = context->stopping() ? 503 : 500;
        write([status](Tavolen::Httpd::Connection* connection, Tavolen::Httpd::Features const& features) {
            connection->close(features, status, "");
        });
    }

    // the first answer goes to the web loop; later ones are dropped
    void write(Writer writer) {
        if (answered.exchange(true)) return;
        Tavolen::Httpd::Connection* connection = http;
        Tavolen::Httpd::Features copy = features;
        context->inbox().post([connection, copy, writer = std::move(writer)]() { writer(connection, copy); });
    }

    Context* context;
    Tavolen::Httpd::Connection* http;
    Tavolen::Httpd::Features features;
    bool secure;
    std::string peer;
    std::uint16_t port;
    std::atomic<bool> answered{false};
    std::atomic<bool> withWorker{false};
};

Connection::Connection(Context* context, Tavolen::Httpd::Connection* connection, Tavolen::Httpd::Header const& header)
    : request_(std::make_shared<Request>(context, connection, header)) {}

Tavolen::Httpd::Features const& Connection::features() const { return request_->features; }
bool Connection::secure() const { return request_->secure; }
std::string const& Connection::peer() const { return request_->peer; }
std::uint16_t Connection::port() const { return request_->port; }
Context* Connection::context() const { return request_->context; }
bool Connection::answered() const { return request_->answered.load(); }
// an unanswered request's HTTP connection stays until its answer, lost or not
bool Connection::lost() const {
    return !request_->answered.load() && request_->http->state() == Tavolen::Httpd::Connection::lost;
}

void Connection::whenLost(std::function<void()> function) {
    // an answer is written on the web loop after it is marked: unmarked there, the HTTP
    // connection still waits for it (a request gone meanwhile was answered as it went;
    // the posted function does not hold it)
    std::weak_ptr<Request> weak = request_;
    request_->context->inbox().post([weak, function = std::move(function)]() mutable {
        std::shared_ptr<Request> request = weak.lock();
        if (request && !request->answered.load()) request->http->whenLost(std::move(function));
    });
}

void Connection::park(bool parked) {
    if (!request_->answered.load()) request_->http->park(parked);
}

void Connection::answer(Writer writer) { request_->write(std::move(writer)); }

void Connection::response(int status) {
    answer([status](Tavolen::Httpd::Connection* c, Tavolen::Httpd::Features const& f) { c->response(f, status); });
}

void Connection::response(int status, std::string type, std::string body) {
    answer([status, type = std::move(type), body = std::move(body)](Tavolen::Httpd::Connection* c,
                                                                   Tavolen::Httpd::Features const& f) mutable {
        // a body past the connection's output bound goes out as the peer takes it
        if (body.size() > c->server()->outputLimit() / 2) c->text(f, status, type.c_str(), std::move(body));
        else c->response(f, status, type.c_str(), body.data(), body.size());
    });
}

void Connection::response(Tavolen::JSON::Value const& value) {
    response(200, "application/json", value.str());
}

void Connection::close(int status, std::string message) {
    answer([status, message = std::move(message)](Tavolen::Httpd::Connection* c, Tavolen::Httpd::Features const& f) {
        c->close(f, status, message.c_str());
    });
}

void Connection::thread(std::function<void(Connection&)> const& function) {
    post(request_->context->workers(), function);
}

void Connection::job(std::function<void(Connection&)> const& function) { post(request_->context->jobs(), function); }

void Connection::post(Workers& workers, std::function<void(Connection&)> const& function) {
    if (request_->answered.load() || request_->withWorker.exchange(true)) return;
    Connection copy(*this);
    bool posted = workers.post([copy, function]() mutable {
        try {
            function(copy);
        } catch (Refusal const& refusal) {
            copy.close(refusal.status(), refusal.reason());
        } catch (std::runtime_error const& error) {
            Proxy(Global::log, Tavolen::Logging::info) << "Error while handling request - " << error.what() << std::endl;
            copy.close(500);
        } catch (...) {
            copy.close(500);
        }
    });
    if (!posted) close(503);
}

void Connection::query(Context* context, std::function<int(Database::Connection&)> const& function) {
    thread([context, function](Connection& connection) {
        int status = 0, result = 0;
        std::string reason;
        {
            Database::Connection database(context);
            try {
                result = function(database);
            } catch (int code) {
                status = code;
            } catch (Refusal const& refusal) {
                status = refusal.status();
                reason = refusal.reason();
            }
            // the connection goes (and announces what its statements changed) after the
            // answer
            if (status) {
                connection.close(status, reason);
            } else if (result == 0) {
                connection.response(200);
            } else {
                Tavolen::JSON::Value value(fjson_type_object);
                value.set("id", Tavolen::JSON::Value(static_cast<int64_t>(result)));
                connection.response(value);
            }
        }
    });
}

} // namespace Web
