#pragma once
// One byte of pending signal bits between two threads. The sending side sets a bit;
// only the first setting of a bit asks the caller to wake the other side, so a bit set
// again before the other side ran costs nothing more. The receiving side takes the
// lowest pending bit, one per run, so two pending bits make two runs.
#include <atomic>
#include <cstdint>

namespace Status {

template <typename Bit>
class InstructionQueue {
public:
    InstructionQueue() = default;
    InstructionQueue(InstructionQueue const&) = delete;
    InstructionQueue& operator=(InstructionQueue const&) = delete;
    virtual ~InstructionQueue() = default;

    // sets the bit; true when it was not pending (the caller queues the receiver once)
    bool set(Bit bit) {
        auto value = static_cast<std::uint8_t>(bit);
        std::uint8_t old = bits_.load();
        while (!bits_.compare_exchange_weak(old, static_cast<std::uint8_t>(old | value))) {}
        return (old & value) == 0;
    }

    // takes the lowest pending bit and clears it; 0 when none is pending. Only the
    // receiving side clears, so the bit read is still set when it is cleared.
    Bit take() {
        std::uint8_t old = bits_.load();
        if (old == 0) return static_cast<Bit>(0);
        auto lowest = static_cast<std::uint8_t>(old & (~old + 1));
        bits_.fetch_xor(lowest);
        return static_cast<Bit>(lowest);
    }

    std::uint8_t pending() const { return bits_.load(); }

private:
    std::atomic<std::uint8_t> bits_{0};
};

} // namespace Status
