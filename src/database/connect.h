#pragma once
// The one way to open a connection to the configuration database.
#include <memory>
#include "sql/core/connection.h"

namespace Tavolen::Sql {
class Dsn;
} // namespace Tavolen::Sql

namespace Database {

// Opens a connection to the configuration database in utf-8. A new SQLite file is made
// readable by its owner only: it will hold private keys and tokens. Throws the
// std::runtime_error of the SQL layer when the database cannot be reached. The start-up
// may make a missing SQLite file; a running server opens it with existingOnly (a file
// that went missing fails the open and is never replaced by an empty one).
std::unique_ptr<Tavolen::Sql::Connection> connect(Tavolen::Sql::Dsn const& dsn,
                                                  Tavolen::Sql::Open open = Tavolen::Sql::Open::createMissing);

} // namespace Database
