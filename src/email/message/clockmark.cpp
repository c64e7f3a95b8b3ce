#include "email/message/clockmark.h"
#include <time.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include "base/event/loop.h"

namespace Email::ClockMark {

namespace {

// the kernel's identity of this boot, read once (empty when it cannot be read)
std::string const& boot() {
    static std::string const id = [] {
        std::string line;
        std::ifstream file("/proc/sys/kernel/random/boot_id");
        std::getline(file, line);
        // a mark is two words: the id has none of its own
        return line.find(' ') == std::string::npos ? line : std::string();
    }();
    return id;
}

// the wall clock's lead over the monotonic clock now
double lead() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9 - Tavolen::Event::Loop::monotonic();
}

// a step smaller than this is taken for none: the two readings of the lead are not
// taken at one instant
constexpr double smallest = 1.0;

} // namespace

std::string current() {
    if (boot().empty()) return {};
    char text[64];
    std::snprintf(text, sizeof text, " %.3f", lead());
    return boot() + text;
}

double wall() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double step(std::string const& mark) {
    std::string const& id = boot();
    if (id.empty() || mark.size() <= id.size() + 1 || mark.compare(0, id.size(), id) != 0 || mark[id.size()] != ' ')
        return 0;
    char const* start = mark.c_str() + id.size() + 1;
    char* end = nullptr;
    double then = std::strtod(start, &end);
    if (end == start || *end != '\0' || !std::isfinite(then)) return 0;
    double moved = lead() - then;
    return std::fabs(moved) < smallest ? 0 : moved;
}

} // namespace Email::ClockMark
