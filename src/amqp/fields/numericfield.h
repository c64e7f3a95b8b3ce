#pragma once
#include "amqp/fields/field.h"
#include "amqp/buffers/inbuffer.h"
#include "amqp/buffers/outbuffer.h"
#include <cmath>
#include <limits>
#include <ostream>
#include <type_traits>

namespace AMQP {

// A fixed-width number. Integers travel in network byte order; so do the
// single- and double-precision values.
template <typename T, char F>
class NumericField : public Field {
    T _value;

    static T read(InBuffer &in)
    {
        if constexpr (std::is_same_v<T, int8_t>) return in.nextInt8();
        else if constexpr (std::is_same_v<T, uint8_t>) return in.nextUint8();
        else if constexpr (std::is_same_v<T, int16_t>) return in.nextInt16();
        else if constexpr (std::is_same_v<T, uint16_t>) return in.nextUint16();
        else if constexpr (std::is_same_v<T, int32_t>) return in.nextInt32();
        else if constexpr (std::is_same_v<T, uint32_t>) return in.nextUint32();
        else if constexpr (std::is_same_v<T, int64_t>) return in.nextInt64();
        else if constexpr (std::is_same_v<T, uint64_t>) return in.nextUint64();
        else if constexpr (std::is_same_v<T, float>) return in.nextFloat();
        else return in.nextDouble();
    }

    // A received single- or double-precision value may hold anything (NaN, an
    // infinity, 1e30): an integer conversion saturates at the target's limits and
    // gives 0 for NaN; a double too large for a float becomes an infinity.
    template <typename To>
    static To convert(T value)
    {
        if constexpr (std::is_floating_point_v<T> && std::is_integral_v<To>) {
            if (std::isnan(value)) return 0;
            // the limits as T may be rounded away from zero (2^64 for the largest
            // unsigned 64-bit value): a value on them is out of range already
            if (value <= static_cast<T>(std::numeric_limits<To>::lowest())) return std::numeric_limits<To>::lowest();
            if (value >= static_cast<T>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
            return static_cast<To>(value);
        } else if constexpr (std::is_same_v<T, double> && std::is_same_v<To, float>) {
            if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
            if (value < std::numeric_limits<float>::lowest()) return -std::numeric_limits<float>::infinity();
            return static_cast<float>(value);
        } else {
            return static_cast<To>(value);
        }
    }

public:
    using value_type = T;

    NumericField() : _value(0) {}
    NumericField(T value) : _value(value) {}
    explicit NumericField(InBuffer &in) : _value(read(in)) {}
    NumericField(const NumericField &) = default;
    NumericField &operator=(const NumericField &) = default;

    T value() const { return _value; }

    std::shared_ptr<Field> clone() const override { return std::make_shared<NumericField>(*this); }
    uint64_t size() const override { return sizeof(T); }
    void fill(OutBuffer &buffer) const override { buffer.add(_value); }
    char typeID() const override { return F; }
    void output(std::ostream &stream) const override { stream << "numeric(" << _value << ")"; }

    operator uint8_t() const override { return convert<uint8_t>(_value); }
    operator uint16_t() const override { return convert<uint16_t>(_value); }
    operator uint32_t() const override { return convert<uint32_t>(_value); }
    operator uint64_t() const override { return convert<uint64_t>(_value); }
    operator int8_t() const override { return convert<int8_t>(_value); }
    operator int16_t() const override { return convert<int16_t>(_value); }
    operator int32_t() const override { return convert<int32_t>(_value); }
    operator int64_t() const override { return convert<int64_t>(_value); }
    operator float() const override { return convert<float>(_value); }
    operator double() const override { return convert<double>(_value); }

    bool isInteger() const override { return std::is_integral_v<T>; }
};

using Octet = NumericField<int8_t, 'b'>;
using UOctet = NumericField<uint8_t, 'B'>;
using Short = NumericField<int16_t, 'U'>;
using UShort = NumericField<uint16_t, 'u'>;
using Long = NumericField<int32_t, 'I'>;
using ULong = NumericField<uint32_t, 'i'>;
using LongLong = NumericField<int64_t, 'L'>;
using ULongLong = NumericField<uint64_t, 'l'>;
using Timestamp = NumericField<uint64_t, 'T'>;
using Float = NumericField<float, 'f'>;
using Double = NumericField<double, 'd'>;

} // namespace AMQP
