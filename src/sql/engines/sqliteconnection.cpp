#include "sql/engines/sqliteconnection.h"
#include <sys/stat.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>
#include "sql/core/dsn.h"
#include "sql/clients/sqlite.h"

namespace Tavolen::Sql {

namespace {

// where an SQLite result keeps the values of the rows it has stepped, in large blocks, so that keeping every row costs no allocation per row
class SqliteArena {
public:
    // room for n bytes that stays where it is until the store goes
    char* bytes(std::size_t n) {
        // left uninitialised: every byte handed out is written before it is read
        if (n > blockSize / 4) return blocks_.emplace_back(new char[n]).get();
        if (!current_ || used_ + n > blockSize) {
            current_ = blocks_.emplace_back(new char[blockSize]).get();
            used_ = 0;
        }
        char* place = current_ + used_;
        used_ += n;
        return place;
    }

    struct Span {
        char const* data;  // null for SQL NULL
        std::size_t size;
    };
    Span* spans(std::size_t n) {
        return reinterpret_cast<Span*>(bytesAligned(n * sizeof(Span)));
    }

private:
    static constexpr std::size_t blockSize = 64 * 1024;

    char* bytesAligned(std::size_t n) {
        used_ = (used_ + alignof(Span) - 1) / alignof(Span) * alignof(Span);
        return bytes(n);
    }

    std::vector<std::unique_ptr<char[]>> blocks_;
    char* current_ = nullptr;
    std::size_t used_ = 0;
};

} // namespace

// a copy of every value of one stepped row, kept in the result's store
class SqliteRow : public RowImpl {
public:
    SqliteRow(SqliteArena& store, sqlite3_stmt* statement, int columns) : columns_(static_cast<std::size_t>(columns)) {
        spans_ = store.spans(columns_);
        // every size first: it fixes the value's form (numbers become their decimal text)
        std::size_t total = 0;
        for (std::size_t i = 0; i < columns_; ++i) {
            spans_[i].size = static_cast<std::size_t>(sqlite_column_bytes(statement, static_cast<int>(i)));
            total += spans_[i].size;
        }
        char* place = store.bytes(total);
        for (std::size_t i = 0; i < columns_; ++i) {
            void const* blob = sqlite_column_blob(statement, static_cast<int>(i));
            spans_[i].data = blob ? place : nullptr;
            if (blob && spans_[i].size) std::memcpy(place, blob, spans_[i].size);
            place += blob ? spans_[i].size : 0;
        }
    }

    char const* data(std::size_t index) const override { return index < columns_ ? spans_[index].data : nullptr; }
    std::size_t size(std::size_t index) const override { return index < columns_ ? spans_[index].size : 0; }

private:
    std::size_t columns_;
    SqliteArena::Span* spans_;
};

// the arena and the rows stepped so far
struct SqliteStore : SqliteArena {
    std::deque<SqliteRow> rows;
};

class SqliteResult : public ResultImpl {
public:
    // takes over the prepared statement; with columns, nothing has run yet
    SqliteResult(sqlite3_stmt* statement, int columns, int affected) : statement_(statement) {
        columns_ = columns;
        affected_ = affected;
        for (int i = 0; i < columns; ++i) {
            char const* name = sqlite_column_name(statement, i);
            addColumn(i, name ? name : "");
        }
    }
    ~SqliteResult() override {
        try {
            if (statement_) sqlite_finalize(statement_);
        } catch (std::exception const&) {
        }
    }

    std::shared_ptr<RowImpl> row(std::size_t index) override {
        auto& rows = store_->rows;
        // stepping that ends in anything but a row (the end, or an error) ends the rows
        while (rows.size() <= index && !done_) {
            if (!statement_ || columns_ <= 0 || sqlite_step(statement_) != SQLITE_ROW) {
                done_ = true;
                break;
            }
            rows.emplace_back(*store_, statement_, columns_);
        }
        // a row shares the store, so it outlives the result
        if (index >= rows.size()) return nullptr;
        return std::shared_ptr<RowImpl>(store_, &rows[index]);
    }

    std::shared_ptr<RowImpl> fetchRow() override { return row(store_->rows.size()); }

private:
    sqlite3_stmt* statement_;
    std::shared_ptr<SqliteStore> store_ = std::make_shared<SqliteStore>();
    bool done_ = false;
};

SqliteConnection::SqliteConnection(Connection* owner, Dsn const& dsn, bool existing) : ExtConnectionImpl(owner) {
    std::string path = dsn.path();
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | (existing ? 0 : SQLITE_OPEN_CREATE);
    if (path.rfind("file:", 0) == 0) flags |= SQLITE_OPEN_URI;
    // a file that went away is told as such (the engine only says it cannot open it)
    struct stat info;
    if (existing && path != ":memory:" && !(flags & SQLITE_OPEN_URI) && ::stat(path.c_str(), &info) != 0 &&
        errno == ENOENT)
        throw std::runtime_error("database file " + path + " does not exist");
    if (sqlite_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        std::string error = db ? sqlite_errmsg(db) : "out of memory";
        if (db) sqlite_close(db);
        throw std::runtime_error(error);
    }
    db_ = db;
    try {
        sqlite_busy_timeout(db_, 10000);
        sqlite_exec(db_, "pragma journal_mode = truncate", nullptr, nullptr, nullptr);
    } catch (...) {
        sqlite_close(db_);
        throw;
    }
}

SqliteConnection::~SqliteConnection() {
    try {
        if (db_) sqlite_close(db_);
    } catch (std::exception const&) {
    }
}

Result SqliteConnection::setCharset(std::string const& name) { return Result(isUtf8Name(name)); }

std::string SqliteConnection::quote(char const* data, std::size_t size) {
    std::string value(data, size);
    char* quoted = sqlite_mprintf("%Q", value.c_str());
    if (!quoted) throw std::runtime_error("out of memory");
    std::string result = quoted;
    sqlite_free(quoted);
    return result;
}

std::string SqliteConnection::quoteBinary(char const* data, std::size_t size) {
    static char const digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(size * 2 + 3);
    result += "x'";
    for (std::size_t i = 0; i < size; ++i) {
        auto byte = static_cast<unsigned char>(data[i]);
        result += digits[byte >> 4];
        result += digits[byte & 15];
    }
    result += '\'';
    return result;
}

std::shared_ptr<ResultImpl> SqliteConnection::query(char const* text, std::size_t size) {
    if (size > INT_MAX) throw std::runtime_error("statement too long");
    sqlite3_stmt* statement = nullptr;
    // only the first statement of the text is compiled; the rest is ignored
    if (sqlite_prepare(db_, text, static_cast<int>(size), &statement, nullptr) != SQLITE_OK) {
        std::string error = sqlite_errmsg(db_);
        if (statement) sqlite_finalize(statement);
        throw std::runtime_error(error);
    }
    if (!statement) return std::make_shared<SqliteResult>(nullptr, 0, 0);  // nothing but blanks or comments
    int columns = sqlite_column_count(statement);
    if (columns > 0) return std::make_shared<SqliteResult>(statement, columns, 0);
    if (sqlite_step(statement) != SQLITE_DONE) {
        // finalising first makes the message name the actual error
        sqlite_finalize(statement);
        throw std::runtime_error(sqlite_errmsg(db_));
    }
    return std::make_shared<SqliteResult>(statement, 0, sqlite_changes(db_));
}

std::uint64_t SqliteConnection::lastInsertID() const { return static_cast<std::uint64_t>(sqlite_last_insert_rowid(db_)); }

} // namespace Tavolen::Sql
