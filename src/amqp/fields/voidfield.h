/*
 * A field value without content: it reads and writes nothing and counts as zero bytes, so inside a
 * container the type octet 'V' alone stands for it.
 */
#pragma once
#include "amqp/fields/field.h"

namespace AMQP {

// The empty value: nothing on the wire.
class VoidField : public Field {
public:
    VoidField() = default;
    explicit VoidField(InBuffer &) {}

    std::shared_ptr<Field> clone() const override { return std::make_shared<VoidField>(); }
    uint64_t size() const override { return 0; }
    void fill(OutBuffer &) const override {}
    char typeID() const override { return 'V'; }
    void output(std::ostream &stream) const override;
    bool isVoid() const override { return true; }
};

} // namespace AMQP
