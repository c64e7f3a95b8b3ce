#pragma once
// The JSON form of a capacity: one member per capacity column, named as the column;
// the security mode by name, single switches as 0, 1 or -1 (unset), intro_error by
// name.
#include "base/json/value.h"

namespace Capacity {

class Setting;

class Json : public Tavolen::JSON::Value {
public:
    // full adds retry_bind_errors and maxqueue
    explicit Json(Setting const& setting, bool full = false);
};

} // namespace Capacity
