#pragma once
// Why message intake is paused: a set of reasons, one bit each. Intake runs only while
// the set is empty.
#include <cstdint>

namespace Paused {

enum class Reason : std::uint8_t {
    // the configuration database holds a pause of all traffic
    Global = 2,
    // the sending addresses of the delivery state are still being loaded
    Addresses = 4,
    // the other members of the cluster have not yet had their time to answer this
    // member's first hello: whose addresses they are is not known yet
    Cluster = 8,
    // the broker refuses outcomes: what is taken waits unattempted until they are published
    Outcomes = 16,
    // the host has no sending address (loopback aside, unless "loopback"): nothing
    // could be sent from it until one exists
    Sending = 32,
};

class Reasons {
public:
    Reasons() = default;
    explicit Reasons(Reason reason) : bits_(std::uint8_t(reason)) {}

    // adds the reason; whether the set was empty before
    bool add(Reason reason) {
        bool was = bits_ == 0;
        bits_ |= std::uint8_t(reason);
        return was;
    }
    // removes the reason; whether the set is empty now
    bool remove(Reason reason) {
        bits_ &= std::uint8_t(~std::uint8_t(reason));
        return bits_ == 0;
    }
    bool contains(Reason reason) const { return (bits_ & std::uint8_t(reason)) != 0; }
    bool empty() const { return bits_ == 0; }
    std::uint8_t bits() const { return bits_; }

private:
    std::uint8_t bits_ = 0;
};

} // namespace Paused
