#pragma once
// The format version of a responsive document: older documents keep older defaults and
// layouts. Compared unsigned, so a negative version read from JSON is above every other.
#include <cstdint>

namespace Tavolen::Responsive {

class Version {
public:
    static constexpr std::uint64_t current = 28;

    Version() = default;
    Version(std::uint64_t value) : value_(value) {}
    virtual ~Version() = default;

    std::uint64_t value() const { return value_; }
    operator std::uint64_t() const { return value_; }

    // template syntax level: 1 below version 23, 2 from 23 on
    int syntax() const { return value_ < 23 ? 1 : 2; }

private:
    std::uint64_t value_ = current;
};

} // namespace Tavolen::Responsive
