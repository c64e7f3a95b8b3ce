#include "result/extended.h"
#include <cstring>

namespace Result {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

} // namespace

Extended::Extended(char const* text, std::size_t length) : description(text), length(text ? length : 0) {
    if (!text || length <= 5) return;
    if (!digit(text[0]) || text[1] != '.' || !digit(text[2]) || text[3] != '.' || !digit(text[4]) || !space(text[5]))
        return;
    status.assign(text, 5);
    description = text + 6;
    this->length = length - 6;
}

Extended::Extended(Internal code, bool final)
    : status(internals[code].status), description(internals[code].description),
      length(std::strlen(internals[code].description)) {
    if (!final && !status.empty() && status[0] == '5') status[0] = '4';
}

} // namespace Result
