#pragma once
// Numbers of a record file in a fixed byte order, whatever the machine's.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Grindel {

struct LittleEndian {
    static constexpr bool little = true;
};
struct BigEndian {
    static constexpr bool little = false;
};

template <typename T, typename Order>
class Number {
public:
    static constexpr size_t size = sizeof(T);
    using Unsigned = std::make_unsigned_t<T>;

    explicit Number(T value = 0) : value_(value) {}
    // from stored bytes (size of them)
    explicit Number(void const* data) {
        auto const* bytes = static_cast<unsigned char const*>(data);
        Unsigned result = 0;
        for (size_t i = 0; i < size; ++i) {
            size_t shift = 8 * (Order::little ? i : size - 1 - i);
            result = Unsigned(result | (Unsigned(bytes[i]) << shift));
        }
        value_ = T(result);
    }
    virtual ~Number() = default;

    T value() const { return value_; }
    operator T() const { return value_; }

    // writes the stored bytes; returns their number
    size_t write(void* data) const {
        auto* bytes = static_cast<unsigned char*>(data);
        auto value = Unsigned(value_);
        for (size_t i = 0; i < size; ++i) {
            size_t shift = 8 * (Order::little ? i : size - 1 - i);
            bytes[i] = static_cast<unsigned char>(value >> shift);
        }
        return size;
    }

private:
    T value_;
};

} // namespace Grindel
