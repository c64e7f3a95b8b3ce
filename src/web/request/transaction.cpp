#include "web/request/transaction.h"
#include <stdexcept>
#include "web/request/postvalues.h"
#include "web/request/webconnection.h"
#include "sql/core/statement.h"

namespace Web {

Transaction::Transaction(Database::Connection& database) : database_(database) {
    Tavolen::Sql::Result begun = database_.query("begin");
    if (!begun) throw std::runtime_error("cannot begin a transaction: " + begun.message());
}

Transaction::~Transaction() {
    if (committed_) return;
    try {
        database_.query("rollback");
    } catch (...) {
    }
}

bool Transaction::query(std::string const& text) {
    try {
        return database_.query(text).success();
    } catch (...) {
        return false;
    }
}

void Transaction::run(Tavolen::Sql::Statement const& statement, Database::UpdateFlag const& flag) {
    if (!statement.complete()) throw std::runtime_error("statement left incomplete: " + statement.query());
    Tavolen::Sql::Result result = database_.query(statement.text());
    if (!result) throw std::runtime_error(statement.query() + ": " + result.message());
    flags_ |= flag;
}

bool Transaction::execute(Tavolen::Sql::Statement const& statement, Database::UpdateFlag const& flag) {
    if (!statement.complete() || !query(statement.text())) return false;
    flags_ |= flag;
    return true;
}

bool Transaction::attempt(Tavolen::Sql::Statement const& statement, Database::UpdateFlag const& flag,
                          int64_t* insertId) {
    if (!statement.complete()) return false;
    if (!query("savepoint attempt")) return false;
    if (query(statement.text())) {
        if (insertId) *insertId = static_cast<int64_t>(database_.lastInsertID());
        if (!query("release savepoint attempt")) return false;
        flags_ |= flag;
        return true;
    }
    query("rollback to savepoint attempt");
    return false;
}

void Transaction::commit() {
    Tavolen::Sql::Result result = database_.query("commit");
    if (!result) throw std::runtime_error("cannot commit: " + result.message());
    committed_ = true;
    database_.collect(flags_);
}

int Transaction::store(Tavolen::Sql::Statement const& statement, Database::UpdateFlag const& flag, int id,
                       int refusal) {
    if (!execute(statement, flag)) throw refusal;
    int result = answerId(id, database_);
    commit();
    return result;
}

} // namespace Web
