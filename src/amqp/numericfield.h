/*
 * Wraps one C++ number as an AMQP field: T fixes the width and the buffer reader, and F is the
 * type code that names it to the peer. A value enters through a constructor, given directly or
 * read from a buffer, and leaves through fill, value or the conversions. The aliases at the end
 * pair types with codes; Timestamp and ULongLong hold the same type and differ by code alone.
 */
#pragma once
#include "amqp/field.h"
#include "amqp/inbuffer.h"
#include "amqp/outbuffer.h"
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
        // The choice is made at compile time from T alone, so the number of bytes taken from the
        // buffer matches what size reports.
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

public:
    using value_type = T;

    NumericField() : _value(0) {}
    NumericField(T value) : _value(value) {}
    explicit NumericField(InBuffer &in) : _value(read(in)) {}
    NumericField(const NumericField &) = default;
    NumericField &operator=(const NumericField &) = default;

    T value() const { return _value; }

    std::shared_ptr<Field> clone() const override { return std::make_shared<NumericField>(*this); }
    // Counts the value's bytes alone, as fill writes no type code: a Short is 2, a Timestamp 8.
    uint64_t size() const override { return sizeof(T); }
    void fill(OutBuffer &buffer) const override { buffer.add(_value); }
    char typeID() const override { return F; }
    void output(std::ostream &stream) const override { stream << "numeric(" << _value << ")"; }

    // The conversions are plain casts without a range check: a UShort of 300 read as uint8_t gives
    // 44, and a Double of 2.9 read as int32_t gives 2.
    operator uint8_t() const override { return static_cast<uint8_t>(_value); }
    operator uint16_t() const override { return static_cast<uint16_t>(_value); }
    operator uint32_t() const override { return static_cast<uint32_t>(_value); }
    operator uint64_t() const override { return static_cast<uint64_t>(_value); }
    operator int8_t() const override { return static_cast<int8_t>(_value); }
    operator int16_t() const override { return static_cast<int16_t>(_value); }
    operator int32_t() const override { return static_cast<int32_t>(_value); }
    operator int64_t() const override { return static_cast<int64_t>(_value); }
    operator float() const override { return static_cast<float>(_value); }
    operator double() const override { return static_cast<double>(_value); }

    // Depends on the type, not the value: a Double holding 3.0 answers false, a Timestamp true.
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
