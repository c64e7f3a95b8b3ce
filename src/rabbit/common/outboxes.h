#pragma once
// The outbox and its eleven delay queues: entry 0 is the outbox itself (delay 0),
// entry k (1 to 11) the queue whose messages wait 2^(k-1) seconds before the broker
// returns them to the outbox. Their names are the outbox's followed by "+" and the
// delay in at least four digits: "outbox+0001" ... "outbox+1024".
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Rabbit {

class Outboxes {
public:
    static constexpr size_t count = 12;

    explicit Outboxes(std::string const& outbox);
    virtual ~Outboxes() = default;

    std::string const& name(size_t index) const { return names_.at(index); }
    uint64_t delay(size_t index) const { return delays_.at(index); }

    // the queue for a wait of whole seconds: 0 the outbox, otherwise the delay queue
    // with the largest delay not above the wait (the 1024-second queue for waits of
    // 2048 seconds and more); the rest of a longer wait is served by later rounds
    static size_t select(uint64_t seconds);

    // the name of a delay queue of an outbox
    static std::string name(std::string const& outbox, uint64_t seconds);

private:
    std::array<std::string, count> names_;
    std::array<uint64_t, count> delays_;
};

} // namespace Rabbit
