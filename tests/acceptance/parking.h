#pragma once
// The mail that the whole-server cases park, and what the broker holds of it.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>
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

// five documents to a3.test sent from 127.0.0.2 (the address the cases pause), with ids
// of the prefix and 0 to 4
inline std::vector<std::string> pausedDocuments(std::string const& prefix) {
    std::vector<std::string> documents;
    for (int i = 0; i < 5; ++i) {
        std::string text = document(prefix + std::to_string(i), "user" + std::to_string(i) + "@a3.test", 2048);
        documents.push_back(text.substr(0, text.size() - 1) + R"(, "ips": ["127.0.0.2"]})");
    }
    return documents;
}

} // namespace Acceptance
