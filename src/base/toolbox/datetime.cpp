#include "base/toolbox/datetime.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace Tavolen::Toolbox {

namespace {

// whether the text is the whole of one pattern; fills the broken-down time
bool whole(char const* text, char const* pattern, struct tm& fields) {
    std::memset(&fields, 0, sizeof fields);
    char const* end = strptime(text, pattern, &fields);
    return end && *end == '\0';
}

// the SQL form, optionally followed by a point and decimal digits
bool sqlForm(char const* text, struct tm& fields, double& fraction) {
    std::memset(&fields, 0, sizeof fields);
    fraction = 0.0;
    char const* end = strptime(text, "%Y-%m-%d %H:%M:%S", &fields);
    if (!end) return false;
    if (*end == '\0') return true;
    if (end[0] != '.' || end[1] == '\0') return false;
    for (char const* p = end + 1; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    fraction = std::strtod(end, nullptr);
    return true;
}

} // namespace

namespace {

bool known(char const* text, struct tm& fields, double& fraction) {
    return text && (sqlForm(text, fields, fraction) || whole(text, "%a, %d %b %Y %H:%M:%S GMT", fields) ||
                    whole(text, "%A, %d-%b-%y %H:%M:%S GMT", fields) || whole(text, "%a %b %e %H:%M:%S %Y", fields));
}

} // namespace

bool DateTime::readable(char const* text) {
    struct tm fields;
    double fraction = 0.0;
    return known(text, fields, fraction);
}

DateTime::DateTime(char const* text) {
    struct tm fields;
    double fraction = 0.0;
    bool found = known(text, fields, fraction);
    if (!found) {
        seconds_ = double(std::time(nullptr));
        return;
    }
    fields.tm_isdst = 0;
    seconds_ = double(timegm(&fields)) + fraction;
}

char const* DateTime::sql(bool local) const {
    return format("%Y-%m-%d %H:%M:%S", local ? sqlLocal : sqlUtc, local, 0);
}

char const* DateTime::complete(int digits, bool local) const {
    return format("%Y-%m-%d %H:%M:%S", local ? completeLocal : completeUtc, local, digits);
}

char const* DateTime::iso8601(bool local) const {
    return format("%FT%T%z", local ? iso8601Local : iso8601Utc, local, 0);
}

char const* DateTime::rfc822(bool local) const {
    return format("%a, %d %b %y %H:%M:%S %z", local ? rfc822Local : rfc822Utc, local, 0);
}

char const* DateTime::ansi(bool local) const {
    return format("%c", local ? ansiLocal : ansiUtc, local, 0);
}

char const* DateTime::format(char const* pattern, state form, bool local, int digits) const {
    if (cached_ == form && width_ == digits) return buffer_;
    cached_ = none;
    width_ = -1;
    bool fractional = (form == completeUtc || form == completeLocal) && digits > 0;
    if (fractional && digits > 6) return nullptr;
    double whole = std::trunc(seconds_);
    long fraction = 0;
    if (fractional) {
        // a fraction that rounds up to a whole second carries into the seconds
        long scale = 1;
        for (int i = 0; i < digits; ++i) scale *= 10;
        fraction = std::lround((seconds_ - whole) * double(scale));
        if (fraction >= scale) {
            fraction -= scale;
            whole += 1.0;
        } else if (fraction <= -scale) {
            fraction += scale;
            whole -= 1.0;
        }
        // times before the epoch: the text shows the second before and a positive part
        if (fraction < 0) {
            fraction += scale;
            whole -= 1.0;
        }
    }
    if (!(whole >= -9.0e15 && whole <= 9.0e15)) return nullptr;
    time_t time = time_t(whole);
    struct tm fields;
    if (!(local ? localtime_r(&time, &fields) : gmtime_r(&time, &fields))) return nullptr;
    size_t length = strftime(buffer_, sizeof buffer_, pattern, &fields);
    if (length == 0) return nullptr;
    if (fractional) {
        if (length + size_t(digits) + 2 > sizeof buffer_) return nullptr;
        std::snprintf(buffer_ + length, sizeof buffer_ - length, ".%0*ld", digits, fraction);
    }
    cached_ = form;
    width_ = digits;
    return buffer_;
}

} // namespace Tavolen::Toolbox
