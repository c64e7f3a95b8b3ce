#pragma once
// The receiving end of a byte stream: the base of every filter stage and sink.
#include <cstddef>
#include <iosfwd>
#include <string>

namespace Tavolen::Filter {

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

} // namespace Tavolen::Filter
