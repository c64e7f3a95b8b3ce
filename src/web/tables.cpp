#include "web/tables.h"
#include "base/json/value.h"
#include "database/snapshot.h"
#include "web/authenticated.h"
#include "web/connecthandlers.h"
#include "web/connection.h"
#include "web/context.h"
#include "web/sessions.h"

namespace Web {

void handle_get_loggedon(Context* context, Connection& connection, Header const& header) {
    auto snapshot = context->snapshot();
    Authenticated authenticated(context->sessions(), snapshot ? snapshot->tokens.get() : nullptr, header);
    if (!authenticated.loggedOn()) return connection.response(200, "application/json", "0");
    Tavolen::JSON::Value value(fjson_type_object);
    value.set("authenticated", Tavolen::JSON::Value(authenticated.session() ? 1 : 0));
    value.set("username", Tavolen::JSON::Value(authenticated.user()));
    connection.response(value);
}

GetMethod const get_methods[] = {
    {"/loggedon", &handle_get_loggedon, false},
    {nullptr, nullptr, false},
};

FormMethod const post_methods[] = {
    {"/login", &handle_post_login, false},
    {"/logout", &handle_post_logout, true},
    {nullptr, nullptr, false},
};

FormMethod const delete_methods[] = {
    {nullptr, nullptr, false},
};

RestPostMethod const post_rest_methods[] = {
    {nullptr, nullptr},
};

RestDeleteMethod const delete_rest_methods[] = {
    {nullptr, nullptr},
};

ConnectMethod const connect_methods[] = {
    {"/events", &handle_connect_events},
    {"/monitor", &handle_connect_monitor},
    {"/log", &handle_connect_log},
    {"/logfile", &handle_connect_logfile},
    {nullptr, nullptr},
};

} // namespace Web
