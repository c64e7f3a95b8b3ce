#pragma once
// The endpoint tables of the management interface: by method, body kind and path. Each
// table is searched from its first row and ends with a row whose path is null. Handlers
// answer their request exactly once, themselves or through what they hand it on to.
#include <memory>
#include "http/server/header.h"

namespace Tavolen::Httpd {
class Endpoint;
}
namespace Tavolen::JSON {
class Value;
}

namespace Web {

class Context;
class Connection;
class Authenticated;
class Pool;
class Upgrade;

using Header = Tavolen::Httpd::Header;
using Variables = Tavolen::Httpd::Variables;

struct GetMethod {
    char const* path;
    void (*handler)(Context*, Connection&, Header const&);
    bool login;
};
struct FormMethod {
    char const* path;
    void (*handler)(Context*, Connection&, Header const&, Variables const&);
    bool login;
};
struct RestPostMethod {
    char const* path;
    void (*handler)(Context*, Connection&, Header const&, Authenticated const&, Tavolen::JSON::Value const&);
};
struct RestDeleteMethod {
    char const* path;
    void (*handler)(Context*, Connection&, Header const&, Tavolen::JSON::Value const&);
};
// answers the upgrade (live/connecthandlers.h: at once or later, from any thread) with
// the WebSocket's endpoint, or null (404), or a status that refuses it; may throw an
// int to refuse the upgrade with that status
struct ConnectMethod {
    char const* path;
    void (*handler)(Context*, Pool&, Header const&, std::shared_ptr<Upgrade> const&);
};

extern GetMethod const get_methods[];
extern FormMethod const post_methods[];
extern FormMethod const delete_methods[];
extern RestPostMethod const post_rest_methods[];
extern RestDeleteMethod const delete_rest_methods[];
extern ConnectMethod const connect_methods[];

// the six tables a server dispatches with (tests give their own)
struct Tables {
    GetMethod const* get = get_methods;
    FormMethod const* post = post_methods;
    FormMethod const* remove = delete_methods;
    RestPostMethod const* postRest = post_rest_methods;
    RestDeleteMethod const* deleteRest = delete_rest_methods;
    ConnectMethod const* connect = connect_methods;
};

// the handlers of this module
void handle_get_loggedon(Context* context, Connection& connection, Header const& header);
// checks the form's username ("postvane" when absent or empty) and password with the
// login back end once the delays pending on the address (and, for an address that has
// failed, the user) have passed (LoginDelays); a success answers 200 with a new session
// cookie, a failure (or a success whose client has gone) 401, more than the address's
// share at once, or than a failed address's share of the user's turns, 429
void handle_post_login(Context* context, Connection& connection, Header const& header, Variables const& variables);
// ends the sessions of the cookie: 303 to "/" with the cookie cleared; 400 without one
void handle_post_logout(Context* context, Connection& connection, Header const& header, Variables const& variables);

} // namespace Web
