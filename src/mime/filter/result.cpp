#include "mime/filter/result.h"
#include <cstring>
#include <istream>

namespace Tavolen::Filter {

namespace {

// reads the stream to its end in blocks, handing each to `take`; gives the sum of what
// `take` gave (0 for a stream that is not good to begin with)
template <typename Take>
std::size_t blocks(std::istream& stream, Take const& take) {
    if (!stream.good()) return 0;
    std::size_t total = 0;
    char block[4096];
    while (stream.good()) {
        stream.read(block, sizeof block);
        auto count = stream.gcount();
        if (count > 0) total += take(block, static_cast<std::size_t>(count));
    }
    return total;
}

} // namespace

std::size_t Result::append(std::string const& text) {
    return append(text.data(), text.size(), false);
}

std::size_t Result::append(std::istream& stream) {
    return blocks(stream, [this](char const* data, std::size_t size) { return append(data, size, false); });
}

std::size_t Result::append(char c) {
    return append(&c, 1, false);
}

std::size_t Result::flush() {
    return 0;
}

std::size_t Filter::flush() {
    return next_->flush();
}

std::size_t Filter::process(char const* data, std::size_t size, bool persistent) {
    return next_->append(data, size, persistent);
}

std::size_t Filter::process(char const* text, bool persistent) {
    return process(text, std::strlen(text), persistent);
}

std::size_t Filter::process(std::string const& text) {
    return process(text.data(), text.size(), false);
}

std::size_t Filter::process(std::istream& stream) {
    return blocks(stream, [this](char const* data, std::size_t size) { return process(data, size, false); });
}

} // namespace Tavolen::Filter
