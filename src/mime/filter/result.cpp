#include "mime/filter/result.h"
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

} // namespace Tavolen::Filter
