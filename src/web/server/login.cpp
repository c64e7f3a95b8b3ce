#include <cstring>
#include <memory>
#include <vector>
#include "http/server/connection.h"
#include "web/auth/context.h"
#include "web/request/connection.h"
#include "web/context/context.h"
#include "web/context/marks.h"
#include "web/context/sessions.h"
#include "web/server/tables.h"

namespace Web {

namespace {

char const noCache[] = "no-cache, no-store, must-revalidate";

// the longest user name and password a login takes (what no back end checks beyond); a
// longer one is refused before it is a key of anything, with nothing checked or counted
constexpr std::size_t userLimit = 255;
constexpr std::size_t passwordLimit = 4096;

struct Cookie {
    char const* name;
    std::string value;
    std::string attributes;
};

// an answer without body that sets cookies; one of a log-on vouches for its client (the
// HTTP server's places: Tavolen::Httpd::Connection::vouch)
void answerWithCookies(Connection& connection, int status, std::vector<Cookie> cookies, char const* location,
                       bool loggedOn = false) {
    connection.answer([status, cookies = std::move(cookies), location, loggedOn](Tavolen::Httpd::Connection* c,
                                                                                 Tavolen::Httpd::Features const& f) {
        if (loggedOn) c->vouch();
        c->result(f, status);
        c->headers(f);
        if (location) c->header("location", location);
        c->header("content-length", "0");
        for (Cookie const& cookie : cookies)
            c->cookie(cookie.name, std::strlen(cookie.name), cookie.value.data(), cookie.value.size(),
                      cookie.attributes.data(), cookie.attributes.size());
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
    LoginHandler(Context* context, Connection const& connection, LoginDelays::Login login)
        : context_(context), connection_(connection), login_(std::move(login)) {}

    void onSuccess(Tavolen::Auth::Operation const*) override {
        std::unique_ptr<LoginHandler> self(this);
        // a client that gave up before its answer learns nothing, right or wrong
        if (connection_.lost()) return gaveUp();
        context_->delays().succeeded(login_);
        // a new token for every login: a cookie the client brought is never adopted
        auto session = context_->sessions().add(login_.user);
        std::vector<Cookie> cookies{{"session", session.token, cookieAttributes(session.expire, connection_.secure())}};
        // and a new mark of this browser's log-on, for its later ones
        std::string mark = context_->marks().issue(login_.user);
        if (!mark.empty())
            cookies.push_back({Marks::cookie, mark,
                               cookieAttributes(context_->sessions().now() + Marks::lifetime, connection_.secure(),
                                                Marks::path)});
        answerWithCookies(connection_, 200, std::move(cookies), nullptr, true);
    }

    void onFailed(Tavolen::Auth::Operation const*) override {
        std::unique_ptr<LoginHandler> self(this);
        if (connection_.lost()) return gaveUp();
        context_->delays().failed(login_);
        connection_.close(401);
    }

private:
    void gaveUp() {
        // checked: the guess is spent whatever the verdict, which nobody hears
        context_->delays().gaveUp(login_, true);
        connection_.close(401);
    }

    Context* context_;
    Connection connection_;
    LoginDelays::Login login_;
};

void handle_post_login(Context* context, Connection& connection, Header const& header, Variables const& variables) {
    // the form body only: the query string never carries a password
    char const* user = variables.get("username");
    char const* password = variables.get("password");
    std::string name = user && *user ? user : "postvane";
    if (name.size() > userLimit) return connection.close(400, "the user name is longer than 255 bytes");
    std::string secret = password ? password : "";
    if (secret.size() > passwordLimit) return connection.close(400, "the password is longer than 4096 bytes");
    // a browser that has logged on as this user before has its own schedule
    LoginDelays::Login login{connection.peer(), name, std::string()};
    Tavolen::Httpd::Cookies cookies(header);
    if (char const* mark = cookies.get(Marks::cookie)) login.mark = context->marks().check(mark, name);
    // the password is checked only once the delays of its schedules have passed, right
    // or wrong; a client gone by then has given up
    auto check = [context, connection, login, secret = std::move(secret)]() mutable {
        connection.park(false);
        if (connection.lost()) {
            context->delays().gaveUp(login, false);
            return connection.close(401);
        }
        auto* handler = new LoginHandler(context, connection, login);
        context->auth().authenticate(login.user.c_str(), secret.c_str(), handler);
    };
    // a flood of logins at once from one address waits for none of them
    auto gone = [connection] { return connection.lost(); };
    // the server stops before the turn came: the login is not checked
    auto dropped = [connection]() mutable { connection.close(503); };
    // while it waits, its connection holds its slot only until a new client needs one
    connection.park(true);
    if (!context->delays().admit(login, std::move(check), gone, dropped))
        connection.close(429, "too many log-ons wait; a browser that has logged on before is let in apart, "
                              "and a REST token is never held");
}

void handle_post_logout(Context* context, Connection& connection, Header const& header, Variables const&) {
    Tavolen::Httpd::Cookies cookies(header);
    char const* token = cookies.get("session");
    if (!token || !*token) return connection.close(400);
    context->sessions().remove(token);
    // its live pages end with it
    context->revoke(std::string("session ") + token);
    answerWithCookies(connection, 303, {{"session", "0", cookieAttributes(0, connection.secure())}}, "/");
}

} // namespace Web
