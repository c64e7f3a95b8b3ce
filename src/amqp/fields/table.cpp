/*
 * Decodes, copies, edits and encodes the two container values, tables and arrays. Decoding lays a
 * Contents over the bytes that the length prefix states and pulls entries from it until they run
 * out or a type octet is unknown; a container nested too deeply yields none. Copying clones each
 * value, so the copy shares no field with its source. Encoding needs size() and fill() to agree,
 * because the prefix is written first and computed from size(). The FieldProxy assignments at the
 * end all lead to set() of their source.
 */
#include "amqp/fields/table.h"
#include "amqp/fields/array.h"
#include "amqp/fields/booleanset.h"
#include "amqp/buffers/bytebuffer.h"
#include "amqp/buffers/inbuffer.h"
#include "amqp/buffers/outbuffer.h"
#include "amqp/fields/stringfield.h"
#include <ostream>

namespace AMQP {

namespace {

// Tables and arrays nest by recursion; received ones deeper than this are
// consumed but left empty, so that a hostile header cannot exhaust the stack.
constexpr unsigned maxNesting = 64;
// The number of Contents objects alive on this thread, which is the current depth of the
// recursion.
thread_local unsigned nesting = 0;

// Lays a reader over exactly the bytes of one received table or array, so
// that no entry can read beyond the length that the container states. The
// whole length is consumed from the outer reader first.
class Contents {
    // Has to stay declared before reader: members are initialised in this order, and reader is
    // built over these bytes.
    ByteBuffer _bytes;
    bool _nested;

public:
    InBuffer reader;

    // Delegates so that the length is read before nextData() is called; both advance the same
    // reader.
    explicit Contents(InBuffer &in) : Contents(in, in.nextUint32()) {}
    // The count rises only after nextData(), so a throw there leaves it balanced: no destructor
    // runs for an object that was not finished.
    Contents(InBuffer &in, uint32_t length)
        : _bytes(in.nextData(length), length), _nested(++nesting <= maxNesting), reader(_bytes)
    {
    }
    // A copy would lower nesting in its destructor without ever having raised it.
    Contents(const Contents &) = delete;
    ~Contents() { --nesting; }

