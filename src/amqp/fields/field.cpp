#include "amqp/fields/field.h"
#include "amqp/fields/array.h"
#include "amqp/fields/booleanset.h"
#include "amqp/fields/decimalfield.h"
#include "amqp/buffers/inbuffer.h"
#include "amqp/fields/numericfield.h"
#include "amqp/buffers/outbuffer.h"
#include "amqp/fields/stringfield.h"
#include "amqp/fields/table.h"
#include "amqp/fields/voidfield.h"
#include <cmath>
#include <ostream>

namespace AMQP {

Field::operator const std::string &() const
{
    static const std::string empty;
    return empty;
}

Field::operator const Array &() const
{
    static const Array empty;
    return empty;
}

Field::operator const Table &() const
{
    static const Table empty;
    return empty;
}

std::unique_ptr<Field> Field::decode(InBuffer &in)
{
    switch (in.nextUint8()) {
    case 't': return std::make_unique<BooleanSet>(in);
    case 'b': return std::make_unique<Octet>(in);
    case 'B': return std::make_unique<UOctet>(in);
    case 'U': return std::make_unique<Short>(in);
    case 'u': return std::make_unique<UShort>(in);
    case 'I': return std::make_unique<Long>(in);
    case 'i': return std::make_unique<ULong>(in);
    case 'L': return std::make_unique<LongLong>(in);
    case 'l': return std::make_unique<ULongLong>(in);
    case 'f': return std::make_unique<Float>(in);
    case 'd': return std::make_unique<Double>(in);
    case 'D': return std::make_unique<DecimalField>(in);
    case 's': return std::make_unique<ShortString>(in);
    case 'S': return std::make_unique<LongString>(in);
    case 'x': return std::make_unique<ByteArray>(in);
    case 'A': return std::make_unique<Array>(in);
    case 'T': return std::make_unique<Timestamp>(in);
    case 'F': return std::make_unique<Table>(in);
    case 'V': return std::make_unique<VoidField>(in);
    default: return nullptr;
    }
}

std::ostream &operator<<(std::ostream &stream, const Field &field)
{
    field.output(stream);
    return stream;
}

DecimalField::DecimalField(InBuffer &in) : _places(in.nextUint8()), _number(in.nextUint32()) {}

void DecimalField::fill(OutBuffer &buffer) const
{
    buffer.add(_places);
    buffer.add(_number);
}

DecimalField::operator double() const { return _number / std::pow(10.0, _places); }

void DecimalField::output(std::ostream &stream) const { stream << "decimal(" << operator double() << ")"; }

BooleanSet::BooleanSet(bool first, bool second, bool third, bool fourth, bool fifth, bool sixth, bool seventh,
                       bool eighth)
{
    const bool flags[8] = {first, second, third, fourth, fifth, sixth, seventh, eighth};
    for (uint32_t i = 0; i < 8; ++i) set(i, flags[i]);
}

BooleanSet::BooleanSet(InBuffer &in) : _byte(in.nextUint8()) {}

void BooleanSet::set(uint32_t index, bool value)
{
    if (index > 7) return;
    if (value) _byte |= uint8_t(1u << index);
    else _byte &= uint8_t(~(1u << index));
}

void BooleanSet::fill(OutBuffer &buffer) const { buffer.add(_byte); }

void BooleanSet::output(std::ostream &stream) const
{
    stream << "booleanset(";
    for (uint32_t i = 0; i < 8; ++i) stream << (i ? "," : "") << (get(i) ? '1' : '0');
    stream << ")";
}

void VoidField::output(std::ostream &stream) const { stream << "void()"; }

} // namespace AMQP
