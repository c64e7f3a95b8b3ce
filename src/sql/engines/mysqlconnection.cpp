#include "sql/engines/mysqlconnection.h"
#include <algorithm>
#include <limits>
#include <vector>
#include "sql/core/dsn.h"
#include "sql/clients/mysql.h"

namespace Tavolen::Sql {

namespace {

constexpr std::size_t unknown = std::numeric_limits<std::size_t>::max();

} // namespace

class MysqlRow : public RowImpl {
public:
    MysqlRow(std::size_t columns, char** values, unsigned long const* lengths)
        : values_(values), lengths_(lengths, lengths + (lengths ? columns : 0)) {}

    char const* data(std::size_t index) const override { return index < lengths_.size() ? values_[index] : nullptr; }
    std::size_t size(std::size_t index) const override { return index < lengths_.size() ? lengths_[index] : 0; }

private:
    char** values_;  // points into the result, which the client keeps whole in memory
    std::vector<unsigned long> lengths_;
};

// The whole result in client memory. Rows are read by seeking to them; walking the rows
// in order, as iterators do, needs no seek, and the row asked for last is kept.
class MysqlResult : public ResultImpl {
public:
    MysqlResult(st_mysql* mysql) {
        affected_ = static_cast<std::int32_t>(Sql::mysql_affected_rows(mysql));
        columns_ = static_cast<std::int32_t>(Sql::mysql_field_count(mysql));
        if (columns_ <= 0) return;
        result_ = Sql::mysql_store_result(mysql);
        // columns announced but no result kept: the statement fails with the client's text
        if (!result_) throw std::runtime_error(Sql::mysql_error(mysql));
        st_mysql_field* fields = Sql::mysql_fetch_fields(result_);
        for (int i = 0; i < columns_; ++i) addColumn(i, fields[i].name ? fields[i].name : "");
    }
    ~MysqlResult() override {
        if (result_) Sql::mysql_free_result(result_);
    }

    std::shared_ptr<RowImpl> row(std::size_t index) override {
        if (!result_ || index >= absentFrom_) return nullptr;
        if (last_ && lastIndex_ == index) return last_;
        if (index != next_) Sql::mysql_data_seek(result_, index);
        return fetch(index);
    }

    std::shared_ptr<RowImpl> fetchRow() override {
        if (!result_) return nullptr;
        return fetch(next_);
    }

private:
    std::shared_ptr<RowImpl> fetch(std::size_t index) {
        char** values = Sql::mysql_fetch_row(result_);
        if (!values) {
            if (index != unknown) absentFrom_ = std::min(absentFrom_, index);
            next_ = unknown;
            return nullptr;
        }
        last_ = std::make_shared<MysqlRow>(columns_, values, Sql::mysql_fetch_lengths(result_));
        lastIndex_ = index;
        next_ = index == unknown ? unknown : index + 1;
        return last_;
    }

    st_mysql_res* result_ = nullptr;
    std::size_t next_ = 0;             // the row the client fetches next, when known
    std::size_t absentFrom_ = unknown; // no row at or after this index
    std::shared_ptr<RowImpl> last_;
    std::size_t lastIndex_ = unknown;
};

MysqlThreadData::MysqlThreadData() {
    if (!mysql_available()) throw std::runtime_error("Mysql library is not available on this system");
    Sql::mysql_thread_init();
}

MysqlThreadData::~MysqlThreadData() {
    try {
        Sql::mysql_thread_end();
    } catch (std::exception const&) {
    }
}

MysqlConnection::MysqlConnection(Connection* owner, Dsn const& dsn) : ExtConnectionImpl(owner) {
    mysql_ = Sql::mysql_init(nullptr);
    if (!mysql_) throw std::runtime_error("Failed to initialize MYSQL library");
    my_bool reconnect = 1;
    Sql::mysql_options(mysql_, MYSQL_OPT_RECONNECT, reinterpret_cast<char const*>(&reconnect));
    // the bounds of the connect and of each statement: the client's reads and writes,
    // and the server's waits for locks (kept across the automatic reconnect)
    unsigned int connect = unsigned(std::max(Connection::connectTimeout, 0));
    if (connect > 0) Sql::mysql_options(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, reinterpret_cast<char const*>(&connect));
    unsigned int statement = unsigned(std::max(Connection::statementTimeout, 0));
    std::string locks = "SET SESSION lock_wait_timeout = " + std::to_string(statement) +
                        ", innodb_lock_wait_timeout = " + std::to_string(statement);
    if (statement > 0) {
        Sql::mysql_options(mysql_, MYSQL_OPT_READ_TIMEOUT, reinterpret_cast<char const*>(&statement));
        Sql::mysql_options(mysql_, MYSQL_OPT_WRITE_TIMEOUT, reinterpret_cast<char const*>(&statement));
        Sql::mysql_options(mysql_, MYSQL_INIT_COMMAND, locks.c_str());
    }
    // an empty user or password is passed as none, so that the client's defaults apply
    char const* user = dsn.user().empty() ? nullptr : dsn.user().c_str();
    char const* password = dsn.password().empty() ? nullptr : dsn.password().c_str();
    if (!Sql::mysql_real_connect(mysql_, dsn.host().c_str(), user, password, dsn.database().c_str(), dsn.port(), nullptr, 0)) {
        std::string error = Sql::mysql_error(mysql_);
        Sql::mysql_close(mysql_);
        mysql_ = nullptr;
        throw std::runtime_error(error);
    }
}

MysqlConnection::~MysqlConnection() {
    try {
        if (mysql_) Sql::mysql_close(mysql_);
    } catch (std::exception const&) {
    }
}

Result MysqlConnection::setCharset(std::string const& name) {
    // "utf8" holds no 4-byte characters: Unicode is "utf8mb4"
    std::string charset = isUtf8Name(name) ? "utf8mb4" : name;
    if (Sql::mysql_set_character_set(mysql_, charset.c_str()) != 0) return Result(false);
    // the client's automatic reconnect starts from the options: keep the character set there
    // too (the MariaDB client keeps it by itself; other clients of the name list may not)
    Sql::mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, charset.c_str());
    return Result(true);
}

std::string MysqlConnection::quote(char const* data, std::size_t size) {
    std::string result(size * 2 + 3, '\0');
    result[0] = '\'';
    unsigned long length = Sql::mysql_real_escape_string(mysql_, result.data() + 1, data, size);
    result.resize(length + 1);
    result += '\'';
    return result;
}

std::shared_ptr<ResultImpl> MysqlConnection::query(char const* text, std::size_t size) {
    if (Sql::mysql_real_query(mysql_, text, size) != 0) throw std::runtime_error(Sql::mysql_error(mysql_));
    return std::make_shared<MysqlResult>(mysql_);
}

std::uint64_t MysqlConnection::lastInsertID() const { return Sql::mysql_insert_id(mysql_); }

} // namespace Tavolen::Sql
