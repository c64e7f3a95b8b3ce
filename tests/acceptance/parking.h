#pragma once
// What the broker holds of parked mail, for the whole-server cases that park it.
#include <cstdlib>
#include <sstream>
#include <string>
#include "stage.h"

namespace Acceptance {

// the messages of the broker queues whose name starts with the prefix, ready and held
// (a temporary queue's consumer holds one back while its mail is parked)
inline long parked(Stage& stage, std::string const& prefix) {
    std::string list;
    stage.brokerScript("ctl list_queues name messages", &list);
    long total = 0;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        auto at = line.find_last_of(" \t");
        if (at != std::string::npos) total += std::atol(line.c_str() + at + 1);
    }
    return total;
}

} // namespace Acceptance
