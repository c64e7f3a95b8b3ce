#include "rabbit/common/outboxes.h"
#include <cstdio>

namespace Rabbit {

Outboxes::Outboxes(std::string const& outbox) {
    names_[0] = outbox;
    delays_[0] = 0;
    for (size_t k = 1; k < count; ++k) {
        delays_[k] = uint64_t(1) << (k - 1);
        names_[k] = name(outbox, delays_[k]);
    }
}

std::string Outboxes::name(std::string const& outbox, uint64_t seconds) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "+%04lu", static_cast<unsigned long>(seconds));
    return outbox + suffix;
}

size_t Outboxes::select(uint64_t seconds) {
    if (seconds == 0) return 0;
    for (size_t k = 1; k < count; ++k) {
        if (seconds < (uint64_t(2) << (k - 1))) return k;
    }
    return count - 1;
}

} // namespace Rabbit
