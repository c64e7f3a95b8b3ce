#pragma once
// A row count and a running 64-bit hash over the rows that a snapshot reader read.
// Consumers of a new snapshot compare both to skip parts whose rows did not change.
#include <cstddef>
#include <cstdint>

namespace Tavolen::Sql {
class Cell;
class Row;
} // namespace Tavolen::Sql

namespace Database {

class Hash {
public:
    static constexpr uint64_t offset = 2166136261ULL;
    static constexpr uint64_t prime = 16777619ULL;

    Hash() = default;
    virtual ~Hash() = default;

    // bytes: each byte, sign-extended to 64 bits, is XORed in and the value multiplied
    void add(char const* data, std::size_t size);
    // the raw bytes of one cell (nothing for an empty or NULL cell)
    void add(Tavolen::Sql::Cell const& cell);
    // one row: the count grows by one and the cells follow without separators
    void add(Tavolen::Sql::Row const& row);
    // the hash of a sub-reader folded into this one
    void add(Hash const& that);

    uint64_t count() const { return count_; }
    uint64_t value() const { return value_; }

    bool operator==(Hash const& that) const { return count_ == that.count_ && value_ == that.value_; }
    bool operator!=(Hash const& that) const { return !(*this == that); }

private:
    uint64_t count_ = 0;
    uint64_t value_ = offset;
};

} // namespace Database
