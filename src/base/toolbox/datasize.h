#pragma once
#include <cstdint>
#include <string>

namespace Tavolen::Toolbox {

// A byte count read from a text such as "100MB", "1.5 kb" or "52428800".
class DataSize {
public:
    DataSize() = default;
    explicit DataSize(std::string const& text);

    operator uint64_t() const { return size; }
    // the size as a whole number and a unit, such as "1KB"
    std::string humanReadable(int precision = 0) const;

    uint64_t size = 0;
};

} // namespace Tavolen::Toolbox
