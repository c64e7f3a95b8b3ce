#include "web/request/boolean.h"
#include <cstdint>
#include <cstdlib>
#include "base/toolbox/switchwords.h"

namespace Web {

int low32(char const* text) {
    if (!text) return 0;
    // a number beyond 64 bits is read as the nearest 64-bit value first, as strtoll gives it
    long long value = std::strtoll(text, nullptr, 10);
    return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

Boolean::Boolean(char const* text, bool preset) : value(preset) {
    if (text) value = Tavolen::Toolbox::switchWord(text).value_or(preset);
}

} // namespace Web
