#pragma once
#include "amqp/fields/field.h"

namespace AMQP {

// Eight flags in one octet; flag i is bit i (bit 0 the least significant).
class BooleanSet : public Field {
    uint8_t _byte = 0;

public:
    BooleanSet(bool first = false, bool second = false, bool third = false, bool fourth = false,
               bool fifth = false, bool sixth = false, bool seventh = false, bool eighth = false);
    explicit BooleanSet(InBuffer &in);
    BooleanSet(const BooleanSet &) = default;
    BooleanSet &operator=(const BooleanSet &) = default;

    // flag at the index; false for an index above 7
    bool get(uint32_t index) const { return index < 8 && (_byte >> index) & 1; }
    // sets or clears a flag; nothing for an index above 7
    void set(uint32_t index, bool value);

    uint8_t value() const { return _byte; }

    std::shared_ptr<Field> clone() const override { return std::make_shared<BooleanSet>(*this); }
    uint64_t size() const override { return 1; }
    void fill(OutBuffer &buffer) const override;
    char typeID() const override { return 't'; }
    void output(std::ostream &stream) const override;
    bool isBoolean() const override { return true; }
};

} // namespace AMQP
