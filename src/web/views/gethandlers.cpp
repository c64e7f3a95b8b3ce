/*
 * Holds the shared machinery of the database views and the plain table handlers built on it. A
 * handler picks a constant statement and a view type; run() moves the work to a request worker
 * with its own database connection, select() executes the statement, and answer() sends the JSON.
 * Errors travel as exceptions up to run(), which turns them into a 500, so the views here need no
 * error answers of their own.
 */
#include "web/views/gethandlers.h"
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include "database/statements.h"
#include "web/request/webconnection.h"
#include "local/tokens.h"
#include "sql/core/statement.h"

namespace Web {

// "12abc" gives 12 and "abc" gives 0. Where long has 64 bits, 4294967297 comes out as 1.
int identifier(Tavolen::Httpd::Variables const& variables, char const* name) {
    char const* text = variables.get(name);
    if (!text) return 0;
    // the low 32 bits, as the views have always read it
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

namespace View {

// The database connection is opened inside the try, so an exception from opening it is answered
// like other failures. length_error has its own handler because it alone carries text to the
// client; maxAnswer >> 20 prints as 12.
void run(Context* context, Connection& connection, std::function<void(Connection&, Database::Connection&)> function) {
    connection.thread([context, function = std::move(function)](Connection& request) {
        try {
            Database::Connection database(context);
            function(request, database);
        } catch (std::length_error const& error) {
            // a table past the bound is refused with its reason
            request.close(500, std::string(error.what()) + " (at most " + std::to_string(Database::Json::maxRows) +
                                   " rows and " + std::to_string(maxAnswer >> 20) + " MiB of JSON)");
        } catch (...) {
            request.close(500);
        }
    });
}

// The size is tested before anything is sent, so on a throw the request is still unanswered and
// run() can reply 500.
void answer(Connection& connection, Tavolen::JSON::Value const& value) {
    std::string text = value.str();
    if (text.size() > maxAnswer) throw std::length_error("more text than a view answers");
    connection.response(200, "application/json", std::move(text));
}

Tavolen::Sql::Rows select(Database::Connection& database, char const* statement) {
    return Tavolen::Sql::Rows(&database, statement, std::strlen(statement));
}

Tavolen::Sql::Rows select(Database::Connection& database, char const* statement, int value) {
    Tavolen::Sql::Statement filled(&database, statement);
    filled << value;
    return Tavolen::Sql::Rows(filled);
}

} // namespace View

void handle_get_ip_range_groups(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<Database::Json>(context, connection, Database::q_select_ip_range_groups);
}

void handle_get_ip_ranges(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<Database::Json>(context, connection, Database::q_select_all_ip_ranges);
}

void handle_get_mx_pattern_groups(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<Database::Json>(context, connection, Database::q_select_mx_pattern_groups);
}

void handle_get_hostnames(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<Database::Json>(context, connection, Database::q_select_dns);
}

// A missing or non-numeric id becomes 0 and is still queried; the 404 comes from the empty result,
// not from checking the variable.
void handle_get_hostname(Context* context, Connection& connection, Tavolen::Httpd::Header const& header) {
    Tavolen::Httpd::Variables variables(header.resource());
    handle_get_row<Database::Json>(context, connection, Database::q_select_dns_entry, identifier(variables, "id"));
}

void handle_get_locals(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<Database::Json>(context, connection, Database::q_select_locals);
}

namespace {

// the REST tokens without the tokens: id, name, the shown prefix and enabled
class RestTokensData : public Tavolen::JSON::Value {
public:
    // Only rows are counted here, unlike in Database::Json; the amount of text is bounded later by
    // answer(). The token is read from the row, but just its prefix enters the object.
    explicit RestTokensData(Tavolen::Sql::Rows const& rows) : Tavolen::JSON::Value(fjson_type_array) {
        std::size_t count = 0;
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            if (++count > Database::Json::maxRows) throw std::length_error("more rows than a view shows");
            Tavolen::Sql::Row const& row = *it;
            Tavolen::JSON::Value item(fjson_type_object);
            item.set("id", Tavolen::JSON::Value(static_cast<long long>(std::strtoll(row["id"].str().c_str(), nullptr, 10))));
            item.set("name", Tavolen::JSON::Value(row["name"].str()));
            item.set("prefix", Tavolen::JSON::Value(Local::Tokens::prefix(row["token"].str())));
            // Passed on as the database's text, not as a boolean as in the DKIM key view.
            item.set("enabled", Tavolen::JSON::Value(row["enabled"].str()));
            append(item);
        }
    }
};

} // namespace

void handle_get_rest_tokens(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<RestTokensData>(context, connection, Database::q_select_rest_tokens);
}

void handle_get_pools(Context* context, Connection& connection, Tavolen::Httpd::Header const&) {
    handle_get_rows<Database::Json>(context, connection, Database::q_select_pools);
}

} // namespace Web
