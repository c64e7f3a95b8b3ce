#include "result/suppressed.h"
#include "local/suppression.h"
#include "result/extended.h"

namespace Result {

Untried suppressed(Local::Suppression const& entry, double time) {
    Extended extended(entry.description().data(), entry.description().size());
    // the stored texts as they are: no status is split from the description
    extended.status = entry.extended();
    extended.description = entry.description().c_str();
    extended.length = entry.description().size();
    // a negative code is no reply code
    unsigned long code = entry.code() < 0 ? 0UL : static_cast<unsigned long>(entry.code());
    return Untried(State::suppression, Type::error, time, code, extended, true);
}

} // namespace Result