    // whether there are entries left to decode
    bool more() const { return _nested && reader.remaining() > 0; }
};

// A static object, so that get() and item() can return a reference even when they find nothing.
const Field &emptyString()
{
    static const ShortString empty;
    return empty;
}

} // namespace

Table::Table(InBuffer &in)
{
    Contents contents(in);
    while (contents.more()) {
        ShortString key(contents.reader);
        auto value = Field::decode(contents.reader);
        // a type octet that is not known: what follows cannot be parsed, skip
        // the rest of the table
        if (!value) break;
        // A key that occurs twice keeps its last value.
        _fields[key.value()] = std::move(value);
    }
}

Table::Table(const Table &that) : Field()
{
    for (auto &[key, value] : that._fields) _fields.emplace(key, value->clone());
}

Table &Table::operator=(const Table &that)
{
    // Without this test, clear() would wipe the source before it is copied.
    if (this == &that) return *this;
    _fields.clear();
    for (auto &[key, value] : that._fields) _fields.emplace(key, value->clone());
    return *this;
}

Table &Table::operator=(Table &&that) noexcept
{
    if (this != &that) _fields = std::move(that._fields);
    return *this;
}

Table &Table::set(const std::string &key, const Field &value)
{
    ShortString::check(key.size());
    // The right side is evaluated first, so a clone() that throws leaves no null value under a new
    // key.
    _fields[key] = value.clone();
    return *this;
}

// The value must not be null: size(), fill() and output() dereference it without a test.
Table &Table::place(const std::string &key, std::shared_ptr<Field> value)
{
    ShortString::check(key.size());
    _fields[key] = std::move(value);
    return *this;
}

Table &Table::set(const std::string &key, const char *value) { return set(key, LongString(value)); }

const Field &Table::get(const std::string &key) const
{
    auto it = _fields.find(key);
    return it == _fields.end() ? emptyString() : *it->second;
}

std::vector<std::string> Table::keys() const
{
    std::vector<std::string> result;
    result.reserve(_fields.size());
    for (auto &entry : _fields) result.push_back(entry.first);
    return result;
}

// Four bytes of prefix, then per entry a key length octet, the key, a type octet and the value.
// The key "ab" with a VoidField gives 4 + 1 + 2 + 1 + 0 = 8, and fill() writes 4 as the prefix,
// which does not count itself.
uint64_t Table::size() const
{
    uint64_t result = 4;
    for (auto &[key, value] : _fields) result += 1 + key.size() + 1 + value->size();
    return result;
}

void Table::fill(OutBuffer &buffer) const
{
    buffer.add(static_cast<uint32_t>(size() - 4));
    for (auto &[key, value] : _fields) {
        ShortString(key).fill(buffer);
        buffer.add(static_cast<uint8_t>(value->typeID()));
        value->fill(buffer);
    }
}

void Table::output(std::ostream &stream) const
{
    stream << "table(";
    bool first = true;
    for (auto &[key, value] : _fields) {
        stream << (first ? "" : ",") << key << ":" << *value;
        first = false;
    }
    stream << ")";
}

Array::Array(InBuffer &in)
{
    Contents contents(in);
    while (contents.more()) {
        auto value = Field::decode(contents.reader);
        // an unknown type octet: skip the rest of the array
        if (!value) break;
        _fields.push_back(std::move(value));
    }
}

Array::Array(const Array &that) : Field()
{
    _fields.reserve(that._fields.size());
    for (auto &value : that._fields) _fields.push_back(value->clone());
}

Array &Array::operator=(const Array &that)
{
    if (this == &that) return *this;
    // Built aside first, so a clone() that throws leaves this array as it was.
    std::vector<std::shared_ptr<Field>> fields;
    fields.reserve(that._fields.size());
    for (auto &value : that._fields) fields.push_back(value->clone());
    _fields = std::move(fields);
    return *this;
}

// The 8-bit index reaches the first 256 values only; item() reaches those beyond.
const Field &Array::get(uint8_t index) const { return item(index); }

const Field &Array::item(uint32_t index) const { return index < _fields.size() ? *_fields[index] : emptyString(); }

uint64_t Array::size() const
{
    uint64_t result = 4;
    for (auto &value : _fields) result += 1 + value->size();
    return result;
}

void Array::fill(OutBuffer &buffer) const
{
    buffer.add(static_cast<uint32_t>(size() - 4));
    for (auto &value : _fields) {
        buffer.add(static_cast<uint8_t>(value->typeID()));
        value->fill(buffer);
    }
}

void Array::output(std::ostream &stream) const
{
    stream << "array(";
    for (size_t i = 0; i < _fields.size(); ++i) stream << (i ? "," : "") << *_fields[i];
    stream << ")";
}

template <typename T, typename I>
FieldProxy<T, I> &FieldProxy<T, I>::operator=(bool value)
{
    // A temporary selects the rvalue overload of set(), which moves the field in through place()
    // instead of cloning it.
    _source->set(_index, BooleanSet(value));
    return *this;
}

template <typename T, typename I>
FieldProxy<T, I> &FieldProxy<T, I>::operator=(const char *value)
{
    _source->set(_index, LongString(value));
    return *this;
}

template <typename T, typename I>
FieldProxy<T, I> &FieldProxy<T, I>::operator=(const std::string &value)
{
    _source->set(_index, LongString(value));
    return *this;
}

template <typename T, typename I>
FieldProxy<T, I> &FieldProxy<T, I>::operator=(const Table &value)
{
    _source->set(_index, value);
    return *this;
}

// The operators above are defined in this source file, so other files can link only to the types
// instantiated here.
template class FieldProxy<Table, std::string>;

} // namespace AMQP
