#pragma once
// The change-detection hash of the readers: a row count and a running 64-bit value.
// The configuration loader owns the class (database/hash.h); until that header is part
// of the tree, an identical one stands in here so that the readers hash their rows the
// same way.
#if __has_include("database/hash.h")
#include "database/hash.h"
namespace Local {
using Hash = Database::Hash;
}
#else
#include <cstddef>
#include <cstdint>
#include "sql/rows.h"

namespace Local {

class Hash {
public:
    static constexpr uint64_t offset = 2166136261ULL;
    static constexpr uint64_t prime = 16777619ULL;

    Hash() = default;
    virtual ~Hash() = default;

    // each byte, sign-extended to 64 bits, is XORed in and the value multiplied
    void add(char const* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            value_ ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(data[i])));
            value_ *= prime;
        }
    }
    // the raw bytes of one cell (nothing for an empty or NULL cell)
    void add(Tavolen::Sql::Cell const& cell) {
        if (char const* data = cell.data()) add(data, cell.size());
    }
    // one row: the count grows by one and the cells follow without separators
    void add(Tavolen::Sql::Row const& row) {
        ++count_;
        for (int i = 0; i < row.size(); ++i) add(row[i]);
    }
    // the hash of a sub-reader folded into this one
    void add(Hash const& that) {
        count_ += that.count_;
        value_ = (value_ ^ that.value_) * prime;
    }

    uint64_t count() const { return count_; }
    uint64_t value() const { return value_; }

    bool operator==(Hash const& that) const { return count_ == that.count_ && value_ == that.value_; }
    bool operator!=(Hash const& that) const { return !(*this == that); }

private:
    uint64_t count_ = 0;
    uint64_t value_ = offset;
};

} // namespace Local
#endif
