/*
 * Runs statements on PostgreSQL through its C client and presents the outcome through the shared
 * result and row interfaces. query sends the text and wraps the client's result in a
 * PostgresqlResult, which owns it and builds a PostgresqlRow when one is asked for. A row points
 * into the client's result memory and owns just the bytea values it had to decode, so the result
 * must stay alive while its rows are read. The constructor, quoteBinary and query report failure
 * by throwing std::runtime_error, whereas lastInsertID answers 0.
 */
#include "sql/engines/postgresqlconnection.h"
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>
#include "sql/core/dsn.h"
#include "sql/clients/postgresql.h"

namespace Tavolen::Sql {

namespace {

constexpr int byteaType = 17;

void ignoreNotice(void*, pg_result const*) {}

} // namespace

class PostgresqlRow : public RowImpl {
public:
    // The flags also set the row's width: there is one value and one size for each entry of bytea,
    // in column order.
    PostgresqlRow(pg_result* result, int row, std::vector<bool> const& bytea) : values_(bytea.size()), sizes_(bytea.size()) {
        for (std::size_t i = 0; i < bytea.size(); ++i) {
            int column = static_cast<int>(i);
            char* value = postgresql_getvalue(result, row, column);
            if (bytea[i] && value) {
                unsigned long length = 0;
                // Decoding gives a new buffer with its own length: the text \x4142 becomes the two
                // bytes AB. The buffer is noted in decoded_ so that the destructor frees it. When
                // decoding yields nothing, the value is handed out below in its escaped form.
                unsigned char* bytes = postgresql_unescapeBytea(reinterpret_cast<unsigned char const*>(value), &length);
                if (bytes) {
                    decoded_.push_back(bytes);
                    values_[i] = reinterpret_cast<char const*>(bytes);
                    sizes_[i] = length;
                    continue;
                }
            }
            values_[i] = value;
            sizes_[i] = static_cast<std::size_t>(postgresql_getlength(result, row, column));
        }
    }
    // Each buffer has its own try, so a failure on one does not keep the rest from being freed,
    // and no std::exception leaves the destructor, which would end the program.
    ~PostgresqlRow() override {
        for (unsigned char* bytes : decoded_) {
            try {
                postgresql_freemem(bytes);
            } catch (std::exception const&) {
            }
        }
    }

    char const* data(std::size_t index) const override { return index < values_.size() ? values_[index] : nullptr; }
    std::size_t size(std::size_t index) const override { return index < sizes_.size() ? sizes_[index] : 0; }

private:
    // Entries point either into the client's result, which this row does not own, or into a buffer
    // listed in decoded_.
    std::vector<char const*> values_;
    std::vector<std::size_t> sizes_;
    // Buffers freed by the destructor; copying a row would free them twice.
    std::vector<unsigned char*> decoded_;
};

class PostgresqlResult : public ResultImpl {
public:
    // takes over the client's result
    explicit PostgresqlResult(pg_result* result) : result_(result) {
        char const* tuples = postgresql_cmdTuples(result);
        // The client gives the count as text, empty for commands that affect no rows, which strtol
        // turns into 0.
        affected_ = tuples ? static_cast<std::int32_t>(std::strtol(tuples, nullptr, 10)) : 0;
        // Commands without a result set stop here with rows_ at 0, so row and fetchRow return null
        // for them.
        if (postgresql_resultStatus(result) != PGRES_TUPLES_OK) return;
        columns_ = postgresql_nfields(result);
        rows_ = postgresql_ntuples(result);
        for (int i = 0; i < columns_; ++i) {
            char const* name = postgresql_fname(result, i);
            addColumn(i, name ? name : "");
            // text-format bytea arrives escaped
            bytea_.push_back(postgresql_fformat(result, i) == 0 && postgresql_ftype(result, i) == byteaType);
        }
    }
    ~PostgresqlResult() override {
        try {
            postgresql_clear(result_);
        } catch (std::exception const&) {
        }
    }

    // Random access that leaves counter_ alone, so it can be mixed with fetchRow without
    // disturbing the sequence.
    std::shared_ptr<RowImpl> row(std::size_t index) override {
        if (index >= static_cast<std::size_t>(rows_)) return nullptr;
        return std::make_shared<PostgresqlRow>(result_, static_cast<int>(index), bytea_);
    }

