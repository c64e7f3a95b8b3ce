/*
 * Reads a live PostgreSQL table from the system catalogs and writes the statements that create,
 * repair or drop it. The two readers fill the model, and fix compares it with the declaration, so
 * they have to run first. A repair goes through a Transaction in a fixed order: old indexes are
 * dropped, the columns altered, then indexes created. PostgresqlActualColumn and PostgresqlIndex
 * supply the SQL text for single columns and indexes.
 */
#include "sql/schema/postgresqltable.h"
#include <cstdlib>
#include "sql/core/connection.h"
#include "sql/core/rows.h"
#include "sql/core/statement.h"

namespace Tavolen::Sql {

namespace {

// Expects the long names of information_schema: "character varying" becomes Varchar and "timestamp
// without time zone" Datetime. There is no one-byte integer in PostgreSQL, so smallint stands for
// Tinyint, as it does in PostgresqlActualColumn::type.
Type typeOf(std::string const& text) {
    if (text.find("text") != std::string::npos) return Type::Text;
    if (text.find("timestamp") != std::string::npos) return Type::Datetime;
    if (text == "bytea") return Type::Binary;
    if (text.find("character") != std::string::npos) return Type::Varchar;
    if (text == "smallint") return Type::Tinyint;
    if (text == "integer") return Type::Integer;
    if (text == "bigint") return Type::Bigint;
    return Type::Other;
}

bool enclosed(std::string const& text, char open, char close) {
    // The size test keeps a lone quote from counting as both ends, and keeps front and back off an
    // empty string.
    return text.size() >= 2 && text.front() == open && text.back() == close;
}

// the statements of a repair, run in one transaction: all of them or none
class Transaction {
public:
    explicit Transaction(Connection* connection) : connection_(connection) { begun_ = connection_->query("begin"); }
    // Runs on early returns and on exceptions alike. A returned Result is built before this runs,
    // so the caller gets the error of the statement that failed, not the outcome of the rollback.
    ~Transaction() {
        if (begun_) connection_->query("rollback");
    }
    Result run(std::string const& text) {
        // If "begin" failed, nothing is sent and its failure is returned for each statement.
        if (!begun_) return begun_;
        return connection_->query(text);
    }
    Result commit() {
        if (!begun_) return begun_;
        Result committed = connection_->query("commit");
        // A successful commit clears the flag so that the destructor sends no rollback; after a
        // failed one the flag stays and the rollback follows.
        if (committed) begun_ = Result(false);
        return committed;
    }

private:
    Connection* connection_;
    // Holds the result of "begin" while the transaction is open, and false once it is committed.
    Result begun_{false};
};

} // namespace

// Unlike the MySQL reader, this one catches nothing. An absent table is no error for the catalog
// query: it gives no rows, so the table stays without columns and exists() is false.
void PostgresqlTable::findColumns() {
    // the current schema only: a table of the same name elsewhere is another table
    Rows rows(Statement(connection_,
                        "select      column_name,             column_default,             data_type,             "
                        "character_maximum_length from        information_schema.columns where       table_name = '!' "
                        "and         table_schema = current_schema()")
              << name());
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        Row row = *it;
        std::string column = row["column_name"], fallback = row["column_default"], dataType = row["data_type"],
                    length = row["character_maximum_length"];
        Type type = typeOf(dataType);
        auto size = length.empty() ? 0 : static_cast<std::int32_t>(std::strtol(length.c_str(), nullptr, 10));
        // An empty-string default arrives as ''::character varying, so an empty text means that
        // there is no default.
        if (fallback.empty()) {
            addColumn(std::make_shared<Column>(column, type, size));
        } else if (fallback.find("nextval") != std::string::npos) {
            // A serial column shows up as a default that calls nextval on its sequence. That
            // expression is not kept as a default; the column is marked as auto increment instead.
            addColumn(std::make_shared<Column>(column, type, size, "", false, false));
            setAutoIncrement(column);
        } else {
            // The server appends a cast and may wrap the value: 'abc'::character varying becomes
            // 'abc' and then abc, and (-1) becomes -1. With no cast, find returns npos and substr
            // keeps the whole text.
            std::string text = fallback.substr(0, fallback.find("::"));
            if ((dataType == "integer" || dataType == "bigint") && enclosed(text, '(', ')')) text = text.substr(1, text.size() - 2);
            if (enclosed(text, '\'', '\'')) text = text.substr(1, text.size() - 2);
            addColumn(std::make_shared<Column>(column, type, size, text, false, false));
        }
    }
}

