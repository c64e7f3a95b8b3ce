#include "database/hash.h"
#include "sql/core/rows.h"

namespace Database {

void Hash::add(char const* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        // a byte of 0x80 and above inverts the upper 56 bits as well
        value_ ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(data[i])));
        value_ *= prime;
    }
}

void Hash::add(Tavolen::Sql::Cell const& cell) {
    std::size_t size = cell.size();
    if (size == 0) return;
    add(cell.data(), size);
}

void Hash::add(Tavolen::Sql::Row const& row) {
    ++count_;
    for (int i = 0; i < row.size(); ++i) add(row[i]);
}

void Hash::add(Hash const& that) {
    count_ += that.count_;
    value_ = (value_ ^ that.value_) * prime;
}

} // namespace Database
