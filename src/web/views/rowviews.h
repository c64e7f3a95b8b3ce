#pragma once
// What the configuration views share beyond Database::Json: the cell conversions that
// never throw, the merge of a rule's "value" object into its row, the list of row views
// within the bounds of Database::Json, and the server id rows are selected with.
#include <functional>
#include "base/json/value.h"
#include "http/server/header.h"
#include "sql/core/rows.h"
#include "web/views/databasejson.h"

namespace Web {

class Context;

namespace View {

// the cell read as strtol reads it, cut to 32 bits; 0 for NULL, empty or no number
int integer(Tavolen::Sql::Row const& row, char const* column);
// true when the cell is not NULL, not empty and does not begin with "0"
bool boolean(Tavolen::Sql::Row const& row, char const* column);

// The "value" member of a row object replaced by the members of its text parsed as one
// JSON object (each replacing a member of the same name); text that is not one JSON
// document, or a document that is not an object, adds nothing. The member "value" goes
// in every case. Returns whether an object was merged.
bool mergeValue(Tavolen::JSON::Value& object);

// calls the function with every row in result order, within the bounds of a list
// (Database::Json::maxRows rows, Database::Json::maxBytes bytes of cells; a larger
// result throws std::length_error)
void each(Tavolen::Sql::Rows const& rows, std::function<void(Tavolen::Sql::Row const&)> const& function);

// a numeric variable of the request's query, as identifier() reads it
int variable(Tavolen::Httpd::Header const& header, char const* name);

// this server's identifier, with which the rows of one server are selected (0 without
// a configuration)
int server(Context const* context);

} // namespace View

// a JSON array of the row view T, one element per row in result order, within the
// bounds of a list
template <typename T>
class RowList : public Tavolen::JSON::Value {
public:
    explicit RowList(Tavolen::Sql::Rows const& rows) : Tavolen::JSON::Value(fjson_type_array) {
        View::each(rows, [this](Tavolen::Sql::Row const& row) { append(T(row)); });
    }
    ~RowList() override = default;
};

} // namespace Web
