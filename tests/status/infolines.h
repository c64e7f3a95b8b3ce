/*
 * Collects from the global log, between construction and destruction, the info lines that begin
 * with '['; a test reads them with take(), which hands over what has gathered and leaves the list
 * empty.
 */
#pragma once
// The bracketed information lines of the process log ("[Memory] ...", "[Cleanup] ..."),
// captured while the object lives.
#include <mutex>
#include <string>
#include <vector>
#include "base/logging/global.h"
#include "base/logging/log.h"

namespace StatusTest {

class InfoLines : public Tavolen::Logging::Listener {
public:
    InfoLines() : Listener(Global::log) { add(); }
    ~InfoLines() override { remove(); }
    std::vector<std::string> take() {
        // Flushed before the lock is taken: write() needs the same mutex, which is not recursive.
        Global::log.flush();
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> lines;
        lines.swap(lines_);
        return lines;
    }

protected:
    void write(Tavolen::Logging::priority const& prio, std::string const& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (prio == Tavolen::Logging::info && !text.empty() && text[0] == '[') lines_.push_back(text);
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

} // namespace StatusTest
