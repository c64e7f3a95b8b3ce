#pragma once
// Creating a row or taking over the one that holds its key, in one transaction, with
// the answer {"id", "result": "created"} or {"id", "result": "stolen", "from"}.
#include <cstdint>
#include <functional>
#include "database/updateflag.h"

namespace Tavolen::Sql {
class Statement;
}

namespace Web {

class Context;
class Connection;

// A row whose key the schema keeps unique: it is inserted under a savepoint, and when
// the key is held already the existing row takes the new value.
struct Rule {
    char const* insert;
    std::function<void(Tavolen::Sql::Statement&)> bindInsert;
    char const* select;
    std::function<void(Tavolen::Sql::Statement&)> bindSelect;
    // the column of the value the row had
    char const* from;
    char const* update;
    // given the id of the row that holds the key
    std::function<void(Tavolen::Sql::Statement&, int64_t)> bindUpdate;
    // the answer when the update of the existing row fails
    int refused;
    Database::UpdateFlag flag;
};

// answers {"id", "result": "created"} or {"id", "result": "stolen", "from"}; 500 when
// the insert fails and no row holds the key. Everything is rolled back before any
// other answer; the connection announces the change after the answer.
void createOrSteal(Context* context, Connection& request, Rule const& rule);

} // namespace Web
