#include "web/context/authenticated.h"
#include <cstring>
#include <stdexcept>
#include "http/server/header.h"
#include "local/tokens.h"
#include "web/context/sessions.h"

namespace Web {

Authorization::Authorization(Tavolen::Httpd::Header const& header) {
    char const* value = header.get("authorization");
    if (!value || !*value) throw std::runtime_error("authorization missing");
    char const* blank = std::strchr(value, ' ');
    if (!blank) {
        scheme_ = value;
        return;
    }
    scheme_.assign(value, std::size_t(blank - value));
    credentials_ = blank + 1;
}

Authenticated::Authenticated(Sessions const& sessions, Tavolen::Httpd::Cookies const& cookies) {
    check(sessions, cookies);
}

Authenticated::Authenticated(Sessions const& sessions, Local::Tokens const* tokens, Tavolen::Httpd::Header const& header,
                             Local::Tokens const* fresh) {
    check(sessions, Tavolen::Httpd::Cookies(header));
    // most requests carry no token: none of them throws (the unwinding took about 3% of
    // the web thread's time serving static files)
    char const* given = header.get("authorization");
    if (!given || !*given) return;
    try {
        Authorization authorization(header);
        if (authorization.scheme() != "Bearer" || (!tokens && !fresh)) return;
        std::string const* name = tokens ? tokens->lookup(authorization.credentials()) : nullptr;
        if (!name && fresh) name = fresh->lookup(authorization.credentials());
        // a token logs on to the login back end it was made under, and never to a server
        // without one
        if (name && (!sessions.admitsTokens() || !tokenOfRealm(authorization.credentials(), sessions.realm())))
            name = nullptr;
        if (name) {
            user_ = *name;
            token_ = true;
            credential_ = "token " + authorization.credentials();
        }
    } catch (std::runtime_error const&) {
        // no header: no token
    }
}

void Authenticated::check(Sessions const& sessions, Tavolen::Httpd::Cookies const& cookies) {
    char const* value = cookies.get("session");
    if (!value) return;
    if (auto session = sessions.get(value)) {
        user_ = session->username;
        session_ = true;
        credential_ = std::string("session ") + value;
    }
}

} // namespace Web
