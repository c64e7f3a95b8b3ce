/*
 * Builds BSON documents for queries and writes, and reads fields back out of the documents a
 * cursor returns. The appending methods return the document itself so calls can be chained, and a
 * refused append becomes an exception. Readers start from Member, which finds the field and its
 * type; the derived constructors then extract the value for the types they accept.
 */
#include "nosql/mongo/documents.h"
#include <climits>
#include <stdexcept>

namespace Tavolen::NoSql::Mongo {

namespace {

// Without this a refused append would go unnoticed and the document would be sent with a field
// missing.
void check(bool appended, char const* name) {
    if (!appended) throw std::runtime_error(std::string("document too large to add ") + name);
}

int nameLength(char const* name) { return static_cast<int>(std::char_traits<char>::length(name)); }

} // namespace

Bson& Bson::utf8(char const* name, char const* data, std::size_t size) {
    // The library takes an int length and reads -1 as "up to the closing zero"; a size of
    // 4294967295 would typically be cast to just that.
    if (size > INT_MAX) throw std::runtime_error("text too long for a document");
    check(Mongo::bson_append_utf8(&bson_, name, nameLength(name), data, static_cast<int>(size)), name);
    return *this;
}

Bson& Bson::binary(char const* name, char const* data, std::size_t size) {
    // Here the length is unsigned 32-bit: 4294967296 would be cast to 0 and store an empty value.
    if (size > UINT32_MAX) throw std::runtime_error("value too long for a document");
    check(Mongo::bson_append_binary(&bson_, name, nameLength(name), BSON_SUBTYPE_BINARY,
                                    reinterpret_cast<unsigned char const*>(data), static_cast<unsigned int>(size)),
          name);
    return *this;
}

Bson& Bson::dateTime(char const* name, std::int64_t milliseconds) {
    check(Mongo::bson_append_date_time(&bson_, name, nameLength(name), milliseconds), name);
    return *this;
}

Bson& Bson::int64(char const* name, std::int64_t value) {
    check(Mongo::bson_append_int64(&bson_, name, nameLength(name), value), name);
    return *this;
}

Bson& Bson::array(char const* name, Bson const& array) {
    check(Mongo::bson_append_array(&bson_, name, nameLength(name), array.get()), name);
    return *this;
}

Bson& Bson::document(char const* name, Bson const& document) {
    check(Mongo::bson_append_document(&bson_, name, nameLength(name), document.get()), name);
    return *this;
}

// A BSON array is a document whose names are "0", "1", "2" and so on, so texts and patterns must
// draw from this one counter.
std::string Ids::next() { return std::to_string(count_++); }

void Ids::add(char const* data, std::size_t size) {
    std::string name = next();
    array_.utf8(name.c_str(), data, size);
}

void Ids::addPattern(std::string const& pattern) {
    std::string name = next();
    check(Mongo::bson_append_regex(array_.get(), name.c_str(), static_cast<int>(name.size()), pattern.c_str(), ""),
          name.c_str());
}

// Ids "a" and "b" give {"_id": {"$in": ["a", "b"]}}. The appends copy, so neither ids nor the
// local document is needed afterwards.
Query::Query(Ids const& ids) {
    Bson in;
    in.array("$in", ids.bson());
    query_.document("_id", in);
}

bson_t const* Cursor::next() {
    bson_t const* document = nullptr;
    // Null means the end, an error or no cursor at all; failed() tells them apart after the loop.
    // The document belongs to the cursor and is valid only until the next call.
    if (!cursor_ || !Mongo::cursor_next(cursor_, &document)) return nullptr;
    return document;
}

bool Cursor::failed(std::string& message) {
    if (!cursor_) {
        message = "no cursor";
        return true;
    }
    bson_error_t error;
    if (!Mongo::cursor_error(cursor_, &error)) return false;
    message = error.message;
    return true;
}

Member::Member(bson_t const* document, char const* name) {
    if (!Mongo::bson_iter_init_find(&iterator_, document, name))
        throw std::runtime_error(std::string("field ") + name + " does not exist");
    type_ = Mongo::bson_iter_type(&iterator_);
}

Field::Field(bson_t const* document, char const* name) : Member(document, name) {
    // Another type is no error and leaves data_ and size_ untouched. The bytes stay inside the
    // document, which must outlive this field.
    if (type_ == BSON_TYPE_UTF8) {
        unsigned int length = 0;
        data_ = Mongo::bson_iter_utf8(&iterator_, &length);
        size_ = length;
    } else if (type_ == BSON_TYPE_BINARY) {
        bson_subtype_t subtype;
        unsigned int length = 0;
        unsigned char const* bytes = nullptr;
        Mongo::bson_iter_binary(&iterator_, &subtype, &length, &bytes);
        data_ = reinterpret_cast<char const*>(bytes);
        size_ = length;
        // an empty binary may come without bytes
        if (!data_) data_ = "";
    }
}

Integer::Integer(bson_t const* document, char const* name) : Member(document, name) {
    // Both integer widths are accepted because either may be stored; any other type, a double
    // included, leaves value_ as it was.
    if (type_ == BSON_TYPE_INT32) value_ = Mongo::bson_iter_int32(&iterator_);
    else if (type_ == BSON_TYPE_INT64) value_ = Mongo::bson_iter_int64(&iterator_);
}

Array::Array(bson_t const* document, char const* name) : Member(document, name) {
    if (type_ != BSON_TYPE_ARRAY) throw std::runtime_error("not an array");
    unsigned int length = 0;
    unsigned char const* data = nullptr;
    Mongo::bson_iter_array(&iterator_, &length, &data);
    // The array's bytes are a BSON document themselves. They are copied into one owned here, which
    // the destructor frees.
    array_ = data ? Mongo::bson_new_from_data(data, length) : nullptr;
    if (!array_) throw std::runtime_error("failed to create array");
}

Array::~Array() {
    if (array_) Mongo::bson_destroy(array_);
}

Iterator::Iterator(bson_t const* document) {
    // The iterator starts before the first field, so bson_iter_next must succeed before anything
    // is read.
    if (!Mongo::bson_iter_init(&iterator_, document)) throw std::runtime_error("failed to initalize iterator");
}

} // namespace Tavolen::NoSql::Mongo
