#include "mime/filter/result.h"
#include <cstring>
#include <istream>

namespace Tavolen::Filter {

std::size_t Result::append(std::string const& text) {
    return append(text.data(), text.size(), false);
}

std::size_t Result::append(std::istream& stream) {
    if (!stream.good()) return 0;
    std::size_t total = 0;
    char block[4096];
    while (stream.good()) {
        stream.read(block, sizeof block);
        auto count = stream.gcount();
        if (count > 0) total += append(block, static_cast<std::size_t>(count), false);
    }
    return total;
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
    if (!stream.good()) return 0;
    std::size_t total = 0;
    char block[4096];
    while (stream.good()) {
        stream.read(block, sizeof block);
        auto count = stream.gcount();
        if (count > 0) total += process(block, static_cast<std::size_t>(count), false);
    }
    return total;
}

} // namespace Tavolen::Filter
