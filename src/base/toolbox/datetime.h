#pragma once
#include <cstdint>

namespace Tavolen::Toolbox {

// A point in time in seconds since the epoch, with a fraction, that formats itself in
// a few fixed forms. The texts returned point into the object and stay valid until it
// is formatted in another form or width; null means the text does not fit.
class DateTime {
public:
    enum state : int32_t {
        none = 0,
        sqlUtc = 1, completeUtc = 2, iso8601Utc = 3, rfc822Utc = 4, ansiUtc = 5,
        sqlLocal = 6, completeLocal = 7, iso8601Local = 8, rfc822Local = 9, ansiLocal = 10
    };

    DateTime(double seconds) : seconds_(seconds) {}
    // the SQL form (with an optional fraction) or one of the three HTTP date forms, read
    // as UTC; text that fits none gives the current time
    explicit DateTime(char const* text);
    // whether the text has one of the forms read above
    static bool readable(char const* text);
    virtual ~DateTime() = default;

    double seconds() const { return seconds_; }

    char const* sql(bool local = false) const;
    char const* complete(int digits, bool local = false) const;
    char const* iso8601(bool local = false) const;
    char const* rfc822(bool local = false) const;
    char const* ansi(bool local = false) const;
    char const* format(char const* pattern, state form, bool local, int digits) const;

private:
    mutable char buffer_[30] = {};
    mutable state cached_ = none;
    mutable int32_t width_ = -1;
    double seconds_;
};

} // namespace Tavolen::Toolbox
