#include "sql/core/rows.h"
#include <cstdlib>
#include <cstring>
#include <ostream>
#include "sql/core/connection.h"
#include "sql/core/statement.h"

namespace Tavolen::Sql {

namespace {

// the cell's bytes as a terminated text, for the C number readers
class Terminated {
public:
    Terminated(char const* data, std::size_t size) {
        if (size < sizeof small_) {
            if (size) std::memcpy(small_, data, size);
            small_[size] = '\0';
            text_ = small_;
        } else {
            large_.assign(data, size);
            text_ = large_.c_str();
        }
    }
    char const* c_str() const { return text_; }

private:
    char small_[64];
    std::string large_;
    char const* text_;
};

} // namespace

char const* Cell::data() const { return row_ ? row_->data(static_cast<std::size_t>(column_)) : nullptr; }

std::size_t Cell::size() const { return row_ && data() ? row_->size(static_cast<std::size_t>(column_)) : 0; }

std::string Cell::str() const {
    char const* bytes = data();
    return bytes ? std::string(bytes, size()) : std::string();
}

Cell::operator int() const {
    char const* bytes = data();
    if (!bytes) return 0;
    return static_cast<int>(std::strtol(Terminated(bytes, size()).c_str(), nullptr, 10));
}

Cell::operator long() const {
    char const* bytes = data();
    if (!bytes) return 0;
    return static_cast<long>(std::strtoll(Terminated(bytes, size()).c_str(), nullptr, 10));
}

Cell::operator unsigned long() const {
    char const* bytes = data();
    if (!bytes) return 0;
    return static_cast<unsigned long>(std::strtoull(Terminated(bytes, size()).c_str(), nullptr, 10));
}

Cell::operator double() const {
    char const* bytes = data();
    if (!bytes) return 0;
    return std::strtod(Terminated(bytes, size()).c_str(), nullptr);
}

Cell::operator bool() const {
    char const* bytes = data();
    return bytes && size() > 0 && bytes[0] != '0';
}

std::ostream& operator<<(std::ostream& out, Cell const& cell) {
    char const* bytes = cell.data();
    if (bytes) out.write(bytes, static_cast<std::streamsize>(cell.size()));
    return out;
}

bool Rows::iterator::operator==(iterator const& other) const {
    if (result_ != other.result_) return false;
    if (index_ == other.index_) return true;
    return !current() && !other.current();
}

Rows::Rows(Statement const& statement) {
    if (!statement.complete()) throw std::runtime_error("invalid query");
    std::string const& text = statement.text();
    result_ = statement.connection()->impl().query(text.data(), text.size());
}

Rows::Rows(Connection* connection, char const* text, std::size_t size) : result_(connection->impl().query(text, size)) {}

} // namespace Tavolen::Sql
