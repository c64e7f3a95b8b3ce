#pragma once
// What a route reads of the sending-address node it serves: the pair's capacity, the
// latest connection and attempt over all routes of the pair, whether one more
// connection may start, and the bytes sent over the last minute. Main loop.
#include <cstdint>

namespace Capacity {
class Setting;
}

namespace Status {

class Sender {
public:
    virtual ~Sender() = default;
    virtual Capacity::Setting const& capacity() const = 0;
    virtual double lastConnect() const = 0;
    virtual double lastAttempt() const = 0;
    virtual bool mayConnect() const = 0;
    virtual std::uint64_t bytes() const = 0;
};

} // namespace Status