void PostgresqlTable::findIndexes() {
    // exactly this table, as the search path finds it; the columns of a key in key order
    Rows rows(Statement(connection_,
                        "select      t.relname as table_name,             i.relname as index_name,             a.attname as "
                        "column_name,             ix.indisprimary as primary_key,             ix.indisunique as unique from  "
                        "      pg_class t,            pg_class i,            pg_index ix,            pg_attribute a where       "
                        "t.oid = ix.indrelid and         i.oid = ix.indexrelid and         a.attrelid = t.oid and         "
                        "a.attnum = ANY(ix.indkey) and         t.relkind = 'r' and         t.relname = '!' and         "
                        "pg_table_is_visible(t.oid) order by    t.relname,             i.relname,             "
                        "array_position(ix.indkey::int2[], a.attnum) ")
              << name());
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        Row row = *it;
        std::string index = row["index_name"], column = row["column_name"], primary = row["primary_key"], unique = row["unique"];
        // Booleans arrive as "t" or "f". Each row is one column of an index, and appendIndex
        // receives them in the order the query sorted them.
        if (primary == "t") setPrimaryKey(column);
        else appendIndex(index, column, unique == "t");
    }
}

Result PostgresqlTable::create(Table const& declared) {
    try {
        checkNames(declared);
        std::string text = "create table if not exists " + declared.name() + " (";
        bool first = true;
        for (auto const& [name, column] : declared.columns()) {
            text += (first ? "" : ",") + PostgresqlActualColumn(connection_, column).toString();
            first = false;
        }
        Result created = connection_->query(text + ")");
        if (!created) return created;
        // Plain indexes cannot be declared inside CREATE TABLE here, so each gets its own
        // statement once the table exists. The first failure ends the loop and is returned.
        for (auto const& [name, index] : declared.indexes()) {
            Result made = connection_->query(PostgresqlIndex(index).create(declared.name()));
            if (!made) return made;
        }
        return Result(true);
    } catch (std::runtime_error const& error) {
        return Result(error);
    }
}

Result PostgresqlTable::fix(Table const& declared, bool) {
    try {
        checkNames(declared);
        std::string const& table = declared.name();
        // The differences are worked out before the transaction opens, so a table that already
        // matches costs no statement at all.
        Columns missing = missingColumns(declared), broken = brokenColumns(declared), obsolete = obsoleteColumns(declared);
        Indexes missingKeys = missingIndexes(declared), brokenKeys = brokenIndexes(declared), obsoleteKeys = obsoleteIndexes(declared);
        // a primary key the declaration does not have goes, as it does in MySQL
        bool extraPrimaryKey = !primaryKeyColumn().empty() && declared.primaryKeyColumn().empty();
        if (missing.empty() && broken.empty() && obsolete.empty() && missingKeys.empty() && brokenKeys.empty() && obsoleteKeys.empty() &&
            !extraPrimaryKey)
            return Result(true);

        Transaction transaction(connection_);
        // Indexes go before the columns: dropping a column also drops the indexes on it, and a
        // later "drop index" would then fail and undo the whole repair. An invalid name throws
        // here, and unwinding rolls back.
        for (auto const& [name, index] : obsoleteKeys)
            if (Result dropped = transaction.run(" drop index " + checkedName(name)); !dropped) return dropped;
        for (auto const& [name, index] : brokenKeys)
            if (Result dropped = transaction.run(" drop index " + name); !dropped) return dropped;

        std::vector<std::string> clauses;
        for (auto const& [name, column] : missing) {
            PostgresqlActualColumn actual(connection_, column);
            // A table can have only one primary key, so the old constraint has to go before a new
            // key column comes. This entry then holds two actions, which is fine because the
            // entries are joined by commas too.
            std::string clause = column->primaryKey() ? " drop constraint if exists " + table + "_pkey," : "";
            clause += " add " + actual.toString();
            // a NOT NULL column needs a value for the rows there are; serial brings its own
            if (actual.defaultValue().empty() && !column->autoIncrement()) {
                Type type = column->type();
                // Integer kinds get 0, Datetime the current time and the remaining types an empty
                // string: a new Varchar column without a default ends in " default ''".
                clause += std::string(" default ") + (isIntegerKind(type) ? "0" : type == Type::Datetime ? "CURRENT_TIMESTAMP" : "''");
            }
            clauses.push_back(clause);
        }
        for (auto const& [name, column] : broken) clauses.push_back(PostgresqlActualColumn(connection_, column).alter(table, ","));
        for (auto const& [name, column] : obsolete) clauses.push_back(" drop " + checkedName(name));
        // Works by the name PostgreSQL gives a primary key by default: for table users it is
        // users_pkey.
        if (extraPrimaryKey) clauses.push_back(" drop constraint if exists " + table + "_pkey");
        // When only indexes differ there are no clauses, and an ALTER TABLE without an action
        // would be a syntax error.
        if (!clauses.empty()) {
            std::string text = "alter table " + table;
            for (std::size_t i = 0; i < clauses.size(); ++i) text += (i ? "," : "") + clauses[i];
            if (Result altered = transaction.run(text); !altered) return altered;
        }
        // changed indexes come back once the columns they name are there
        for (auto const& [name, index] : brokenKeys)
            if (Result made = transaction.run(PostgresqlIndex(index).create(table)); !made) return made;
        // Missing indexes also wait until here, as they may name columns that were just added.
        for (auto const& [name, index] : missingKeys)
            if (Result made = transaction.run(PostgresqlIndex(index).create(table)); !made) return made;
        return transaction.commit();
    } catch (std::runtime_error const& error) {
        return Result(error);
    }
}

