#pragma once
// The byte-stream chain: the receiving end of a stream (Result), a stage that passes
// what it gets on to the next one (Filter) and a stage that knows the length of the
// output line it is writing (LineLength).
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace Tavolen::Filter {

// A length counted twice: in bytes and in characters (UTF-8 code points: every byte
// below 0x80 or from 0xC0 up counts as a character, continuation bytes do not).
class BufferSize {
public:
    BufferSize() = default;
    BufferSize(std::uint64_t bytes, std::uint64_t characters) : bytes(bytes), characters(characters) {}
    virtual ~BufferSize() = default;

    std::uint64_t bytes = 0;
    std::uint64_t characters = 0;

    bool operator==(BufferSize const& other) const {
        return bytes == other.bytes && characters == other.characters;
    }
};

// whether a byte starts a character
inline bool countsAsCharacter(unsigned char c) { return c < 0x80 || c >= 0xC0; }

class Result {
public:
    Result() = default;
    Result(Result const&) = delete;
    Result& operator=(Result const&) = delete;
    virtual ~Result() = default;

    // Takes size bytes at data, after everything appended before, and returns the byte
    // count that the end of the chain reported. When persistent is true the bytes stay
    // valid and unchanged while the chain's end lives, so a stage may keep a pointer to
    // them instead of a copy; with false the receiver copies what it keeps.
    virtual std::size_t append(char const* data, std::size_t size, bool persistent) = 0;

    // the text's bytes, copied by the receiver
    virtual std::size_t append(std::string const& text);

    // everything the stream delivers, in blocks of 4096 bytes; 0 when it is not good
    virtual std::size_t append(std::istream& stream);

    // one byte, copied by the receiver
    virtual std::size_t append(char c);

    // the caller has no more data for now; nothing to do by default
    virtual std::size_t flush();
};

// A stage of a chain. The next stage is borrowed: its creator keeps it alive for the
// whole life of this one. Stages that finish a stream write the end from their
// destructor, so a chain is destroyed front first.
class Filter : public Result {
public:
    explicit Filter(Result* next) : next_(next) {}

    using Result::append;
    std::size_t append(char const* data, std::size_t size, bool persistent) override {
        return process(data, size, persistent);
    }
    std::size_t flush() override;

    // by default passes the data on unchanged
    virtual std::size_t process(char const* data, std::size_t size, bool persistent);
    // a NUL-terminated text
    virtual std::size_t process(char const* text, bool persistent);
    // the text's bytes, not persistent
    virtual std::size_t process(std::string const& text);
    // everything the stream delivers, in blocks of 4096 bytes; 0 when it is not good
    virtual std::size_t process(std::istream& stream);

    Result* next() const { return next_; }

protected:
    Result* next_;
};

// A stage that reports the length of the output line it is writing, so that header
// encoders can decide where to fold.
class LineLength : public Filter {
public:
    using Filter::Filter;
    virtual BufferSize size() const = 0;
};

} // namespace Tavolen::Filter
