#pragma once
#include <array>
#include <cstddef>
#include <random>
#include "dns/core/types.h"

namespace DNS {

class Response;
class Question;

// Draws 16-bit message identifiers (never 0).
class IdGenerator {
public:
    // seeded from the kernel's random source
    IdGenerator();
    // a fixed seed, for reproducible sequences
    explicit IdGenerator(unsigned int seed);
    virtual ~IdGenerator() = default;

    unsigned short generate() { return distribution_(engine_); }
    // the most lookups a core keeps in flight
    static constexpr std::size_t capacity() { return 32768; }

private:
    std::mt19937 engine_;
    std::uniform_int_distribution<unsigned short> distribution_{1, 65535};
};

// The generator of the calling thread. Each thread has its own, seeded from the
// kernel's random source when the thread first uses it, so identifiers cannot be
// predicted from those of another thread and no lock is needed.
IdGenerator& randomids();

// Encodes names with compression against those already in one message.
class Compressor {
public:
    explicit Compressor(unsigned char* message);
    Compressor(Compressor const&) = delete;
    Compressor& operator=(Compressor const&) = delete;
    virtual ~Compressor() = default;

    // encodes the name at the destination; the encoded length, negative on failure
    int add(char const* name, unsigned char* destination, unsigned long room);
    // forgets the names recorded at or after the position (bytes given back)
    void rollback(unsigned char const* position);

private:
    unsigned char const* table_[20];
};

// The wire form of one outgoing question.
class Query {
public:
    static constexpr std::size_t capacity = 272;

    Query(int opcode, char const* name, int type, Bits const& bits, unsigned char const* data);
    Query(Query const& that) = default;
    Query& operator=(Query const& that) = default;
    virtual ~Query() = default;

    unsigned char const* data() const { return buffer_.data(); }
    std::size_t size() const { return size_; }
    unsigned short id() const { return static_cast<unsigned short>(buffer_[0] << 8 | buffer_[1]); }
    int opcode() const { return (buffer_[2] >> 3) & 0x0f; }
    unsigned int questions() const { return unsigned(buffer_[4] << 8 | buffer_[5]); }

    // appends the EDNS record when it fits
    bool edns(bool dnssec);

    bool matches(Response const& response) const;
    bool contains(Question const& question) const;

private:
    void put16(unsigned int value);
    void put32(unsigned int value);
    unsigned char* end() { return buffer_.data() + size_; }
    std::size_t remaining() const { return capacity - size_; }
    void arcount(int increment);

    std::array<unsigned char, capacity> buffer_{};
    std::size_t size_ = 0;
};

} // namespace DNS
