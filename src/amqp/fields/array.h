#pragma once
#include "amqp/fields/field.h"
#include <memory>
#include <vector>

namespace AMQP {

// A field array: typed values in order. Values enter only as clones.
class Array : public Field {
    std::vector<std::shared_ptr<Field>> _fields;

public:
    Array() = default;
    // decodes an array: 32-bit length, then the items within exactly that many bytes
    explicit Array(InBuffer &in);
    Array(const Array &that);
    Array(Array &&that) noexcept = default;
    Array &operator=(const Array &that);
    Array &operator=(Array &&that) noexcept = default;
    ~Array() override = default;

    // the item at the index; a shared empty short string when out of range.
    // get() only reaches the first 256 items: item() reaches all of them.
    const Field &get(uint8_t index) const;
    const Field &item(uint32_t index) const;
    uint32_t count() const { return static_cast<uint32_t>(_fields.size()); }
    void push_back(const Field &value) { _fields.push_back(value.clone()); }
    // removes the last item; nothing on an empty array
    void pop_back()
    {
        if (!_fields.empty()) _fields.pop_back();
    }

    std::shared_ptr<Field> clone() const override { return std::make_shared<Array>(*this); }
    uint64_t size() const override;
    void fill(OutBuffer &buffer) const override;
    char typeID() const override { return 'A'; }
    void output(std::ostream &stream) const override;
    // reached through a Field reference (a conversion to its own type is never used directly)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wclass-conversion"
    operator const Array &() const override { return *this; }
#pragma GCC diagnostic pop
    bool isArray() const override { return true; }
};

} // namespace AMQP
