#pragma once
// Records of a record file: typed scalars, records, record identifiers and the byte
// buffer that blocks are built in.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace Grindel {

class Input;

class Scalar {
public:
    enum Type : int32_t { Int32 = 0, Int64 = 1, String = 2, Null = 3, Double = 4 };

    // a null scalar
    Scalar() = default;
    // a string holding a copy of the bytes; a null pointer gives a null scalar
    Scalar(char const* data, unsigned long size);
    // a string over bytes that it does not own, followed by a NUL as a copy's are, and
    // that stay as they are for as long as it is used (its copies hold copies of them);
    // a null pointer gives a null scalar
    static Scalar borrowed(char const* data, unsigned long size);
    Scalar(int32_t value);
    Scalar(int64_t value);
    Scalar(long long value) : Scalar(int64_t(value)) {}
    Scalar(double value);
    // the next scalar of a reader
    explicit Scalar(Input& input);
    Scalar(Scalar const& that);
    Scalar(Scalar&& that) noexcept;
    Scalar& operator=(Scalar const& that);
    Scalar& operator=(Scalar&& that) noexcept;
    virtual ~Scalar();

    // the type of a stored type byte: 5 and above read as null
    static Type findtype(unsigned char byte) { return byte <= 4 ? Type(byte) : Null; }

    Type type() const { return Type(type_); }
    int32_t int32() const { return value_.int32; }
    int64_t int64() const { return value_.int64; }
    double floating() const { return value_.floating; }
    char const* data() const { return type_ == String ? value_.string : nullptr; }
    uint64_t length() const { return length_; }
    // the value as a number (a string is parsed and cut to 32 bits, a double truncated)
    int64_t number() const;

    // bytes of the encoding
    size_t size() const;
    // writes the encoding; returns its size (0 for an unknown type)
    size_t dump(char* out) const;
    // the CRC-32 continued over the encoding
    uint32_t crc(uint32_t previous) const;

private:
    void release();

    union {
        int32_t int32;
        int64_t int64;
        double floating;
        char* string;
    } value_{};
    int32_t type_ = Null;
    // a string's bytes are its own
    bool owned_ = true;
    uint64_t length_ = 0;
};

// names one record of a file: its split and its index within the split
class Identifier {
public:
    Identifier(uint32_t split = 0, uint32_t index = 0) : split_(split), index_(index) {}
    // from 8 stored bytes; fewer throw EofError
    Identifier(char const* data, unsigned long size);
    // from a file; EofError at its end, SystemError otherwise
    explicit Identifier(FILE* file);
    virtual ~Identifier() = default;

    uint32_t split() const { return split_; }
    uint32_t index() const { return index_; }
    // writes the 8 stored bytes; returns the number written
    size_t write(FILE* file) const;
    void dump(char* out) const;

    bool operator==(Identifier const& that) const { return split_ == that.split_ && index_ == that.index_; }

private:
    uint32_t split_;
    uint32_t index_;
};

// a record built from a key and a value
struct KeyValue {
    std::vector<Scalar> key;
    std::vector<Scalar> value;
};

// a source of records: filled one at a time until exhausted
class Multiple {
public:
    virtual ~Multiple() = default;
    virtual bool exhausted() = 0;
    virtual void fill(class Record& record) = 0;
    virtual void next() = 0;
};

class Record {
public:
    explicit Record(uint32_t kind) : kind_(kind) {}
    explicit Record(KeyValue const& pair);
    // the next record of a source; Eof when it is exhausted
    explicit Record(Multiple& source);
    // the next record of a reader; Eof at the end of its range
    explicit Record(Input& input);
    Record(Record const&) = default;
    Record(Record&&) noexcept = default;
    Record& operator=(Record const&) = default;
    Record& operator=(Record&&) noexcept = default;
    virtual ~Record() = default;

    Record& add(Scalar scalar);
    // room for that many scalars, so that adding them moves none
    void reserve(size_t count) { scalars_.reserve(count); }
    // no scalars any more, their room kept for the next ones
    void clear() {
        scalars_.clear();
        size_ = 8;
    }

    uint32_t kind() const { return kind_; }
    std::vector<Scalar> const& scalars() const { return scalars_; }
    size_t count() const { return scalars_.size(); }
    Scalar const& operator[](size_t index) const { return scalars_[index]; }
    uint32_t checksum() const { return checksum_; }
    // bytes of the encoding without the checksum
    uint64_t size() const { return size_; }
    bool removed() const { return removed_; }
    Identifier const& identifier() const { return identifier_; }

    // writes the encoding (with the record checksum when asked); returns its size
    size_t dump(char* out, bool checksum) const;
    // whether the stored checksum of a record read from a file is right
    bool verify() const;

private:
    uint32_t kind_;
    std::vector<Scalar> scalars_;
    uint32_t checksum_ = 0;
    uint64_t size_ = 8;
    bool removed_ = false;
    Identifier identifier_;
};

// A growable byte buffer that grows to exactly the size needed.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(size_t capacity) { reserve(capacity); }
    Buffer(Buffer const&) = delete;
    Buffer& operator=(Buffer const&) = delete;
    Buffer(Buffer&& that) noexcept;
    Buffer& operator=(Buffer&& that) noexcept;
    virtual ~Buffer();

    char* data() { return data_; }
    char const* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

    // at least that capacity (throws std::bad_alloc)
    void reserve(size_t capacity);
    void resize(size_t size) { size_ = size; }
    void clear() { size_ = 0; }
    void append(void const* data, size_t size);
    // encodes a record at the end
    void append(Record const& record, bool checksum);
    // drops bytes from the front
    void shift(size_t count);

private:
    char* data_ = nullptr;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

} // namespace Grindel
