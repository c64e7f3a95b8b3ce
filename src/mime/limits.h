#pragma once
// Bounds on what one parsed message may cost: parts per message, header fields per
// part and per message, sections per RFC 2231 parameter. Process-wide, set once from the settings at
// start-up; a message past a bound fails to parse with TooComplex.
#include <cstddef>
#include <stdexcept>

namespace Tavolen::Mime {

struct Limits {
    std::size_t parts = 10000;     // MIME parts of one message, at every depth
    std::size_t fields = 10000;    // header fields of one part (or of the message)
    std::size_t sections = 1000;   // RFC 2231 sections of one parameter
    std::size_t messageFields = 100000;  // header fields of all parts of one message
};

// the bounds in force (read by every parse, on any thread)
Limits limits();
// replaces them; a zero keeps the bound as it was
void setLimits(Limits const& limits);

// A message past one of the bounds: refused as a whole ("Message too complex").
class TooComplex : public std::runtime_error {
public:
    TooComplex() : std::runtime_error("Message too complex") {}
};

// whether the message passes one of the bounds when parsed (nothing is kept)
bool tooComplex(char const* data, std::size_t size);

} // namespace Tavolen::Mime
