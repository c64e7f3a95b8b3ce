#pragma once
// Tables declared in code (name, columns, indexes) and compared with what a database
// really holds: the live tables of each engine derive from Table and fill themselves
// with the same Column and Index objects. Columns and indexes are kept by name in byte
// order; every walk over them, and so every statement made from them, follows it.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Tavolen::Sql {

class ActualTable;
class Connection;

// The numbers matter: values below 2, and Bigint, are the integer kinds.
enum class Type : std::int32_t {
    Integer = 0,
    Tinyint = 1,   // found in live tables only
    Varchar = 2,   // text with a maximum length (the column's size)
    Binary = 3,    // bytes of a fixed size; live tables only
    Datetime = 4,  // live tables only
    Text = 5,      // long text
    Other = 6,     // a live type that none of the above describes
    Bigint = 7,    // a 64-bit integer (times in seconds since 1970, which outgrow 32 bits in 2038)
};

inline bool isIntegerKind(Type type) { return static_cast<std::int32_t>(type) < 2 || type == Type::Bigint; }

class Column {
public:
    // a column with a default; an integer kind's default is read like strtoll and kept
    // in normalised decimal form ("007" → "7", "" → "0", "4x" → "4"), within 32 bits
    // except for Bigint
    Column(std::string name, Type type, std::int32_t size, std::string defaultValue, bool primaryKey, bool autoIncrement);
    // a column without a default
    Column(std::string name, Type type, std::int32_t size);
    virtual ~Column() = default;

    // whether this column can hold the given type: for a plain column, exactly its own
    virtual bool compatible(Type type) const { return type == type_; }
    // this column, the live one, against a declared one
    bool equals(Column const& other) const;

    std::string const& name() const { return name_; }
    Type type() const { return type_; }
    std::int32_t size() const { return size_; }
    std::string const& defaultValue() const { return default_; }
    bool hasDefault() const { return hasDefault_; }
    bool primaryKey() const { return primaryKey_; }
    bool autoIncrement() const { return autoIncrement_; }
    void setPrimaryKey(bool on) { primaryKey_ = on; }
    void setAutoIncrement(bool on) { autoIncrement_ = on; }

private:
    std::string name_;
    Type type_;
    std::int32_t size_;
    std::string default_;
    bool hasDefault_;
    bool primaryKey_;
    bool autoIncrement_;
};

// A live SQLite column: SQLite keeps every integer kind as integer and text-like types
// as text, so those count as unchanged.
class SqliteColumn : public Column {
public:
    using Column::Column;
    bool compatible(Type type) const override;
};

// The column names of an index in the order they were added, and as a set.
class Index : public std::vector<std::string> {
public:
    Index(std::string name, bool unique) : name_(std::move(name)), unique_(unique) {}
    virtual ~Index() = default;

    void add(std::string const& column) {
        push_back(column);
        set_.insert(column);
    }
    bool has(std::string const& column) const { return set_.count(column) != 0; }

    std::string const& name() const { return name_; }
    bool unique() const { return unique_; }

private:
    std::string name_;
    bool unique_;
    std::set<std::string> set_;
};

using Columns = std::map<std::string, std::shared_ptr<Column>>;
using Indexes = std::map<std::string, std::shared_ptr<Index>>;

class Table {
public:
    explicit Table(std::string name) : name_(std::move(name)) {}
    virtual ~Table() = default;

    // declaring; a name declared again replaces the earlier column or index
    void addInteger(std::string const& name, int defaultValue);
    // a 64-bit integer column
    void addBigint(std::string const& name, long long defaultValue);
    void addVarchar(std::string const& name, int size);
    void addText(std::string const& name);
    void addUniqueKey(std::string const& index, std::string const& column);
    void addUniqueKey(std::string const& index, std::string const& first, std::string const& second);
    // adds a column to the named index, making the index when there is none
    void appendIndex(std::string const& index, std::string const& column, bool unique);
    // moves the auto-increment flag to the named column (a name no column has is only recorded)
    void setAutoIncrement(std::string const& column);
    // moves the primary-key flag to the named column (a name no column has is only recorded)
    void setPrimaryKey(std::string const& column);
    void addColumn(std::shared_ptr<Column> column);

    // this table, the live one, against a declared one: same columns, indexes by name and
    // columns, and auto-increment column
    bool equals(Table const& other) const;
    // every column of the other table is here and equal
    bool compatible(Table const& other) const;

    // the live table of this name on the connection; null for an unknown engine
    std::unique_ptr<ActualTable> actualTable(Connection* connection) const;

    std::string const& name() const { return name_; }
    Columns const& columns() const { return columns_; }
    Indexes const& indexes() const { return indexes_; }
    std::string const& autoIncrementColumn() const { return autoIncrement_; }
    std::string const& primaryKeyColumn() const { return primaryKey_; }

private:
    std::string name_;
    Indexes indexes_;
    Columns columns_;
    std::string autoIncrement_;
    std::string primaryKey_;
};

} // namespace Tavolen::Sql
