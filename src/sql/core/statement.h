#pragma once
// A statement text with placeholders, filled one by one with arguments:
//   !  a name (letters, digits and "_", parts joined by "."), inserted as it is
//   ?  a value, inserted as an SQL string literal
//   #  bytes, inserted as an SQL binary literal
//   &  the path of a regular file, whose contents are inserted as a string literal
// The four characters are placeholders wherever they stand, inside quotes too, so
// statement texts write "<>" for inequality. An integer of any width goes in whole, as
// its decimal text. An argument that finds no placeholder or a "!" argument that is no
// name makes the statement invalid for good; an invalid statement, or one with a
// placeholder left, does not run.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Tavolen::Sql {

class Connection;

// whether a text is a name: letters, digits and "_", parts joined by single dots
bool isName(std::string const& text);

class Statement {
public:
    Statement(Connection* connection, std::string query);
    virtual ~Statement() = default;

    // fills the next placeholder; false when the statement is or becomes invalid
    bool fillnext(std::string const& argument);

    Statement& operator<<(std::string const& argument) {
        fillnext(argument);
        return *this;
    }
    // a null pointer is no argument: it makes the statement invalid
    Statement& operator<<(char const* argument) {
        if (argument) fillnext(argument);
        else invalid_ = true;
        return *this;
    }
    // an integer as its whole decimal text (times after 2038 and 64-bit counts included)
    template <std::integral T>
    Statement& operator<<(T value) {
        if constexpr (std::is_signed_v<T>) fillnext(std::to_string(static_cast<long long>(value)));
        else fillnext(std::to_string(static_cast<unsigned long long>(value)));
        return *this;
    }

    // runs the statement and drops its rows; false when it is incomplete or fails
    bool execute();

    // whether every argument found its place and no placeholder is left
    bool complete() const;
    Connection* connection() const { return connection_; }
    std::string const& query() const { return query_; }
    std::string const& text() const { return text_; }

private:
    Connection* connection_;
    std::string query_;
    std::string text_;
    std::size_t position_ = 0;
    bool invalid_ = false;
};

} // namespace Tavolen::Sql
