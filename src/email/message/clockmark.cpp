#include "email/message/clockmark.h"
#include <time.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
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
double lead() { return wall() - Tavolen::Event::Loop::monotonic(); }

// a step smaller than this is taken for none: the two readings of the lead are not
// taken at one instant
constexpr double smallest = 1.0;

// how far the lead may move before a mark is made anew: far below the second that
// step() takes for none, far above what two readings of the lead differ by
constexpr double drift = 0.01;

} // namespace

std::shared_ptr<std::string const> const& current() {
    thread_local std::shared_ptr<std::string const> mark;
    thread_local double marked = 0;
    double now = lead();
    if (mark && std::fabs(now - marked) < drift) return mark;
    char text[64];
    std::snprintf(text, sizeof text, " %.3f", now);
    mark = std::make_shared<std::string const>(boot().empty() ? std::string() : boot() + text);
    marked = now;
    return mark;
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
