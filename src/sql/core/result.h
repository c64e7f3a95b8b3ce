#pragma once
// What running a statement gives: Result (success or an error message) for statements
// whose rows are not wanted, and the engine-neutral interfaces of result sets and rows
// that each engine implements.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace Tavolen::Sql {

class Result {
public:
    // true: success; false: the message "unknown error"
    explicit Result(bool success);
    // the error's text as the message
    explicit Result(std::runtime_error const& error) : message_(error.what()) {}
    virtual ~Result() = default;

    bool success() const { return !message_; }
    explicit operator bool() const { return success(); }
    // empty on success
    std::string message() const { return message_ ? *message_ : std::string(); }

private:
    std::optional<std::string> message_;
};

// One row of a result set. An index outside the row gives null and 0.
class RowImpl {
public:
    virtual ~RowImpl() = default;
    // the value's bytes, null for SQL NULL or an index outside the row
    virtual char const* data(std::size_t index) const = 0;
    virtual std::size_t size(std::size_t index) const = 0;
};

// A result set, shared between the rows and iterators taken from it.
class ResultImpl {
public:
    virtual ~ResultImpl() = default;
    // row number `index`, or null when there is none
    virtual std::shared_ptr<RowImpl> row(std::size_t index) = 0;
    // the next row in the engine's own order, or null
    virtual std::shared_ptr<RowImpl> fetchRow() = 0;

    // the column's index, -1 when the result has no such column
    int index(std::string const& name) const;

    std::int32_t columns() const { return columns_; }
    std::int32_t affected() const { return affected_; }
    // the column name of an index, empty when there is none
    std::string name(int index) const;

protected:
    // records a column name; a later column of the same name wins
    void addColumn(int index, std::string const& name);

    std::int32_t columns_ = 0;
    std::int32_t affected_ = 0;

private:
    std::map<std::string, int> indexes_;
    std::map<int, std::string> names_;
};

} // namespace Tavolen::Sql
