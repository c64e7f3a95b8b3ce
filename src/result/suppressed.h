#pragma once
// The result of a message whose recipient is on the suppression list.
#include "result/error.h"

namespace Local {
class Suppression;
}

namespace Result {

// untried and final: "state" "suppression", "result" "error", the entry's code,
// "status" only when its extended code is not empty, and its description (also empty)
Untried suppressed(Local::Suppression const& entry, double time);

} // namespace Result
