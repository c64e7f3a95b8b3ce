#pragma once
// The two files of an SQLite configuration database: the database file and its
// rollback journal.
#include <string>

namespace Tavolen::Sql {
class Dsn;
}

namespace Database {

class SqliteFiles {
public:
    // throws std::runtime_error "not a sqlite database" for any other scheme
    explicit SqliteFiles(Tavolen::Sql::Dsn const& dsn);
    virtual ~SqliteFiles() = default;

    std::string const& database() const { return database_; }
    std::string const& journal() const { return journal_; }

private:
    std::string database_;
    std::string journal_;
};

} // namespace Database
