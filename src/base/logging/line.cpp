/*
 * Formats a log message into one finished line, leaving output to the caller.
 */
#include "base/logging/line.h"
#include <cmath>
#include <cstdio>
#include <ctime>

namespace Tavolen::Logging {

char const* tag(priority prio) {
    switch (static_cast<int>(prio)) {
    case warning:
        return "[Warning]  ";
    case critical:
        return "[Critical] ";
    // Info and any unlisted value land here.
    default:
        return "[Info]     ";
    }
}

std::string line(priority prio, std::string const& text, double time) {
    time_t seconds = static_cast<time_t>(std::floor(time));
    struct tm parts;
    char stamp[64];
    // When the year overflows tm_year, the zeroed parts print as 1900-01-00 00:00:00.
    if (!gmtime_r(&seconds, &parts)) parts = tm{};
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d] ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    std::string result;
    // Tag 11, stamp 22 with a four-digit year, line end 1.
    result.reserve(11 + 22 + text.size() + 1);
    result += tag(prio);
    result += stamp;
    result += text;
    result += '\n';
    return result;
}

} // namespace Tavolen::Logging
