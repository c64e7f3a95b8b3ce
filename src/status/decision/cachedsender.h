#pragma once
// A sending-address node's limits and times, read once when the route decision comes to
// the node and then used for every route of it: a copy of the node's capacity (built
// on the defaults from the node's setting), its latest connection and attempt, whether
// it may open one more connection, and its bytes of the last minute. Main loop only.
#include <cstdint>
#include "capacity/settings.h"
#include "status/node/sender.h"

namespace Status {

class CachedSender : public Sender {
public:
    explicit CachedSender(Sender const& node);
    ~CachedSender() override = default;

    Capacity::Setting const& capacity() const override { return setting_; }
    double lastConnect() const override { return lastConnect_; }
    double lastAttempt() const override { return lastAttempt_; }
    bool mayConnect() const override { return mayConnect_; }
    std::uint64_t bytes() const override { return bytes_; }

private:
    Capacity::Setting setting_;
    double lastConnect_;
    double lastAttempt_;
    bool mayConnect_;
    std::uint64_t bytes_;
};

} // namespace Status
