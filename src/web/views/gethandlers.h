#pragma once
// The GET views of the management interface that read the configuration database, and
// the generic workers they run on: the handler reads its variables on the web thread and
// hands the work to a request worker, which opens a database connection of its own
// (for this request only), runs one constant statement and answers with the view of the
// result. Views never log: a failure (no database, a refused statement) answers 500 with
// an empty body, a result over the view's bound (Database::Json::maxRows rows,
// View::maxAnswer bytes of JSON text) 500 with the bound as its text.
#include <cstddef>
#include <functional>
#include "http/server/header.h"
#include "sql/core/rows.h"
#include "web/request/connection.h"
#include "web/views/databasejson.h"

namespace Database {
class Connection;
}

namespace Web {

class Context;

// a numeric request variable read as strtol reads it (blanks and a sign, up to the first
// other character), 0 when missing or not a number, passed on as its low 32 bits
int identifier(Tavolen::Httpd::Variables const& variables, char const* name);

namespace View {

// the longest JSON text a view answers (a longer one answers 500); one past the HTTP
// server's output bound goes out in pieces as the peer takes them
constexpr std::size_t maxAnswer = Database::Json::maxBytes;
// answers 200 with the value's JSON text, or throws std::length_error when it is longer
// than maxAnswer
void answer(Connection& connection, Tavolen::JSON::Value const& value);

// runs the function on a request worker with a fresh connection to the configuration
// database; a std::length_error answers 500 with its text and the bound, any other
// exception 500 with an empty body
void run(Context* context, Connection& connection, std::function<void(Connection&, Database::Connection&)> function);
// the result of a constant statement, without or with its one "?" filled
Tavolen::Sql::Rows select(Database::Connection& database, char const* statement);
Tavolen::Sql::Rows select(Database::Connection& database, char const* statement, int value);

} // namespace View

// answers with the view T (made from the whole result) of a constant statement; the
// statement must outlive the request
template <typename T>
void handle_get_rows(Context* context, Connection& connection, char const* statement) {
    View::run(context, connection, [statement](Connection& request, Database::Connection& database) {
        View::answer(request, T(View::select(database, statement)));
    });
}

// the same for a statement with one placeholder, filled with the value
template <typename T>
void handle_get_rows(Context* context, Connection& connection, char const* statement, int value) {
    View::run(context, connection, [statement, value](Connection& request, Database::Connection& database) {
        View::answer(request, T(View::select(database, statement, value)));
    });
}

// answers with the view T of the first row of a statement with one placeholder, or 404
// with an empty body when there is none
template <typename T>
void handle_get_row(Context* context, Connection& connection, char const* statement, int value) {
    View::run(context, connection, [statement, value](Connection& request, Database::Connection& database) {
        Tavolen::Sql::Rows rows = View::select(database, statement, value);
        Tavolen::Sql::Row first = *rows.begin();
        if (!first.valid()) return request.close(404);
        View::answer(request, T(first));
    });
}

// the plain table views: the rows of one table as Database::Json, in the database's order
void handle_get_ip_range_groups(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_ip_ranges(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_mx_pattern_groups(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_hostnames(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
// the row of variable "id" (hostname and ip); 404 when there is none
void handle_get_hostname(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_locals(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
// id, name, enabled and the first characters of each token ("prefix"); the token itself
// is answered once, by the POST that makes it
void handle_get_rest_tokens(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);
void handle_get_pools(Context* context, Connection& connection, Tavolen::Httpd::Header const& header);

} // namespace Web
