/*
 * Turns typed scalars and records into their stored bytes and manages the memory both use. A
 * scalar is stored as a type byte and a big-endian payload; a record is its kind, its scalar
 * count, its scalars in order and, on request, a CRC-32 over all of that. A record adds up its
 * encoded size as scalars are added, and the buffer relies on that sum to make room before the
 * encoder writes, since the encoder checks no bounds. Sizes, encoding and checksum therefore have
 * to change together.
 */
#include "log/grindel/record.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include "log/grindel/crc32.h"
#include "log/grindel/errors.h"
#include "log/grindel/io.h"
#include "log/grindel/number.h"

namespace Grindel {

// --- Scalar

Scalar::Scalar(char const* data, unsigned long size) {
    if (!data) return;
    // The extra byte holds a NUL that is not counted in length_; number() needs it to know where
    // parsing stops.
    char* copy = static_cast<char*>(std::malloc(size + 1));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, data, size);
    copy[size] = 0;
    value_.string = copy;
    type_ = String;
    length_ = size;
}

Scalar Scalar::borrowed(char const* data, unsigned long size) {
    Scalar scalar;
    if (!data) return scalar;
    // The cast only fits the pointer into the union; with owned_ false, release() leaves the bytes
    // alone.
    scalar.value_.string = const_cast<char*>(data);
    scalar.type_ = String;
    scalar.owned_ = false;
    scalar.length_ = size;
    return scalar;
}

Scalar::Scalar(int32_t value) : type_(Int32) { value_.int32 = value; }
Scalar::Scalar(int64_t value) : type_(Int64) { value_.int64 = value; }
Scalar::Scalar(double value) : type_(Double) { value_.floating = value; }

Scalar::Scalar(Scalar const& that) : type_(that.type_), length_(that.length_) {
    if (that.type_ == String) {
        // type_ was copied as String, so this scalar is made null first: the move assignment below
        // calls release(), which would otherwise free a pointer this scalar never owned. The copy
        // owns its bytes even when the source only borrowed them.
        value_.string = nullptr;
        type_ = Null;
        length_ = 0;
        *this = Scalar(that.value_.string, that.length_);
    } else {
        value_ = that.value_;
    }
}

Scalar::Scalar(Scalar&& that) noexcept
    : value_(that.value_), type_(that.type_), owned_(that.owned_), length_(that.length_) {
    // The source becomes a null scalar, so only one of the two frees the string.
    that.value_.int64 = 0;
    that.type_ = Null;
    that.owned_ = true;
    that.length_ = 0;
}

Scalar& Scalar::operator=(Scalar const& that) {
    // The copy is finished before the old value is released, so a failed allocation leaves this
    // scalar unchanged.
    if (this != &that) *this = Scalar(that);
    return *this;
}

Scalar& Scalar::operator=(Scalar&& that) noexcept {
    if (this == &that) return *this;
    release();
    value_ = that.value_;
    type_ = that.type_;
    owned_ = that.owned_;
    length_ = that.length_;
    that.value_.int64 = 0;
    that.type_ = Null;
    that.owned_ = true;
    that.length_ = 0;
    return *this;
}

Scalar::~Scalar() { release(); }

void Scalar::release() {
    if (type_ == String && owned_) std::free(value_.string);
    value_.int64 = 0;
    type_ = Null;
    owned_ = true;
    length_ = 0;
}

int64_t Scalar::number() const {
    switch (type_) {
    case Int32: return value_.int32;
    case Int64: return value_.int64;
    // Only the low 32 bits survive, read as signed: "4294967295" gives -1, and text without a
    // leading number gives 0.
    case String: return int64_t(int32_t(uint32_t(uint64_t(std::strtoll(value_.string, nullptr, 10)))));
    case Double: {
        double value = value_.floating;
        // truncated toward zero; out of range and NaN are brought to the nearest end
        if (std::isnan(value)) return 0;
        // This constant rounds to 2^63 as a double, the first value that does not fit, so >= is
        // the right test; casting such a value would be undefined.
        if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
        if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return int64_t(value);
    }
    default: return 0;
    }
}

// Has to agree with dump() for each type, because buffers are sized from it: the string "abc"
// takes 1 type byte, 8 length bytes and 3 characters, 12 in all.
size_t Scalar::size() const {
    switch (type_) {
    case Int32: return 5;
    case Int64:
    case Double: return 9;
    case String: return 9 + length_;
    case Null: return 1;
    default: return 0;
    }
}

size_t Scalar::dump(char* out) const {
    if (type_ < 0 || type_ > 4) return 0;
    out[0] = char(type_);
    switch (type_) {
    case Int32: Number<int32_t, BigEndian>(value_.int32).write(out + 1); return 5;
    case Int64: Number<int64_t, BigEndian>(value_.int64).write(out + 1); return 9;
    case Double: {
        int64_t bits;
        std::memcpy(&bits, &value_.floating, 8);
        Number<int64_t, BigEndian>(bits).write(out + 1);
        return 9;
    }
    case String:
        Number<uint64_t, BigEndian>(length_).write(out + 1);
        if (length_) std::memcpy(out + 9, value_.string, length_);
        return 9 + length_;
    default: return 1;
    }
}

