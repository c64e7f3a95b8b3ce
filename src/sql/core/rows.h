#pragma once
// The rows a statement returns: Rows runs the statement and is iterated row by row;
// a Row gives its Cells by column index or name; a Cell converts its value to text or
// numbers. SQL NULL reads as an empty value. A Rows, its iterators and rows share the
// result; a Cell is used while a Row or the Rows of the same result exists.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
#include <string>
#include "sql/core/result.h"

namespace Tavolen::Sql {

class Connection;
class Statement;

class Cell {
public:
    Cell(std::shared_ptr<RowImpl> row, std::int64_t column) : row_(std::move(row)), column_(column) {}
    virtual ~Cell() = default;

    // the value's bytes; empty for NULL, an absent column or a missing row
    std::string str() const;
    operator std::string() const { return str(); }
    // read as by strtol, keeping the low 32 bits
    operator int() const;
    operator long() const;
    operator unsigned long() const;
    operator double() const;
    // false for an empty value or one whose first byte is "0"
    operator bool() const;

    char const* data() const;
    std::size_t size() const;

    friend std::ostream& operator<<(std::ostream& out, Cell const& cell);

private:
    std::shared_ptr<RowImpl> row_;
    std::int64_t column_;
};

class Row {
public:
    Row() = default;
    Row(std::shared_ptr<ResultImpl> result, std::shared_ptr<RowImpl> row) : result_(std::move(result)), row_(std::move(row)) {}
    virtual ~Row() = default;

    // the number of columns
    int size() const { return result_ ? result_->columns() : 0; }
    std::string name(int index) const { return result_ ? result_->name(index) : std::string(); }
    int index(std::string const& name) const { return result_ ? result_->index(name) : -1; }
    // whether the row exists
    bool valid() const { return row_ != nullptr; }

    Cell operator[](int index) const { return Cell(row_, index); }
    Cell operator[](std::string const& name) const { return Cell(row_, index(name)); }
    Cell operator[](char const* name) const { return Cell(row_, index(name)); }

private:
    std::shared_ptr<ResultImpl> result_;
    std::shared_ptr<RowImpl> row_;
};

class Rows {
public:
    class iterator {
    public:
        iterator(std::shared_ptr<ResultImpl> result, std::size_t index) : result_(std::move(result)), index_(index) {}
        iterator(iterator const&) = default;
        iterator& operator=(iterator const&) = default;

        iterator& operator++() {
            ++index_;
            fetched_ = false;
            row_.reset();
            return *this;
        }
        iterator operator++(int) {
            iterator before(*this);
            ++*this;
            return before;
        }

        // the row at the index; an empty row when there is none
        Row operator*() const { return Row(result_, current()); }
        Row const* operator->() const {
            view_ = **this;
            return &view_;
        }

        // iterators of different results differ; otherwise equal at the same index or
        // when neither index has a row (so one past the last row equals end)
        bool operator==(iterator const& other) const;
        bool operator!=(iterator const& other) const { return !(*this == other); }

        int index(std::string const& name) const { return result_ ? result_->index(name) : -1; }

    private:
        // the row at the index, asked for once and kept until the iterator moves
        std::shared_ptr<RowImpl> const& current() const {
            if (!fetched_) {
                row_ = result_ ? result_->row(index_) : nullptr;
                fetched_ = true;
            }
            return row_;
        }

        std::shared_ptr<ResultImpl> result_;
        std::size_t index_;
        mutable bool fetched_ = false;
        mutable std::shared_ptr<RowImpl> row_;
        mutable Row view_;
    };

    // throws "invalid query" for an incomplete statement and the engine's error when it fails
    explicit Rows(Statement const& statement);
    // runs a finished statement text
    Rows(Connection* connection, char const* text, std::size_t size);
    virtual ~Rows() = default;

    iterator begin() const { return iterator(result_, 0); }
    iterator end() const { return iterator(result_, std::numeric_limits<std::size_t>::max()); }

    int index(std::string const& name) const { return result_->index(name); }
    // the number of rows the statement changed
    int affectedRows() const { return result_->affected(); }

private:
    std::shared_ptr<ResultImpl> result_;
};

} // namespace Tavolen::Sql
