#pragma once
// The process log's lines while a LogLines lives, from every thread: all of them, or only
// those of one priority (`Testing::LogLines warnings(Tavolen::Logging::warning)`). One
// home for the tests' log listeners.
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "base/logging/global.h"
#include "base/logging/log.h"

namespace Testing {

class LogLines : public Tavolen::Logging::Listener {
public:
    explicit LogLines(std::optional<Tavolen::Logging::priority> only = std::nullopt)
        : Listener(Global::log), only_(only) {
        add();
    }
    ~LogLines() override { remove(); }
    std::vector<std::string> lines() {
        Global::log.flush();
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    // the lines as one text, each ended by a newline
    std::string all() {
        std::string out;
        for (auto const& line : lines()) out += line + "\n";
        return out;
    }
    // the lines that hold the text
    std::vector<std::string> with(std::string const& text) {
        std::vector<std::string> out;
        for (auto const& line : lines())
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }

protected:
    void write(Tavolen::Logging::priority const& prio, std::string const& text) override {
        if (only_ && prio != *only_) return;
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(text);
    }

private:
    std::optional<Tavolen::Logging::priority> only_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

} // namespace Testing
