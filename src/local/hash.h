#pragma once
// The change-detection hash of the readers: the configuration loader's row hash.
#include "database/hash.h"

namespace Local {
using Hash = Database::Hash;
}
