#pragma once
// A request of the management interface being answered. Copies share the request; the
// answer operations may be called on any thread (answers written elsewhere cross to the
// web loop through the context's inbox) and only the first one counts. A request whose
// last copy goes unanswered is answered 500 (503 while the server stops), so that no
// connection waits for ever.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include "http/server/header.h"

namespace Tavolen::Httpd {
class Connection;
}
namespace Tavolen::JSON {
class Value;
}
namespace Database {
class Connection;
}

namespace Web {

class Context;
class Workers;

class Connection {
public:
    // web thread, while the HTTP connection waits for this request's answer
    Connection(Context* context, Tavolen::Httpd::Connection* connection, Tavolen::Httpd::Header const& header);
    Connection(Connection const&) = default;
    Connection& operator=(Connection const&) = default;
    virtual ~Connection() = default;

    Tavolen::Httpd::Features const& features() const;
    // the request came over HTTPS
    bool secure() const;
    // the peer's address as text
    std::string const& peer() const;
    // the peer's port
    std::uint16_t port() const;
    Context* context() const;

    // the answers (any thread; the first one counts)
    void response(int status);
    void response(int status, std::string type, std::string body);
    void response(Tavolen::JSON::Value const& value);
    // answers with the text as body and closes the connection
    void close(int status, std::string message = std::string());
    // writes any answer on the web thread
    void answer(std::function<void(Tavolen::Httpd::Connection*, Tavolen::Httpd::Features const&)> writer);
    bool answered() const;
    // web thread: the client went away before its answer
    bool lost() const;
    // any thread: the function runs on the web thread if the client goes away (or has
    // gone) before this request is answered; never once it is answered
    void whenLost(std::function<void()> function);
    // web thread, before the answer: the answer waits for time alone (a login's delay),
    // so that the connection may give way to a new client while every slot is taken
    // (Tavolen::Httpd::Connection::park)
    void park(bool parked);

    // runs the function on a worker thread with a copy of this request; a Refusal
    // (members.h) is answered with its status and reason, a std::runtime_error is
    // logged ("Error while handling request - " and its text) and answered 500, another
    // exception answered 500. Nothing runs when the request is
    // already with a worker or answered; 503 when the workers' queue is full.
    void thread(std::function<void(Connection&)> const& function);
    // the same on the pool of long jobs (Context::jobs): a few threads with a short
    // queue of their own (full: 503)
    void job(std::function<void(Connection&)> const& function);
    // on a worker: a database connection for the function; its result n answers 200
    // with {"id": n}, 0 answers 200 with an empty body, a thrown int is the status of
    // an empty answer, a thrown Refusal its status with its reason
    void query(Context* context, std::function<int(Database::Connection&)> const& function);

private:
    void post(Workers& workers, std::function<void(Connection&)> const& function);
    class Request;
    std::shared_ptr<Request> request_;
};

} // namespace Web
