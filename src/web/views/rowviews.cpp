/*
 * Turns cells and query variables into plain values for the views, merges rule objects and walks a
 * result within fixed bounds. mergeValue works on an object already filled from a row, and RowList
 * builds its array through each.
 */
#include "web/views/rowviews.h"
#include <stdexcept>
#include <string>
#include "config/files/file.h"
#include "web/context/context.h"
#include "web/views/gethandlers.h"

namespace Web::View {

int integer(Tavolen::Sql::Row const& row, char const* column) { return static_cast<int>(row[column]); }

bool boolean(Tavolen::Sql::Row const& row, char const* column) { return static_cast<bool>(row[column]); }

bool mergeValue(Tavolen::JSON::Value& object) {
    std::string text = object.get("value").str();
    // Removed before the parsing, so that both early returns below leave the object without the
    // raw text.
    object.unset("value");
    Tavolen::JSON::Value parsed;
    try {
        parsed = Tavolen::JSON::Parsed(text).value();
    } catch (std::exception const&) {
        return false;
    }
    if (parsed.type() != fjson_type_object) return false;
    parsed.members([&object](char const* name, Tavolen::JSON::Value const& value) { object.set(name, value); });
    return true;
}

void each(Tavolen::Sql::Rows const& rows, std::function<void(Tavolen::Sql::Row const&)> const& function) {
    std::size_t count = 0, total = 0;
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        Tavolen::Sql::Row row = *it;
        total += Database::Json::bytes(row);
        // Both bounds are checked before the function sees the row. A result of exactly maxRows
        // rows passes; one more throws after maxRows calls, so whatever the caller has built by
        // then is incomplete.
        if (++count > Database::Json::maxRows) throw std::length_error("more rows than a view shows");
        if (total > Database::Json::maxBytes) throw std::length_error("more text than a view shows");
        function(row);
    }
}

int variable(Tavolen::Httpd::Header const& header, char const* name) {
    return identifier(Tavolen::Httpd::Variables(header.resource()), name);
}

int server(Context const* context) {
    Config::File const* file = context->file();
    return file ? file->identifier().value() : 0;
}

} // namespace Web::View
