#pragma once
#include "amqp/fields/field.h"

namespace AMQP {

// A decimal: number divided by ten to the power places.
class DecimalField : public Field {
    uint8_t _places;
    uint32_t _number;

public:
    DecimalField(uint8_t places, uint32_t number) : _places(places), _number(number) {}
    explicit DecimalField(InBuffer &in);

    uint8_t places() const { return _places; }
    uint32_t number() const { return _number; }

    std::shared_ptr<Field> clone() const override { return std::make_shared<DecimalField>(*this); }
    uint64_t size() const override { return 5; }
    void fill(OutBuffer &buffer) const override;
    char typeID() const override { return 'D'; }
    void output(std::ostream &stream) const override;

    operator double() const override;
    operator float() const override { return static_cast<float>(operator double()); }
    bool isDecimal() const override { return true; }
};

} // namespace AMQP
