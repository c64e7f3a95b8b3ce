#pragma once
#include <string>
#include "base/logging/log.h"

namespace Tavolen::Logging {

// The 11-character level tag of a line: "[Warning]  ", "[Critical] " or "[Info]     ".
char const* tag(priority prio);

// One line of the process log as streams and files get it: the tag, the UTC time
// in whole seconds as "[%Y-%m-%d %H:%M:%S] ", the text and a line end.
std::string line(priority prio, std::string const& text, double time);

} // namespace Tavolen::Logging
