#pragma once
// Stand-ins for the snapshot parts whose table readers are not written yet: each is an
// empty, immutable object, so that the loader, its holders and the snapshots work the
// same way they will once the real readers replace these one by one. The parts that are
// read already (src/local, src/capacity, src/responses, src/rewrites, src/dkim) are not here.
#include "database/parts.h"
#include "local/tokens.h"

namespace Database::Detail {
// the common base: nothing but the life of an object
class Placeholder {
public:
    Placeholder() = default;
    Placeholder(Placeholder const&) = delete;
    Placeholder& operator=(Placeholder const&) = delete;
    virtual ~Placeholder() = default;
};
} // namespace Database::Detail