    std::shared_ptr<RowImpl> fetchRow() override {
        if (counter_ >= static_cast<std::size_t>(rows_)) return nullptr;
        return row(counter_++);
    }

private:
    pg_result* result_;
    int rows_ = 0;
    std::vector<bool> bytea_;
    // Index of the row that fetchRow hands out next.
    std::size_t counter_ = 0;
};

PostgresqlConnection::PostgresqlConnection(Connection* owner, Dsn const& dsn) : ExtConnectionImpl(owner) {
    // Port 0 means that none was given and becomes an empty value.
    std::string port = dsn.port() ? std::to_string(dsn.port()) : std::string();
    // the bounds of the connect and of each statement (lock waits included); a value
    // of 0 sets none
    std::string connect = std::to_string(std::max(Connection::connectTimeout, 0));
    // The setting is in seconds and the server's in milliseconds: 30 gives "-c
    // statement_timeout=30000". The multiplication is done in 64 bits, as a large int times 1000
    // would overflow.
    std::string options =
        Connection::statementTimeout > 0
            ? "-c statement_timeout=" + std::to_string(std::int64_t(Connection::statementTimeout) * 1000)
            : std::string();
    // empty values are left out by the client, so that its defaults apply; the database
    // name is a name, never a connection string
    char const* const keywords[] = {"host",     "port",            "dbname", "user", "password",
                                    "connect_timeout", "options", nullptr};
    // Matched to keywords by position, with a null ending both lists, so an entry must be added to
    // or removed from both at the same place.
    char const* const values[] = {dsn.host().c_str(), port.c_str(),    dsn.database().c_str(), dsn.user().c_str(),
                                  dsn.password().c_str(), connect.c_str(), options.c_str(),        nullptr};
    conn_ = postgresql_connectdbParams(keywords, values, 0);
    if (conn_) postgresql_setNoticeReceiver(conn_, ignoreNotice, nullptr);
    if (postgresql_status(conn_) != CONNECTION_OK) {
        char const* message = postgresql_errorMessage(conn_);
        // The message belongs to the connection, so it is copied before postgresql_finish releases
        // it. The connection has to be closed here because the destructor does not run for an
        // object whose constructor throws.
        std::string error = message ? message : "";
        postgresql_finish(conn_);
        conn_ = nullptr;
        throw std::runtime_error(error);
    }
}

PostgresqlConnection::~PostgresqlConnection() {
    try {
        if (conn_) postgresql_finish(conn_);
    } catch (std::exception const&) {
    }
}

Result PostgresqlConnection::setCharset(std::string const& name) {
    std::string encoding = isUtf8Name(name) ? "utf8" : name;
    return Result(postgresql_setClientEncoding(conn_, encoding.c_str()) == 0);
}

std::string PostgresqlConnection::quote(char const* data, std::size_t size) {
    // Escaping can double each byte and adds a terminating zero; the two quotes make it size * 2 +
    // 3. For it's (4 bytes) the buffer has 11 bytes, the escaped text is 5 long, and the result is
    // cut to 6 before the closing quote makes it 7.
    std::string result(size * 2 + 3, '\0');
    result[0] = '\'';
    int error = 0;
    unsigned long length = postgresql_escapeStringConn(conn_, result.data() + 1, data, size, &error);
    result.resize(length + 1);
    result += '\'';
    return result;
}

std::string PostgresqlConnection::quoteBinary(char const* data, std::size_t size) {
    unsigned long length = 0;
    unsigned char* escaped = postgresql_escapeByteaConn(conn_, reinterpret_cast<unsigned char const*>(data), size, &length);
    if (!escaped) throw std::runtime_error(postgresql_errorMessage(conn_));
    // the length counts the terminating zero byte
    std::string result = "'" + std::string(reinterpret_cast<char const*>(escaped), length ? length - 1 : 0) + "'";
    postgresql_freemem(escaped);
    return result;
}

std::shared_ptr<ResultImpl> PostgresqlConnection::query(char const* text, std::size_t size) {
    std::string statement(text, size);
    pg_result* result = postgresql_exec(conn_, statement.c_str());
    if (!result) throw std::runtime_error("Fatal error");
    ExecStatusType status = postgresql_resultStatus(result);
    // Other statuses count as failure, including the one the server gives for an empty statement.
    // The message is copied first because clearing the result frees it.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        char const* message = postgresql_resultErrorMessage(result);
        std::string error = message ? message : "";
        postgresql_clear(result);
        throw std::runtime_error(error);
    }
    return std::make_shared<PostgresqlResult>(result);
}

std::uint64_t PostgresqlConnection::lastInsertID() const {
    try {
        pg_result* result = postgresql_exec(conn_, "SELECT lastval();");
        if (!result) return 0;
        // Takes ownership at once, so the result is cleared on each return below. If no sequence
        // has been used in this session the server reports an error, the result has no rows, and
        // the answer is 0.
        PostgresqlResult rows(result);
        auto row = rows.row(0);
        if (!row || !row->data(0) || row->size(0) == 0) return 0;
        std::string text(row->data(0), row->size(0));
        char* end = nullptr;
        unsigned long long value = std::strtoull(text.c_str(), &end, 10);
        // Digits must fill the whole text; a remainder after the number gives 0.
        return *end == '\0' ? value : 0;
    } catch (std::exception const&) {
        return 0;
    }
}

} // namespace Tavolen::Sql
