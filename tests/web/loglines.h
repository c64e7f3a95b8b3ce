#pragma once
// The process log's lines while a LogLines lives (written from the request workers too).
#include <mutex>
#include <string>
#include <vector>
#include "base/logging/global.h"
#include "base/logging/log.h"

namespace WebTesting {

class LogLines : public Tavolen::Logging::Listener {
public:
    LogLines() : Listener(Global::log) { add(); }
    ~LogLines() override { remove(); }
    std::string all() {
        Global::log.flush();
        std::lock_guard<std::mutex> guard(lock_);
        std::string out;
        for (auto const& line : lines_) out += line + "\n";
        return out;
    }

protected:
    void write(Tavolen::Logging::priority const&, std::string const& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(text);
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

} // namespace WebTesting
