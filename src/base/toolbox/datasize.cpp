#include "base/toolbox/datasize.h"
#include <strings.h>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace Tavolen::Toolbox {

DataSize::DataSize(std::string const& text) {
    std::istringstream stream(text);
    float number = 0;
    std::string word;
    if (!(stream >> number)) return;
    stream >> word;
    static struct {
        char const* name;
        float factor;
    } const units[] = {{"kb", 1024.0f}, {"mb", 1048576.0f}, {"gb", 1073741824.0f}, {"tb", 1099511627776.0f}};
    for (auto const& unit : units) {
        if (strcasecmp(word.c_str(), unit.name) == 0) {
            float product = number * unit.factor;
            // negative sizes are no sizes; sizes past the counter's range are cut to it
            if (!(product > 0.0f)) return;
            size = product >= 18446744073709551615.0f ? UINT64_MAX : uint64_t(product);
            return;
        }
    }
    // without a unit (or with "b" or "bytes") the number counts bytes, exactly
    if (!word.empty() && strcasecmp(word.c_str(), "b") != 0 && strcasecmp(word.c_str(), "bytes") != 0) return;
    char const* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t') ++begin;
    if (*begin == '-') return;
    char* end = nullptr;
    double exact = std::strtod(begin, &end);
    if (end == begin || !(exact > 0.0)) return;
    // whole numbers beyond double precision are read as integers
    char* integerEnd = nullptr;
    unsigned long long integer = std::strtoull(begin, &integerEnd, 10);
    if (integerEnd == end) {
        size = integer;
        return;
    }
    size = exact >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(exact);
}

std::string DataSize::humanReadable(int) const {
    uint64_t b = size;
    if (b > (uint64_t(1) << 40)) return std::to_string(b >> 40) + "TB";
    if (b > (uint64_t(1) << 30)) return std::to_string(b >> 30) + "GB";
    if (b > (uint64_t(1) << 20)) return std::to_string(b >> 20) + "MB";
    if (b > (uint64_t(1) << 10)) return std::to_string(b >> 10) + "KB";
    return std::to_string(b) + "B";
}

} // namespace Tavolen::Toolbox
