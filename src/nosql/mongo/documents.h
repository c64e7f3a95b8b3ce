#pragma once
// Small owners of libbson and libmongoc objects for the document store: documents,
// id arrays and queries to build, cursors, and readers of one field or of every
// element of a document. They reach the libraries only through the run-time bindings
// (nosql/mongo.h). Errors are std::runtime_error.
#include <cstdint>
#include <string>
#include "nosql/mongo.h"

namespace Tavolen::NoSql::Mongo {

// One document, kept in the object itself (libbson's inline form and alignment).
class Bson {
public:
    Bson() = default;
    Bson(Bson const&) = delete;
    Bson& operator=(Bson const&) = delete;
    virtual ~Bson() { Mongo::bson_destroy(&bson_); }

    bson_t* get() { return &bson_; }
    bson_t const* get() const { return &bson_; }
    std::uint32_t length() const { return bson_.len; }

    // appenders that throw when the document would grow past libbson's limit
    Bson& utf8(char const* name, char const* data, std::size_t size);
    Bson& utf8(char const* name, std::string const& text) { return utf8(name, text.data(), text.size()); }
    Bson& binary(char const* name, char const* data, std::size_t size);
    Bson& dateTime(char const* name, std::int64_t milliseconds);
    Bson& int64(char const* name, std::int64_t value);
    Bson& array(char const* name, Bson const& array);
    Bson& document(char const* name, Bson const& document);

private:
    bson_t bson_ = BSON_INITIALIZER;
};

// A document used as an array of texts or patterns: elements "0", "1", "2" ...
class Ids {
public:
    Ids() = default;
    virtual ~Ids() = default;
    void add(char const* data, std::size_t size);
    void add(std::string const& text) { add(text.data(), text.size()); }
    // a regular expression without options
    void addPattern(std::string const& pattern);
    std::uint64_t size() const { return count_; }
    Bson const& bson() const { return array_; }

private:
    std::string next();

    Bson array_;
    std::uint64_t count_ = 0;
};

// {"_id": {"$in": ids}}
class Query {
public:
    explicit Query(Ids const& ids);
    virtual ~Query() = default;
    Bson const& bson() const { return query_; }

private:
    Bson query_;
};

class IndexOptions {
public:
    IndexOptions() { Mongo::index_opt_init(&options_); }
    virtual ~IndexOptions() = default;
    mongoc_index_opt_t* get() { return &options_; }

private:
    mongoc_index_opt_t options_;
};

// One query's cursor.
class Cursor {
public:
    explicit Cursor(mongoc_cursor_t* cursor) : cursor_(cursor) {}
    Cursor(Cursor const&) = delete;
    Cursor& operator=(Cursor const&) = delete;
    virtual ~Cursor() {
        if (cursor_) Mongo::cursor_destroy(cursor_);
    }
    // the next document, or null at the end
    bson_t const* next();
    // after the end: whether the query failed, with the client library's text
    bool failed(std::string& message);

private:
    mongoc_cursor_t* cursor_;
};

namespace Compatibility {
using Cursor = Mongo::Cursor;
}

// One field of a document. Throws "field NAME does not exist" when it is missing.
class Member {
public:
    Member(bson_t const* document, char const* name);
    virtual ~Member() = default;
    bson_type_t type() const { return type_; }

protected:
    bson_iter_t iterator_;
    bson_type_t type_;
};

// The bytes of a text or binary field; any other type has none.
class Field : public Member {
public:
    Field(bson_t const* document, char const* name);
    char const* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::string str() const { return data_ ? std::string(data_, size_) : std::string(); }

private:
    char const* data_ = nullptr;
    std::size_t size_ = 0;
};

// A 32-bit or 64-bit integer field; any other type reads as 0.
class Integer : public Member {
public:
    Integer(bson_t const* document, char const* name);
    std::int64_t value() const { return value_; }

private:
    std::int64_t value_ = 0;
};

// A copy of an array field. Throws "not an array" for another type.
class Array : public Member {
public:
    Array(bson_t const* document, char const* name);
    ~Array() override;
    bson_t const* get() const { return array_; }

private:
    bson_t* array_ = nullptr;
};

// The elements of a document in order.
class Iterator {
public:
    explicit Iterator(bson_t const* document);
    virtual ~Iterator() = default;
    bool next() { return Mongo::bson_iter_next(&iterator_); }
    char const* key() const { return Mongo::bson_iter_key(&iterator_); }
    bson_value_t const* value() { return Mongo::bson_iter_value(&iterator_); }

private:
    bson_iter_t iterator_;
};

} // namespace Tavolen::NoSql::Mongo