// Gives the same result as a CRC over the bytes of dump(), but reads a string in place instead of
// encoding it into a temporary. The other types need at most 9 bytes.
uint32_t Scalar::crc(uint32_t previous) const {
    if (type_ == String) {
        char head[9];
        head[0] = char(String);
        Number<uint64_t, BigEndian>(length_).write(head + 1);
        return crc32(value_.string, length_, crc32_1byte(head, 9, previous));
    }
    char bytes[9];
    size_t size = dump(bytes);
    return crc32_1byte(bytes, size, previous);
}

// --- Identifier

Identifier::Identifier(char const* data, unsigned long size) {
    // The split comes first, then the index: 00 00 00 02 00 00 00 05 is split 2, index 5.
    if (!data || size < 8) throw EofError();
    split_ = Number<uint32_t, BigEndian>(data);
    index_ = Number<uint32_t, BigEndian>(data + 4);
}

Identifier::Identifier(FILE* file) {
    char bytes[8];
    size_t count = ioread(file, bytes, 8);
    if (count < 8) {
        if (std::feof(file)) throw EofError();
        throw SystemError();
    }
    split_ = Number<uint32_t, BigEndian>(bytes);
    index_ = Number<uint32_t, BigEndian>(bytes + 4);
}

void Identifier::dump(char* out) const {
    Number<uint32_t, BigEndian>(split_).write(out);
    Number<uint32_t, BigEndian>(index_).write(out + 4);
}

size_t Identifier::write(FILE* file) const {
    char bytes[8];
    dump(bytes);
    return iowrite(file, bytes, 8);
}

// --- Record

Record::Record(KeyValue const& pair) : kind_(uint32_t(pair.key.size())) {
    // The kind is the number of key scalars, so the key has to be added first: 2 key and 3 value
    // scalars give kind 2 and 5 scalars, the first 2 being the key.
    for (auto const& scalar : pair.key) add(scalar);
    for (auto const& scalar : pair.value) add(scalar);
}

Record::Record(Multiple& source) : kind_(0) {
    if (source.exhausted()) throw Eof();
    source.fill(*this);
    source.next();
}

Record& Record::add(Scalar scalar) {
    // The size is taken before the move, which leaves the argument a null scalar of size 1.
    size_ += scalar.size();
    scalars_.push_back(std::move(scalar));
    return *this;
}

// The caller provides room for size() bytes, plus 4 with the checksum; a record without scalars
// takes 8 or 12.
size_t Record::dump(char* out, bool checksum) const {
    size_t written = Number<uint32_t, BigEndian>(kind_).write(out);
    written += Number<uint32_t, BigEndian>(uint32_t(scalars_.size())).write(out + written);
    for (auto const& scalar : scalars_) written += scalar.dump(out + written);
    if (checksum) written += Number<uint32_t, BigEndian>(crc32(out, written)).write(out + written);
    return written;
}

// Continues one CRC over head and scalars in the order dump() writes them, so no encoded copy is
// needed.
bool Record::verify() const {
    char head[8];
    Number<uint32_t, BigEndian>(kind_).write(head);
    Number<uint32_t, BigEndian>(uint32_t(scalars_.size())).write(head + 4);
    uint32_t crc = crc32_1byte(head, 8);
    for (auto const& scalar : scalars_) crc = scalar.crc(crc);
    return crc == checksum_;
}

// --- Buffer

Buffer::Buffer(Buffer&& that) noexcept : data_(that.data_), capacity_(that.capacity_), size_(that.size_) {
    that.data_ = nullptr;
    that.capacity_ = that.size_ = 0;
}

Buffer& Buffer::operator=(Buffer&& that) noexcept {
    if (this == &that) return *this;
    std::free(data_);
    data_ = that.data_;
    capacity_ = that.capacity_;
    size_ = that.size_;
    that.data_ = nullptr;
    that.capacity_ = that.size_ = 0;
    return *this;
}

Buffer::~Buffer() { std::free(data_); }

void Buffer::reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    char* grown = static_cast<char*>(std::malloc(capacity));
    if (!grown) throw std::bad_alloc();
    // The old block is freed only after the new one is filled, so a failed allocation loses
    // nothing.
    if (size_) std::memcpy(grown, data_, size_);
    std::free(data_);
    data_ = grown;
    capacity_ = capacity;
}

void Buffer::append(void const* data, size_t size) {
    // The bytes must not lie in this buffer, as growing frees the block they would be in.
    if (size_ + size > capacity_) reserve(size_ + size);
    if (size) std::memcpy(data_ + size_, data, size);
    size_ += size;
}

void Buffer::append(Record const& record, bool checksum) {
    size_t needed = record.size() + (checksum ? 4 : 0);
    if (size_ + needed > capacity_) reserve(size_ + needed);
    size_ += record.dump(data_ + size_, checksum);
}

void Buffer::shift(size_t count) {
    if (count >= size_) {
        size_ = 0;
        return;
    }
    // Source and target can overlap, hence memmove; the capacity is kept.
    std::memmove(data_, data_ + count, size_ - count);
    size_ -= count;
}

} // namespace Grindel
