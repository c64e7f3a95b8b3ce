#pragma once
// The one way to open a connection to the configuration database.
#include <memory>

namespace Tavolen::Sql {
class Connection;
class Dsn;
} // namespace Tavolen::Sql

namespace Database {

// Opens a connection to the configuration database in utf-8. A new SQLite file is made
// readable by its owner only: it will hold private keys and tokens. Throws the
// std::runtime_error of the SQL layer when the database cannot be reached.
std::unique_ptr<Tavolen::Sql::Connection> connect(Tavolen::Sql::Dsn const& dsn);

} // namespace Database
