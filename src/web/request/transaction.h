#pragma once
// One transaction on a request's database connection. It is rolled back when it goes
// uncommitted, so a request that is refused or fails half-way leaves the database as
// it was; the update flags of its statements join the connection's (and so reach the
// cluster) only once it has committed.
#include <cstdint>
#include <string>
#include "database/updateflag.h"

namespace Tavolen::Sql {
class Statement;
}
namespace Database {
class Connection;
}

namespace Web {

class Transaction {
public:
    // begins; throws std::runtime_error with the database's text when it cannot
    explicit Transaction(Database::Connection& database);
    Transaction(Transaction const&) = delete;
    Transaction& operator=(Transaction const&) = delete;
    virtual ~Transaction();

    // runs the statement; throws std::runtime_error with its text and the database's
    // when it is incomplete or refused
    void run(Tavolen::Sql::Statement const& statement, Database::UpdateFlag const& flag = Database::UpdateFlag());
    // runs the statement; false when it is incomplete or refused (the transaction then
    // may be unusable on engines that abort it: use attempt where work goes on)
    bool execute(Tavolen::Sql::Statement const& statement, Database::UpdateFlag const& flag);
    // runs the statement under a savepoint, so that the transaction goes on when the
    // database refuses it; false when it is incomplete or refused. For an insert, the
    // id it generated is read before the savepoint is released (which would reset it
    // on some engines) into `insertId`.
    bool attempt(Tavolen::Sql::Statement const& statement, Database::UpdateFlag const& flag,
                 int64_t* insertId = nullptr);

    // commits and hands the flags of the statements that succeeded to the connection;
    // throws std::runtime_error when the commit fails
    void commit();
    // the end of a request that writes one row: runs the statement (the insert when id
    // is 0, else the update of row id), commits, and gives the id to answer with
    // (answerId); throws `refusal` when the statement is incomplete or refused, and
    // std::runtime_error when the commit fails
    int store(Tavolen::Sql::Statement const& statement, Database::UpdateFlag const& flag, int id, int refusal = 400);

private:
    bool query(std::string const& text);

    Database::Connection& database_;
    Database::UpdateFlag flags_;
    bool committed_ = false;
};

} // namespace Web
