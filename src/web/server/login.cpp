#include <cstring>
#include <memory>
#include "http/server/connection.h"
#include "web/auth/context.h"
#include "web/request/connection.h"
#include "web/context/context.h"
#include "web/context/sessions.h"
#include "web/server/tables.h"

namespace Web {

namespace {

char const noCache[] = "no-cache, no-store, must-revalidate";

// an answer without body that sets the session cookie
void answerWithCookie(Connection& connection, int status, std::string value, std::string attributes,
                      char const* location) {
    connection.answer([status, value = std::move(value), attributes = std::move(attributes), location](
                          Tavolen::Httpd::Connection* c, Tavolen::Httpd::Features const& f) {
        c->result(f, status);
        c->headers(f);
        if (location) c->header("location", location);
        c->header("content-length", "0");
        c->cookie("session", 7, value.data(), value.size(), attributes.data(), attributes.size());
        c->header("cache-control", noCache);
        c->buffer("\r\n", 2);
        c->flush();
        c->finalize(f);
    });
}

} // namespace

// hears the verdict of one login check on the web thread; owns itself until then
class LoginHandler : public Tavolen::Auth::Handler {
public:
    LoginHandler(Context* context, Connection const& connection, std::string user)
        : context_(context), connection_(connection), user_(std::move(user)) {}

    void onSuccess(Tavolen::Auth::Operation const*) override {
        std::unique_ptr<LoginHandler> self(this);
        // a client that gave up before its answer learns nothing, right or wrong
        if (connection_.lost()) return gaveUp();
        context_->delays().succeeded(connection_.peer(), user_);
        // a new token for every login: a cookie the client brought is never adopted
        auto session = context_->sessions().add(user_);
        answerWithCookie(connection_, 200, session.token, cookieAttributes(session.expire, connection_.secure()),
                         nullptr);
    }

    void onFailed(Tavolen::Auth::Operation const*) override {
        std::unique_ptr<LoginHandler> self(this);
        if (connection_.lost()) return gaveUp();
        context_->delays().failed(connection_.peer(), user_);
        connection_.close(401);
    }

private:
    void gaveUp() {
        context_->delays().gaveUp(connection_.peer(), user_);
        connection_.close(401);
    }

    Context* context_;
    Connection connection_;
    std::string user_;
};

void handle_post_login(Context* context, Connection& connection, Header const&, Variables const& variables) {
    // the form body only: the query string never carries a password
    char const* user = variables.get("username");
    char const* password = variables.get("password");
    std::string name = user && *user ? user : "postvane";
    // the password is checked only once the delays of the address (and, for an address
    // that has failed, of the user) have passed, right or wrong; a client gone by then
    // has given up
    auto check = [context, connection, name, secret = std::string(password ? password : "")]() mutable {
        if (connection.lost()) {
            context->delays().gaveUp(connection.peer(), name);
            return connection.close(401);
        }
        auto* handler = new LoginHandler(context, connection, name);
        context->auth().authenticate(name.c_str(), secret.c_str(), handler);
    };
    // a flood of logins at once from one address waits for none of them
    auto gone = [connection] { return connection.lost(); };
    // the server stops before the turn came: the login is not checked
    auto dropped = [connection]() mutable { connection.close(503); };
    if (!context->delays().admit(connection.peer(), name, std::move(check), gone, dropped)) connection.close(429);
}

void handle_post_logout(Context* context, Connection& connection, Header const& header, Variables const&) {
    Tavolen::Httpd::Cookies cookies(header);
    char const* token = cookies.get("session");
    if (!token || !*token) return connection.close(400);
    context->sessions().remove(token);
    // its live pages end with it
    context->revoke(std::string("session ") + token);
    answerWithCookie(connection, 303, "0", cookieAttributes(0, connection.secure()), "/");
}

} // namespace Web