Result PostgresqlTable::drop() {
    try {
        return connection_->query("drop table if exists " + checkedName(name()));
    } catch (std::runtime_error const& error) {
        return Result(error);
    }
}

std::string PostgresqlActualColumn::type() const {
    switch (column_->type()) {
    // serial creates a sequence and a nextval default, which is what findColumns looks for to
    // recognise auto increment.
    case Type::Integer: return column_->autoIncrement() ? "serial" : "int";
    case Type::Tinyint: return "smallint";
    case Type::Bigint: return "bigint";
    case Type::Varchar: return "varchar(" + std::to_string(column_->size()) + ")";
    // bytea takes no length, so the declared size is not written.
    case Type::Binary: return "bytea";
    case Type::Datetime: return "timestamp";
    case Type::Text: return "text";
    default: return "varchar(255)";
    }
}

// Gives the actions for one column without the "alter table" in front, joined by separator, so
// that fix can put them among its other clauses.
std::string PostgresqlActualColumn::alter(std::string const& table, std::string const& separator) const {
    std::string const& column = column_->name();
    std::string pkey = " drop constraint if exists " + table + "_pkey";
    // serial is a shorthand for creating columns and not a type to alter to, so the column is
    // dropped and added again. The existing rows are numbered anew by the sequence.
    if (column_->autoIncrement())
        return (column_->primaryKey() ? pkey + separator : "") + " drop " + column + separator + " add " + toString();
    // The explicit cast allows changes that PostgreSQL does not make by itself, such as text to
    // integer; a value that cannot be converted fails the statement.
    std::string text = " alter " + column + " type " + type() + " using cast (" + column + " as " + type() + ")";
    std::string notNullText = notNull();
    text += separator + " alter " + column + (notNullText.empty() ? " drop not null" : " set " + notNullText);
    std::string fallback = defaultValue();
    // defaultValue() already begins with the word "default", so for "default 5" on column n this
    // reads " alter n set default 5". Without a default, one left in the live table is removed.
    text += separator + " alter " + column + (column_->hasDefault() && !fallback.empty() ? " set " + fallback : " drop default");
    // The constraint is dropped first because the column may be the primary key already, and
    // adding a second one would fail.
    if (column_->primaryKey()) text += separator + pkey + separator + " add primary key (" + column + ")";
    return text;
}

std::string PostgresqlIndex::create(std::string const& table) const {
    // A unique index k over a and b on table t gives "create unique index k on t (a,b)".
    return std::string("create ") + (index_->unique() ? "unique " : "") + "index " + index_->name() + " on " + table + " " + columnString();
}

} // namespace Tavolen::Sql
